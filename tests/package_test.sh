#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds the .deb, then checks
# what a Linux user gets: the files, their metadata, the package's
# dependencies, and that the unpacked executable comes up.
# usage: package_test.sh BUILD_DIR
set -uo pipefail

build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$(dirname "${BASH_SOURCE[0]}")/support/check.sh"

cmake --install "$build" --prefix "$work/stage" >/dev/null || exit 1
check "executable in bin/" test -x "$work/stage/bin/quorvane-installer"
check "desktop entry is valid" desktop-file-validate "$work/stage/share/applications/net.quorvane.Installer.desktop"
check "metainfo is valid" appstreamcli validate --no-net "$work/stage/share/metainfo/net.quorvane.Installer.metainfo.xml"

(cd "$build" && cpack -G DEB -B "$work/pkg" >/dev/null) || exit 1
deb=$(ls "$work"/pkg/*.deb)
info=$(dpkg-deb -I "$deb")
depends=$(sed -n 's/^ Depends: //p' <<<"$info")
echo "Depends: $depends"
for dependency in libqt6widgets6 libqt6network6 libqt6gui6 libqt6core6 unzip; do
    # Debian 13 renamed some libraries for the 64-bit time_t move (libqt6core6t64).
    check "depends on $dependency" grep -qE "(^|[ ,|])$dependency(t64)?( |,|$)" <<<"$depends"
done
check "package name" grep -q '^ Package: quorvane-installer$' <<<"$info"

dpkg-deb -x "$deb" "$work/root" || exit 1
check "desktop entry in the package" test -f "$work/root/usr/share/applications/net.quorvane.Installer.desktop"
mkdir -p "$work/home"
# It has no option to quit: it came up if it still runs when the timeout ends it.
status=0
HOME="$work/home" QT_QPA_PLATFORM=offscreen timeout 3 "$work/root/usr/bin/quorvane-installer" \
    2>"$work/stderr" || status=$?
check "unpacked executable comes up and stays up" test "$status" -eq 124
check "no errors on start" bash -c "! grep -qiE 'error|cannot|fail' '$work/stderr'"

if [ "$failures" -eq 0 ]; then echo "1 passed, 0 failed"; else echo "0 passed, 1 failed"; fi
exit $((failures > 0))
