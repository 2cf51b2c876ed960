#!/usr/bin/env bash
# A soak of one server process at moderate load (the set-up of bench/team_play, through its
# lib.sh and its load client): for DURATION seconds, games of PLAYERS teams x MOVES moves, each
# move followed by a story read, over CONNS connections, through REST and MCP in turn, the moves
# of a game removed before the next (so the stories, and the tables, keep their size while the
# clients' connections and MCP sessions come and go). The database holds TEAMS teams, those not
# playing idle with 100 earlier moves each. Every SAMPLE_SECONDS it samples the server's resident
# memory (VmRSS), threads and open descriptors; at the end it prints a trace, the first, last and
# largest value of each, and a verdict. After a warm-up (WARMUP seconds: 120, or a fifth of a
# shorter run) it compares the largest value of the last third of the samples with that of the
# first third: flat when memory grew by at most 10%, threads not at all and descriptors by at
# most FD_SLACK (the clients' connections open and close between games).
#
#   bench/game_load/soak.sh   # DURATION=1800 SAMPLE_SECONDS=5 CONNS=16 PLAYERS=200 MOVES=50
#                             # TEAMS=1000 SYSTEMS="rest mcp" FD_SLACK=4 PORT=55564 BUILD=build/rel
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD=${BUILD:-build/rel}
PORT=${PORT:-55564}
DURATION=${DURATION:-1800}
SAMPLE_SECONDS=${SAMPLE_SECONDS:-5}
CONNS=${CONNS:-16}
PLAYERS=${PLAYERS:-200}
MOVES=${MOVES:-50}
TEAMS=${TEAMS:-1000}
SYSTEMS=${SYSTEMS:-rest mcp}
FD_SLACK=${FD_SLACK:-4}
WARMUP=${WARMUP:-$((DURATION / 5 < 120 ? DURATION / 5 : 120))}
STATE="$ROOT/$BUILD/soak-state"
((PLAYERS <= TEAMS)) || { echo "PLAYERS ($PLAYERS) must be at most TEAMS ($TEAMS)" >&2; exit 2; }
# shellcheck source=../team_play/lib.sh
source "$ROOT/bench/team_play/lib.sh"

if [ -z "${TP_NETNS:-}" ]; then
  trap qm_stop_all EXIT
  tp_build
  tp_pg_start "$STATE" "$PORT"
  tp_seed soak "$TEAMS" "$PLAYERS"
  export DURATION SAMPLE_SECONDS CONNS PLAYERS MOVES TEAMS SYSTEMS FD_SLACK WARMUP
  tp_netns "$0" "$@"
  exit
fi

tp_inner_start "$STATE"
tp_server_start soak
SAMPLES="$STATE/soak.samples"
: >"$SAMPLES"
start=$(date +%s)
# seconds-since-start rss_kib threads descriptors, one line per sample.
(
  pid=$server_pid
  while [ -r "/proc/$pid/status" ]; do
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
    threads=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")
    fds=$(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
    echo "$(($(date +%s) - start)) $rss $threads $fds" >>"$SAMPLES"
    sleep "$SAMPLE_SECONDS"
  done
) &
sampler=$!
trap 'kill "$sampler" 2>/dev/null || true; wait "$sampler" 2>/dev/null || true; tp_server_stop; qm_stop_all' EXIT

printf 'soak: %s s, games of %s teams x %s moves over %s connections through %s in turn, %s teams in the database; %s cores, load average %s\n' \
  "$DURATION" "$PLAYERS" "$MOVES" "$CONNS" "$SYSTEMS" "$TEAMS" "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
read -ra systems <<<"$SYSTEMS"
games=0 moves=0 failures=0 rates=()
while (($(date +%s) - start < DURATION)); do
  s=${systems[games % ${#systems[@]}]}
  line=$(tp_game soak "$s" "$CONNS" "$PLAYERS" "$MOVES" 2>>"$STATE/soak.client.log") || true
  games=$((games + 1)) moves=$((moves + $(field moves "$line"))) failures=$((failures + $(field failures "$line")))
  rates+=("$(field rate "$line")")
done
elapsed=$(($(date +%s) - start))
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true
printf '%s games, %s moves in %s s (%.0f moves/s on average, the median game %s moves/s), %s failed moves; load average %s\n' \
  "$games" "$moves" "$elapsed" "$(awk -v m="$moves" -v t="$elapsed" 'BEGIN {print m / t}')" "$(median "${rates[@]}")" \
  "$failures" "$(cut -d' ' -f1-3 /proc/loadavg)"

awk -v warm="$WARMUP" -v slack="$FD_SLACK" '
  { t[NR] = $1; v[1, NR] = $2; v[2, NR] = $3; v[3, NR] = $4 }
  END {
    n = NR
    if (n < 6) { print "too few samples for a verdict"; exit 1 }
    step = int(n / 30) + 1
    printf "%7s %10s %8s %8s\n", "t_s", "rss_kib", "threads", "fds"
    for (i = 1; i <= n; i += step) printf "%7d %10d %8d %8d\n", t[i], v[1, i], v[2, i], v[3, i]
    if ((n - 1) % step) printf "%7d %10d %8d %8d\n", t[n], v[1, n], v[2, n], v[3, n]
    a = 1
    while (a < n && t[a] < warm) a++
    m = n - a + 1
    if (m < 6) { print "too few samples after the warm-up for a verdict"; exit 1 }
    third = int(m / 3)
    split("rss_kib threads fds", name, " ")
    verdict = "flat"
    printf "after the %d s warm-up (%d samples):\n", warm, m
    printf "%-8s %10s %10s %10s %14s %14s  %s\n", "", "first", "last", "max", "max 1st third", "max last third", "verdict"
    for (k = 1; k <= 3; k++) {
      early = 0; late = 0; top = 0
      for (i = a; i <= n; i++) {
        x = v[k, i]
        if (x > top) top = x
        if (i < a + third && x > early) early = x
        if (i > n - third && x > late) late = x
      }
      limit = (k == 1) ? early * 1.10 : (k == 2) ? early : early + slack
      ok = late <= limit
      if (!ok) verdict = "NOT flat"
      printf "%-8s %10d %10d %10d %14d %14d  %s (limit %d)\n", name[k], v[k, a], v[k, n], top, early, late,
             ok ? "flat" : "NOT flat", limit
    }
    print "verdict: " verdict
  }' "$SAMPLES"
