#!/usr/bin/env bash
# Checks the given C++ files against .clang-format with clang-format 14, the
# version Debian 12 ships. Major versions break some continuation lines
# differently (14 and 19 cannot both be satisfied), so the format is that of
# one version; where it is not installed, the check says so and exits 77,
# which CTest reports as skipped rather than passed.
# usage: format_check.sh FILE...
set -uo pipefail

version=14
found=""
for candidate in "clang-format-$version" clang-format; do
    path=$(command -v "$candidate") || continue
    if "$path" --version | grep -qE "version $version\."; then
        found=$path
        break
    fi
done

if [ -z "$found" ]; then
    present=$(clang-format --version 2>/dev/null || echo "no clang-format")
    echo "SKIPPED: the format is checked with clang-format $version only, and this machine has $present."
    echo "Debian 12's clang-format is version $version; run the check there, or wherever clang-format-$version is installed."
    exit 77
fi

echo "Checking $# files with $("$found" --version)"
"$found" --dry-run --Werror "$@" || exit 1
echo "All files follow .clang-format"
