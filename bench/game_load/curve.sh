#!/usr/bin/env bash
# What a move costs as a team's history grows, two server builds side by side, on a durable
# PostgreSQL (the set-up of bench/team_play through its lib.sh and its load client).
#
# curve: for each of EARLIER (0 100 300 1000 3000) a database whose TEAMS (64) teams all have
#        that many earlier moves; each of them plays MOVES (20) more, every move followed by a
#        read of the team's story (rest: POST …/actions, GET …/story; mcp: make_move), over
#        CONNS (16) connections. Per build, system and history: moves/s and the CPU µs per move
#        of the server and of PostgreSQL (its backends), and the ratio to the history of 0.
#        Goal: server CPU per move at 3,000 within 1.5× of that at 0.
# rate:  RATE_TEAMS (256) teams with 100 earlier moves play RATE_MOVES (10) each over 64
#        connections through REST and through MCP; goal: MCP at least 0.9 of REST's rate.
#
# The builds: SERVER (this tree's, BUILD) and BASE_SERVER (another binary, e.g. main's before
# a change; none: this tree alone), each started afresh on each database with a one-move game
# to warm it. Each round runs every cell of both builds, the build first rotating; the tables
# are medians of the rounds. A game starts from the seeded moves, so each team's first move is
# told from its whole history (as after a restart): one move in MOVES.
#
#   BASE_SERVER=build/main-src/build/rel/cmd/quillmoor_server/quillmoor_server bench/game_load/curve.sh
#       # ROUNDS=3 EARLIER="0 100 300 1000 3000" TEAMS=64 MOVES=20 CONNS=16 SYSTEMS="rest mcp"
#       # RATE_TEAMS=256 RATE_MOVES=10 PORT=55641 BUILD=build/rel SKIP_BUILD= (1: BUILD as it is)
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD=${BUILD:-build/rel}
PORT=${PORT:-55641}
ROUNDS=${ROUNDS:-3}
EARLIER=${EARLIER:-0 100 300 1000 3000}
TEAMS=${TEAMS:-64}
MOVES=${MOVES:-20}
CONNS=${CONNS:-16}
SYSTEMS=${SYSTEMS:-rest mcp}
RATE_TEAMS=${RATE_TEAMS:-256}
RATE_MOVES=${RATE_MOVES:-10}
BASE_SERVER=${BASE_SERVER:-}
STATE="$ROOT/$BUILD/game-curve-state"
# shellcheck source=../team_play/lib.sh
source "$ROOT/bench/team_play/lib.sh"

if [ -z "${TP_NETNS:-}" ]; then
  trap qm_stop_all EXIT
  [ -n "${SKIP_BUILD:-}" ] || tp_build
  TP_DURABLE=1 tp_pg_start "$STATE" "$PORT"
  for n in $EARLIER; do tp_seed "earlier_$n" "$TEAMS" 0 "$n"; done
  tp_seed rate "$RATE_TEAMS" 0 100
  export ROUNDS EARLIER TEAMS MOVES CONNS SYSTEMS RATE_TEAMS RATE_MOVES BASE_SERVER
  tp_netns "$0" "$@"
  exit
fi

tp_inner_start "$STATE"
builds=(new)
[ -z "$BASE_SERVER" ] || builds=(base new)
binary() { if [ "$1" = base ]; then echo "$BASE_SERVER"; else echo "$SERVER"; fi; }
printf 'machine: %s cores, load average %s; PostgreSQL durable (fsync, synchronous_commit, full_page_writes on)\n' \
  "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
declare -A srv pg rate
printf '%-5s %-5s %-5s %7s %9s %9s %9s %7s\n' round build system earlier moves/s srv_us/mv pg_us/mv load1
for ((round = 1; round <= ROUNDS; round++)); do
  for db in $(for e in $EARLIER; do echo "earlier_$e"; done) rate; do
    n=${#builds[@]}
    for ((b = 0; b < n; b++)); do
      build=${builds[(b + round - 1) % n]}
      tp_server_start "$db" "$(binary "$build")"
      for s in $SYSTEMS; do
        # warm-up: connections, prepared statements, the parsed story
        if [ "$db" = rate ]; then tp_game rate "$s" 64 "$RATE_TEAMS" 1 >/dev/null
          line=$(tp_game rate "$s" 64 "$RATE_TEAMS" "$RATE_MOVES"); e=rate
        else tp_game "$db" "$s" "$CONNS" "$CONNS" 1 >/dev/null
          line=$(tp_game "$db" "$s" "$CONNS" "$TEAMS" "$MOVES"); e=${db#earlier_}; fi
        k=$build,$s,$e,$round
        rate[$k]=$(field rate "$line") srv[$k]=$(field server_us_per_move "$line") pg[$k]=$(field pg_us_per_move "$line")
        printf '%-5s %-5s %-5s %7s %9s %9s %9s %7s\n' "$round" "$build" "$s" "$e" "${rate[$k]}" "${srv[$k]}" "${pg[$k]}" "$(load1)"
      done
    done
  done
done
tp_server_stop

echo
echo "medians of $ROUNDS rounds: server / PostgreSQL CPU µs per move ($TEAMS teams x $MOVES moves over $CONNS connections)"
printf '%-5s %-5s' build system
for e in $EARLIER; do printf ' %15s' "earlier=$e"; done
printf ' %10s\n' "srv ${EARLIER##* }/0"
for build in "${builds[@]}"; do
  for s in $SYSTEMS; do
    printf '%-5s %-5s' "$build" "$s"
    for e in $EARLIER; do printf ' %15s' "$(med srv "$build,$s,$e")/$(med pg "$build,$s,$e")"; done
    first=${EARLIER%% *} last=${EARLIER##* }
    printf ' %10s\n' "$(ratio "$(med srv "$build,$s,$last")" "$(med srv "$build,$s,$first")")"
  done
done
echo
echo "rate at 64 connections ($RATE_TEAMS teams x $RATE_MOVES moves, 100 earlier each): moves/s, srv/pg µs per move"
for build in "${builds[@]}"; do
  line="$build:"
  for s in $SYSTEMS; do line+=" $s $(med rate "$build,$s,rate") ($(med srv "$build,$s,rate")/$(med pg "$build,$s,rate"))"; done
  [[ " $SYSTEMS " != *" mcp "* || " $SYSTEMS " != *" rest "* ]] ||
    line+="; mcp/rest $(ratio "$(med rate "$build,mcp,rate")" "$(med rate "$build,rest,rate")")"
  echo "$line"
done
