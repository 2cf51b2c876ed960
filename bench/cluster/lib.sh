# shellcheck shell=bash
# What the benches of several server processes share (bench/cluster, bench/failover), sourced with
# ROOT set to the repository:
#   cb_isolate SCRIPT ARGS...  runs SCRIPT again in network, pid and mount namespaces of its own
#                              (root needed), unless it already runs in them; returns only there
#   cb_server                  QUILLMOOR_SERVER_BIN, the Release tree's server built when unset
#   cb_cluster STATE ARGS...   scripts/cluster ARGS with its state in STATE/cluster and its log in
#                              STATE/cluster.log, in the background, once it is ready; stopped at exit
cb_isolate() {
  [ -z "${QM_BENCH_ISOLATED:-}" ] || return 0
  local ip
  ip=$(PATH="$PATH:/usr/sbin:/sbin" command -v ip)
  exec env QM_BENCH_ISOLATED=1 unshare --net --pid --fork --kill-child --mount --mount-proc -- \
    /bin/sh -c '"$0" link set lo up && exec "$@"' "$ip" "$@"
}

cb_server() {
  [ -z "${QUILLMOOR_SERVER_BIN:-}" ] || return 0
  cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMOOR_TESTS=OFF -DQUILLMOOR_BENCH=OFF >/dev/null
  cmake --build build/rel -j "${JOBS:-6}" --target quillmoor_server
  export QUILLMOOR_SERVER_BIN="$ROOT/build/rel/cmd/quillmoor_server/quillmoor_server"
}

cb_cluster() {
  local state=$1 cluster
  shift
  QUILLMOOR_STATE_DIR="$state/cluster" "$ROOT/scripts/cluster" "$@" >"$state/cluster.log" 2>&1 &
  cluster=$!
  QM_STOPS+=("_qm_kill $cluster")
  until [ -e "$state/cluster/ready" ]; do
    _qm_alive "$cluster" || { cat "$state/cluster.log" >&2; exit 1; }
    sleep 0.2
  done
  export PYTHONPATH="$ROOT/tests/integration/harness:$ROOT/tests/integration/cluster" PYTHONDONTWRITEBYTECODE=1
}
