#!/usr/bin/env bash
# The team-play loop on one server process, which runs in a network namespace of its own (its
# own ports 8080 and 8090, an S3 test server on that namespace's port 9000) on a throw-away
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
SEED="$ROOT/$BUILD/bench/game_service/game_service_bench"
CLIENT="$ROOT/$BUILD/bench/team_play/team_play_bench"
SERVER="$ROOT/$BUILD/cmd/quillmoor_server/quillmoor_server"
STATE="$ROOT/$BUILD/team-play-state"

if [ -z "${QM_TEAM_PLAY_NETNS:-}" ]; then
  # shellcheck source=../../scripts/lib/services.sh
  source "$ROOT/scripts/lib/services.sh"
  trap qm_stop_all EXIT
  mkdir -p "$BUILD"
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMOOR_TESTS=OFF -DQUILLMOOR_BENCH=ON \
    >"$BUILD.configure.log" 2>&1 || { cat "$BUILD.configure.log"; exit 1; }
  ninja -C "$BUILD" -j "${JOBS:-6}" quillmoor_server game_service_bench team_play_bench >"$BUILD.build.log" 2>&1 ||
    { tail -n 40 "$BUILD.build.log"; exit 1; }
  qm_pg_start "$STATE" "$PORT" --throwaway
  qm_pg_ensure_db bench
  export PG_CONN="host=$QM_PG_SOCKET port=$QM_PG_PORT user=postgres dbname=bench"
  "$SEED" "$PG_CONN" seed "$TEAMS" >/dev/null
  POSTMASTER_PID=$(head -n1 "$QM_PG_DIR/data/postmaster.pid")
  export POSTMASTER_PID SYSTEMS CONNS TEAMS
  ip=$(PATH="$PATH:/usr/sbin:/sbin" command -v ip)
  # PostgreSQL stays outside, reached through its unix socket.
  # shellcheck disable=SC2016  # expanded by the inner shell
  QM_TEAM_PLAY_NETNS=1 unshare --net --fork -- /bin/sh -c '"$0" link set lo up && exec "$@"' "$ip" "$0" "$@"
  exit
fi

# shellcheck source=../../scripts/lib/services.sh
source "$ROOT/scripts/lib/services.sh"
server_pid=''
stop_all() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  qm_stop_all
}
trap stop_all EXIT
qm_s3_start "$STATE" 9000 bench bench-secret
# A secret of this run only: MCP sessions are signed under a key derived from it.
DATABASE_URL="$PG_CONN" S3_HOST=http://127.0.0.1:9000 S3_USER=bench S3_PASSWORD=bench-secret S3_BUCKET=bench \
  FILE_PREFIX_DOMAIN=https://files.example.org/ JWT_SECRET=$(openssl rand -hex 32) \
  "$SERVER" >"$STATE/server.log" 2>&1 &
server_pid=$!
_qm_wait_tcp 127.0.0.1 8090 "$server_pid" 30 || { cat "$STATE/server.log" >&2; exit 1; }

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
# One run of SYSTEM on freshly reset moves; prints the client's key=value line.
run_one() {
  "$SEED" "$PG_CONN" reset
  SERVER_PID=$server_pid "$CLIENT" "$1" "$CONNS" "$RUN_SECONDS" "$WARMUP_SECONDS"
}
field() { sed -n "s/.* $1=\\([-0-9.]*\\).*/\\1/p" <<<" $2"; }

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

# The medians over the rounds, of one figure for SYSTEM.
med() {
  local -n table=$1
  local v=() round
  for ((round = 1; round <= ROUNDS; round++)); do v+=("${table[$2,$round]}"); done
  median "${v[@]}"
}
# The median of the per-round ratios A/B of one figure.
med_ratio() {
  local -n table=$1
  local v=() round
  for ((round = 1; round <= ROUNDS; round++)); do
    v+=("$(awk -v a="${table[$2,$round]}" -v b="${table[$3,$round]}" 'BEGIN {printf "%.3f", (b > 0) ? a / b : 0}')")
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
