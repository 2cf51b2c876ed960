#!/usr/bin/env bash
# A team's move through GameService (AddTeamAction then GetTeamActions; THREADS threads on one
# pool of as many connections) against pgbench running the same statement sequence as prepared
# statements with as many clients, on one fresh, durable PostgreSQL, alternating, ROUNDS times. The
# scenario has 300 places and every team 100 earlier moves; the moves made in a round are
# removed before the next one. Prints each round with its ratio, the medians, and one thread's
# profile of where a move's time goes.
#
#   bench/game_service/run.sh      # ROUNDS=7 RUN_SECONDS=4 THREADS=8 TEAMS=400 PORT=55531
#
# With "events": the service's moves with their game events written against the same moves
# without them, alternating which side goes first, ROUNDS times; all teams play one game.
#
#   bench/game_service/run.sh events
#
# With "matrix": THREADS (256 here unless set) movers in one game against the same movers dealt
# over GAMES (16) games, each with events and without, every cell once a round; COMMIT_DELAY
# (µs, default 0) sets PostgreSQL's commit_delay with commit_siblings 0, so that every commit
# waits that long before its flush, as one waiting for a synchronous standby does.
#
#   THREADS=256 COMMIT_DELAY=1000 bench/game_service/run.sh matrix
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD=${BUILD:-build/game-rel}
PORT=${PORT:-55531}  # users_service uses 55493
ROUNDS=${ROUNDS:-7}
RUN_SECONDS=${RUN_SECONDS:-4}
THREADS_GIVEN=${THREADS:-}
THREADS=${THREADS:-8}
TEAMS=${TEAMS:-400}

# shellcheck source=../../scripts/lib/services.sh
source "$ROOT/scripts/lib/services.sh"
# shellcheck source=move_script.sh
source "$ROOT/bench/game_service/move_script.sh"
trap qm_stop_all EXIT

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMOOR_TESTS=OFF -DQUILLMOOR_BENCH=ON \
  >"$BUILD.configure.log" 2>&1 || { cat "$BUILD.configure.log"; exit 1; }
ninja -C "$BUILD" -j "${JOBS:-6}" game_service_bench >/dev/null
BENCH="$BUILD/bench/game_service/game_service_bench"

qm_pg_start "$ROOT/$BUILD/bench-state" "$PORT" --fresh
qm_pg_ensure_db bench
CONN="host=$QM_PG_SOCKET port=$QM_PG_PORT user=postgres dbname=bench pool_max_conns=$THREADS"
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

if [ "${1:-}" = matrix ]; then
  THREADS=${THREADS_GIVEN:-256}
  GAMES=${GAMES:-16}
  CONN="host=$QM_PG_SOCKET port=$QM_PG_PORT user=postgres dbname=bench pool_max_conns=$THREADS"
  psql -q -h "$QM_PG_SOCKET" -p "$QM_PG_PORT" -U postgres -c "ALTER SYSTEM SET commit_delay = ${COMMIT_DELAY:-0}" \
    -c "ALTER SYSTEM SET commit_siblings = 0" -c "SELECT pg_reload_conf()" >/dev/null
  declare -A rate cpu
  cells=("1 run" "1 run-without-events" "$GAMES run" "$GAMES run-without-events")
  printf 'matrix: %d threads, %d teams, commit_delay %s us; moves/s and process CPU us per move\n' "$THREADS" \
    "$TEAMS" "${COMMIT_DELAY:-0}"
  for ((round = 1; round <= ROUNDS; round++)); do
    for ((k = 0; k < ${#cells[@]}; k++)); do
      cell=${cells[(k + round - 1) % ${#cells[@]}]}
      read -r games side <<<"$cell"
      "$BENCH" "$CONN" seed "$TEAMS" "$TEAMS" 0 "$games" >/dev/null
      out=$("$BENCH" "$CONN" "$side" "$THREADS" "$RUN_SECONDS")
      rate[$cell,$round]=$(sed -n 's/^moves_per_second //p' <<<"$out")
      cpu[$cell,$round]=$(sed -n 's/^cpu_us_per_move //p' <<<"$out")
      [ -n "${rate[$cell,$round]}" ] || { echo "a run produced no figure" >&2; exit 1; }
      printf 'round %d: %2d game(s) %-19s %8.0f moves/s %5s us (load %s)\n' "$round" "$games" "$side" \
        "${rate[$cell,$round]}" "${cpu[$cell,$round]}" "$(cut -d' ' -f1 /proc/loadavg)"
    done
  done
  med() { local v=() r; for ((r = 1; r <= ROUNDS; r++)); do v+=("${rate[$1,$r]}"); done; median "${v[@]}"; }
  one=$(med "1 run") one_off=$(med "1 run-without-events") many=$(med "$GAMES run") many_off=$(med "$GAMES run-without-events")
  awk -v a="$one" -v b="$one_off" -v c="$many" -v d="$many_off" -v g="$GAMES" 'BEGIN {
    printf "medians: one game %.0f with events, %.0f without; %d games %.0f with, %.0f without\n", a, b, g, c, d
    printf "events on/off over %d games %.2f (goal >= 0.9), in one game %.2f; one game / %d games with events %.2f (goal >= 0.9)\n", g, c / d, a / b, g, a / c
  }'
  exit 0
fi

"$BENCH" "$CONN" seed "$TEAMS"


if [ "${1:-}" = events ]; then
  with=()
  without=()
  ratio=()
  for ((round = 1; round <= ROUNDS; round++)); do
    sides=(run run-without-events)
    ((round % 2 == 0)) && sides=(run-without-events run)
    for side in "${sides[@]}"; do
      "$BENCH" "$CONN" reset
      out=$("$BENCH" "$CONN" "$side" "$THREADS" "$RUN_SECONDS")
      rate=$(sed -n 's/^moves_per_second //p' <<<"$out")
      cpu=$(sed -n 's/^cpu_us_per_move //p' <<<"$out")
      [ -n "$rate" ] || { echo "a run produced no figure" >&2; exit 1; }
      if [ "$side" = run ]; then w=$rate wc=$cpu; else o=$rate oc=$cpu; fi
    done
    r=$(awk -v w="$w" -v o="$o" 'BEGIN {printf "%.3f", w / o}')
    printf 'round %d: with events %.0f moves/s (%s us CPU a move), without %.0f moves/s (%s us), with/without %.3f (load %s)\n' \
      "$round" "$w" "$wc" "$o" "$oc" "$r" "$(cut -d' ' -f1 /proc/loadavg)"
    with+=("$w")
    without+=("$o")
    ratio+=("$r")
  done
  awk -v w="$(median "${with[@]}")" -v o="$(median "${without[@]}")" -v r="$(median "${ratio[@]}")" -v t="$THREADS" 'BEGIN {
    printf "median of %d clients: with events %.0f moves/s, without %.0f moves/s; median with/without %.3f (%.1f%% fewer moves a second)\n", t, w, o, r, (1 - r) * 100
  }'
  exit 0
fi

SCRIPT=$(mktemp)
trap 'rm -f "$SCRIPT"; qm_stop_all' EXIT
# The statements of one move, word for word as the stores send them: AddTeamAction (team check,
# game, scenario, then the team lock's transaction: lock, the insert that returns the team's
# moves, the move's game event), then GetTeamActions (team, game, moves, scenario). pgbench sends
# BEGIN on its own; the pool sends it with the lock, in one round trip.
TEAM='SELECT id, name, status, password, game_id FROM teams WHERE id = :id'
move_script "$TEAMS" >"$SCRIPT"

service=()
pgb=()
ratio=()
alone=()
for ((round = 1; round <= ROUNDS; round++)); do
  "$BENCH" "$CONN" reset
  out=$("$BENCH" "$CONN" run "$THREADS" "$RUN_SECONDS")
  s=$(sed -n 's/^moves_per_second //p' <<<"$out")
  sc=$(sed -n 's/^cpu_us_per_move //p' <<<"$out")
  "$BENCH" "$CONN" reset
  out=$("$BENCH" "$CONN" statements "$THREADS" "$RUN_SECONDS")
  a=$(sed -n 's/^moves_per_second //p' <<<"$out")
  ac=$(sed -n 's/^cpu_us_per_move //p' <<<"$out")
  "$BENCH" "$CONN" reset
  p=$(pgbench -n -M prepared -c "$THREADS" -j "$THREADS" -T "$RUN_SECONDS" -f "$SCRIPT" \
        -h "$QM_PG_SOCKET" -p "$QM_PG_PORT" -U postgres bench 2>/dev/null |
      sed -n 's/^tps = \([0-9.]*\) (without initial connection time)$/\1/p')
  [ -n "$s" ] && [ -n "$p" ] || { echo "a run produced no figure" >&2; exit 1; }
  r=$(awk -v s="$s" -v p="$p" 'BEGIN {printf "%.3f", s / p}')
  printf 'round %d: service %.0f moves/s (%s us CPU a move), its statements alone %.0f/s (%s us), pgbench %.0f tx/s, service/pgbench %.2f (load %s)\n' \
    "$round" "$s" "$sc" "$a" "$ac" "$p" "$r" "$(cut -d' ' -f1 /proc/loadavg)"
  alone+=("$a")
  service+=("$s")
  pgb+=("$p")
  ratio+=("$r")
done

awk -v s="$(median "${service[@]}")" -v a="$(median "${alone[@]}")" -v p="$(median "${pgb[@]}")" \
  -v r="$(median "${ratio[@]}")" -v t="$THREADS" 'BEGIN {
  printf "median of %d clients: service %.0f moves/s, statements alone %.0f/s, pgbench %.0f tx/s;", t, s, a, p
  printf " median service/pgbench %.2f (goal >= 0.60)\n", r
}'
"$BENCH" "$CONN" reset
"$BENCH" "$CONN" profile 200
