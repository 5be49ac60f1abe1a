#!/usr/bin/env bash
# Starts the real installer on a virtual X display with a sandbox HOME and
# checks the window a player sees: its title, its fixed size, a screenshot.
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
[ "$fail" -eq 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit "$fail"
