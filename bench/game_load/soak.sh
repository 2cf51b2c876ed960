#!/usr/bin/env bash
# A soak of one server process at moderate load (the set-up of bench/team_play, through its
# lib.sh and its load client): for DURATION seconds, games of PLAYERS teams x MOVES moves, each
# move followed by a story read, over CONNS connections, through REST and MCP in turn, the moves
# of a game removed before the next (so the stories, and the tables, keep their size while the
# clients' connections and MCP sessions come and go). The database holds TEAMS teams, those not
# playing idle with 100 earlier moves each. Every SAMPLE_SECONDS it samples the server's resident
# memory (VmRSS), threads and open descriptors; at the end it prints a trace, the first, last and
# largest value of each, the server's threads by name after the warm-up and at the end, and a
# verdict. After a warm-up (WARMUP seconds: 300, or a fifth of a shorter run) the samples are
# cut in thirds, and the largest value of the last third is set against that of the middle one:
# flat when memory grew by at most 3%, threads not at all and descriptors by at most FD_SLACK
# (the clients' connections open and close between games). A leak grows from third to third.
# gRPC's default executor is counted apart: it adds a thread when its work queues up, up to two
# per core, and keeps them, so over a long run it rises slowly to that bound, which is what is
# checked for it. The games of the warm-up run over WARMUP_CONNS connections (4 x CONNS).
#
#   bench/game_load/soak.sh   # DURATION=1800 SAMPLE_SECONDS=5 CONNS=16 PLAYERS=200 MOVES=50
#                             # TEAMS=1000 SYSTEMS="rest mcp" WARMUP=300 WARMUP_CONNS=64 FD_SLACK=4
#                             # PORT=55564 BUILD=build/rel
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
WARMUP=${WARMUP:-$((DURATION / 5 < 300 ? DURATION / 5 : 300))}
WARMUP_CONNS=${WARMUP_CONNS:-$((4 * CONNS))}
STATE="$ROOT/$BUILD/soak-state"
((PLAYERS <= TEAMS)) || { echo "PLAYERS ($PLAYERS) must be at most TEAMS ($TEAMS)" >&2; exit 2; }
# shellcheck source=../team_play/lib.sh
source "$ROOT/bench/team_play/lib.sh"

if [ -z "${TP_NETNS:-}" ]; then
  trap qm_stop_all EXIT
  tp_build
  tp_pg_start "$STATE" "$PORT"
  tp_seed soak "$TEAMS" "$PLAYERS"
  export DURATION SAMPLE_SECONDS CONNS PLAYERS MOVES TEAMS SYSTEMS FD_SLACK WARMUP WARMUP_CONNS
  tp_netns "$0" "$@"
  exit
fi

tp_inner_start "$STATE"
tp_server_start soak
SAMPLES="$STATE/soak.samples"
: >"$SAMPLES"
start=$(date +%s)
# seconds-since-start rss_kib threads descriptors executor-threads, one line per sample.
(
  pid=$server_pid
  while [ -r "/proc/$pid/status" ]; do
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
    threads=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")
    fds=$(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
    executor=$(cat "/proc/$pid"/task/*/comm 2>/dev/null | grep -c '^default-executo' || true)
    echo "$(($(date +%s) - start)) $rss $threads $fds $executor" >>"$SAMPLES"
    sleep "$SAMPLE_SECONDS"
  done
) &
sampler=$!
trap 'kill "$sampler" 2>/dev/null || true; wait "$sampler" 2>/dev/null || true; tp_server_stop; qm_stop_all' EXIT
# The server's threads by name, the number of a pool's thread cut off: "name count" lines.
thread_names() { sed 's/-[0-9]*$//' "/proc/$server_pid"/task/*/comm | sort | uniq -c | awk '{print $2, $1}'; }

printf 'soak: %s s, games of %s teams x %s moves over %s connections (%s in the first %s s) through %s in turn, %s teams in the database; %s cores, load average %s\n' \
  "$DURATION" "$PLAYERS" "$MOVES" "$CONNS" "$WARMUP_CONNS" "$WARMUP" "$SYSTEMS" "$TEAMS" "$(nproc)" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
read -ra systems <<<"$SYSTEMS"
games=0 moves=0 failures=0 rates=() warm_names=''
while (($(date +%s) - start < DURATION)); do
  conns=$WARMUP_CONNS
  if (($(date +%s) - start >= WARMUP)); then
    conns=$CONNS
    [ -n "$warm_names" ] || warm_names=$(thread_names)
  fi
  s=${systems[games % ${#systems[@]}]}
  line=$(tp_game soak "$s" "$conns" "$PLAYERS" "$MOVES" 2>>"$STATE/soak.client.log") || true
  games=$((games + 1)) moves=$((moves + $(field moves "$line"))) failures=$((failures + $(field failures "$line")))
  # The rates of the moderate games only.
  ((conns != CONNS)) || rates+=("$(field rate "$line")")
done
elapsed=$(($(date +%s) - start))
end_names=$(thread_names)
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true
printf '%s games, %s moves in %s s (%.0f moves/s on average, the median game after the warm-up %s moves/s), %s failed moves; load average %s\n' \
  "$games" "$moves" "$elapsed" "$(awk -v m="$moves" -v t="$elapsed" 'BEGIN {print m / t}')" "$(median "${rates[@]:-0}")" \
  "$failures" "$(cut -d' ' -f1-3 /proc/loadavg)"
echo "the server's threads by name, after the warm-up and at the end:"
join -a1 -a2 -e0 -o 0,1.2,2.2 <(sort <<<"${warm_names:-$end_names}") <(sort <<<"$end_names") |
  awk '{printf "  %-18s %5d %5d%s\n", $1, $2, $3, ($3 != $2) ? "  changed" : ""}'

awk -v warm="$WARMUP" -v slack="$FD_SLACK" -v bound="$((2 * $(nproc)))" '
  { t[NR] = $1; v[1, NR] = $2; v[2, NR] = $3 - $5; v[3, NR] = $4; ex[NR] = $5 }
  END {
    n = NR
    if (n < 6) { print "too few samples for a verdict"; exit 1 }
    step = int(n / 30) + 1
    printf "%7s %10s %8s %8s %8s\n", "t_s", "rss_kib", "threads", "fds", "executor"
    for (i = 1; i <= n; i += step) printf "%7d %10d %8d %8d %8d\n", t[i], v[1, i], v[2, i], v[3, i], ex[i]
    if ((n - 1) % step) printf "%7d %10d %8d %8d %8d\n", t[n], v[1, n], v[2, n], v[3, n], ex[n]
    a = 1
    while (a < n && t[a] < warm) a++
    m = n - a + 1
    if (m < 6) { print "too few samples after the warm-up for a verdict"; exit 1 }
    third = int(m / 3)
    split("rss_kib threads fds", name, " ")
    printf "(threads: all but the default executor'"'"'s, which is checked against its bound of %d)\n", bound
    verdict = "flat"
    printf "after the %d s warm-up (%d samples), the largest value of each third:\n", warm, m
    printf "%-8s %9s %9s %9s %9s %9s %9s  %s\n", "", "first", "last", "max", "1st", "2nd", "3rd", "verdict"
    for (k = 1; k <= 3; k++) {
      top = 0; max1 = 0; max2 = 0; max3 = 0
      for (i = a; i <= n; i++) {
        x = v[k, i]
        if (x > top) top = x
        if (i < a + third) { if (x > max1) max1 = x }
        else if (i <= n - third) { if (x > max2) max2 = x }
        else if (x > max3) max3 = x
      }
      limit = (k == 1) ? max2 * 1.03 : (k == 2) ? max2 : max2 + slack
      ok = max3 <= limit
      if (!ok) verdict = "NOT flat"
      printf "%-8s %9d %9d %9d %9d %9d %9d  %s (limit %d)\n", name[k], v[k, a], v[k, n], top, max1, max2, max3,
             ok ? "flat" : "NOT flat", limit
    }
    top = 0
    for (i = 1; i <= n; i++) if (ex[i] > top) top = ex[i]
    ok = top <= bound
    if (!ok) verdict = "NOT flat"
    printf "%-8s %9s %9d %9d %29s  %s (bound %d)\n", "executor", "", ex[n], top, "", ok ? "bounded" : "NOT bounded", bound
    print "verdict: " verdict
  }' "$SAMPLES"
