#!/usr/bin/env bash
# Two benchmarks of the HTTP front on one server process, which runs in a network namespace of
# its own (its own ports 8080 and 8090) on a fresh, durable PostgreSQL. The machine is shared, so
# every figure to quote is a median of per-round ratios of runs made back to back.
#
# run.sh (default): GET /api/test/ping through the HTTP front (wrk, port 8090) against Ping
# called directly over gRPC (grpc_ping_bench, port 8080), ROUNDS times, at CONNECTIONS
# concurrent requests and at one. Each round also runs latency_pair, which alternates one front
# request and one direct call on a single client, so that the latency the front adds is read
# under the same conditions for both.
#
# run.sh compare: three systems side by side: the front (wrk on 8090), grpc-gateway v2 in front
# of the same server (wrk on 8091; built by peer/build_grpc_gateway.sh, left out with a message
# when it cannot be built) and direct gRPC (grpc_ping_bench on 8080), in rounds that alternate
# the systems at every cell of ANSWERS x CONNS; the CPU time of the server and of the gateway is
# read from /proc around every run. Prints every run and a table of medians. The front calls the
# server's method table in process, and Ping and GetTerms never block, so its runs are served
# whole on its I/O threads (http-io in THREAD_CPU's report); grpc-gateway and direct gRPC cross
# the server's gRPC port.
#
# run.sh memory: the server's memory under hostile traffic and with each allocator (memory.sh).
#
#   bench/http_front/run.sh           # ROUNDS=5 RUN_SECONDS=5 CONNECTIONS=64 WRK_THREADS=4 PORT=55489
#   bench/http_front/run.sh compare   # ROUNDS=5 RUN_SECONDS=5 SYSTEMS="front peer direct"
#                                     # ANSWERS="ping terms" CONNS="1 64 256" WRK_THREADS=4 THREAD_CPU=
#   bench/http_front/run.sh memory    # ROUNDS=3 JEMALLOC=OFF ALLOCATORS="glibc glibc-tuned glibc-trim jemalloc
#                                     # jemalloc-bg mimalloc" BODY_BUDGET_MIB=512 CONNS_IDLE=5000
#                                     # UPLOADS=16 UPLOAD_MIB=60 SETTLE=5
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
MODE=${1:-ping}
# The memory mode compares allocators by LD_PRELOAD, so its server is built without jemalloc
# (JEMALLOC=ON measures the server as shipped, as the one allocator "linked").
if [ "$MODE" = memory ] && [ "${JEMALLOC:-OFF}" = OFF ]; then
  BUILD=${BUILD:-build/front-mem} JEMALLOC=OFF
else
  BUILD=${BUILD:-build/front-rel} JEMALLOC=${JEMALLOC:-ON}
fi
PORT=${PORT:-55489}
ROUNDS=${ROUNDS:-$([ "$MODE" = memory ] && echo 3 || echo 5)}
RUN_SECONDS=${RUN_SECONDS:-5}
CONNECTIONS=${CONNECTIONS:-64}
WRK_THREADS=${WRK_THREADS:-4}
SYSTEMS=${SYSTEMS:-front peer direct}
ANSWERS=${ANSWERS:-ping terms}
CONNS=${CONNS:-1 64 256}
SERVER="$ROOT/$BUILD/cmd/quillmoor_server/quillmoor_server"
CLIENT="$ROOT/$BUILD/bench/http_front/grpc_ping_bench"
PAIR="$ROOT/$BUILD/bench/http_front/latency_pair"
case $MODE in ping | compare | memory) ;; *) echo "usage: $0 [ping|compare|memory]" >&2; exit 2 ;; esac

if [ -z "${QM_FRONT_BENCH_NETNS:-}" ]; then
  command -v wrk >/dev/null || { echo "wrk is missing: apt-get install -y wrk" >&2; exit 1; }
  # shellcheck source=../../scripts/lib/services.sh
  source "$ROOT/scripts/lib/services.sh"
  trap qm_stop_all EXIT
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMOOR_TESTS=OFF -DQUILLMOOR_BENCH=ON \
    -DQUILLMOOR_JEMALLOC="$JEMALLOC"     >"$BUILD.configure.log" 2>&1 || { cat "$BUILD.configure.log"; exit 1; }
  ninja -C "$BUILD" quillmoor_server grpc_ping_bench latency_pair >/dev/null
  if [ "$MODE" = compare ] && [[ " $SYSTEMS " == *" peer "* ]]; then
    # Built out here: the namespace below has no route to the package mirror.
    if out=$("$ROOT/bench/http_front/peer/build_grpc_gateway.sh" "$ROOT/$BUILD/peer"); then
      export QM_FRONT_BENCH_GATEWAY=${out##*$'\n'}
    else
      echo "${out##*$'\n'}; comparing without it" >&2
      SYSTEMS=$(tr ' ' '\n' <<<"$SYSTEMS" | grep -vx peer | tr '\n' ' ')
    fi
  fi
  export SYSTEMS
  qm_pg_start "$ROOT/$BUILD/bench-state" "$PORT" --fresh
  ip=$(PATH="$PATH:/usr/sbin:/sbin" command -v ip)
  # PostgreSQL stays outside, reached through its unix socket.
  QM_FRONT_BENCH_NETNS=1 DATABASE_URL="host=$QM_PG_SOCKET port=$QM_PG_PORT user=postgres dbname=postgres" \
    unshare --net --fork -- /bin/sh -c '"$0" link set lo up && exec "$@"' "$ip" "$0" "$@"
  exit
fi

# Everything started in here, stopped on the way out (compare.sh adds the gateway).
server_pid='' gateway_pid=''
stop_all() {
  # None in memory mode, where a bare wait would wait for the object store too.
  if [ -n "$gateway_pid$server_pid" ]; then
    kill $gateway_pid $server_pid 2>/dev/null || true
    wait $gateway_pid $server_pid 2>/dev/null || true
  fi
  if declare -F qm_stop_all >/dev/null; then qm_stop_all; fi
}
trap stop_all EXIT
# A server that creates its bucket at start needs an object store on this namespace's loopback.
if [ -z "${S3_HOST:-}" ] && grep -q '^qm_s3_start()' "$ROOT/scripts/lib/services.sh"; then
  # shellcheck source=../../scripts/lib/services.sh
  source "$ROOT/scripts/lib/services.sh"
  qm_s3_start "$ROOT/$BUILD/bench-state" 9000 bench bench-secret
  export S3_HOST=http://127.0.0.1:9000 S3_USER=bench S3_PASSWORD=bench-secret S3_BUCKET=bench
fi

if [ "$MODE" = memory ]; then
  # shellcheck source=memory.sh
  source "$ROOT/bench/http_front/memory.sh"  # starts a server of its own per allocator
  exit
fi

"$SERVER" 2>"$ROOT/$BUILD/bench-server.log" &
server_pid=$!
for ((i = 0; i < 300; i++)); do
  (exec 3<>/dev/tcp/127.0.0.1/8090) 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$ROOT/$BUILD/bench-server.log" >&2; exit 1; }
  sleep 0.1
done

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
if [ "$MODE" = compare ]; then
  # shellcheck source=compare.sh
  source "$ROOT/bench/http_front/compare.sh"
  exit
fi

# wrk: "Requests/sec" and the 50% and 99% lines, latencies in µs.
run_wrk() {
  wrk -t"$1" -c"$2" -d"${RUN_SECONDS}s" --latency http://127.0.0.1:8090/api/test/ping | awk '
    function us(v) { if (v ~ /us$/) return v + 0; if (v ~ /ms$/) return v * 1000; if (v ~ /s$/) return v * 1e6; return v }
    /^ +50%/ {p50 = us($2)} /^ +99%/ {p99 = us($2)} /^Requests\/sec:/ {rps = $2}
    /Non-2xx/ {bad = 1}
    END { if (bad || !rps) exit 1; printf "%.0f %.0f %.0f\n", rps, p50, p99 }'
}
run_grpc() {
  "$CLIENT" 127.0.0.1:8080 "$1" "$RUN_SECONDS" 1 | sed -n 's/.*rps=\([0-9]*\) p50_us=\([0-9]*\) p99_us=\([0-9]*\).*/\1 \2 \3/p'
}

run_pair() {
  "$PAIR" 8090 127.0.0.1:8080 "$RUN_SECONDS" 1 | sed -n 's/.*front_p50_us=\([0-9]*\) direct_p50_us=\([0-9]*\) added_p50_us=\([-0-9]*\).*/\1 \2 \3/p'
}

run_wrk "$WRK_THREADS" "$CONNECTIONS" >/dev/null  # warm-up
declare -a ratio dp50 one_dp50 f_rps d_rps f50 d50 f99 d99 o_f50 o_d50 p_f50 p_d50 p_add
for ((round = 1; round <= ROUNDS; round++)); do
  read -r fr fp50 fp99 < <(run_wrk "$WRK_THREADS" "$CONNECTIONS")
  read -r dr dp50_ dp99 < <(run_grpc "$CONNECTIONS")
  read -r _ ofp50 _ < <(run_wrk 1 1)
  read -r _ odp50 _ < <(run_grpc 1)
  read -r pf50 pd50 padd < <(run_pair)
  r=$(awk -v f="$fr" -v d="$dr" 'BEGIN {printf "%.3f", f / d}')
  printf 'round %d at %d: front %s req/s p50 %s µs p99 %s µs | direct %s req/s p50 %s µs p99 %s µs | front/direct %.2f | at 1: p50 front %s µs, direct %s µs | paired at 1: p50 front %s µs, direct %s µs, added %s µs\n' \
    "$round" "$CONNECTIONS" "$fr" "$fp50" "$fp99" "$dr" "$dp50_" "$dp99" "$r" "$ofp50" "$odp50" "$pf50" "$pd50" "$padd"
  ratio+=("$r"); f_rps+=("$fr"); d_rps+=("$dr"); f50+=("$fp50"); d50+=("$dp50_"); f99+=("$fp99"); d99+=("$dp99")
  dp50+=("$((fp50 - dp50_))"); o_f50+=("$ofp50"); o_d50+=("$odp50"); one_dp50+=("$((ofp50 - odp50))")
  p_f50+=("$pf50"); p_d50+=("$pd50"); p_add+=("$padd")
done

printf 'medians at %d: front %s req/s (p50 %s µs, p99 %s µs), direct %s req/s (p50 %s µs, p99 %s µs)\n' "$CONNECTIONS" \
  "$(median "${f_rps[@]}")" "$(median "${f50[@]}")" "$(median "${f99[@]}")" \
  "$(median "${d_rps[@]}")" "$(median "${d50[@]}")" "$(median "${d99[@]}")"
printf 'median front/direct throughput %s (goal >= 0.50); median added p50 %s µs at %d, %s µs at 1 (goal <= 150); p50 at 1: front %s µs, direct %s µs\n' \
  "$(median "${ratio[@]}")" "$(median "${dp50[@]}")" "$CONNECTIONS" "$(median "${one_dp50[@]}")" \
  "$(median "${o_f50[@]}")" "$(median "${o_d50[@]}")"
printf 'paired at 1 (latency_pair): median p50 front %s µs, direct %s µs; median added p50 %s µs (goal <= 150)\n' \
  "$(median "${p_f50[@]}")" "$(median "${p_d50[@]}")" "$(median "${p_add[@]}")"
