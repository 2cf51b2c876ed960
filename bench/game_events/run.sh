#!/usr/bin/env bash
# The game event streams beside the team-play loop, on one server process in a network namespace
# of its own (bench/team_play/lib.sh: Release tree, fresh, durable PostgreSQL seeded by
# game_service_bench with a running game of TEAMS teams).
#
#   moves/s  team_play_bench plays CONNS teams of the game through the HTTP front for
#            RUN_SECONDS, once with no stream open and once with STREAMS organiser streams of the
#            game open (game_events_bench listen, every move an event on every stream); the two
#            alternate which goes first from round to round. Goal: with/without >= 0.90 (median
#            of the per-round ratios).
#   latency  game_events_bench latency: STREAMS streams, MOVES moves of one team one after the
#            other, each once every stream has the one before; from each move's answer to its
#            event on each stream, p50 and p99 (medians of LAT_ROUNDS runs).
#   memory   the server's RSS before IDLE organiser streams open, with them idle, and after.
#   fanout   (run.sh fanout, alone) the fan-out's own CPU, which the machine's noise disturbs far
#            less than a rate: events stored and notified at RATE a second straight in
#            PostgreSQL (no move, so the server does nothing else) for FANOUT_SECONDS, with
#            STREAMS streams open; the server's and the stream client's CPU per event
#            (medians of FANOUT_ROUNDS runs).
#
#   bench/game_events/run.sh [all|fanout]   # ROUNDS=5 RUN_SECONDS=5 WARMUP_SECONDS=1 CONNS=64 TEAMS=64
#                              # STREAMS=500 MOVES=200 LAT_ROUNDS=3 IDLE=1000 PORT=55531 BUILD=build/rel
#                              # CLIENT_CPUS= SERVER_CPUS= (see below)
#                              # RATE=1000 FANOUT_SECONDS=10 FANOUT_ROUNDS=3 (fanout)
#                              # STREAM_READ_EVERY_US= (the readers poll: game_events_bench.cpp)
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD=${BUILD:-build/rel}
PORT=${PORT:-55531}
ROUNDS=${ROUNDS:-5}
RUN_SECONDS=${RUN_SECONDS:-5}
WARMUP_SECONDS=${WARMUP_SECONDS:-1}
CONNS=${CONNS:-64}
TEAMS=${TEAMS:-$CONNS}
STREAMS=${STREAMS:-500}
MOVES=${MOVES:-200}
LAT_ROUNDS=${LAT_ROUNDS:-3}
IDLE=${IDLE:-1000}
RATE=${RATE:-1000}
FANOUT_SECONDS=${FANOUT_SECONDS:-10}
FANOUT_ROUNDS=${FANOUT_ROUNDS:-3}
MODE=${1:-all}
STATE="$ROOT/$BUILD/game-events-state"
ORGANISER_PASSWORD=bench-organiser
# shellcheck source=../team_play/lib.sh
source "$ROOT/bench/team_play/lib.sh"
LISTENER="$ROOT/$BUILD/bench/game_events/game_events_bench"

if [ -z "${TP_NETNS:-}" ]; then
  trap qm_stop_all EXIT
  tp_build
  ninja -C "$BUILD" -j "${JOBS:-6}" game_events_bench >"$BUILD.build.log" 2>&1 || { tail -n 40 "$BUILD.build.log"; exit 1; }
  tp_pg_start "$STATE" "$PORT"
  tp_seed bench "$TEAMS"
  # The seed's organiser account, made one that can log in.
  hash=$(/usr/bin/python3 -c 'import bcrypt, sys; print(bcrypt.hashpw(sys.argv[1].encode(), bcrypt.gensalt(4)).decode())' \
    "$ORGANISER_PASSWORD")
  _qm_psql -d bench -qc "UPDATE users SET password_hash = '$hash', roles = '[\"organizer\"]' WHERE email = 'org@x.org'"
  export ROUNDS RUN_SECONDS WARMUP_SECONDS CONNS TEAMS STREAMS MOVES LAT_ROUNDS IDLE CLIENT_CPUS SERVER_CPUS RATE \
    FANOUT_SECONDS FANOUT_ROUNDS
  tp_netns "$0" "$@"
  exit
fi

tp_inner_start "$STATE"
tp_server_start bench
# CLIENT_CPUS/SERVER_CPUS (taskset lists, e.g. 12-14 and 0-11): the clients — the move driver and
# the 500 stream readers, stand-ins for browsers elsewhere — on cores of their own, apart from the
# server and PostgreSQL, so that the readers' own CPU does not count as the streams' cost.
PIN=''
if [ -n "${CLIENT_CPUS:-}" ]; then
  PIN="taskset -c $CLIENT_CPUS"
  for pid in "$server_pid" "$POSTMASTER_PID" $(pgrep -P "$POSTMASTER_PID"); do
    taskset -a -p -c "${SERVER_CPUS:?SERVER_CPUS goes with CLIENT_CPUS}" "$pid" >/dev/null
  done
fi
PG_CONN="$PG_BASE dbname=bench"
TOKEN=$(curl -sf -X POST http://127.0.0.1:8090/api/auth/login -H 'Content-Type: application/json' \
  -d "{\"email\":\"org@x.org\",\"password\":\"$ORGANISER_PASSWORD\"}" |
  /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["accessToken"])')
EVENTS=/api/games/1/events

# open_streams COUNT SECONDS OUT [PIN]: COUNT organiser streams of the game held open for SECONDS
# by the stream client (its line into OUT; run under PIN, e.g. $PIN), back once all are open;
# streams_pid is the client's.
streams_pid=''
open_streams() {
  local ready="$TP_STATE/streams-ready"
  rm -f "$ready"
  ${4:-} "$LISTENER" listen "$1" "$2" "$EVENTS" "$TOKEN" "$ready" >"$3" &
  streams_pid=$!
  while [ ! -e "$ready" ]; do
    kill -0 "$streams_pid" 2>/dev/null || { echo "the streams did not open" >&2; exit 1; }
    sleep 0.05
  done
}

# One timed run of the team-play loop, with (1) or without (0) the streams open; the client's line.
run_one() {
  local listener='' line
  "$SEED" "$PG_CONN" reset
  if [ "$1" = 1 ]; then
    open_streams "$STREAMS" "$((RUN_SECONDS + WARMUP_SECONDS + 3))" "$TP_STATE/listen.out" "$PIN"
    listener=$streams_pid
  fi
  line=$(SERVER_PID=$server_pid $PIN "$CLIENT" rest "$CONNS" "$RUN_SECONDS" "$WARMUP_SECONDS")
  if [ -n "$listener" ]; then
    wait "$listener"
    line="$line $(cat "$TP_STATE/listen.out")"
  fi
  echo "$line"
}

# The CPU a process has used so far, in microseconds (utime + stime of /proc/PID/stat).
cpu_us() { awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) * 1000000 / hz}' "/proc/$1/stat"; }

# One fan-out run: STREAMS streams open, FANOUT_SECONDS of events at RATE a second stored and
# notified as a move's are (the events store's statement, one transaction each); the line.
fanout_one() {
  local before after t0 t1 n
  "$SEED" "$PG_CONN" reset
  open_streams "$STREAMS" "$((FANOUT_SECONDS + 4))" "$TP_STATE/fanout.out" "$PIN"
  n=$((RATE * FANOUT_SECONDS))
  before=$(cpu_us "$server_pid")
  t0=$(date +%s%N)
  psql -X -v ON_ERROR_STOP=1 -q "$PG_CONN" <<SQL
DO \$\$
DECLARE
  seq bigint;
BEGIN
  FOR i IN 1..$n LOOP
    WITH counter AS (
      INSERT INTO game_event_counters AS c (game_id, seq) VALUES (1, 1)
      ON CONFLICT (game_id) DO UPDATE SET seq = c.seq + 1 RETURNING c.seq),
    event AS (
      INSERT INTO game_events (game_id, seq, team_id, payload)
      SELECT 1, counter.seq, 1, '{"id":' || counter.seq || ',"kind":"move","game":1,"team":1,"action":' || (1000000 + i)
             || ',"evidence":0}' FROM counter RETURNING game_events.seq, payload)
    SELECT event.seq INTO seq FROM event, pg_notify('game_events_1', event.payload);
    COMMIT;
    -- Paced by the clock, so that a slow commit is made up for.
    PERFORM pg_sleep(greatest(0, i::float8 / $RATE - extract(epoch FROM clock_timestamp() - statement_timestamp())));
  END LOOP;
END
\$\$;
SQL
  t1=$(date +%s%N)
  after=$(cpu_us "$server_pid")
  wait "$streams_pid"
  awk -v n="$n" -v s="$STREAMS" -v us="$((after - before))" -v ns="$((t1 - t0))" -v line="$(cat "$TP_STATE/fanout.out")" 'BEGIN {
    split(line, f, /[ =]/); for (i = 1; i < length(f); i += 2) v[f[i]] = f[i + 1]
    printf "events=%d rate=%.0f server_us_per_event=%.1f server_ns_per_frame=%.0f server_cores=%.2f events_min=%s ended=%s stream_client_cores=%s\n",
      n, n / (ns / 1e9), us / n, us * 1000 / n / s, us / (ns / 1000), v["events_min"], v["ended"], v["stream_client_cores"] }'
}

if [ "$MODE" = fanout ]; then
  printf 'machine: %s cores, load average %s at the start; %s streams, %s events a second for %s s, %s rounds\n' \
    "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)" "$STREAMS" "$RATE" "$FANOUT_SECONDS" "$FANOUT_ROUNDS"
  per_event=() per_frame=() client=()
  for ((round = 1; round <= FANOUT_ROUNDS; round++)); do
    line=$(fanout_one)
    echo "fanout run $round: $line"
    per_event+=("$(field server_us_per_event "$line")") per_frame+=("$(field server_ns_per_frame "$line")")
    client+=("$(field stream_client_cores "$line")")
  done
  printf 'fan-out to %s streams: server %s us of CPU an event (%s ns a frame), stream client %s cores (medians of %s runs)\n' \
    "$STREAMS" "$(median "${per_event[@]}")" "$(median "${per_frame[@]}")" "$(median "${client[@]}")" "$FANOUT_ROUNDS"
  exit 0
fi

printf 'machine: %s cores, load average %s at the start; %s teams from %s connections, %s streams, %s rounds of %s s (+%s s warm-up)\n' \
  "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)" "$TEAMS" "$CONNS" "$STREAMS" "$ROUNDS" "$RUN_SECONDS" "$WARMUP_SECONDS"
run_one 0 >/dev/null  # warm-up: caches, connections, prepares
printf '%-5s %-8s %9s %9s %9s %9s %11s %11s %7s %12s\n' round streams moves/s p50_us p99_us srv_cores events_min events_max ended \
  stream_cores
declare -A rate
for ((round = 1; round <= ROUNDS; round++)); do
  for with in $(if ((round % 2)); then echo 0 1; else echo 1 0; fi); do
    line=$(run_one "$with")
    rate[$with,$round]=$(field rate "$line")
    printf '%-5s %-8s %9s %9s %9s %9s %11s %11s %7s %12s\n' "$round" "$((with * STREAMS))" "${rate[$with,$round]}" \
      "$(field p50_us "$line")" "$(field p99_us "$line")" "$(field server_cores "$line")" \
      "$(field events_min "$line")" "$(field events_max "$line")" "$(field ended "$line")" "$(field stream_client_cores "$line")"
  done
done
ratios=() without=() withs=()
for ((round = 1; round <= ROUNDS; round++)); do
  ratios+=("$(ratio "${rate[1,$round]}" "${rate[0,$round]}")")
  without+=("${rate[0,$round]}") withs+=("${rate[1,$round]}")
done
r=$(median "${ratios[@]}")
echo
printf 'moves/s medians: %s without streams, %s with %s streams; with/without %s (goal >= 0.90: %s)\n' \
  "$(median "${without[@]}")" "$(median "${withs[@]}")" "$STREAMS" "$r" \
  "$(awk -v r="$r" 'BEGIN {print (r >= 0.90) ? "met" : "NOT met"}')"

echo
p50s=() p99s=()
for ((i = 1; i <= LAT_ROUNDS; i++)); do
  "$SEED" "$PG_CONN" reset
  line=$($PIN "$LISTENER" latency "$STREAMS" "$MOVES" "$EVENTS" "$TOKEN" 1 bench-password)
  echo "latency run $i: $line"
  p50s+=("$(field p50_us "$line")") p99s+=("$(field p99_us "$line")")
done
printf 'move answer -> event on each of %s streams: p50 %s us, p99 %s us (medians of %s runs of %s moves)\n' \
  "$STREAMS" "$(median "${p50s[@]}")" "$(median "${p99s[@]}")" "$LAT_ROUNDS" "$MOVES"

# What idle streams cost: the server's resident memory before IDLE streams open, once they have
# been idle for a few seconds, and after they have closed.
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status"; }
before=$(rss_kib)
open_streams "$IDLE" 8 /dev/null
sleep 4
during=$(rss_kib)
wait "$streams_pid"
sleep 2
printf '%s idle streams: server RSS %s KiB before, %s KiB with them open (%.1f KiB a stream), %s KiB after they closed\n' \
  "$IDLE" "$before" "$during" "$(awk -v a="$before" -v b="$during" -v n="$IDLE" 'BEGIN {print (b - a) / n}')" "$(rss_kib)"
printf 'load average at the end: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
