#!/usr/bin/env bash
# A whole game under load, on one server process in a network namespace of its own, on a
# fresh, durable PostgreSQL (the set-up of bench/team_play, through its lib.sh and its load client).
#
# load:  TEAMS teams (1,000) play MOVES moves each (50), every move followed by a read of the
#        team's story, over CONNS connections (16, 64 and 256), each connection playing its share
#        of the teams in turn; through REST (POST …/actions, GET …/story) and through MCP
#        (tools/call make_move, which answers the story). The database holds the largest of
#        SIZES teams: the players start with no moves, the others are idle with 100 earlier
#        moves each. Per system and connection count: moves/s, p50 and p99 of a move, and the
#        CPU µs per move of the server and of PostgreSQL (its backends). Then pgbench on the same
#        database: a move inserted and committed (64 clients, the durable limit), and exactly the
#        statements of a move and its story read (32, 64 and 256 clients); the service at 256 against both.
# scale: the same SCALE_TEAMS players (50 teams × MOVES moves over SCALE_CONNS connections)
#        against databases of 100, 1,000 and 10,000 teams (the rest idle with earlier moves),
#        the server restarted on each; the per-move cost at every size and its ratio to the
#        smallest. Goal: server + PostgreSQL CPU per move flat within 1.5× from 100 to 10,000.
#
# Every round runs every cell once, the first one rotating from round to round; the moves of a
# game are removed before the next. The tables are medians of the rounds (ratios: medians of
# the per-round ratios). The machine is shared: each run shows the cores everyone else used and
# the load average; CPU per move is the steadier figure.
#
# PostgreSQL runs durable, as users run it (STATE: its folder). BASE=DIR
# (a Release tree of another commit, e.g. main's) adds its server to every load cell, the two
# servers alternating within each round (the server restarted, and warmed up, at each change).
#
#   bench/game_load/run.sh [all|load|scale]  # ROUNDS=3 SCALE_ROUNDS=5 TEAMS=1000 MOVES=50
#       # CONNS="16 64 256" PGBENCH_SECONDS=10 SYSTEMS="rest mcp" SIZES="100 1000 10000" SCALE_TEAMS=50 SCALE_CONNS=25
#       # SCALE_SYSTEMS=rest PORT=55563 BUILD=build/rel BASE= STATE=
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
MODE=${1:-all}
case $MODE in all | load | scale) ;; *) echo "usage: $0 [all|load|scale]" >&2; exit 2 ;; esac
BUILD=${BUILD:-build/rel}
PORT=${PORT:-55563}
ROUNDS=${ROUNDS:-3}
SCALE_ROUNDS=${SCALE_ROUNDS:-5}
TEAMS=${TEAMS:-1000}
MOVES=${MOVES:-50}
CONNS=${CONNS:-16 64 256}
SYSTEMS=${SYSTEMS:-rest mcp}
SIZES=${SIZES:-100 1000 10000}
SCALE_TEAMS=${SCALE_TEAMS:-50}
SCALE_CONNS=${SCALE_CONNS:-25}
SCALE_SYSTEMS=${SCALE_SYSTEMS:-rest}
STATE=${STATE:-$ROOT/$BUILD/game-load-state}
BASE=${BASE:-}
PGBENCH_SECONDS=${PGBENCH_SECONDS:-10}
read -ra sizes <<<"$SIZES"
LARGEST=$(printf '%s\n' "${sizes[@]}" | sort -n | tail -n1)
SMALLEST=$(printf '%s\n' "${sizes[@]}" | sort -n | head -n1)
((TEAMS < LARGEST)) || { echo "TEAMS ($TEAMS) must be below the largest size ($LARGEST)" >&2; exit 2; }
((2 * SCALE_TEAMS <= SMALLEST)) || { echo "SCALE_TEAMS ($SCALE_TEAMS) must be at most half of $SMALLEST" >&2; exit 2; }
# shellcheck source=../team_play/lib.sh
source "$ROOT/bench/team_play/lib.sh"
# shellcheck source=../game_service/move_script.sh
source "$ROOT/bench/game_service/move_script.sh"

if [ -z "${TP_NETNS:-}" ]; then
  trap qm_stop_all EXIT
  tp_build
  tp_pg_start "$STATE" "$PORT"
  for n in "${sizes[@]}"; do
    fresh=$SCALE_TEAMS
    ((n != LARGEST)) || fresh=$TEAMS
    tp_seed "teams_$n" "$n" "$fresh"
  done
  export ROUNDS SCALE_ROUNDS TEAMS MOVES CONNS SYSTEMS SIZES SCALE_TEAMS SCALE_CONNS SCALE_SYSTEMS BASE STATE PGBENCH_SECONDS
  tp_netns "$0" "$@"
  exit
fi

tp_inner_start "$STATE"
printf 'machine: %s cores, load average %s at the start; server pool of the default size\n' "$(nproc)" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
line_out() { printf '%-5s %-10s %5s %6s %9s %8s %8s %9s %9s %8s %8s %6s\n' "$@"; }
header() { line_out round "$1" conns teams moves/s p50_us p99_us srv_us/mv pg_us/mv srv_cores others load1; }
row() {
  line_out "$1" "$2" "$(field conns "$3")" "$(field teams "$3")" "$(field rate "$3")" "$(field p50_us "$3")" \
    "$(field p99_us "$3")" "$(field server_us_per_move "$3")" "$(field pg_us_per_move "$3")" \
    "$(field server_cores "$3")" "$(field other_cores "$3")" "$4"
}
# keep KEY LINE: the run's figures under KEY, per round, for the medians.
declare -A rate p50 p99 srv pg cpu others
# shellcheck disable=SC2034  # the tables are read through the namerefs of med and med_ratio
keep() {
  local k=$1,$round l=$2
  rate[$k]=$(field rate "$l") p50[$k]=$(field p50_us "$l") p99[$k]=$(field p99_us "$l")
  srv[$k]=$(field server_us_per_move "$l") pg[$k]=$(field pg_us_per_move "$l") others[$k]=$(field other_cores "$l")
  cpu[$k]=$(awk -v a="${srv[$k]}" -v b="${pg[$k]}" 'BEGIN {print a + b}')
}
# measure LABEL KEY DB SYSTEM CONNS TEAMS MOVES: one timed game of round $round, printed and kept.
measure() {
  local load line
  load=$(load1)
  line=$(tp_game "$3" "$4" "$5" "$6" "$7")
  row "$round" "$1" "$line" "$load"
  keep "$2" "$line"
}
# med TABLE KEY ROUNDS: the median over the rounds; med_ratio TABLE A B ROUNDS: of the ratios A/B.
med() {
  local -n table=$1
  local v=() r
  for ((r = 1; r <= $3; r++)); do v+=("${table[$2,$r]}"); done
  median "${v[@]}"
}
med_ratio() {
  local -n table=$1
  local v=() r
  for ((r = 1; r <= $4; r++)); do v+=("$(ratio "${table[$2,$r]}" "${table[$3,$r]}")"); done
  median "${v[@]}"
}

if [ "$MODE" != scale ]; then
  db=teams_$LARGEST
  # The servers compared: this tree's, and BASE's when given (its cells are named system@base).
  declare -A binaries=([new]="$SERVER")
  [ -z "$BASE" ] || binaries[base]="$ROOT/$BASE/cmd/quillmoor_server/quillmoor_server"
  running=unset
  # use VERSION: the server of VERSION running on db, warmed up (caches, connections).
  use() {
    [ "$running" != "$1" ] || return 0
    tp_server_start "$db" "${binaries[$1]}"
    running=$1
    for s in $SYSTEMS; do tp_game "$db" "$s" 64 "$TEAMS" 5 >/dev/null; done
  }
  cells=()
  for s in $SYSTEMS; do for c in $CONNS; do for v in "${!binaries[@]}"; do
    if [ "$v" = new ]; then cells+=("$s:$c"); else cells+=("$s@base:$c"); fi
  done; done; done
  echo
  echo "load: $TEAMS teams x $MOVES moves, a story read after each, $LARGEST teams in the database"
  echo "PostgreSQL durable (fsync, synchronous_commit, full_page_writes on)"
  header system
  for ((round = 1; round <= ROUNDS; round++)); do
    n=${#cells[@]}
    for ((k = 0; k < n; k++)); do
      cell=${cells[(k + round - 1) % n]}
      name=${cell%:*} version=new
      [[ $name != *@base ]] || version=base
      use "$version"
      measure "$name" "$cell" "$db" "${name%@base}" "${cell#*:}" "$TEAMS" "$MOVES"
    done
  done
  echo
  echo "load, medians of $ROUNDS rounds ($TEAMS teams x $MOVES moves, $LARGEST teams in the database):"
  printf '%-6s %5s %9s %8s %8s %10s %9s %12s\n' system conns moves/s p50_us p99_us srv_us/mv pg_us/mv other_cores
  for cell in "${cells[@]}"; do
    printf '%-6s %5s %9s %8s %8s %10s %9s %12s\n' "${cell%:*}" "${cell#*:}" "$(med rate "$cell" "$ROUNDS")" \
      "$(med p50 "$cell" "$ROUNDS")" "$(med p99 "$cell" "$ROUNDS")" "$(med srv "$cell" "$ROUNDS")" \
      "$(med pg "$cell" "$ROUNDS")" "$(med others "$cell" "$ROUNDS")"
  done
  # The database's own limit on the same durable cluster: pgbench inserting a move and committing,
  # and running exactly the statements of a move and its story read.
  tp_server_stop
  script=$(mktemp)
  pgb() { # pgb CLIENTS SCRIPT_FUNCTION: transactions a second
    "$2" "$TEAMS" >"$script"
    "$SEED" "$PG_BASE dbname=$db" reset
    pgbench -n -M prepared -c "$1" -j "$(((${1} + 7) / 8))" -T "$PGBENCH_SECONDS" -f "$script" "$PG_BASE dbname=$db" \
      2>/dev/null | sed -n 's/^tps = \([0-9.]*\) (without initial connection time)$/\1/p'
  }
  limit=$(pgb 64 insert_script)
  own32=$(pgb 32 move_script) own64=$(pgb 64 move_script) own256=$(pgb 256 move_script)
  rm -f "$script"
  "$SEED" "$PG_BASE dbname=$db" reset
  echo
  printf 'pgbench on the same database, %s s each: a move inserted and committed at 64 clients %.0f tx/s;' \
    "$PGBENCH_SECONDS" "$limit"
  printf ' the statements of a move and its story read at 32 clients %.0f/s, at 64 %.0f/s, at 256 %.0f/s\n' \
    "$own32" "$own64" "$own256"
  for cell in "${cells[@]}"; do
    [ "${cell#*:}" = 256 ] || continue
    r=$(med rate "$cell" "$ROUNDS")
    printf '%s at 256: %.0f moves/s = %.2f of the insert limit (goal >= 0.25), %.2f of its own statements at 256\n' \
      "${cell%:*}" "$r" "$(ratio "$r" "$limit")" "$(ratio "$r" "$own256")"
  done
fi

if [ "$MODE" != load ]; then
  echo
  echo "scale: $SCALE_TEAMS teams x $MOVES moves over $SCALE_CONNS connections, against $SIZES teams in the database"
  header size
  for ((round = 1; round <= SCALE_ROUNDS; round++)); do
    n=${#sizes[@]}
    for ((k = 0; k < n; k++)); do
      size=${sizes[(k + round - 1) % n]}
      tp_server_start "teams_$size"
      for s in $SCALE_SYSTEMS; do tp_game "teams_$size" "$s" "$SCALE_CONNS" "$SCALE_TEAMS" 10 >/dev/null; done
      for s in $SCALE_SYSTEMS; do
        measure "$s@$size" "$s@$size" "teams_$size" "$s" "$SCALE_CONNS" "$SCALE_TEAMS" "$MOVES"
      done
    done
  done
  tp_server_stop
  echo
  echo "per-move cost by teams in the database, medians of $SCALE_ROUNDS rounds; ratios: medians of the per-round ratios to $SMALLEST:"
  printf '%-6s %6s %8s %10s %9s %10s %8s %9s %10s\n' system size p50_us srv_us/mv pg_us/mv cpu_us/mv p50/x srv/x cpu/x
  for s in $SCALE_SYSTEMS; do
    for size in "${sizes[@]}"; do
      k=$s@$size b=$s@$SMALLEST
      printf '%-6s %6s %8s %10s %9s %10s %8s %9s %10s\n' "$s" "$size" "$(med p50 "$k" "$SCALE_ROUNDS")" \
        "$(med srv "$k" "$SCALE_ROUNDS")" "$(med pg "$k" "$SCALE_ROUNDS")" "$(med cpu "$k" "$SCALE_ROUNDS")" \
        "$(med_ratio p50 "$k" "$b" "$SCALE_ROUNDS")" "$(med_ratio srv "$k" "$b" "$SCALE_ROUNDS")" \
        "$(med_ratio cpu "$k" "$b" "$SCALE_ROUNDS")"
    done
    r=$(med_ratio cpu "$s@$LARGEST" "$s@$SMALLEST" "$SCALE_ROUNDS")
    printf '%s: server + PostgreSQL CPU per move at %s / at %s = %s (goal <= 1.5: %s)\n' "$s" "$LARGEST" "$SMALLEST" \
      "$r" "$(awk -v r="$r" 'BEGIN {print (r <= 1.5) ? "met" : "NOT met"}')"
  done
fi
printf 'load average at the end: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
