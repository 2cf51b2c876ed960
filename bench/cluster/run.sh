#!/usr/bin/env bash
# The cluster benchmark: scripts/cluster (three servers of the Release tree build/rel behind
# haproxy) on a fresh, durable PostgreSQL, then ROUNDS rounds of the 200-team game
# (bench_cluster.py), and a last round in which server 2 is killed with SIGKILL mid-game.
# Every round checks that the stored rows equal a sequential replay.
#
#   bench/cluster/run.sh        # ROUNDS=3 TEAMS=200 OPS=8; QUILLMOOR_SERVER_BIN to skip the build
#
# Runs in network, pid and mount namespaces of its own (root needed), so the cluster's bridge,
# its ports and its processes never touch the machine's, and all of it ends with the script.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
if [ -z "${QM_BENCH_ISOLATED:-}" ]; then
  ip=$(PATH="$PATH:/usr/sbin:/sbin" command -v ip)
  exec env QM_BENCH_ISOLATED=1 unshare --net --pid --fork --kill-child --mount --mount-proc -- \
    /bin/sh -c '"$0" link set lo up && exec "$@"' "$ip" "$0" "$@"
fi
ROUNDS=${ROUNDS:-3}
TEAMS=${TEAMS:-200}
OPS=${OPS:-8}
STATE="$ROOT/build/bench-cluster"
PG_PORT=55479

if [ -z "${QUILLMOOR_SERVER_BIN:-}" ]; then
  cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMOOR_TESTS=OFF -DQUILLMOOR_BENCH=OFF >/dev/null
  cmake --build build/rel -j "${JOBS:-6}" --target quillmoor_server
  export QUILLMOOR_SERVER_BIN="$ROOT/build/rel/cmd/quillmoor_server/quillmoor_server"
fi

# shellcheck source=../../scripts/lib/services.sh
source "$ROOT/scripts/lib/services.sh"
trap qm_stop_all EXIT
mkdir -p "$STATE"
qm_pg_start "$STATE" "$PG_PORT" --fresh
qm_pg_ensure_db quillmoor
export DATABASE_URL="host=$QM_PG_SOCKET port=$PG_PORT user=postgres dbname=quillmoor"

QUILLMOOR_STATE_DIR="$STATE/cluster" "$ROOT/scripts/cluster" >"$STATE/cluster.log" 2>&1 &
cluster=$!
QM_STOPS+=("_qm_kill $cluster")
until [ -e "$STATE/cluster/ready" ]; do
  _qm_alive "$cluster" || { cat "$STATE/cluster.log" >&2; exit 1; }
  sleep 0.2
done

export PYTHONPATH="$ROOT/tests/integration/harness:$ROOT/tests/integration/cluster" PYTHONDONTWRITEBYTECODE=1
bench=(/usr/bin/python3 "$ROOT/bench/cluster/bench_cluster.py" --db "$DATABASE_URL" --state "$STATE/cluster"
  --teams "$TEAMS" --ops "$OPS")
for ((round = 1; round <= ROUNDS; round++)); do
  echo "round $round"
  "${bench[@]}" --seed "$round"
done
echo "round with server 2 killed"
"${bench[@]}" --seed 0 --kill
