#!/usr/bin/env bash
# Installs what the installer needs on Debian 12 (or 13).
#   setup.sh          what building and running it need (and the demo's server)
#   setup.sh --tests  that, and the tools only the tests use
# Only missing packages are installed; a machine that has them all is left alone.
set -euo pipefail

# Building, packing the .deb (dpkg-shlibdeps and file find its
# dependencies) and running: libzip reads the pack's directory, libmount
# the kernel's list of mounts, unzip extracts the pack, the CA certificates
# let it come over HTTPS, python3 serves the demo's pack.
run_packages=(
    g++ cmake make pkg-config
    qt6-base-dev qt6-base-dev-tools libgl-dev libzip-dev libmount-dev
    dpkg-dev file
    unzip ca-certificates python3
)

# The tests only.
test_packages=(
    clang-format zip openssl e2fsprogs
    xvfb xdotool x11-utils imagemagick fonts-dejavu-core openbox wmctrl
    desktop-file-utils appstream hicolor-icon-theme debootstrap
    ntfs-3g util-linux strace locales
    dosfstools exfatprogs exfat-fuse
)

# A player's machine gets only what these packages depend on: what they
# recommend would add systemd, GTK 3, GnuPG, Vulkan drivers and manual pages
# (122 more packages on a bare Debian 12). The tests run on a machine set up
# as a desktop user's is, with what the packages recommend.
packages=("${run_packages[@]}")
recommends=(--no-install-recommends)
if [ "${1:-}" = "--tests" ]; then
    packages+=("${test_packages[@]}")
    recommends=()
fi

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
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${recommends[@]}" "${missing[@]}"
fi
