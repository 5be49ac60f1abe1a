# shellcheck shell=bash
# Sourced by test-debian13.sh. debian_mirror [APT_DIR] prints the Debian
# archive to make a root from: QUORVANE_DEBIAN_MIRROR where the user set it,
# otherwise the one this machine's own apt uses (in APT_DIR, /etc/apt by
# default: sources.list, sources.list.d/*.list and deb822 *.sources), since
# that one is known to answer from here. With neither it says so and fails:
# it never falls back to a mirror of its own choosing.

# this_machines_mirror APT_DIR: the first enabled binary source of a Debian
# release, empty when there is none.
this_machines_mirror() {
    local lists=() list
    for list in "$1/sources.list" "$1"/sources.list.d/*.list "$1"/sources.list.d/*.sources; do
        [ -f "$list" ] && lists+=("$list")
    done
    [ "${#lists[@]}" -gt 0 ] || return 0
    awk '
        function emit() {
            if (types ~ /(^| )deb( |$)/ && enabled != "no")
                for (u = 1; u <= nu; u++) for (s = 1; s <= ns; s++) print uris[u], suites[s]
            types = ""; enabled = ""; nu = 0; ns = 0
        }
        FNR == 1 { emit() }
        /^[ \t]*#/ { next }
        /^deb[ \t]/ { sub(/\[[^]]*\][ \t]*/, ""); print $2, $3; next }
        /^Types:/ { types = $0 }
        /^Enabled:/ { enabled = tolower($2) }
        /^URIs:/ { nu = 0; for (i = 2; i <= NF; i++) uris[++nu] = $i }
        /^Suites:/ { ns = 0; for (i = 2; i <= NF; i++) suites[++ns] = $i }
        /^[ \t]*$/ { emit() }
        END { emit() }' "${lists[@]}" |
        # debootstrap takes these schemes (and ssh:), not mirror+file:,
        # cdrom: or tor+http:.
        awk '$1 ~ /^(https?|file):/ &&
             $2 ~ /^(bullseye|bookworm|trixie|forky|sid|oldstable|stable|testing|unstable)$/ { print $1; exit }'
}

debian_mirror() {
    local apt_dir=${1:-/etc/apt} mirror
    mirror=${QUORVANE_DEBIAN_MIRROR:-$(this_machines_mirror "$apt_dir")}
    if [ -z "$mirror" ]; then
        echo "No Debian mirror to make the root from: this machine's apt sources ($apt_dir/sources.list," \
            "$apt_dir/sources.list.d/*.list and *.sources) name no enabled \"deb\" source of a Debian release" \
            "over http, https or file. Add the mirror you use there, or set QUORVANE_DEBIAN_MIRROR to its URL," \
            "and run this again." >&2
        return 1
    fi
    echo "$mirror"
}
