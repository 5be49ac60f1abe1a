#!/usr/bin/env bash
# Runs the whole test suite a second time on Debian 13 (Qt 6.8, g++ 14), in
# a minbase root made with debootstrap, so that every run checks the newer Qt
# as well as this machine's. What it tests is the committed HEAD of this
# checkout: the root gets a fresh `git clone` of it, as a new user would, and
# uncommitted changes are left out (it says so when there are some).
#
# The root is kept in build/debian13-root and reused by the next run: the
# packages that scripts/setup.sh installs there stay in it, so a second run
# only clones, builds and tests. Remove the folder to start from scratch.
# The root comes from the mirror this machine's apt uses; set
# QUORVANE_DEBIAN_MIRROR to use another.
#
# It needs root (debootstrap, chroot, mount). The suites get in the root what
# they have on the machine itself: /dev is this machine's, so loop devices,
# loop mounts and bind mounts work there, and the root lies on this machine's
# file system, so chattr does too. Every mount is made in a private mount
# namespace and undone on exit, also when something fails.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
if [ "$(id -u)" -ne 0 ]; then
    exec sudo --preserve-env=CI,QUORVANE_DEBIAN_MIRROR bash "$top/scripts/test-debian13.sh" "$@"
fi
if [ "${QUORVANE_MOUNT_NAMESPACE:-}" != "$$" ]; then
    # The mounts below never show outside this namespace and vanish with it,
    # even if this script is killed before its clean-up runs.
    export QUORVANE_MOUNT_NAMESPACE=$$
    exec unshare --mount --propagation private -- bash "$top/scripts/test-debian13.sh" "$@"
fi

root=$top/build/debian13-root
checkout=/work/quorvane
log=$top/build/debian13-test.log
started=$SECONDS

source "$top/scripts/debian-mirror.sh"
# Before anything is installed: without a mirror there is nothing to do.
if [ ! -e "$root/.quorvane-debootstrapped" ]; then
    mirror=$(debian_mirror) || exit 1
fi

"$top/scripts/setup.sh" --tests

# Unmounts everything below a folder, deepest first.
unmount_below() {
    local target
    findmnt -rn -o TARGET | awk -v r="$1" 'index($0, r "/") == 1 || $0 == r' | sort -r |
        while read -r target; do
            umount "$target" 2>/dev/null || umount -l "$target"
        done
}

# Removes a root only when nothing is mounted in it: a bound /dev below it
# would otherwise go with it.
remove_root() {
    unmount_below "$1"
    rm -rf --one-file-system "$1"
}

if [ ! -e "$root/.quorvane-debootstrapped" ]; then
    # A root without the mark is what an interrupted run left.
    [ ! -e "$root" ] || remove_root "$root"
    echo "== Making a Debian 13 root in $root from $mirror"
    mkdir -p "$top/build"
    debootstrap --variant=minbase trixie "$root" "$mirror" >"$top/build/debootstrap.log" 2>&1 || {
        tail -n 20 "$top/build/debootstrap.log"
        echo "debootstrap failed; its log is $top/build/debootstrap.log" >&2
        exit 1
    }
    # Package scripts in the root must not start services on this machine.
    printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
    chmod +x "$root/usr/sbin/policy-rc.d"
    touch "$root/.quorvane-debootstrapped"
    echo "== Root made in $((SECONDS - started)) s"
else
    echo "== Reusing the Debian 13 root in $root"
fi
cp /etc/resolv.conf "$root/etc/resolv.conf"
# Each run starts with an empty /tmp, as a booted machine does, so that what
# a suite leaves there is its own.
remove_root "$root/tmp"
mkdir -m 1777 "$root/tmp"

head=$(git -C "$top" rev-parse --short HEAD)
if [ -n "$(git -C "$top" status --porcelain --untracked-files=no)" ]; then
    echo "== Note: uncommitted changes in $top are not part of this run; it tests commit $head"
fi
remove_root "$root$checkout"
mkdir -p "$(dirname "$root$checkout")"
git clone --quiet "$top" "$root$checkout"

mounted=()
clean_up() {
    local status=$? pid i
    set +e
    # Whatever the suites left running in the root holds its mounts.
    for pid in /proc/[0-9]*; do
        [ "$(readlink "$pid/root" 2>/dev/null)" = "$root" ] && kill -KILL "${pid#/proc/}" 2>/dev/null
    done
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" || true
    done
    unmount_below "$root" || true
    exit "$status"
}
trap clean_up EXIT
mount_in_root() {
    local target=$root$1
    shift
    mount "$@" "$target"
    mounted+=("$target")
}
mount_in_root /proc -t proc proc
mount_in_root /sys -t sysfs sysfs
mount_in_root /dev --bind /dev
mount_in_root /dev/pts --bind /dev/pts
mount_in_root /dev/shm -t tmpfs -o mode=1777 tmpfs

echo "== Running scripts/test.sh at $head in the Debian 13 root"
status=0
chroot "$root" /usr/bin/env -i \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" CI="${CI:-}" DEBIAN_FRONTEND=noninteractive \
    bash -c "dpkg --configure -a && cd $checkout && bash scripts/test.sh" 2>&1 | tee "$log" || status=1

echo "== Debian 13 root, commit $head: $((SECONDS - started)) s in all; the whole output is in $log"
exit "$status"
