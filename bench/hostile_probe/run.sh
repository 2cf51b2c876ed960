#!/usr/bin/env bash
# The hostile probe: one row per hostile class against the Release server (probe.py), on a
# durable PostgreSQL, with the integration tests' object store and mail server, all but
# PostgreSQL in a network namespace of its own (its own ports 8080 and 8090, and 127.0.0.2 for
# the attacker). An innocent client pings REST and gRPC from 127.0.0.1 throughout; every row
# prints holds/FAILS, the server's RSS and descriptors before/peak/after and the innocent
# client's p50/p99 and failures. Loads are bounded in count and time; the whole run stops by
# itself (PROBE_DEADLINE seconds at most). Exit status 0 when every row holds.
#
#   bench/hostile_probe/run.sh    # ROWS="1 2 ... 11" (all) FLOOD=20000 SHARE_FLOOD=11000 HOLD_SECONDS=10
#                                 # IDLE_SECONDS=2 PING_RATE=20 SERVER_NOFILE=8192 PROBE_DEADLINE=600
#                                 # PORT=55550 BUILD=build/rel
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD=${BUILD:-build/rel}
PORT=${PORT:-55550}
STATE="$ROOT/$BUILD/hostile-probe-state"
# shellcheck source=../team_play/lib.sh
source "$ROOT/bench/team_play/lib.sh"

if [ -z "${TP_NETNS:-}" ]; then
  trap qm_stop_all EXIT
  tp_build
  # Durable, as users run it: a refused 40 MB move must cost what it costs them.
  qm_pg_start "$STATE" "$PORT"
  export QUILLMOOR_TEST_PG_HOST=$QM_PG_SOCKET QUILLMOOR_TEST_PG_PORT=$QM_PG_PORT QUILLMOOR_TEST_PG_USER=postgres
  export QUILLMOOR_SOURCE_DIR=$ROOT QUILLMOOR_SERVER_BIN=$SERVER
  status=0
  tp_netns "$0" "$@" || status=$?
  exit "$status"
fi

exec /usr/bin/python3 "$ROOT/bench/hostile_probe/probe.py"
