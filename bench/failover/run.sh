#!/usr/bin/env bash
# The failover benchmark: scripts/cluster --ha (three servers of the Release tree build/rel
# behind haproxy, on a primary and a synchronous standby under pg_auto_failover, durable as users
# run PostgreSQL), then bench_failover.py: the cost of synchronous replication, ROUNDS failovers
# (the primary's machine killed with SIGKILL) and ROUNDS planned switchovers under load.
#
#   bench/failover/run.sh       # ROUNDS=5 TEAMS=32 WINDOW=10; QUILLMOOR_SERVER_BIN to skip the build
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
STATE="$ROOT/build/bench-failover"

if [ -z "${QUILLMOOR_SERVER_BIN:-}" ]; then
  cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMOOR_TESTS=OFF -DQUILLMOOR_BENCH=OFF >/dev/null
  cmake --build build/rel -j "${JOBS:-6}" --target quillmoor_server
  export QUILLMOOR_SERVER_BIN="$ROOT/build/rel/cmd/quillmoor_server/quillmoor_server"
fi

# shellcheck source=../../scripts/lib/services.sh
source "$ROOT/scripts/lib/services.sh"
trap qm_stop_all EXIT
rm -rf "$STATE"
mkdir -p "$STATE"
unset DATABASE_URL
QUILLMOOR_STATE_DIR="$STATE/cluster" "$ROOT/scripts/cluster" --ha >"$STATE/cluster.log" 2>&1 &
cluster=$!
QM_STOPS+=("_qm_kill $cluster")
until [ -e "$STATE/cluster/ready" ]; do
  _qm_alive "$cluster" || { cat "$STATE/cluster.log" >&2; exit 1; }
  sleep 0.2
done

export PYTHONPATH="$ROOT/tests/integration/harness:$ROOT/tests/integration/cluster" PYTHONDONTWRITEBYTECODE=1
/usr/bin/python3 "$ROOT/bench/failover/bench_failover.py" --state "$STATE/cluster" --teams "${TEAMS:-32}" \
  --rounds "${ROUNDS:-5}" --window "${WINDOW:-10}"
