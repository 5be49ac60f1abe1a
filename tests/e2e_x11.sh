#!/usr/bin/env bash
# The real installer on a virtual X display with a window manager, driven the
# way a player drives it: the mouse on the window's buttons, the keyboard in
# its message boxes, a URL typed into the edit. Each scenario runs in a
# sandbox HOME against a real HTTP server on 127.0.0.1; screenshots of each
# step are written to OUTDIR.
# usage: e2e_x11.sh INSTALLER SUPPORT_DIR OUTDIR
set -uo pipefail

installer=$1
support=$2
out=$3
mkdir -p "$out"
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
source "$(dirname "${BASH_SOURCE[0]}")/support/check.sh"

Xvfb -screen 0 1400x800x24 -nolisten tcp -displayfd 3 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(cat "$work/display")"
openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do wmctrl -m >/dev/null 2>&1 && break; sleep 0.05; done

python3 "$support/makearchives.py" "$work/served" "$work/outside" || exit 1
python3 "$support/httpserver.py" --root "$work/served" --lifetime 300 --detached >"$work/server.out" </dev/null &
pids+=($!)
for _ in $(seq 100); do grep -q '^PORT ' "$work/server.out" && break; sleep 0.05; done
base="http://127.0.0.1:$(sed -n 's/^PORT //p' "$work/server.out")"

# Positions inside the window, from the form: the frame starts at y 79 and
# the empty menu bar takes no height.
install_button=(580 474) # the close button shares this rectangle
url_edit=(245 189)

shot() { import -window root "$out/$1.png"; }

# xdotool search asks every window for its attributes; one that closes in
# the middle of that (a box of the other installer, say) makes Xlib end it
# with BadWindow. So the search is asked again until it answers.
search() { # seconds xdotool-search-arguments...: the first id found
    local deadline=$((SECONDS + $1)) id
    shift
    while [ "$SECONDS" -lt "$deadline" ]; do
        id=$(xdotool search "$@" 2>/dev/null | head -n 1)
        [ -n "$id" ] && { echo "$id"; return 0; }
        sleep 0.1
    done
    return 1
}

wait_for() { # title [seconds]: the id of a shown window with exactly that title
    search "${2:-20}" --onlyvisible --name "^$(sed 's/[].[^$*]/\\&/g' <<<"$1")\$"
}

click() { # x y, relative to the installer window
    xdotool mousemove --sync $((WX + $1)) $((WY + $2)) click 1
}

answer() { # title keys...: wait for the box, make sure it has the focus, press the keys
    local box
    box=$(wait_for "$1") || return 1
    xdotool windowactivate --sync "$box" 2>/dev/null
    sleep 0.2
    shift
    [ -n "${SHOT:-}" ] && shot "$SHOT"
    xdotool key --clearmodifiers "$@"
}

start() { # home
    mkdir -p "$1/.minecraft/mods"
    printf 'old bytes\n' >"$1/.minecraft/mods/old-mod.jar"
    if [ -n "${STDERR_CLOSED:-}" ]; then
        HOME="$1" "$installer" >"$1.log" 2>&- &
    else
        HOME="$1" "$installer" >"$1.log" 2>&1 &
    fi
    app=$!
    window=$(wait_for "Quorvane Mod Installer") || return 1
    eval "$(xdotool getwindowgeometry --shell "$window" | sed 's/^/W/')"
    sleep 0.3
}

type_url() {
    click "${url_edit[@]}"
    xdotool key --clearmodifiers ctrl+a
    xdotool type --delay 2 "$1"
}

finish() { # waits up to 10 s for the installer to end; its exit code goes to rc
    for _ in $(seq 200); do kill -0 "$app" 2>/dev/null || break; sleep 0.05; done
    kill -0 "$app" 2>/dev/null && { echo "the installer did not end"; kill "$app"; }
    wait "$app"
    rc=$?
}

pack_matches() { # mods directory: holds exactly good.zip's entries, byte for byte
    mkdir -p "$work/reference"
    [ -d "$work/reference/libs" ] || unzip -q "$work/served/good.zip" -d "$work/reference"
    diff -r "$work/reference" "$1" >/dev/null
}

scenario() {
    local name=$1
    shift
    echo "--- $name"
    if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
}

full_install() {
    local home="$work/full"
    start "$home" || return 1
    import -window "$window" "$out/window.png"
    type_url "$base/files/good.zip"
    click "${install_button[@]}"
    SHOT=confirmation answer "Confirm install options..." alt+y || return 1
    SHOT=completed answer "Completed" Return || return 1
    sleep 0.3
    shot post-install
    click "${install_button[@]}"
    finish
    check "exit code 0 after Close Installer (got $rc)" test "$rc" = 0 &&
        check "mods holds exactly the pack" pack_matches "$home/.minecraft/mods" &&
        check "the archive is gone" test ! -e "$home/mods.zip"
}

stderr_closed() {
    # A launcher may start it with its standard error closed: the display's
    # connection must not get that number, for the installation's debug line
    # and unzip's output are written there.
    local home="$work/stderr-closed"
    STDERR_CLOSED=1 start "$home" || return 1
    type_url "$base/files/good.zip"
    click "${install_button[@]}"
    answer "Confirm install options..." alt+y || return 1
    answer "Completed" Return || return 1
    sleep 0.3
    click "${install_button[@]}"
    finish
    check "exit code 0 after Close Installer (got $rc)" test "$rc" = 0 &&
        check "mods holds exactly the pack" pack_matches "$home/.minecraft/mods"
}

not_found() {
    local home="$work/notfound"
    start "$home" || return 1
    type_url "$base/status/404"
    click "${install_button[@]}"
    answer "Confirm install options..." alt+y || return 1
    SHOT=error answer "Error" Return || return 1
    sleep 0.3
    click "${install_button[@]}"
    finish
    check "exit code 0 after Close Installer (got $rc)" test "$rc" = 0 &&
        check "old mods untouched" test "$(ls "$home/.minecraft/mods")" = old-mod.jar &&
        check "old mod unchanged" grep -qx 'old bytes' "$home/.minecraft/mods/old-mod.jar" &&
        check "no archive saved" test ! -e "$home/mods.zip"
}

title_bar_close() {
    local home="$work/titlebar"
    start "$home" || return 1
    # What the title bar's close button does: ask the window manager to close it.
    wmctrl -i -c "$window"
    finish
    check "exit code 0 after closing from the title bar (got $rc)" test "$rc" = 0 &&
        check "nothing touched" test "$(ls "$home/.minecraft/mods")" = old-mod.jar &&
        check "no archive" test ! -e "$home/mods.zip"
}

focus() { # window: raise it and take its position for click
    window=$1
    xdotool windowactivate --sync "$window" 2>/dev/null
    eval "$(xdotool getwindowgeometry --shell "$window" | sed 's/^/W/')"
}

two_windows() {
    # Two installers on one home, as a double-click on the menu entry gives:
    # Yes in both while the first downloads. The second is refused and stays
    # ready; the first installs the whole pack.
    local home="$work/two" first second first_window second_window
    start "$home" || return 1
    first=$app first_window=$window
    HOME="$home" "$installer" >"$home.second.log" 2>&1 &
    second=$!
    pids+=("$first" "$second")
    second_window=$(search 20 --all --onlyvisible --pid "$second" --name '^Quorvane Mod Installer$') || return 1

    focus "$first_window"
    type_url "$base/slow/good.zip?ms=4000"
    click "${install_button[@]}"
    answer "Confirm install options..." alt+y || return 1

    focus "$second_window"
    type_url "$base/files/good.zip"
    click "${install_button[@]}"
    answer "Confirm install options..." alt+y || return 1
    SHOT=another-installation answer "Install failed" Return || return 1
    local refused_in_time=0
    kill -0 "$first" 2>/dev/null && ! grep -q 'modsDir' "$home.second.log" && refused_in_time=1

    answer "Completed" Return || return 1
    sleep 0.3
    focus "$first_window"
    app=$first
    click "${install_button[@]}"
    finish
    local first_rc=$rc
    app=$second
    wmctrl -i -c "$second_window"
    finish
    check "the first installer ended with 0 (got $first_rc)" test "$first_rc" = 0 &&
        check "the second was refused at Yes, before any installation of its own" test "$refused_in_time" = 1 &&
        check "the second stayed open and ended with 0 when closed (got $rc)" test "$rc" = 0 &&
        check "mods holds exactly the pack" pack_matches "$home/.minecraft/mods" &&
        check "nothing of the installer's left" test -z "$(ls -A "$home" | grep -E '^(mods\.zip|\.quorvane-)')" &&
        check "nothing left beside the mods" test -z "$(ls -A "$home/.minecraft" | grep '^\.quorvane-')"
}

scenario "full install" full_install
scenario "404" not_found
scenario "standard error closed" stderr_closed
scenario "title bar close" title_bar_close
scenario "two windows at once" two_windows

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
