#!/usr/bin/env bash
# GetClaims of an access token with three roles (processor_jwt_bench) against PyJWT's decode of
# the same token (pyjwt_decode.py), back to back, ROUNDS times, each pinned to one core. Prints
# each round and the medians; also the cost of a forged token and of issuing a pair.
# Goal: a check costs at most 2 µs and at least 10x fewer ns than PyJWT's decode.
#
#   bench/processor_jwt/run.sh            # ROUNDS=5 CPU=2 BUILD=build/jwt-rel
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build/jwt-rel}
ROUNDS=${ROUNDS:-5}
CPU=${CPU:-2}

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMOOR_TESTS=OFF -DQUILLMOOR_BENCH=ON \
  >"$BUILD.configure.log" 2>&1 || { cat "$BUILD.configure.log"; exit 1; }
ninja -C "$BUILD" processor_jwt_bench >/dev/null
BENCH="$BUILD/bench/processor_jwt/processor_jwt_bench"

ns_of() {  # the real_time of one benchmark from a CSV run
  awk -F, -v name="\"$1\"" '$1 == name {printf "%.0f", $3}'
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

check=(); forged=(); pair=(); py=(); ratio=()
for ((round = 1; round <= ROUNDS; round++)); do
  csv=$(taskset -c "$CPU" "$BENCH" --benchmark_format=csv --benchmark_min_time=0.5 2>/dev/null)
  c=$(ns_of BM_GetClaims <<<"$csv"); f=$(ns_of BM_GetClaimsForged <<<"$csv"); i=$(ns_of BM_IssuePair <<<"$csv")
  p=$("$BENCH" --print_token | taskset -c "$CPU" /usr/bin/python3 bench/processor_jwt/pyjwt_decode.py)
  [ -n "$c" ] && [ -n "$p" ] || { echo "a run produced no figure" >&2; exit 1; }
  r=$(awk -v c="$c" -v p="$p" 'BEGIN {printf "%.1f", p / c}')
  printf 'round %d: GetClaims %s ns, forged %s ns, issue pair %s ns; PyJWT decode %s ns; PyJWT/GetClaims %s\n' \
    "$round" "$c" "$f" "$i" "$p" "$r"
  check+=("$c"); forged+=("$f"); pair+=("$i"); py+=("$p"); ratio+=("$r")
done
printf 'median: GetClaims %s ns (goal <= 2000), forged %s ns, issue pair %s ns; PyJWT decode %s ns; PyJWT/GetClaims %s (goal >= 10)\n' \
  "$(median "${check[@]}")" "$(median "${forged[@]}")" "$(median "${pair[@]}")" "$(median "${py[@]}")" "$(median "${ratio[@]}")"
