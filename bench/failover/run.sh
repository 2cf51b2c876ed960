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
# shellcheck source=../cluster/lib.sh
source "$ROOT/bench/cluster/lib.sh"
cb_isolate "$0" "$@"
STATE="$ROOT/build/bench-failover"

cb_server

# shellcheck source=../../scripts/lib/services.sh
source "$ROOT/scripts/lib/services.sh"
trap qm_stop_all EXIT
rm -rf "$STATE"
mkdir -p "$STATE"
unset DATABASE_URL
cb_cluster "$STATE" --ha

/usr/bin/python3 "$ROOT/bench/failover/bench_failover.py" --state "$STATE/cluster" --teams "${TEAMS:-32}" \
  --rounds "${ROUNDS:-5}" --window "${WINDOW:-10}"
