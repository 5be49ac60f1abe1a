#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test twice: in a normal
# build and in one with AddressSanitizer and UndefinedBehaviorSanitizer.
# The second build runs even when the first fails, so that one run shows
# everything that is wrong; the exit status is non-zero if either failed.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$top/scripts/setup.sh" --tests

jobs=$(nproc)
summary=()

# run_suite NAME BUILD_DIR CMAKE_ARGS...: configures, builds and runs ctest,
# and adds NAME's outcome to the summary.
run_suite() {
    local name=$1 dir=$2
    shift 2
    local started=$SECONDS outcome status=0
    if ! cmake -S "$top" -B "$dir" "$@"; then
        outcome="configuration failed"
        status=1
    elif ! cmake --build "$dir" -j"$jobs"; then
        outcome="build failed"
        status=1
    else
        ctest --test-dir "$dir" --output-on-failure --timeout 600 -j"$jobs" 2>&1 | tee "$dir/ctest.log" ||
            status=1
        # ctest's own totals, then the names of the tests that failed or did
        # not run (a skipped test is listed there too).
        outcome=$(grep -E 'tests passed, .* failed out of' "$dir/ctest.log" | tail -n 1 || true)
        outcome+=$(sed -n '/^The following tests /,$p' "$dir/ctest.log" |
            grep -E '^The following tests |^[[:space:]]*[0-9]+ - ' |
            awk '{ sub(/^[[:space:]]*/, ""); printf "\n    %s%s", (/^The/ ? "" : "  "), $0 }' || true)
        # ctest shows no output of a skipped test, nor of a suite that
        # skipped some of its cases: their reasons go into the summary.
        outcome+=$(grep -hE '^(SKIPPED: |SKIP   : )' "$dir/Testing/Temporary/LastTest.log" 2>/dev/null |
            sort -u | awk '{ printf "\n    %s", $0 }' || true)
        [ -n "$outcome" ] || outcome="ctest gave no totals"
    fi
    summary+=("$name ($dir, $((SECONDS - started)) s): $outcome")
    return "$status"
}

status=0
run_suite "normal build" "$top/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo || status=1
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
LSAN_OPTIONS=suppressions=$top/tests/lsan.supp \
    run_suite "sanitizer build" "$top/build/sanitize" -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_SANITIZE=ON || status=1

# shellcheck disable=SC1091
platform=$(. /etc/os-release && echo "$PRETTY_NAME")
qt=$(dpkg-query -W -f='${Version}' qt6-base-dev 2>/dev/null || echo "unknown")
echo
echo "== Test summary: $platform, Qt $qt, $(c++ --version | head -n 1)"
printf '%s\n' "${summary[@]}"
if [ "$status" -eq 0 ]; then echo "== All tests passed"; else echo "== Some tests FAILED"; fi
exit "$status"
