# shellcheck shell=bash
# Sourced by setup.sh and remove-build-tools.sh: the record of the packages
# that setup.sh installed by name, so that exactly those can go again.
#
# apt keeps a package installed by name until it is marked as installed
# automatically; only then does `apt autoremove` remove it, and only if
# nothing that stays needs it. The names must be exact: apt-mark reads a
# name that is no package as a pattern, and "..." matches every package on
# the system. So only names that are installed right now, as plain package
# names, ever reach a command line.

# Root's, beside apt's own state, since only root may change what is
# installed; it outlives the checkout and the build folder.
setup_record=${QUORVANE_SETUP_RECORD:-/var/lib/quorvane-installer/setup-installed}

# is_installed NAME
is_installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

# The recorded packages that are still installed, sorted, one a line. A line
# that is no plain package name (no glob, no pattern) is passed over.
recorded_packages() {
    [ -r "$setup_record" ] || return 0
    local name
    while IFS= read -r name; do
        [[ $name =~ ^[a-z0-9][a-z0-9+.-]+$ ]] || continue
        if is_installed "$name"; then echo "$name"; fi
    done <"$setup_record" | sort -u
}

# record_installed ROOT_PREFIX NAME...: adds to the record those of the names
# that are installed now (after a failed apt-get, some may be), and drops
# what was removed since. ROOT_PREFIX is "sudo" or empty.
record_installed() {
    local as_root=$1 name
    shift
    local kept
    kept=$(recorded_packages)
    for name in "$@"; do
        if is_installed "$name"; then kept+=$'\n'$name; fi
    done
    kept=$(sort -u <<<"$kept" | sed '/^$/d')
    [ -n "$kept" ] || return 0
    [ -d "$(dirname "$setup_record")" ] || $as_root mkdir -p -m 755 "$(dirname "$setup_record")"
    # Written whole beside the record and renamed over it: an interrupted
    # run leaves the old record, never half of one.
    printf '%s\n' "$kept" | $as_root tee "$setup_record.new" >/dev/null
    # Readable by all, whatever root's umask (the folder too): a user's
    # later setup.sh prints the commands from it.
    $as_root chmod 644 "$setup_record.new"
    $as_root mv -f "$setup_record.new" "$setup_record"
}

# su_command COMMAND: the line that runs it as root through su, where
# there is no sudo (a Debian installed with a root password).
su_command() {
    if [[ $1 != *"'"* ]]; then
        echo "su -c '$1'"
    else
        echo "su -c $(printf '%q' "$1")"
    fi
}

# How the player runs a command as root from here: as is when this is root
# (not through sudo), with sudo where there is one, otherwise through su.
# root_command COMMAND: prints it so.
root_command() {
    if [ "$(id -u)" -eq 0 ] && [ -z "${SUDO_USER:-}" ]; then
        echo "$1"
    elif command -v sudo >/dev/null; then
        echo "sudo $1"
    else
        su_command "$1"
    fi
}

# Prints, as the last lines, the two commands that let the recorded packages
# go, with their names written out; nothing when none is left.
print_removal() {
    local names
    names=$(recorded_packages | tr '\n' ' ')
    names=${names% }
    [ -n "$names" ] || return 0
    echo "== scripts/setup.sh installed these packages by name, so apt keeps them: $names"
    echo "== Once the installer's .deb is installed, these two commands remove them and what only they needed"
    echo "== (apt keeps what the installer and your other programs need, and asks first; scripts/remove-build-tools.sh does the same):"
    root_command "apt-mark auto $names"
    root_command "apt autoremove"
}
