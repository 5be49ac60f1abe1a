#!/usr/bin/env bash
# Starts the real installer on a virtual X display with a sandbox HOME and
# checks the window a player sees: its title, its fixed size, its icon, a
# screenshot.
# usage: xvfb_smoke.sh INSTALLER OUTDIR
set -euo pipefail

installer=$1
out=$2
mkdir -p "$out"
work=$(mktemp -d)
cleanup() {
    [ -n "${app:-}" ] && kill "$app" 2>/dev/null || true
    [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

Xvfb -screen 0 1280x720x24 -nolisten tcp -displayfd 3 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(cat "$work/display")"

mkdir -p "$work/home/.minecraft"
HOME="$work/home" QT_QPA_PLATFORM=xcb "$installer" &
app=$!

window=$(timeout 20 xdotool search --sync --onlyvisible --name '^Quorvane Mod Installer$' | head -n 1)
geometry=$(xdotool getwindowgeometry "$window" | sed -n 's/.*Geometry: //p')
hints=$(xprop -id "$window" WM_NORMAL_HINTS)
xprop -id "$window" -notype -f _NET_WM_ICON 32c _NET_WM_ICON >"$work/icon.txt"
sleep 0.5
import -window root "$out/window.png"
convert "$out/window.png" -crop 1166x580+0+0 +repage "$out/window.png" 2>/dev/null || true

echo "window $window geometry $geometry"
echo "$hints"
fail=0
[ "$geometry" = "1166x580" ] || { echo "FAIL: window is $geometry, not 1166x580"; fail=1; }
grep -q 'minimum size: 1166 by 580' <<<"$hints" || { echo "FAIL: no minimum size 1166x580"; fail=1; }
grep -q 'maximum size: 1166 by 580' <<<"$hints" || { echo "FAIL: no maximum size 1166x580"; fail=1; }
kill -0 "$app" || { echo "FAIL: the installer is not running"; fail=1; }

# The window manager shows the icon the window carries: all the sizes the
# program ships, and the small one is the drawn icon, pixel for pixel where
# the drawing is opaque.
icon32=$(dirname "${BASH_SOURCE[0]}")/../src/icons/hicolor/32x32/apps/net.quorvane.Installer.png
convert "$icon32" -depth 8 rgba:"$work/icon32.rgba"
python3 - "$work/icon.txt" "$work/icon32.rgba" <<'PY' || fail=1
import sys
text = open(sys.argv[1]).read()
if "=" not in text:
    sys.exit("FAIL: the window has no _NET_WM_ICON: " + text.strip())
values = [int(v) for v in text.split("=", 1)[1].replace(",", " ").split()]
icons, i = {}, 0
while i + 2 <= len(values):
    w, h = values[i], values[i + 1]
    icons[(w, h)] = values[i + 2:i + 2 + w * h]
    i += 2 + w * h
sizes = sorted(w for w, h in icons)
print("window icon sizes:", sizes)
if sizes != [32, 48, 64, 128, 256] or any(w != h for w, h in icons):
    sys.exit("FAIL: window icon sizes are %s, not 32 48 64 128 256" % sizes)
drawn = open(sys.argv[2], "rb").read()
opaque = mismatched = 0
for n, argb in enumerate(icons[(32, 32)]):
    r, g, b, a = drawn[4 * n:4 * n + 4]
    if a < 255:
        continue
    opaque += 1
    shown = ((argb >> 16) & 255, (argb >> 8) & 255, argb & 255, argb >> 24)
    if shown[3] != 255 or max(abs(x - y) for x, y in zip(shown, (r, g, b))) > 2:
        mismatched += 1
if opaque < 500 or mismatched:
    sys.exit("FAIL: the 32x32 window icon differs from the drawn icon in %d of %d opaque pixels"
             % (mismatched, opaque))
print("ok: the window carries the installer's icon")
PY
[ "$fail" -eq 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit "$fail"
