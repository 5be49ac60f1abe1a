#!/usr/bin/env bash
# The scripts' dealings with apt, against a fake apt: scripts/setup.sh
# records exactly the packages it installed and ends with the commands that
# mark exactly those as automatic; scripts/remove-build-tools.sh marks
# exactly those; and the Debian 13 root's mirror comes only from the
# machine's apt sources (or the user's setting), failing plainly without.
# The scripts run with a PATH that holds the fakes and the few real tools
# they use, so no real apt command can be reached and nothing needs root.
# usage: setup_scripts_test.sh SOURCE_DIR
set -uo pipefail

top=$(cd "$1" && pwd -P)
source "$top/tests/support/check.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

bash_path=$(command -v bash)
# fake_bin DIR WITH_SUDO: the real tools the scripts use, and the fakes.
fake_bin() {
    local dir=$1 tool
    mkdir -p "$dir"
    for tool in grep sed sort tr mkdir mv rm tee chmod dirname awk cat; do
        ln -s "$(command -v "$tool")" "$dir/$tool"
    done
    ln -s "$bash_path" "$dir/bash"
    # The fake system: every package is installed but those with a file in
    # $FAKE_APT/absent; apt-get install installs its names in order and
    # fails at the one named in $FAKE_APT/broken.
    cat >"$dir/dpkg-query" <<EOF
#!$bash_path
name=\${!#}
[ ! -e "\$FAKE_APT/absent/\$name" ] || { echo "dpkg-query: no packages found matching \$name" >&2; exit 1; }
printf 'install ok installed'
EOF
    cat >"$dir/apt-get" <<EOF
#!$bash_path
echo "apt-get uid=\$FAKE_UID \$*" >>"\$FAKE_APT/log"
[ "\$1" = install ] || exit 0
for arg in "\$@"; do
    case \$arg in install | -*) continue ;; esac
    [ "\$arg" != "\$(cat "\$FAKE_APT/broken" 2>/dev/null)" ] || { echo "E: Sub-process dpkg returned an error code (1)" >&2; exit 100; }
    rm -f "\$FAKE_APT/absent/\$arg"
done
EOF
    cat >"$dir/apt-mark" <<EOF
#!$bash_path
echo "apt-mark uid=\$FAKE_UID \$*" >>"\$FAKE_APT/log"
EOF
    cat >"$dir/id" <<EOF
#!$bash_path
echo "\$FAKE_UID"
EOF
    if [ "$2" = with-sudo ]; then
        cat >"$dir/sudo" <<EOF
#!$bash_path
while [[ \$1 == -* ]]; do shift; done
FAKE_UID=0 SUDO_USER=player exec "\$@"
EOF
    fi
    chmod +x "$dir"/*
}
fake_bin "$work/bin-sudo" with-sudo
fake_bin "$work/bin-nosudo" without-sudo
for dir in "$work/bin-sudo" "$work/bin-nosudo"; do
    # A fake that did not take would let the real apt run.
    check "$(basename "$dir"): apt is the fake" test "$(PATH=$dir command -v apt-get)" = "$dir/apt-get"
done
[ "$failures" -eq 0 ] || exit 1

export FAKE_APT=$work/apt
export QUORVANE_SETUP_RECORD=$work/var/setup-installed
mkdir -p "$FAKE_APT/absent"

# run_script UID BIN SCRIPT ARGS...: runs it as that (fake) user, under a
# root's umask that lets no one else read; its output is in $work/out and
# $work/err, its status in $status.
run_script() {
    local uid=$1 bin=$2 script=$3
    shift 3
    : >"$FAKE_APT/log"
    umask 077
    env -i PATH="$work/$bin" FAKE_APT="$FAKE_APT" FAKE_UID="$uid" QUORVANE_SETUP_RECORD="$QUORVANE_SETUP_RECORD" \
        "$bash_path" "$top/scripts/$script" "$@" >"$work/out" 2>"$work/err" </dev/null
    status=$?
    umask 022
    sed 's/^/  | /' "$work/out" "$work/err"
}
absent() {
    rm -f "$FAKE_APT/absent"/*
    local name
    for name in "$@"; do : >"$FAKE_APT/absent/$name"; done
}
last_lines() { tail -n 2 "$work/out"; }

# One row a run of setup.sh, each on the state the row before left:
#   what | user id | sudo | setup.sh's argument | missing before | apt fails at |
#   exit status | record after | its last two lines ("-": not the commands)
# The names in the last lines are the record's, sorted, whoever installed
# the rest of the system.
setup_rows=(
    "root, three packages missing|0|bin-nosudo||g++ cmake qt6-base-dev||0|cmake g++ qt6-base-dev|apt-mark auto cmake g++ qt6-base-dev;apt autoremove"
    "a sudo user, --tests: added to the record|1000|bin-sudo|--tests|xvfb zip||0|cmake g++ qt6-base-dev xvfb zip|sudo apt-mark auto cmake g++ qt6-base-dev xvfb zip;sudo apt autoremove"
    "nothing missing: the record's commands again|0|bin-nosudo||||0|cmake g++ qt6-base-dev xvfb zip|apt-mark auto cmake g++ qt6-base-dev xvfb zip;apt autoremove"
    "apt fails midway: what it installed is recorded, no commands|0|bin-nosudo|--tests|openbox wmctrl strace|wmctrl|100|cmake g++ openbox qt6-base-dev xvfb zip|-"
    "a user without sudo: told to use su, nothing installed|1000|bin-nosudo|--tests|wmctrl||1|cmake g++ openbox qt6-base-dev xvfb zip|-"
)
for row in "${setup_rows[@]}"; do
    IFS='|' read -r what uid bin arg missing broken want_status want_record want_last <<<"$row"
    echo "== setup.sh: $what"
    # shellcheck disable=SC2086
    absent $missing
    printf '%s' "$broken" >"$FAKE_APT/broken"
    # shellcheck disable=SC2086
    run_script "$uid" "$bin" setup.sh $arg
    check "$what: exit status $want_status (got $status)" test "$status" -eq "$want_status"
    check "$what: the record names $want_record" \
        test "$(tr '\n' ' ' <"$QUORVANE_SETUP_RECORD" 2>/dev/null | sed 's/ $//')" = "$want_record"
    # Users who are not root print the commands from it too.
    check "$what: the record is readable by all" \
        test "$(stat -c %a "$(dirname "$QUORVANE_SETUP_RECORD")" "$QUORVANE_SETUP_RECORD" | tr '\n' ' ')" = "755 644 "
    if [ "$want_last" = - ]; then
        check "$what: no commands at the end" bash -c '! grep -q "apt-mark auto" "$1"' _ "$work/out"
    else
        check "$what: ends with ${want_last/;/ and }" test "$(last_lines)" = "${want_last/;/$'\n'}"
    fi
    if [ -n "$missing" ] && [ "$want_status" -ne 1 ]; then
        installed=$(sed -n 's/^apt-get uid=0 install -y -qq\( --no-install-recommends\)\? //p' "$FAKE_APT/log" |
            tr ' ' '\n' | sort | tr '\n' ' ')
        # shellcheck disable=SC2086
        check "$what: apt-get, as root, installs exactly what was missing" \
            test "$installed" = "$(printf '%s\n' $missing | sort | tr '\n' ' ')"
    fi
    if [ "$uid" -ne 0 ] && [ "$bin" = bin-nosudo ]; then
        check "$what: the su command that runs it, with its path and argument" \
            grep -qxF "  su -c 'bash $top/scripts/setup.sh $arg'" "$work/err"
        check "$what: apt never ran" test ! -s "$FAKE_APT/log"
    fi
done

# A record only its scripts write, yet a line in it that is no package name
# (the "..." that marked a whole system as automatic, a pattern) never
# reaches apt-mark; nor does a package removed since.
printf '%s\n' "cmake" "..." "*" "g*" "" "Qt6-Base-Dev" "zip" "xvfb" >"$QUORVANE_SETUP_RECORD"
echo "== setup.sh: a record with lines that are no package name, one package removed since"
absent xvfb
run_script 0 bin-nosudo setup.sh
check "only the installed names: apt-mark auto cmake zip" test "$(last_lines)" = $'apt-mark auto cmake zip\napt autoremove'

# remove-build-tools.sh, one row a run:
#   what | user id | sudo | record | exit status | apt's calls ("," between)
remove_rows=(
    "root|0|bin-nosudo|g++ cmake qt6-base-dev|0|apt-mark uid=0 auto cmake g++ qt6-base-dev,apt-get uid=0 autoremove"
    "a sudo user|1000|bin-sudo|g++ cmake|0|apt-mark uid=0 auto cmake g++,apt-get uid=0 autoremove"
    "no sudo: told to use su|1000|bin-nosudo|g++ cmake|1|"
    "an empty record|0|bin-nosudo||0|"
    "only names that are not installed (xvfb) or no name|0|bin-nosudo|xvfb ...|0|"
)
for row in "${remove_rows[@]}"; do
    IFS='|' read -r what uid bin record want_status want_calls <<<"$row"
    echo "== remove-build-tools.sh: $what"
    # shellcheck disable=SC2086
    printf '%s\n' $record >"$QUORVANE_SETUP_RECORD"
    run_script "$uid" "$bin" remove-build-tools.sh
    check "$what: exit status $want_status (got $status)" test "$status" -eq "$want_status"
    check "$what: apt called as ${want_calls:-nothing}" test "$(cat "$FAKE_APT/log")" = "${want_calls//,/$'\n'}"
    if [ -n "$want_calls" ]; then
        check "$what: the record has done its work" test ! -e "$QUORVANE_SETUP_RECORD"
    fi
    if [ "$uid" -ne 0 ] && [ "$bin" = bin-nosudo ]; then
        check "$what: the su command that runs it" \
            grep -qxF "  su -c 'bash $top/scripts/remove-build-tools.sh'" "$work/err"
    fi
done

# The mirror of the Debian 13 root. One row a machine's apt folder:
#   what | files (name=content, "\n" for a new line, ";" between) |
#   QUORVANE_DEBIAN_MIRROR | the mirror ("-": none, and the failure)
mirror_rows=(
    "no sources at all|||-"
    "a one-line list with options|sources.list=# deb http://old.example/debian bookworm main\ndeb-src http://src.example/debian bookworm main\ndeb [arch=amd64 signed-by=/k.gpg] http://one.example/debian bookworm main||http://one.example/debian"
    "deb822: the first enabled release, not security|sources.list.d/a.sources=Types: deb\nURIs: http://off.example/debian\nSuites: bookworm\nEnabled: no\n\nTypes: deb\nURIs: http://sec.example/debian-security\nSuites: bookworm-security\n\nTypes: deb deb-src\nURIs: https://on.example/debian http://second.example/debian\nSuites: bookworm bookworm-updates||https://on.example/debian"
    "only sources debootstrap cannot use, or no Debian release|sources.list.d/a.sources=Types: deb\nURIs: mirror+file:/etc/apt/mirrors/debian.list\nSuites: bookworm\n;sources.list.d/b.list=deb http://other.example/apt nodistro main||-"
    "the user's setting over the sources|sources.list=deb http://one.example/debian bookworm main|http://set.example/debian|http://set.example/debian"
    "the user's setting without sources||http://set.example/debian|http://set.example/debian"
)
for row in "${mirror_rows[@]}"; do
    IFS='|' read -r what files setting want <<<"$row"
    echo "== mirror: $what"
    apt_dir=$work/apt-etc
    rm -rf "$apt_dir"
    mkdir -p "$apt_dir/sources.list.d"
    IFS=';' read -ra entries <<<"$files"
    for entry in "${entries[@]}"; do
        printf '%b' "${entry#*=}" >"$apt_dir/${entry%%=*}"
    done
    env -i PATH="$work/bin-nosudo" QUORVANE_DEBIAN_MIRROR="$setting" "$bash_path" -c \
        'source "$1/scripts/debian-mirror.sh" && debian_mirror "$2"' _ "$top" "$apt_dir" >"$work/out" 2>"$work/err"
    status=$?
    sed 's/^/  | /' "$work/out" "$work/err"
    if [ "$want" = - ]; then
        check "$what: fails" test "$status" -ne 0
        check "$what: prints no mirror" test ! -s "$work/out"
        check "$what: says which sources it read and what to do" \
            grep -qF "($apt_dir/sources.list, $apt_dir/sources.list.d/*.list and *.sources)" "$work/err"
        check "$what: names the setting" grep -qF "set QUORVANE_DEBIAN_MIRROR to its URL" "$work/err"
        check "$what: names no mirror of its own" bash -c '! grep -q "://" "$1"' _ "$work/err"
    else
        check "$what: $want (exit $status)" test "$status" -eq 0 -a "$(cat "$work/out")" = "$want"
    fi
done

echo "$failures failed"
[ "$failures" -eq 0 ]
