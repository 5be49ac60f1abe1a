#!/usr/bin/env bash
# Takes the README's screenshots, docs/window.png and docs/confirmation.png,
# from the real window under Xvfb with a window manager, as a player sees it:
# the publisher's download URL and a home at /home/player. That home is a
# tmpfs mounted on /home in a mount namespace of this script's own, so the
# machine's /home is neither read nor changed. Nothing is downloaded: the
# confirmation is answered No.
# usage: screenshots.sh [OUTDIR]   (default: docs/)
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if [ "${1:-}" != --inside ]; then
    out=$(mkdir -p "${1:-$top/docs}" && cd "${1:-$top/docs}" && pwd)
    "$top/scripts/setup.sh" --tests
    # The URL on the screenshots is the build's default: the publisher's.
    build="$top/build/screenshots"
    cmake -S "$top" -B "$build" -DBUILD_TESTING=OFF \
        -DQUORVANE_DOWNLOAD_HOST=downloads.quorvane.net -DQUORVANE_DOWNLOAD_URL= >/dev/null
    cmake --build "$build" -j"$(nproc)" --target quorvane-installer
    namespace=(unshare --mount)
    [ "$(id -u)" -eq 0 ] || namespace=(unshare --map-root-user --mount)
    exec "${namespace[@]}" bash "${BASH_SOURCE[0]}" --inside "$build/src/quorvane-installer" "$out"
fi

installer=$2
out=$3
work=$(mktemp -d)
pids=()
# Runs on every exit, also after a failure under set -e: a process that has
# already ended (the installer, closed above) is no error here, the folder
# always goes, and the script exits with the status it was leaving with.
cleanup() {
    local status=$?
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait "${pids[@]}" 2>/dev/null || true
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT

mount -t tmpfs -o mode=755 tmpfs /home
home=/home/player
mkdir -p "$home/.minecraft/mods"
printf 'an old mod\n' >"$home/.minecraft/mods/old-mod.jar"

Xvfb -screen 0 1400x800x24 -nolisten tcp -displayfd 3 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(cat "$work/display")"
openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do wmctrl -m >/dev/null 2>&1 && break; sleep 0.05; done

# Qt keeps its runtime files in a folder of this run's, not in TMPDIR.
mkdir -m 700 "$work/runtime"
HOME=$home XDG_RUNTIME_DIR="$work/runtime" "$installer" >"$work/installer.log" 2>&1 &
app=$!
pids+=("$app")
window=$(timeout 20 xdotool search --sync --onlyvisible --name '^Quorvane Mod Installer$' | head -n 1)
# Where the window is on the screen, and how wide the window manager's frame
# around it is (xdotool counts the frame twice under a reparenting manager).
x=$(xwininfo -id "$window" | sed -n 's/.*Absolute upper-left X: *//p')
y=$(xwininfo -id "$window" | sed -n 's/.*Absolute upper-left Y: *//p')
read -r left right top bottom < <(xprop -id "$window" _NET_FRAME_EXTENTS | sed 's/.*= //; s/,/ /g')
crop="$((1166 + left + right))x$((580 + top + bottom))+$((x - left))+$((y - top))"

shot() { # name: the installer's window and what it shows over itself
    xdotool mousemove --sync 0 0
    sleep 0.5
    import -window root "$work/root.png"
    convert "$work/root.png" -crop "$crop" +repage -strip -define png:exclude-chunks=date,time "$out/$1.png"
    echo "wrote $out/$1.png"
}

shot window
xdotool mousemove --sync $((x + 580)) $((y + 474)) click 1 # Update / Install
box=$(timeout 20 xdotool search --sync --onlyvisible --name '^Confirm install options\.\.\.$' | head -n 1)
xdotool windowactivate --sync "$box" 2>/dev/null || true
shot confirmation
xdotool key --clearmodifiers alt+n
sleep 0.3
wmctrl -i -c "$window"
for _ in $(seq 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.05; done
if kill -0 "$app" 2>/dev/null || ! wait "$app"; then
    echo "The installer did not end cleanly; its output:" >&2
    cat "$work/installer.log" >&2
    exit 1
fi
