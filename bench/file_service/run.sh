#!/usr/bin/env bash
# FileService::UploadFile / DownloadFile (file_service_bench, our S3 client) against the AWS SDK
# for JavaScript (sdk_bench.mjs) doing the same puts and gets on the same S3 test server,
# alternating, ROUNDS times. Prints each round and the medians of the per-round figures, and the
# peak-memory growth of one upload and one download of the largest size in our process.
#
#   bench/file_service/run.sh     # ROUNDS=5 COUNT=5 SIZES="1048576 33554432" PORT=55492
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD=${BUILD:-build/files-rel}
PORT=${PORT:-55492}
ROUNDS=${ROUNDS:-5}
COUNT=${COUNT:-5}
SIZES=${SIZES:-"1048576 33554432"}
KEY=bench
SECRET=bench-secret

# shellcheck source=../../scripts/lib/services.sh
source "$ROOT/scripts/lib/services.sh"
trap qm_stop_all EXIT

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMOOR_TESTS=OFF -DQUILLMOOR_BENCH=ON \
  >"$BUILD.configure.log" 2>&1 || { cat "$BUILD.configure.log"; exit 1; }
ninja -C "$BUILD" file_service_bench >/dev/null

STATE="$ROOT/$BUILD/bench-state"
rm -rf "$STATE/s3"
qm_s3_start "$STATE" "$PORT" "$KEY" "$SECRET"
ENDPOINT="http://127.0.0.1:$PORT"
# The SDK side needs the bucket; ours creates it (or finds it) itself.
"$BUILD/bench/file_service/file_service_bench" "$ENDPOINT" "$KEY" "$SECRET" bench 1 1024 >/dev/null

declare -A ours_up ours_down sdk_up sdk_down
peaks=()
for ((round = 1; round <= ROUNDS; round++)); do
  while read -r _ size a up b down; do
    if [ "$a" = upload_ms ]; then
      ours_up[$size]+="$up "
      ours_down[$size]+="$down "
    else
      peaks+=("$size $up $down")
    fi
  done < <("$BUILD/bench/file_service/file_service_bench" "$ENDPOINT" "$KEY" "$SECRET" bench "$COUNT" $SIZES)
  while read -r _ size _ up _ down; do
    sdk_up[$size]+="$up "
    sdk_down[$size]+="$down "
  done < <(node --no-warnings bench/file_service/sdk_bench.mjs "$ENDPOINT" "$KEY" "$SECRET" bench "$COUNT" $SIZES)
  for size in $SIZES; do
    printf 'round %d, %8d B: ours up %7.1f ms down %7.1f ms | sdk up %7.1f ms down %7.1f ms\n' "$round" "$size" \
      "$(echo "${ours_up[$size]}" | awk '{print $NF}')" "$(echo "${ours_down[$size]}" | awk '{print $NF}')" \
      "$(echo "${sdk_up[$size]}" | awk '{print $NF}')" "$(echo "${sdk_down[$size]}" | awk '{print $NF}')"
  done
done

median() { printf '%s\n' $1 | sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
for size in $SIZES; do
  awk -v s="$size" -v ou="$(median "${ours_up[$size]}")" -v od="$(median "${ours_down[$size]}")" \
      -v su="$(median "${sdk_up[$size]}")" -v sd="$(median "${sdk_down[$size]}")" 'BEGIN {
    printf "median %d B: upload ours %.1f ms, sdk %.1f ms (sdk/ours %.2f); download ours %.1f ms, sdk %.1f ms (sdk/ours %.2f)\n",
      s, ou, su, su / ou, od, sd, sd / od
  }'
done
for p in "${peaks[@]}"; do
  read -r size up down <<<"$p"
  awk -v s="$size" -v u="$up" -v d="$down" 'BEGIN {
    printf "peak memory growth, %d B: upload %.1f MiB (%.2f x the file; goal <= 2), download %.1f MiB (%.2f x)\n",
      s, u / 1048576, u / s, d / 1048576, d / s
  }'
done
