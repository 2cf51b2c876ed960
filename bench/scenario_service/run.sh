#!/usr/bin/env bash
# ScenarioService::DownloadArchive and UploadArchive of a scenario with 200 places and 50 MiB of
# files, on a fresh, durable PostgreSQL and the S3 test server, beside `zip -r` (Debian zip) packing
# the same files from disk, alternating, ROUNDS times. Prints each round and the medians, and
# the import's peak memory against its goal: the archive it holds plus the growth during the
# import at most 2x the archive plus the largest file.
#
#   bench/scenario_service/run.sh     # ROUNDS=5 PG_PORT=55514 S3_PORT=55515
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD=${BUILD:-build/scenarios-rel}
PG_PORT=${PG_PORT:-55514}
S3_PORT=${S3_PORT:-55515}
ROUNDS=${ROUNDS:-5}
KEY=bench
SECRET=bench-secret

# shellcheck source=../../scripts/lib/services.sh
source "$ROOT/scripts/lib/services.sh"
trap qm_stop_all EXIT

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMOOR_TESTS=OFF -DQUILLMOOR_BENCH=ON \
  >"$BUILD.configure.log" 2>&1 || { cat "$BUILD.configure.log"; exit 1; }
ninja -C "$BUILD" -j "${JOBS:-6}" scenario_service_bench >/dev/null
BIN="$BUILD/bench/scenario_service/scenario_service_bench"

STATE="$ROOT/$BUILD/bench-state"
rm -rf "$STATE/s3" "$STATE/files" "$STATE/out"
mkdir -p "$STATE/out"
qm_pg_start "$STATE" "$PG_PORT" --fresh
qm_pg_ensure_db bench
qm_s3_start "$STATE" "$S3_PORT" "$KEY" "$SECRET"
CONN="host=$QM_PG_SOCKET port=$QM_PG_PORT user=postgres dbname=bench"
S3=("http://127.0.0.1:$S3_PORT" "$KEY" "$SECRET" bench)

read -r _ ID _ AUTHOR _ FILES _ LARGEST < <("$BIN" setup "$CONN" "${S3[@]}" "$STATE/files")
printf 'scenario %s: %d bytes of files, the largest %d bytes\n' "$ID" "$FILES" "$LARGEST"

now_ms() { date +%s%N | awk '{printf "%.1f", $1 / 1e6}'; }
exp=() fetch=() zipr=() imp=() peak=()
for ((round = 1; round <= ROUNDS; round++)); do
  read -r _ e _ size _ f < <("$BIN" export "$CONN" "${S3[@]}" "$ID" "$STATE/out/export.zip")
  rm -f "$STATE/out/zip-r.zip"
  start=$(now_ms)
  (cd "$STATE/files" && zip -r -q "$STATE/out/zip-r.zip" scenario.json images)
  z=$(awk -v a="$start" -v b="$(now_ms)" 'BEGIN {printf "%.1f", b - a}')
  read -r _ i _ g _ < <("$BIN" import "$CONN" "${S3[@]}" "$STATE/out/export.zip" "$AUTHOR")
  zsize=$(stat -c %s "$STATE/out/zip-r.zip")
  printf 'round %d: export %8.1f ms (%d B; fetching alone %.1f ms) | zip -r %8.1f ms (%d B) | import %8.1f ms, peak growth %.1f MiB\n' \
    "$round" "$e" "$size" "$f" "$z" "$zsize" "$i" "$(awk -v g="$g" 'BEGIN {print g / 1048576}')"
  exp+=("$e") fetch+=("$f") zipr+=("$z") imp+=("$i") peak+=("$g")
  ARCHIVE=$size
done

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
awk -v e="$(median "${exp[@]}")" -v f="$(median "${fetch[@]}")" -v z="$(median "${zipr[@]}")" -v i="$(median "${imp[@]}")" \
    -v g="$(median "${peak[@]}")" -v a="$ARCHIVE" -v l="$LARGEST" 'BEGIN {
  printf "median export %.1f ms (store fetch + pack; fetching alone %.1f ms), zip -r %.1f ms: export/zip -r %.2f, (export - fetch)/zip -r %.2f\n", e, f, z, e / z, (e - f) / z
  printf "median import %.1f ms; peak: archive %.1f MiB + growth %.1f MiB = %.1f MiB, goal <= 2 x archive + largest = %.1f MiB\n",
    i, a / 1048576, g / 1048576, (a + g) / 1048576, (2 * a + l) / 1048576
}'
