#!/usr/bin/env bash
# Removes, once the installer's .deb is installed, the packages that
# scripts/setup.sh installed by name (the compiler, CMake, Qt's development
# files, ...), and what only they needed: it marks exactly those as
# installed automatically and runs apt-get autoremove, which keeps whatever
# the installer and the other programs still need and asks before it
# removes anything. Packages that were there before setup.sh ran are never
# named. It needs root; where there is no sudo, run it through `su -c`.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
source "$here/build-tools-record.sh"

mapfile -t names < <(recorded_packages)
if [ "${#names[@]}" -eq 0 ]; then
    echo "No package that scripts/setup.sh installed is left to mark: $setup_record names none that is installed."
    echo "What was marked before, apt autoremove (as root) removes."
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null; then
        exec sudo --preserve-env=QUORVANE_SETUP_RECORD bash "$here/remove-build-tools.sh" "$@"
    fi
    echo "scripts/remove-build-tools.sh must run as root, and this system has no sudo." >&2
    echo "Run it as root (it asks for root's password):" >&2
    echo "  $(su_command "$(printf '%q %q' bash "$here/remove-build-tools.sh")")" >&2
    exit 1
fi

echo "== Marking as installed automatically: ${names[*]}"
apt-mark auto "${names[@]}"
# Marked, they are apt's to keep or remove from now on; a later setup.sh
# records only what it installs itself.
rm -f "$setup_record"
apt-get autoremove
