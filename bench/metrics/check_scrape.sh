#!/usr/bin/env bash
# promtool's verdict on the metrics of the real server under load (scrape_under_load.py), in
# network and pid namespaces of its own, on a fresh, durable PostgreSQL of its own.
#
#   bench/metrics/check_scrape.sh      # BUILD=build/test PORT=55494
# Needs promtool (Debian's prometheus package).
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD=${BUILD:-build/test}
PORT=${PORT:-55494}
command -v promtool >/dev/null || { echo "promtool is missing: apt-get install -y prometheus" >&2; exit 1; }
[ -x "$BUILD/cmd/quillmoor_server/quillmoor_server" ] || { echo "no server in $BUILD: build it first" >&2; exit 1; }
# shellcheck source=../../scripts/lib/services.sh
source "$ROOT/scripts/lib/services.sh"
trap qm_stop_all EXIT
qm_pg_start "$ROOT/$BUILD/scrape-state" "$PORT" --fresh
QUILLMOOR_SOURCE_DIR=$ROOT QUILLMOOR_BUILD_DIR=$ROOT/$BUILD \
  QUILLMOOR_SERVER_BIN=$ROOT/$BUILD/cmd/quillmoor_server/quillmoor_server \
  QUILLMOOR_TEST_PG_HOST=$QM_PG_SOCKET QUILLMOOR_TEST_PG_PORT=$PORT QUILLMOOR_TEST_PG_USER=postgres \
  PYTHONPATH=$ROOT/tests/integration/harness PYTHONDONTWRITEBYTECODE=1 \
  tests/integration/run_isolated /usr/bin/python3 bench/metrics/scrape_under_load.py
