# shellcheck shell=bash
# PostgreSQL under pg_auto_failover for scripts/cluster --ha: a monitor and two data nodes, each
# a machine of its own (a network namespace given by the caller), one primary with one
# synchronous standby, tuned so that a dead primary is replaced within seconds.
#
# Needs services.sh sourced (qm_log, _qm_pg_as_owner, _qm_wait_tcp) and root.

QM_HA_PORT=5432
QM_HA_AUTOCTL=/usr/bin/pg_autoctl

# The monitor's failure detection (milliseconds; its postgresql.conf): a node is checked every
# second, a check that got no answer in two seconds is tried once more half a second later, and
# a node whose keeper has not reported for four seconds while its checks fail is unhealthy (a
# loaded machine answers a check or reports late now and then: tighter, the tier flaps). A
# primary that stops answering is then replaced after the demote timeout, the time its own
# keeper takes to demote itself when it is cut off rather than dead (network_partition_timeout
# below, which must be shorter).
QM_HA_MONITOR_SETTINGS=(
  "pgautofailover.health_check_period=1000"
  "pgautofailover.health_check_timeout=2000"
  "pgautofailover.health_check_max_retries=1"
  "pgautofailover.health_check_retry_delay=500"
  "pgautofailover.node_considered_unhealthy_timeout=4000"
  "pgautofailover.primary_demote_timeout=3000"
  "pgautofailover.startup_grace_period=2000"
)
# Each data node's keeper (pg_autoctl.cfg, seconds).
QM_HA_KEEPER_SETTINGS=(
  "timeout.network_partition_timeout=2"
  "timeout.prepare_promotion_catchup=5"
  "timeout.prepare_promotion_walreceiver=2"
  "timeout.postgresql_restart_failure_timeout=5"
)

# _qm_ha_as_pg DIR CMD...: runs a pg_autoctl command as the cluster's owner for the node in DIR.
_qm_ha_as_pg() {
  local dir=$1
  shift
  _qm_pg_as_owner env PGDATA="$dir/data" PG_CONFIG=/usr/lib/postgresql/15/bin/pg_config \
    XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/share" XDG_RUNTIME_DIR="$dir/run" HOME="$dir" "$@"
}

# qm_ha_node_dir STATE NAME: the folder of node NAME (monitor, node1, node2), owned by postgres,
# beside the local PostgreSQL's (_qm_pg_dir: under STATE when postgres may use it).
qm_ha_node_dir() {
  local base dir
  base=$(_qm_pg_dir "$1") || return 1
  dir="$base/ha/$2"
  mkdir -p "$dir/socket" "$dir/config" "$dir/share" "$dir/run"
  chown -R postgres:postgres "$base/ha"
  chmod 700 "$dir"
  printf '%s\n' "$dir"
}

# qm_ha_run ROLE DIR ADDRESS MONITOR_ADDRESS NAME RESTART_DELAY: the body of a node's namespace:
# makes the node on first use and runs it, then keeps pg_autoctl running as a service manager
# would, starting it again RESTART_DELAY seconds after it ended (a machine that died comes back;
# pg_autoctl then learns from the monitor what it has become). pg_autoctl and PostgreSQL run as
# their owner (postgres): qm_ha_node_pids finds them.
qm_ha_run() {
  local role=$1 dir=$2 address=$3 monitor=$4 name=$5 delay=$6 pg_ctl=/usr/lib/postgresql/15/bin/pg_ctl
  if [ ! -s "$dir/data/PG_VERSION" ]; then
    if [ "$role" = monitor ]; then
      _qm_ha_as_pg "$dir" "$QM_HA_AUTOCTL" create monitor --pgport "$QM_HA_PORT" --hostname "$address" \
        --no-ssl --skip-pg-hba --pgctl "$pg_ctl" --run || true
    else
      # The first node made becomes the primary, the next its synchronous standby.
      _qm_ha_as_pg "$dir" "$QM_HA_AUTOCTL" create postgres --pgport "$QM_HA_PORT" --hostname "$address" \
        --name "$name" --dbname quillmoor --no-ssl --skip-pg-hba --replication-quorum true \
        --pgctl "$pg_ctl" --monitor "postgres://autoctl_node@$monitor:$QM_HA_PORT/pg_auto_failover?sslmode=disable" \
        --run || true
    fi
    qm_log "pg_autoctl of $name ended; starting it again in $delay s"
    sleep "$delay"
  fi
  while true; do
    # A machine that comes back runs nothing of before: a pid file left by a killed postmaster is
    # stale, and on a busy machine its number may name another process by now, which would keep
    # PostgreSQL from starting (and pg_autoctl waiting for it).
    if [ -z "$(qm_ha_node_pids $$)" ]; then
      rm -f "$dir/data/postmaster.pid" "$dir/socket/.s.PGSQL.$QM_HA_PORT.lock"
    fi
    _qm_ha_as_pg "$dir" "$QM_HA_AUTOCTL" run || true
    qm_log "pg_autoctl of $name ended; starting it again in $delay s"
    sleep "$delay"
  done
}

# qm_ha_configure DIR SUBNET ROLE ADDRESS: once the node's PostgreSQL runs (it was made with
# --skip-pg-hba), lets the subnet in, applies the settings above and reloads.
qm_ha_configure() {
  local dir=$1 subnet=$2 role=$3 i
  _qm_wait_tcp "$4" "$QM_HA_PORT" "" 120 || return 1
  # The nodes and the servers reach each other on the cluster's subnet; trust, as for the local
  # PostgreSQL of the other modes (nothing outside the machine reaches the bridge).
  printf '%s\n' "local all all trust" "host all all 127.0.0.1/32 trust" \
    "host all all $subnet.0/24 trust" "host replication all $subnet.0/24 trust" |
    _qm_pg_as_owner sh -c 'cat >"$0"' "$dir/data/pg_hba.conf"
  if [ "$role" = monitor ]; then
    printf '%s\n' "${QM_HA_MONITOR_SETTINGS[@]/=/ = }" | _qm_pg_as_owner sh -c 'cat >>"$0"' "$dir/data/postgresql.conf"
  fi
  # pg_autoctl may be restarting PostgreSQL meanwhile.
  for ((i = 0; i < 300; i++)); do
    _qm_pg_as_owner "$QM_PG_BIN/pg_ctl" -D "$dir/data" reload >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  qm_log "could not reload the PostgreSQL of $dir"
  return 1
}

# qm_ha_configure_keeper DIR: the keeper's settings, once the node is made.
qm_ha_configure_keeper() {
  local dir=$1 setting i
  for setting in "${QM_HA_KEEPER_SETTINGS[@]}"; do
    # The running keeper rewrites its file now and then: a read that meets it half written fails.
    for ((i = 0; i < 20; i++)); do
      _qm_ha_as_pg "$dir" "$QM_HA_AUTOCTL" config set "${setting%%=*}" "${setting#*=}" >/dev/null 2>&1 && break
      sleep 0.25
    done
    [ "$i" -lt 20 ] || { qm_log "pg_autoctl config set $setting failed in $dir"; return 1; }
  done
  _qm_ha_as_pg "$dir" "$QM_HA_AUTOCTL" reload >/dev/null 2>&1 || true
}

# qm_ha_sql DIR SQL: runs SQL on the monitor's pg_auto_failover database.
qm_ha_monitor_sql() {
  local address=$1
  shift
  PGCONNECT_TIMEOUT=5 psql -X -At -v ON_ERROR_STOP=1 -h "$address" -p "$QM_HA_PORT" -U autoctl_node \
    -d pg_auto_failover "$@"
}

# qm_ha_wait_states MONITOR_ADDRESS TIMEOUT STATE...: waits until the nodes' reported states, in
# node order, are the given ones (and are their goals).
qm_ha_wait_states() {
  local address=$1 timeout=$2 want i got
  shift 2
  want=$(printf '%s,' "$@")
  for ((i = 0; i < timeout * 5; i++)); do
    got=$(qm_ha_monitor_sql "$address" -c "SELECT string_agg(CASE WHEN reportedstate = goalstate
             THEN reportedstate::text ELSE '?' END, ',' ORDER BY nodeid) || ',' FROM pgautofailover.node" \
          2>/dev/null) || got=
    [ "$got" = "$want" ] && return 0
    sleep 0.2
  done
  qm_log "pg_auto_failover: states $got, expected $want"
  return 1
}

# qm_ha_node_pids PID: the processes of the PostgreSQL owner in the network namespace of PID (a
# node's supervising shell): its pg_autoctl and PostgreSQL, all that a crash of the machine ends.
qm_ha_node_pids() {
  local ns owner p
  ns=$(readlink "/proc/$1/ns/net") || return 0
  owner=$(id -u postgres)
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/ns/net" 2>/dev/null)" = "$ns" ] || continue
    [ "$(stat -c %u "$p" 2>/dev/null)" = "$owner" ] && echo "${p#/proc/}"
  done
  return 0
}

# qm_ha_crash PID: kills (SIGKILL) the node processes of PID's namespace (qm_ha_node_pids) until
# none is left, as a crash of the machine would; one forked meanwhile is caught on the next look.
qm_ha_crash() {
  local pids i
  for ((i = 0; i < 50; i++)); do
    mapfile -t pids < <(qm_ha_node_pids "$1")
    [ ${#pids[@]} -eq 0 ] && return 0
    kill -KILL "${pids[@]}" 2>/dev/null || true
    sleep 0.05
  done
  return 1
}
