# shellcheck shell=bash
# What the team-play benchmarks share (bench/team_play/run.sh, bench/game_load/run.sh and
# soak.sh): the Release build of the server and its two bench programs, the fresh, durable
# PostgreSQL, the network namespace the server runs in (its own ports 8080 and 8090, an S3 test
# server on its port 9000; PostgreSQL stays outside, reached through its unix socket), the server
# itself and the tables' arithmetic. Source it from the repository's root with ROOT and BUILD set.

# shellcheck source=../../scripts/lib/services.sh
source "$ROOT/scripts/lib/services.sh"
SEED="$ROOT/$BUILD/bench/game_service/game_service_bench"
CLIENT="$ROOT/$BUILD/bench/team_play/team_play_bench"
SERVER="$ROOT/$BUILD/cmd/quillmoor_server/quillmoor_server"

tp_build() {
  mkdir -p "$BUILD"
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMOOR_TESTS=OFF -DQUILLMOOR_BENCH=ON \
    >"$BUILD.configure.log" 2>&1 || { cat "$BUILD.configure.log"; exit 1; }
  ninja -C "$BUILD" -j "${JOBS:-6}" quillmoor_server game_service_bench team_play_bench >"$BUILD.build.log" 2>&1 ||
    { tail -n 40 "$BUILD.build.log"; exit 1; }
}

# tp_pg_start STATE PORT: a new durable cluster, as users run PostgreSQL (TP_DURABLE=1: the one
# kept from an earlier run);
# PG_BASE is the conninfo without a database and POSTMASTER_PID the parent of its backends, both
# exported for the inner half.
tp_pg_start() {
  if [ -n "${TP_DURABLE:-}" ]; then qm_pg_start "$1" "$2"; else qm_pg_start "$1" "$2" --fresh; fi
  PG_BASE="host=$QM_PG_SOCKET port=$QM_PG_PORT user=postgres"
  POSTMASTER_PID=$(head -n1 "$QM_PG_DIR/data/postmaster.pid")
  export PG_BASE POSTMASTER_PID
}

# tp_seed DB TEAMS [FRESH [EARLIER]]: a database DB with the 300-place scenario, a running game
# and TEAMS teams, the first FRESH of them with no moves yet and the others with EARLIER (100)
# earlier moves.
tp_seed() {
  qm_pg_ensure_db "$1"
  "$SEED" "$PG_BASE dbname=$1" seed "$2" "${3:-0}" "${4:-100}" >/dev/null
}

# tp_netns SCRIPT ARGS...: runs SCRIPT again in a network namespace of its own, with loopback up
# and TP_NETNS=1, and returns its status. The caller's services stay outside.
tp_netns() {
  local ip
  ip=$(PATH="$PATH:/usr/sbin:/sbin" command -v ip)
  # shellcheck disable=SC2016  # expanded by the inner shell
  TP_NETNS=1 unshare --net --fork -- /bin/sh -c '"$0" link set lo up && exec "$@"' "$ip" "$@"
}

# Inside the namespace: the S3 test server, and the server on database DB (tp_server_start),
# stopped by tp_server_stop or at exit. server_pid is the running server's.
server_pid=''
tp_inner_start() {
  TP_STATE=$1
  trap 'tp_server_stop; qm_stop_all' EXIT
  qm_s3_start "$TP_STATE" 9000 bench bench-secret
}
# tp_server_start DB [BINARY]: the server (this tree's, or BINARY) on database DB.
tp_server_start() {
  local binary=${2:-$SERVER}
  tp_server_stop
  # A secret of this run only: MCP sessions are signed under a key derived from it.
  DATABASE_URL="$PG_BASE dbname=$1" S3_HOST=http://127.0.0.1:9000 S3_USER=bench S3_PASSWORD=bench-secret \
    S3_BUCKET=bench FILE_PREFIX_DOMAIN=https://files.example.org/ JWT_SECRET=$(openssl rand -hex 32) \
    "$binary" >>"$TP_STATE/server.log" 2>&1 &
  server_pid=$!
  _qm_wait_tcp 127.0.0.1 8090 "$server_pid" 30 || { tail -n 30 "$TP_STATE/server.log" >&2; exit 1; }
}
tp_server_stop() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  server_pid=''
}

# tp_game DB SYSTEM CONNS TEAMS MOVES: a whole game from freshly reset moves; the client's line.
tp_game() {
  "$SEED" "$PG_BASE dbname=$1" reset
  SERVER_PID=$server_pid "$CLIENT" game "$2" "$3" "$4" "$5"
}

# med TABLE KEY: the median over ROUNDS rounds of TABLE[KEY,round].
med() {
  local -n table=$1
  local v=() round
  for ((round = 1; round <= ROUNDS; round++)); do v+=("${table[$2,$round]}"); done
  median "${v[@]}"
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
# field NAME LINE: the value of NAME=… in one of the client's lines.
field() { sed -n "s/.* $1=\\([-0-9.]*\\).*/\\1/p" <<<" $2"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", (b > 0) ? a / b : 0}'; }
load1() { cut -d' ' -f1 /proc/loadavg; }
