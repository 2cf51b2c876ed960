#!/usr/bin/env bash
# The team-play loop on one server process, which runs in a network namespace of its own (its
# own ports 8080 and 8090, an S3 test server on that namespace's port 9000) on a fresh, durable
# PostgreSQL seeded by game_service_bench: a 300-place scenario, a running game, TEAMS teams
# with 100 earlier moves each. team_play_bench plays CONNS teams at once, a connection per team,
# through each system in turn; every round runs every system once, the first one rotating from
# round to round, and the moves of a run are removed before the next one. Prints every run, then
# the medians of the rounds and of the per-round ratios, with the CPU the server, the database,
# the client and everyone else used over each run.
#
#   run.sh [grpc]  AddTeamAction + GetTeamStory through the HTTP front (rest) and over direct
#                  gRPC (grpc). Goals: rest/grpc rate >= 0.70, rest/grpc p50 <= 1.3.
#   run.sh mcp     make_move through MCP (mcp) and AddTeamAction + GetTeamStory through the
#                  front (rest). Goal: mcp/rest rate >= 0.80.
#   run.sh all     the three systems side by side.
#
#   bench/team_play/run.sh [grpc|mcp|all]   # ROUNDS=5 RUN_SECONDS=5 WARMUP_SECONDS=1
#                                           # CONNS=64 (32 for mcp) TEAMS=64 PORT=55521 BUILD=build/rel
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
MODE=${1:-grpc}
BUILD=${BUILD:-build/rel}
PORT=${PORT:-55521}
ROUNDS=${ROUNDS:-5}
RUN_SECONDS=${RUN_SECONDS:-5}
WARMUP_SECONDS=${WARMUP_SECONDS:-1}
case $MODE in
  grpc) SYSTEMS="rest grpc" CONNS=${CONNS:-64} ;;
  mcp) SYSTEMS="mcp rest" CONNS=${CONNS:-32} ;;
  all) SYSTEMS="rest grpc mcp" CONNS=${CONNS:-64} ;;
  *) echo "usage: $0 [grpc|mcp|all]" >&2; exit 2 ;;
esac
TEAMS=${TEAMS:-$CONNS}
((TEAMS >= CONNS)) || { echo "TEAMS ($TEAMS) must be at least CONNS ($CONNS)" >&2; exit 2; }
STATE="$ROOT/$BUILD/team-play-state"
# shellcheck source=lib.sh
source "$ROOT/bench/team_play/lib.sh"

if [ -z "${TP_NETNS:-}" ]; then
  trap qm_stop_all EXIT
  tp_build
  tp_pg_start "$STATE" "$PORT"
  tp_seed bench "$TEAMS"
  export SYSTEMS CONNS TEAMS
  tp_netns "$0" "$@"
  exit
fi

tp_inner_start "$STATE"
tp_server_start bench
PG_CONN="$PG_BASE dbname=bench"

# One run of SYSTEM on freshly reset moves; prints the client's key=value line.
run_one() {
  "$SEED" "$PG_CONN" reset
  SERVER_PID=$server_pid "$CLIENT" "$1" "$CONNS" "$RUN_SECONDS" "$WARMUP_SECONDS"
}

read -ra systems <<<"$SYSTEMS"
printf 'machine: %s cores, load average %s at the start; server pool of the default size; %s teams from %s connections, %s rounds of %s s (+%s s warm-up)\n' \
  "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)" "$TEAMS" "$CONNS" "$ROUNDS" "$RUN_SECONDS" "$WARMUP_SECONDS"
for s in "${systems[@]}"; do run_one "$s" >/dev/null; done  # warm-up: caches, connections, prepares
printf '%-5s %-5s %9s %9s %9s %9s %9s %8s %8s %8s %8s %8s %7s\n' round system moves/s p50_us p99_us act_p50 story_p50 \
  srv_cores pg_cores cli_cores others srv_us/mv load1
declare -A rate p50 p99 srv_us srv_cores pg_cores others
# shellcheck disable=SC2034  # the tables are read through the namerefs of med and med_ratio
for ((round = 1; round <= ROUNDS; round++)); do
  n=${#systems[@]}
  for ((k = 0; k < n; k++)); do
    s=${systems[(k + round - 1) % n]}
    load=$(cut -d' ' -f1 /proc/loadavg)
    line=$(run_one "$s")
    r=$(field rate "$line") a=$(field p50_us "$line") b=$(field p99_us "$line")
    printf '%-5s %-5s %9s %9s %9s %9s %9s %8s %8s %8s %8s %8s %7s\n' "$round" "$s" "$r" "$a" "$b" \
      "$(field act_p50_us "$line")" "$(field story_p50_us "$line")" "$(field server_cores "$line")" \
      "$(field pg_cores "$line")" "$(field client_cores "$line")" "$(field other_cores "$line")" \
      "$(field server_us_per_move "$line")" "$load"
    rate[$s,$round]=$r p50[$s,$round]=$a p99[$s,$round]=$b
    srv_us[$s,$round]=$(field server_us_per_move "$line") srv_cores[$s,$round]=$(field server_cores "$line")
    pg_cores[$s,$round]=$(field pg_cores "$line") others[$s,$round]=$(field other_cores "$line")
  done
done

# The median of the per-round ratios A/B of one figure.
med_ratio() {
  local -n table=$1
  local v=() round
  for ((round = 1; round <= ROUNDS; round++)); do
    v+=("$(ratio "${table[$2,$round]}" "${table[$3,$round]}")")
  done
  median "${v[@]}"
}
echo
echo "medians of $ROUNDS rounds, $CONNS teams from $CONNS connections, 300-place scenario:"
printf '%-6s %9s %9s %9s %10s %9s %9s %12s\n' system moves/s p50_us p99_us srv_us/mv srv_cores pg_cores other_cores
for s in "${systems[@]}"; do
  printf '%-6s %9s %9s %9s %10s %9s %9s %12s\n' "$s" "$(med rate "$s")" "$(med p50 "$s")" "$(med p99 "$s")" \
    "$(med srv_us "$s")" "$(med srv_cores "$s")" "$(med pg_cores "$s")" "$(med others "$s")"
done
# goal A B FIGURE CMP LIMIT: the median of the per-round ratios A/B of FIGURE (rate, p50 or
# p99) and whether it meets CMP LIMIT.
goal() {
  local r
  r=$(med_ratio "$3" "$1" "$2")
  printf '%s/%s %-7s %6s  (goal %s %s: %s)\n' "$1" "$2" "$3" "$r" "$4" "$5" \
    "$(awk -v r="$r" -v l="$5" -v c="$4" 'BEGIN {ok = (c == ">=") ? r >= l : r <= l; print ok ? "met" : "NOT met"}')"
}
echo "medians of the per-round ratios:"
if [[ " $SYSTEMS " == *" grpc "* ]]; then
  goal rest grpc rate ">=" 0.70
  goal rest grpc p50 "<=" 1.30
  printf 'rest/grpc p99     %6s\n' "$(med_ratio p99 rest grpc)"
  # Steadier than rates on a shared machine: the server's own CPU per move.
  printf 'rest/grpc srv_us  %6s\n' "$(med_ratio srv_us rest grpc)"
fi
if [[ " $SYSTEMS " == *" mcp "* ]]; then
  goal mcp rest rate ">=" 0.80
  printf 'mcp/rest p50      %6s\nmcp/rest p99      %6s\n' "$(med_ratio p50 mcp rest)" "$(med_ratio p99 mcp rest)"
  printf 'mcp/rest srv_us   %6s\n' "$(med_ratio srv_us mcp rest)"
fi
printf 'load average at the end: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
