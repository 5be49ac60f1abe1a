#!/usr/bin/env bash
# The floor: the installer's work done with standard tools, the same way
# round (download, extract beside the mods folder, flush, swap by renaming,
# remove the old tree and the archive). It flushes the new tree, which must
# survive a power cut, and not the archive, which is removed at the end.
# usage: floor.sh URL HOME [--no-sync] [--bsdtar]
#   --no-sync  leaves the flush out
#   --bsdtar   extracts with libarchive's bsdtar, which inflates about twice
#              as fast as unzip on one core, in place of unzip
set -euo pipefail
url=$1
home=$2
shift 2
flush=yes
extractor=unzip
for option in "$@"; do
    case $option in
    --no-sync) flush=no ;;
    --bsdtar) extractor=bsdtar ;;
    *) echo "floor.sh: unknown option $option" >&2; exit 2 ;;
    esac
done
mc="$home/.minecraft"
curl -s -f -o "$home/mods.zip" "$url"
if [ "$extractor" = bsdtar ]; then
    mkdir "$mc/.staging"
    bsdtar -xf "$home/mods.zip" -C "$mc/.staging"
else
    unzip -q "$home/mods.zip" -d "$mc/.staging"
fi
if [ "$flush" = yes ]; then
    sync -f "$mc/.staging"
    # syncfs flushes nothing on a FUSE file system (ntfs-3g on an image file
    # writes out only when asked for a file's or a folder's fsync): there the
    # tree is flushed file by file, each folder after what it holds.
    case $(stat -f -c %T "$mc/.staging") in
    fuse*) find "$mc/.staging" -depth -exec sync {} + ;;
    esac
fi
mv "$mc/mods" "$mc/.mods-old"
mv "$mc/.staging" "$mc/mods"
rm -rf "$mc/.mods-old"
rm "$home/mods.zip"
