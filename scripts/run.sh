#!/usr/bin/env bash
# Sets up the machine, builds the installer and starts it.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$top/scripts/setup.sh"
cmake -S "$top" -B "$top/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$top/build/release" -j"$(nproc)" --target quorvane-installer
exec "$top/build/release/src/quorvane-installer"
