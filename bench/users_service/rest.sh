#!/usr/bin/env bash
# Log-ins through the HTTP front of the real server binary (Release), and what they do to other
# calls: ROUNDS times, for each PROBE, the p50/p99 of that call from one client (wrk -c1)
# alone, and the same while wrk keeps LOGINS log-ins in flight (POST /api/auth/login, one per
# connection), the two sides of a round run back to back in alternating order. The probes:
#   me    GET /api/users/me with an access token, a cheap authenticated call
#   mcp   a team's move as an agent makes it, the MCP tool make_move on /api/mcp (the move,
#         then the team's story told afresh); a random team of TEAMS on the scenario of
#         bench/game_service (300 places, 100 earlier moves per team); the moves of a side are
#         removed before the next side
#   move  the move through REST, POST /api/teams/{id}/actions: in the default PROBES only when
#         the server serves it
# Each busy side also gives the log-ins per second and the server process's CPU per log-in (its
# CPU over the side, less the probe's calls at their cost on the quiet side), set against the
# CPU of one bcrypt check measured alone: bcrypt's share of a log-in's CPU. PostgreSQL's own CPU
# is not counted. LOAD=burn is the control: instead of the log-ins, a separate process keeps a hash
# pool like the server's (one idle-class bcrypt thread per core) busy, with no call at all; what
# the probes lose then is what the machine's busy cores cost them, not the log-ins' calls. The
# server runs in a network namespace of its own (ports 8080 and 8090) with
# an s3rver there; PostgreSQL is a fresh, durable cluster on PORT, reached through its socket.
#
#   bench/users_service/rest.sh     # ROUNDS=5 RUN_SECONDS=5 LOGINS=200 PROBES="me mcp [move]" TEAMS=400 PORT=55494 LOAD=logins|burn
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD=${BUILD:-build/rel}
PORT=${PORT:-55494}
ROUNDS=${ROUNDS:-5}
RUN_SECONDS=${RUN_SECONDS:-5}
LOGINS=${LOGINS:-200}
LOAD=${LOAD:-logins}
PROBES=${PROBES:-}
TEAMS=${TEAMS:-400}
SERVER=${SERVER:-"$ROOT/$BUILD/cmd/quillmoor_server/quillmoor_server"}
USERS_BENCH="$ROOT/$BUILD/bench/users_service/users_service_bench"
GAME_BENCH="$ROOT/$BUILD/bench/game_service/game_service_bench"
LUA="$ROOT/bench/users_service/rest.lua"
# The accounts of the two bench programs (users_service_bench.cpp, game_service_bench.cpp).
export EMAIL=bench@example.com PASSWORD=BenchPassw0rd TEAM_PASSWORD=bench-password CODE=K003 TEAMS

if [ -z "${QM_USERS_REST_NETNS:-}" ]; then
  command -v wrk >/dev/null || { echo "wrk is missing: apt-get install -y wrk" >&2; exit 1; }
  # shellcheck source=../../scripts/lib/services.sh
  source "$ROOT/scripts/lib/services.sh"
  trap qm_stop_all EXIT
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMOOR_TESTS=OFF -DQUILLMOOR_BENCH=ON \
    >"$BUILD.configure.log" 2>&1 || { cat "$BUILD.configure.log"; exit 1; }
  ninja -C "$BUILD" -j "${JOBS:-6}" quillmoor_server users_service_bench game_service_bench >/dev/null
  qm_pg_start "$ROOT/$BUILD/bench-state" "$PORT" --fresh
  qm_pg_ensure_db bench
  CONN="host=$QM_PG_SOCKET port=$QM_PG_PORT user=postgres dbname=bench"
  "$GAME_BENCH" "$CONN" seed "$TEAMS" >/dev/null  # migrates, writes the scenario, game and teams
  "$USERS_BENCH" "$CONN" account
  ip=$(PATH="$PATH:/usr/sbin:/sbin" command -v ip)
  QM_USERS_REST_NETNS=1 CONN=$CONN \
    unshare --net --fork -- /bin/sh -c '"$0" link set lo up && exec "$@"' "$ip" "$0" "$@"
  exit
fi

server_pid=''
stop_all() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null || true; fi
  qm_stop_all
}
# shellcheck source=../../scripts/lib/services.sh
source "$ROOT/scripts/lib/services.sh"
trap stop_all EXIT
qm_s3_start "$ROOT/$BUILD/bench-state" 9000 bench bench-secret
DATABASE_URL=$CONN JWT_SECRET=users-rest-bench S3_HOST=http://127.0.0.1:9000 S3_USER=bench \
  S3_PASSWORD=bench-secret S3_BUCKET=bench "$SERVER" 2>"$ROOT/$BUILD/users-rest-server.log" &
server_pid=$!
for ((i = 0; i < 300; i++)); do
  (exec 3<>/dev/tcp/127.0.0.1/8090) 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$ROOT/$BUILD/users-rest-server.log" >&2; exit 1; }
  sleep 0.1
done

TOKEN=$(curl -sf -X POST -H 'Content-Type: application/json' \
  -d "{\"email\":\"$EMAIL\",\"password\":\"$PASSWORD\"}" http://127.0.0.1:8090/api/auth/login |
  sed -n 's/.*"accessToken":"\([^"]*\)".*/\1/p')
[ -n "$TOKEN" ] || { echo "the bench account cannot log in" >&2; exit 1; }
export TOKEN
MCP_SESSION=$(curl -sf -D - -o /dev/null -H 'Content-Type: application/json' \
  -H 'Accept: application/json, text/event-stream' \
  -d '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}' \
  http://127.0.0.1:8090/api/mcp | tr -d '\r' | sed -n 's/^[Mm]cp-[Ss]ession-[Ii]d: *//p')
export MCP_SESSION
if [ -z "$PROBES" ]; then
  PROBES="me mcp"
  if curl -sf -H 'Content-Type: application/json' -d "{\"password\":\"$TEAM_PASSWORD\",\"code\":\"$CODE\"}" \
    http://127.0.0.1:8090/api/teams/1/actions | grep -q '"error":""'; then
    PROBES="me mcp move"
  else
    echo "POST /api/teams/{id}/actions is not served by this binary: the move is measured through MCP alone" >&2
  fi
fi
BCRYPT_MS=$("$USERS_BENCH" bcrypt | sed -n 's/^bcrypt_cpu_ms //p')
TICK=$(getconf CLK_TCK)
PERF=$(command -v perf || true)

# CPU seconds (user + system) of the server process so far.
server_cpu() { awk -v t="$TICK" '{print ($14 + $15) / t}' "/proc/$server_pid/stat"; }
# wrk's requests, the p50 and p99 in µs, and its count of bad answers: "N P50 P99 BAD".
run_wrk() {
  local call=$1 conns=$2 seconds=$3 threads=1
  ((conns > 1)) && threads=4
  CALL=$call wrk -t"$threads" -c"$conns" -d"${seconds}s" --timeout 60s --latency -s "$LUA" \
    http://127.0.0.1:8090 | awk '
    function us(v) { if (v ~ /us$/) return v + 0; if (v ~ /ms$/) return v * 1000; if (v ~ /s$/) return v * 1e6; return v }
    /^ +50%/ {p50 = us($2)} /^ +99%/ {p99 = us($2)} /requests in/ {n = $1} /^bad / {bad = $2}
    END { if (!n) exit 1; printf "%d %.0f %.0f %d\n", n, p50, p99, bad }'
}
reset_moves() { "$GAME_BENCH" "$CONN" reset; }
# Until the server is idle: the log-ins that were running when wrk left still finish.
wait_idle() {
  local a b
  for ((i = 0; i < 50; i++)); do
    a=$(server_cpu)
    sleep 0.3
    b=$(server_cpu)
    awk -v a="$a" -v b="$b" 'BEGIN {exit !(b - a < 0.03)}' && return
  done
}

# One side: the probe alone ("quiet") or beside the log-ins ("busy"). Sets N P50 P99, and on
# the busy side LOGINS_DONE CPU (the server's CPU seconds over the side).
run_side() {
  local probe=$1 side=$2 bad load_out cpu0
  reset_moves
  cpu0=$(server_cpu)
  if [ "$side" = quiet ]; then
    read -r N P50 P99 bad < <(run_wrk "$probe" 1 "$RUN_SECONDS")
  else
    load_out=$(mktemp)
    # The load runs a second longer at both ends: the probe sees only a full queue.
    if [ "$LOAD" = burn ]; then
      "$USERS_BENCH" burn $((RUN_SECONDS + 2)) &
    else
      run_wrk login "$LOGINS" $((RUN_SECONDS + 2)) >"$load_out" &
    fi
    local load_pid=$!
    sleep 1
    local perf_out='' perf_pid=''
    if [ "$probe" = me ] && [ -n "$PERF" ] && [ "$LOAD" = logins ]; then
      # Where the server's CPU goes while the log-ins run; the probe's own share is negligible.
      perf_out=$(mktemp)
      "$PERF" record -q -e cpu-clock -F 499 -p "$server_pid" -o "$perf_out" -- sleep "$RUN_SECONDS" 2>/dev/null &
      perf_pid=$!
    fi
    read -r N P50 P99 bad < <(run_wrk "$probe" 1 "$RUN_SECONDS")
    wait "$load_pid"
    if [ -n "$perf_pid" ]; then
      wait "$perf_pid" || true
      # Samples in libcrypt (bcrypt, nothing else of it runs in a log-in) over all samples.
      PERF_SHARE=$("$PERF" report -i "$perf_out" --sort dso --stdio -q 2>/dev/null |
        awk '{sub(/%/, "", $1)} $2 ~ /^libcrypt\.so/ {s += $1} END {printf "%.4f", s / 100}')
      rm -f "$perf_out"
    fi
    local lbad=0
    LOGINS_DONE=1
    [ "$LOAD" = burn ] || read -r LOGINS_DONE _ _ lbad <"$load_out"
    rm -f "$load_out"
    ((lbad == 0)) || { echo "$lbad log-ins failed" >&2; exit 1; }
  fi
  CPU=$(awk -v a="$cpu0" -v b="$(server_cpu)" 'BEGIN {print b - a}')
  [ -n "$N" ] || { echo "wrk gave no figures for $probe" >&2; exit 1; }
  [ "$side" = quiet ] || wait_idle
  ((bad == 0)) || { echo "$bad $probe calls failed on the $side side" >&2; exit 1; }
}

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
for probe in $PROBES; do run_wrk "$probe" 1 1 >/dev/null; done  # warm-up: connections, statements, the scenario cache

declare -A ratios quiet99 busy99 quiet50 busy50
rates=() shares=() perf_shares=()
for ((round = 1; round <= ROUNDS; round++)); do
  for probe in $PROBES; do
    sides="quiet busy"
    ((round % 2 == 0)) && sides="busy quiet"
    for side in $sides; do
      PERF_SHARE=''
      run_side "$probe" "$side"
      if [ "$side" = quiet ]; then
        q50=$P50 q99=$P99 qcpu=$(awk -v c="$CPU" -v n="$N" 'BEGIN {print c / n}')
      else
        b50=$P50 b99=$P99 bn=$N bcpu=$CPU ldone=$LOGINS_DONE pshare=$PERF_SHARE
      fi
    done
    r=$(awk -v b="$b99" -v q="$q99" 'BEGIN {printf "%.3f", b / q}')
    # The log-ins' CPU: the busy side's, less the probe's calls at their quiet cost.
    read -r rate cpu_ms share < <(awk -v c="$bcpu" -v n="$bn" -v q="$qcpu" -v l="$ldone" -v s="$RUN_SECONDS" \
      -v b="$BCRYPT_MS" 'BEGIN { per = (c - n * q) / l * 1000; printf "%.1f %.2f %.4f\n", l / (s + 2), per, b / per }')
    extra=''
    if [ -n "$pshare" ]; then
      extra=$(awk -v s="$pshare" 'BEGIN {printf " | perf: libcrypt %.1f%% of the server'"'"'s CPU", s * 100}')
      perf_shares+=("$pshare")
    fi
    if [ "$LOAD" = burn ]; then
      printf 'round %d %-4s: alone p50 %6.0f µs p99 %6.0f µs | cores busy with idle-class bcrypt, no log-ins: p50 %6.0f µs p99 %6.0f µs | p99 ratio %.2f\n' \
        "$round" "$probe" "$q50" "$q99" "$b50" "$b99" "$r"
    else
    printf 'round %d %-4s: alone p50 %6.0f µs p99 %6.0f µs | %d log-ins in flight: p50 %6.0f µs p99 %6.0f µs | p99 ratio %.2f | %.1f log-ins/s, %.2f ms CPU each, bcrypt alone %.2f ms = %.1f%%%s\n' \
      "$round" "$probe" "$q50" "$q99" "$LOGINS" "$b50" "$b99" "$r" "$rate" "$cpu_ms" "$BCRYPT_MS" \
      "$(awk -v s="$share" 'BEGIN {print s * 100}')" "$extra"
    fi
    ratios[$probe]+="$r " quiet50[$probe]+="$q50 " quiet99[$probe]+="$q99 " busy50[$probe]+="$b50 "
    busy99[$probe]+="$b99 "
    rates+=("$rate") shares+=("$share")
  done
done

busy_label="with $LOGINS log-ins"
[ "$LOAD" = burn ] && busy_label="cores busy, no log-ins"
for probe in $PROBES; do
  # shellcheck disable=SC2086  # the lists are words
  printf 'median %-4s: alone p50 %.0f µs p99 %.0f µs; %s p50 %.0f µs p99 %.0f µs; p99 with/alone %.2f (goal <= 2)\n' \
    "$probe" "$(median ${quiet50[$probe]})" "$(median ${quiet99[$probe]})" "$busy_label" "$(median ${busy50[$probe]})" \
    "$(median ${busy99[$probe]})" "$(median ${ratios[$probe]})"
done
[ "$LOAD" = burn ] && exit 0
printf 'median log-ins: %.1f per second with %d in flight; bcrypt %.1f%% of a log-in'"'"'s server CPU (goal >= 85%%)\n' \
  "$(median "${rates[@]}")" "$LOGINS" "$(awk -v s="$(median "${shares[@]}")" 'BEGIN {print s * 100}')"
if ((${#perf_shares[@]})); then
  printf 'median perf share of libcrypt (bcrypt) in the server'"'"'s CPU while the log-ins run: %.1f%% (goal >= 85%%)\n' \
    "$(awk -v s="$(median "${perf_shares[@]}")" 'BEGIN {print s * 100}')"
fi
