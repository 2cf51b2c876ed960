#!/usr/bin/env bash
# Export and import of a scenario of 200 places with 50 MiB of files. Prints ROUNDS
# alternating rounds of Pack and Debian `zip -r` packing the same files (each round's ratio
# and the medians), the peak memory of IMPORTS imports, each in a process of its own, and the
# Google Benchmark figures of Pack, Unpack and a whole import's reading.
#
#   bench/scenario_archive/run.sh           # ROUNDS=7 IMPORTS=3 BUILD=build/rel
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build/rel}
ROUNDS=${ROUNDS:-7}
IMPORTS=${IMPORTS:-3}
command -v zip >/dev/null || { echo "needs zip (Debian package)" >&2; exit 1; }

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMOOR_TESTS=OFF -DQUILLMOOR_BENCH=ON \
  >"$BUILD.configure.log" 2>&1 || { cat "$BUILD.configure.log"; exit 1; }
ninja -C "$BUILD" scenario_archive_bench >/dev/null
BIN="$BUILD/bench/scenario_archive/scenario_archive_bench"

# Files on a memory file system where there is one, so that zip -r reads and writes no disk.
BASE=$([ -d /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")
WORK=$(mktemp -d "$BASE/scenario_archive_bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

"$BIN" compare "$ROUNDS" "$WORK/files"
"$BIN" write "$WORK/scenario.zip"
for ((i = 1; i <= IMPORTS; i++)); do "$BIN" import "$WORK/scenario.zip"; done
"$BIN" export
"$BIN" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
