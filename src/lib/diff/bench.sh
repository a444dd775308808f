#!/usr/bin/env bash
# Builds the diff benchmark optimised and prints its figures: time per diff
# and peak heap, for a mirrored probe request and for 10 000-line lists.
#   src/lib/diff/bench.sh [BUILD_DIR]    (default: $TMPDIR/sondar-diff-bench)
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
dir=${1:-${TMPDIR:-/tmp}/sondar-diff-bench}
cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DSONDAR_TESTS=OFF -DSONDAR_WINDOWS=OFF >/dev/null
cmake --build "$dir" -j 2 --target sondar_diff_bench >/dev/null
"$dir/src/lib/diff/sondar_diff_bench"
