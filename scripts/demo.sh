#!/usr/bin/env bash
# A demo that needs nothing else: sets up the machine, builds the installer
# with a download URL on this machine, serves a small sample modpack there,
# and starts the installer in a sandbox home (a fresh folder with a
# .minecraft that holds an old mods folder). Your real ~/.minecraft and
# ~/mods.zip are never touched. The server stops when the window closes, and
# the sandbox is removed after its mods folder has been listed, unless
# QUORVANE_DEMO_KEEP=1 asks to keep it.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
port=${QUORVANE_DEMO_PORT:-48123}
url="http://127.0.0.1:$port/downloads/mods.zip"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "The demo opens a window: run it in a desktop session (no DISPLAY is set)." >&2
    exit 1
fi
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "Port $port is taken; choose another with QUORVANE_DEMO_PORT=..." >&2
    exit 1
fi

"$top/scripts/setup.sh"
# The program takes no options: the demo's URL is its build setting.
cmake -S "$top" -B "$top/build/demo" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
    -DQUORVANE_DOWNLOAD_URL="$url" >/dev/null
cmake --build "$top/build/demo" -j"$(nproc)" --target quorvane-installer

demo=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-demo.XXXXXX")
cleanup() {
    [ -n "${server:-}" ] && kill "$server" 2>/dev/null
    if [ "${QUORVANE_DEMO_KEEP:-}" = 1 ]; then
        echo "The sandbox is kept: $demo"
    else
        rm -rf "$demo"
    fi
}
trap cleanup EXIT
mkdir -p "$demo/www/downloads" "$demo/home/.minecraft/mods/old-config"
# The tests' small good pack, written by Python alone (the tests' other
# archives need the zip program, which a player's machine may not have).
PYTHONDONTWRITEBYTECODE=1 python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import makearchives as m; m.write(sys.argv[2], m.PACK.items())' \
    "$top/tests/support" "$demo/www/downloads/mods.zip"
printf 'an old mod\n' >"$demo/home/.minecraft/mods/old-mod.jar"
printf 'old settings\n' >"$demo/home/.minecraft/mods/old-config/settings.txt"

python3 -m http.server "$port" --bind 127.0.0.1 --directory "$demo/www" >"$demo/server.log" 2>&1 &
server=$!
for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
done

echo "Sample modpack served at $url"
echo "Sandbox home: $demo/home (its .minecraft/mods holds an old mod)"
status=0
HOME="$demo/home" "$top/build/demo/src/quorvane-installer" || status=$?

echo
echo "The installer ended with exit code $status. The sandbox mods folder now holds:"
(cd "$demo/home/.minecraft/mods" && find . -mindepth 1 | sort)
exit "$status"
