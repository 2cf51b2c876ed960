#!/usr/bin/env bash
# Lighthouse 12.2.3 (npm, pinned) in Debian's Chromium on the team's page, a game's board and
# the scenario's editor (with its check and story map),
# served by the Release binary with a durable PostgreSQL of its own (PORT, through
# scripts/lib/services.sh), in a network namespace of its own (tests/integration/run_isolated),
# with the object store and the mail server of the integration harness. The game is the web
# pages test's small scenario, started, one team two moves in. Per page: the performance,
# accessibility and best-practices scores (medians of ROUNDS runs) and, for the team's page, the
# bytes sent before the first story (the page, its styles and modules, gzip'ed). Goals: every
# score at least 95, the team page's bytes at most 100 KB. Exits 1 when a goal is missed.
#
#   bench/web_pages/run.sh            # ROUNDS=3 PORT=55572 BUILD=build/rel
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD=${BUILD:-build/rel}
PORT=${PORT:-55572}
ROUNDS=${ROUNDS:-3}
STATE="$ROOT/$BUILD/web-pages-state"

if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMOOR_TESTS=OFF -DQUILLMOOR_BENCH=OFF \
    >"$BUILD.configure.log" 2>&1 || { tail -n 40 "$BUILD.configure.log"; exit 1; }
fi
ninja -C "$BUILD" -j "${JOBS:-6}" quillmoor_server >"$BUILD.build.log" 2>&1 || { tail -n 40 "$BUILD.build.log"; exit 1; }

# shellcheck source=../../scripts/lib/services.sh
source "$ROOT/scripts/lib/services.sh"
trap qm_stop_all EXIT
qm_pg_start "$STATE" "$PORT"
export QUILLMOOR_TEST_PG_HOST=$QM_PG_SOCKET QUILLMOOR_TEST_PG_PORT=$PORT QUILLMOOR_TEST_PG_USER=postgres
export QUILLMOOR_SERVER_BIN="$ROOT/$BUILD/cmd/quillmoor_server/quillmoor_server" QUILLMOOR_BUILD_DIR="$ROOT/$BUILD"
export PYTHONPATH="$ROOT/tests/integration/harness:$ROOT/tests/integration/web" PYTHONDONTWRITEBYTECODE=1 ROUNDS
"$ROOT/tests/integration/run_isolated" /usr/bin/python3 "$ROOT/bench/web_pages/bench.py"
