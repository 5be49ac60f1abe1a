#!/usr/bin/env bash
# Runs scripts/screenshots.sh as its user does, into a scratch folder, and
# checks that it succeeds, writes both screenshots there and leaves none of
# its temporary folders behind. It gets a TMPDIR of its own, so that what it
# leaves there can be counted.
# usage: screenshots_test.sh SOURCE_DIR
set -uo pipefail

top=$1
source "$top/tests/support/check.sh"

# The script mounts a home of its own in a mount namespace: as root, or with
# a user namespace where the kernel allows an ordinary user one.
if [ "$(id -u)" -eq 0 ]; then
    unshare --mount true 2>/dev/null || {
        echo "SKIPPED: this root may not make a mount namespace (unshare --mount failed)."
        exit 77
    }
elif ! unshare --map-root-user --mount true 2>/dev/null; then
    echo "SKIPPED: the screenshots need root or user namespaces, and unshare --map-root-user --mount failed here."
    exit 77
fi
for tool in Xvfb openbox xdotool wmctrl xwininfo xprop import convert identify; do
    command -v "$tool" >/dev/null || {
        echo "SKIPPED: $tool is missing; bash scripts/setup.sh --tests installs it."
        exit 77
    }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tmp" "$work/out"

TMPDIR="$work/tmp" timeout 240 bash "$top/scripts/screenshots.sh" "$work/out" >"$work/log" 2>&1
status=$?
sed 's/^/  | /' "$work/log"
check "screenshots.sh exits 0 (it exited $status)" test "$status" -eq 0

for name in window confirmation; do
    png="$work/out/$name.png"
    check "$name.png written into the folder given" test -s "$png"
    # The window is 1166x580; the window manager's frame adds a few pixels.
    read -r format width height < <(identify -format '%m %w %h\n' "$png" 2>/dev/null) || true
    echo "$name.png: ${format:-not an image} ${width:-?}x${height:-?}"
    check "$name.png is a PNG image" test "${format:-}" = PNG
    check "$name.png is the window with its frame" \
        test "${width:-0}" -ge 1166 -a "${width:-0}" -le 1200 -a "${height:-0}" -ge 580 -a "${height:-0}" -le 640
done

left=$(find "$work/tmp" -mindepth 1 -maxdepth 1)
[ -z "$left" ] || echo "left in TMPDIR: $left"
check "no temporary folder left in TMPDIR" test -z "$left"

[ "$failures" -eq 0 ]
