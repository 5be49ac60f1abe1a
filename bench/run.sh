#!/usr/bin/env bash
# The benchmark's one command: sets up the machine (and nginx, curl, bsdtar
# for the second floor, ntfs-3g for the NTFS rows), builds the release, and
# runs bench/run.py. Arguments go to run.py
# (--sizes small,medium,large --reps N --places ext4,ntfs,2cores --old same,changed).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$top/scripts/setup.sh"
for package in nginx-light curl libarchive-tools ntfs-3g; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing="${missing:-} $package"
done
if [ -n "${missing:-}" ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq $missing
fi
cmake -S "$top" -B "$top/build/bench" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$top/build/bench" -j"$(nproc)" --target installrun startupbench
exec python3 "$top/bench/run.py" "$top/build/bench" "$@"
