#!/usr/bin/env bash
# Log-ins through UsersService from THREADS threads for RUN_SECONDS, ROUNDS times, on one
# PostgreSQL: a fresh, durable cluster on PORT, or the database of PG_CONN when it is set. Prints
# each round (log-ins per second, the process's CPU per log-in, bcrypt's CPU per check measured
# alone, bcrypt's share) and the medians. The database server's own CPU is not counted: the
# share is of this process's CPU, the part a log-in costs the server binary. Then, ROUNDS times,
# the p50/p99 of GetUserByID from one caller, alone and with LOGINS log-ins in flight.
#
#   bench/users_service/run.sh      # ROUNDS=5 RUN_SECONDS=5 THREADS=32 LOGINS=200 PORT=55493 [PG_CONN=...]
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD=${BUILD:-build/rel}
PORT=${PORT:-55493}
ROUNDS=${ROUNDS:-5}
RUN_SECONDS=${RUN_SECONDS:-5}
THREADS=${THREADS:-32}
LOGINS=${LOGINS:-200}

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMOOR_TESTS=OFF -DQUILLMOOR_BENCH=ON \
  >"$BUILD.configure.log" 2>&1 || { cat "$BUILD.configure.log"; exit 1; }
ninja -C "$BUILD" users_service_bench >/dev/null

if [ -n "${PG_CONN:-}" ]; then
  CONN=$PG_CONN
else
  # shellcheck source=../../scripts/lib/services.sh
  source "$ROOT/scripts/lib/services.sh"
  trap qm_stop_all EXIT
  qm_pg_start "$ROOT/$BUILD/bench-state" "$PORT" --fresh
  qm_pg_ensure_db bench
  CONN="host=$QM_PG_SOCKET port=$QM_PG_PORT user=postgres dbname=bench"
fi
BENCH="$BUILD/bench/users_service/users_service_bench"
"$BENCH" "$CONN" seed

rate=()
share=()
for ((round = 1; round <= ROUNDS; round++)); do
  out=$("$BENCH" "$CONN" run "$THREADS" "$RUN_SECONDS")
  r=$(sed -n 's/^logins_per_second //p' <<<"$out")
  s=$(sed -n 's/^bcrypt_share //p' <<<"$out")
  c=$(sed -n 's/^cpu_ms_per_login //p' <<<"$out")
  b=$(sed -n 's/^bcrypt_cpu_ms //p' <<<"$out")
  h=$(sed -n 's/^hash_threads //p' <<<"$out")
  printf 'round %d: %.1f log-ins/s (%d hash threads), %.2f ms CPU per log-in, bcrypt alone %.2f ms, share %.1f%%\n' \
    "$round" "$r" "$h" "$c" "$b" "$(awk -v s="$s" 'BEGIN {print s * 100}')"
  rate+=("$r")
  share+=("$s")
done

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
awk -v r="$(median "${rate[@]}")" -v s="$(median "${share[@]}")" -v t="$THREADS" 'BEGIN {
  printf "median of %d callers: %.1f log-ins/s; bcrypt %.1f%% of a log-in'"'"'s CPU (goal >= 85%%)\n", t, r, s * 100
}'

ratio=()
for ((round = 1; round <= ROUNDS; round++)); do
  out=$("$BENCH" "$CONN" latency "$LOGINS" "$RUN_SECONDS")
  q50=$(sed -n 's/^quiet_p50_us //p' <<<"$out")
  q99=$(sed -n 's/^quiet_p99_us //p' <<<"$out")
  b50=$(sed -n 's/^busy_p50_us //p' <<<"$out")
  b99=$(sed -n 's/^busy_p99_us //p' <<<"$out")
  r=$(awk -v b="$b99" -v q="$q99" 'BEGIN {printf "%.3f", b / q}')
  printf 'round %d: GetUserByID alone p50 %.0f us p99 %.0f us; with %d log-ins p50 %.0f us p99 %.0f us; p99 ratio %.2f\n' \
    "$round" "$q50" "$q99" "$LOGINS" "$b50" "$b99" "$r"
  ratio+=("$r")
done
awk -v r="$(median "${ratio[@]}")" -v n="$LOGINS" 'BEGIN {
  printf "median p99 with %d log-ins in flight / alone: %.2f (goal <= 2)\n", n, r
}'
