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
check "metainfo is valid" appstreamcli validate --pedantic --no-net "$work/stage/share/metainfo/net.quorvane.Installer.metainfo.xml"

# A menu looks the entry's Icon= up by name in the icon theme: the hicolor
# theme, which every desktop falls back to, must hold it in directories that
# the theme lists, at the sizes those directories promise.
icon=$(sed -n 's/^Icon=//p' "$work/stage/share/applications/net.quorvane.Installer.desktop")
check "desktop entry names the icon by the application id" test "$icon" = net.quorvane.Installer
check "scalable icon in the hicolor theme" \
    grep -q '<svg' "$work/stage/share/icons/hicolor/scalable/apps/$icon.svg"
theme_dirs=$(sed -n 's/^Directories=//p' /usr/share/icons/hicolor/index.theme | tr ',' '\n')
for file in "$work"/stage/share/icons/hicolor/*/apps/*; do
    dir=${file#"$work/stage/share/icons/hicolor/"}
    dir=${dir%/*}
    check "$dir/${file##*/} named by the application id" test "${file##*/}" = "$icon.${file##*.}"
    check "$dir is a directory of the hicolor theme" grep -qx "$dir" <<<"$theme_dirs"
    if [ "${file##*.}" = png ]; then
        size=${dir%%/*}
        check "$dir/${file##*/} is ${size/x/ x }" grep -q "PNG image data, ${size/x/ x }," <<<"$(file "$file")"
    fi
done

(cd "$build" && cpack -G DEB -B "$work/pkg" >/dev/null) || exit 1
deb=$(ls "$work"/pkg/*.deb)
info=$(dpkg-deb -I "$deb")
depends=$(sed -n 's/^ Depends: //p' <<<"$info")
echo "Depends: $depends"
for dependency in libqt6widgets6 libqt6network6 libqt6gui6 libqt6core6 libmount1 unzip; do
    # Debian 13 renamed some libraries for the 64-bit time_t move (libqt6core6t64).
    check "depends on $dependency" grep -qE "(^|[ ,|])$dependency(t64)?( |,|$)" <<<"$depends"
done
# libzip's runtime library, by its soname: libzip4 on Debian 12, libzip5
# (or a t64 name) on Debian 13.
check "depends on libzip" grep -qE "(^|[ ,|])libzip[0-9]+(t64)?( |,|$)" <<<"$depends"
check "package name" grep -q '^ Package: quorvane-installer$' <<<"$info"
# Not brought by the libraries, and needed all the same: the window's
# platform plugin, the certificates the HTTPS download is checked against,
# and the icon theme that holds the icon.
for dependency in qt6-qpa-plugins ca-certificates hicolor-icon-theme; do
    check "depends on $dependency" grep -qE "(^|[ ,|])$dependency( |,|$)" <<<"$depends"
done

dpkg-deb -x "$deb" "$work/root" || exit 1
check "desktop entry in the package" test -f "$work/root/usr/share/applications/net.quorvane.Installer.desktop"
check "icon in the package" test -f "$work/root/usr/share/icons/hicolor/scalable/apps/$icon.svg"
# The menu runs Exec= through PATH, where /usr/bin is.
exec=$(sed -n 's/^Exec=//p' "$work/root/usr/share/applications/net.quorvane.Installer.desktop")
check "Exec=$exec is the packaged executable in /usr/bin" test -x "$work/root/usr/bin/$exec"
mkdir -p "$work/home"
# It has no option to quit: it came up if it still runs when the timeout ends it.
status=0
HOME="$work/home" QT_QPA_PLATFORM=offscreen timeout 3 "$work/root/usr/bin/quorvane-installer" \
    2>"$work/stderr" || status=$?
check "unpacked executable comes up and stays up" test "$status" -eq 124
check "no errors on start" bash -c "! grep -qiE 'error|cannot|fail' '$work/stderr'"

if [ "$failures" -eq 0 ]; then echo "1 passed, 0 failed"; else echo "0 passed, 1 failed"; fi
exit $((failures > 0))
