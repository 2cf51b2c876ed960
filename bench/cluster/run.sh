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
# shellcheck source=../cluster/lib.sh
source "$ROOT/bench/cluster/lib.sh"
cb_isolate "$0" "$@"
ROUNDS=${ROUNDS:-3}
TEAMS=${TEAMS:-200}
OPS=${OPS:-8}
STATE="$ROOT/build/bench-cluster"
PG_PORT=55479

cb_server

# shellcheck source=../../scripts/lib/services.sh
source "$ROOT/scripts/lib/services.sh"
trap qm_stop_all EXIT
mkdir -p "$STATE"
qm_pg_start "$STATE" "$PG_PORT" --fresh
qm_pg_ensure_db quillmoor
export DATABASE_URL="host=$QM_PG_SOCKET port=$PG_PORT user=postgres dbname=quillmoor"

cb_cluster "$STATE"

bench=(/usr/bin/python3 "$ROOT/bench/cluster/bench_cluster.py" --db "$DATABASE_URL" --state "$STATE/cluster"
  --teams "$TEAMS" --ops "$OPS")
for ((round = 1; round <= ROUNDS; round++)); do
  echo "round $round"
  "${bench[@]}" --seed "$round"
done
echo "round with server 2 killed"
"${bench[@]}" --seed 0 --kill
