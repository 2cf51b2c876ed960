#!/usr/bin/env bash
# GetTeamByID through the store (THREADS threads on one pool of as many connections) against
# pgbench running the same SELECT as a prepared statement with as many clients, on one
# fresh, durable PostgreSQL, back to back, ROUNDS times. Prints each round with its ratio, and the
# medians. The machine is shared: the median of the per-round ratios is the figure to quote.
#
#   bench/repos/run.sh            # ROUNDS=9 RUN_SECONDS=3 THREADS=8 TEAMS=10000 PORT=55478
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD=${BUILD:-build/repos-rel}
PORT=${PORT:-55478}
ROUNDS=${ROUNDS:-9}
RUN_SECONDS=${RUN_SECONDS:-3}
THREADS=${THREADS:-8}
TEAMS=${TEAMS:-10000}

# shellcheck source=../../scripts/lib/services.sh
source "$ROOT/scripts/lib/services.sh"
trap qm_stop_all EXIT

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMOOR_TESTS=OFF -DQUILLMOOR_BENCH=ON \
  >"$BUILD.configure.log" 2>&1 || { cat "$BUILD.configure.log"; exit 1; }
ninja -C "$BUILD" repos_bench >/dev/null

qm_pg_start "$ROOT/$BUILD/bench-state" "$PORT" --fresh
qm_pg_ensure_db bench
CONN="host=$QM_PG_SOCKET port=$QM_PG_PORT user=postgres dbname=bench pool_max_conns=$THREADS"
"$BUILD/bench/repos/repos_bench" "$CONN" seed "$TEAMS"

SCRIPT=$(mktemp)
trap 'rm -f "$SCRIPT"; qm_stop_all' EXIT
# The statement of TeamsRepo::GetTeamByID, word for word.
printf '%s\n' "\\set id random(1, $TEAMS)" \
  'SELECT id, name, status, password, game_id FROM teams WHERE id = :id;' >"$SCRIPT"

store=()
pgb=()
ratio=()
for ((round = 1; round <= ROUNDS; round++)); do
  s=$("$BUILD/bench/repos/repos_bench" "$CONN" run "$THREADS" "$RUN_SECONDS" | sed -n 's/^calls_per_second //p')
  p=$(pgbench -n -M prepared -c "$THREADS" -j "$THREADS" -T "$RUN_SECONDS" -f "$SCRIPT" \
        -h "$QM_PG_SOCKET" -p "$QM_PG_PORT" -U postgres bench 2>/dev/null |
      sed -n 's/^tps = \([0-9.]*\) (without initial connection time)$/\1/p')
  [ -n "$s" ] && [ -n "$p" ] || { echo "a run produced no figure" >&2; exit 1; }
  r=$(awk -v s="$s" -v p="$p" 'BEGIN {printf "%.3f", s / p}')
  printf 'round %d: store %.0f calls/s, pgbench %.0f tx/s, store/pgbench %.2f\n' "$round" "$s" "$p" "$r"
  store+=("$s")
  pgb+=("$p")
  ratio+=("$r")
done

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
awk -v s="$(median "${store[@]}")" -v p="$(median "${pgb[@]}")" -v r="$(median "${ratio[@]}")" -v t="$THREADS" 'BEGIN {
  printf "median of %d clients: store %.0f calls/s, pgbench %.0f tx/s; median store/pgbench %.2f (goal >= 0.80)\n", t, s, p, r
}'
