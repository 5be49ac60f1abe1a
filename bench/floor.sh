#!/usr/bin/env bash
# The floor: the installer's work done with standard tools, the same way
# round (download, extract beside the mods folder, flush, swap by renaming,
# remove the old tree and the archive).
# usage: floor.sh URL HOME [--no-sync]
set -euo pipefail
url=$1
home=$2
flush=${3:-}
mc="$home/.minecraft"
curl -s -f -o "$home/mods.zip" "$url"
unzip -q "$home/mods.zip" -d "$mc/.staging"
[ "$flush" = --no-sync ] || sync -f "$mc/.staging"
mv "$mc/mods" "$mc/.mods-old"
mv "$mc/.staging" "$mc/mods"
rm -rf "$mc/.mods-old"
rm "$home/mods.zip"
