#!/usr/bin/env bash
# Installs what building, running and testing the installer need on Debian 12.
# Only missing packages are installed; a machine that has them all is left alone.
set -euo pipefail

packages=(
    g++ cmake make clang-format
    qt6-base-dev qt6-base-dev-tools libgl-dev
    unzip zip python3 openssl e2fsprogs
    xvfb xdotool x11-utils imagemagick fonts-dejavu-core openbox wmctrl
    desktop-file-utils appstream dpkg-dev file
)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done

if [ "${#missing[@]}" -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
