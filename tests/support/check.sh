# Sourced by the shell suites. check WHAT COMMAND...: runs the command,
# prints "ok: WHAT" or "FAIL: WHAT", counts failures and returns its status.
failures=0
check() {
    local what=$1
    shift
    if "$@"; then
        echo "ok: $what"
    else
        echo "FAIL: $what"
        failures=$((failures + 1))
        return 1
    fi
}
