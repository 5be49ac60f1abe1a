#!/usr/bin/env bash
# Installs what the installer needs on Debian 12 (or 13).
#   setup.sh          what building and running it need (and the demo's server)
#   setup.sh --tests  that, and the tools only the tests use
# Only missing packages are installed; a machine that has them all is left alone.
# Those it installs are recorded (build-tools-record.sh), and it ends with
# the two commands that remove them again, their names written out.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
source "$here/build-tools-record.sh"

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
    dosfstools exfatprogs exfat-fuse xfsprogs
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
    is_installed "$package" || missing+=("$package")
done

if [ "${#missing[@]}" -gt 0 ]; then
    sudo=""
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo >/dev/null; then
            # A Debian installed with a root password has no sudo.
            echo "scripts/setup.sh must install ${missing[*]} as root, and this system has no sudo." >&2
            echo "Run it as root (it asks for root's password):" >&2
            echo "  $(su_command "$(printf '%q ' bash "$here/setup.sh" "$@" | sed 's/ $//')")" >&2
            exit 1
        fi
        sudo="sudo"
    fi
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -qq
    status=0
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${recommends[@]}" "${missing[@]}" || status=$?
    # Also after a failure: what apt did install before it stopped is ours too.
    record_installed "$sudo" "${missing[@]}"
    [ "$status" -eq 0 ] || exit "$status"
fi
print_removal
