# shellcheck shell=bash
# Local services for the run and test commands and the benchmarks: a throw-away PostgreSQL
# cluster, s3rver, an SMTP sink with implicit TLS, maildev, and the local CA they share.
#
# Source this file, call the qm_*_start functions and set `trap qm_stop_all EXIT` first: every
# start registers how to stop what it started, and qm_stop_all stops all of it in reverse order.
# Each service writes its pid and log under its state folder; a start first stops what an
# earlier, killed run left behind in the same folder, so the commands can run again at once.

QM_REPO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
QM_PG_BIN=/usr/lib/postgresql/15/bin
QM_NODE_MODULES="$QM_REPO_ROOT/node_modules"
# Stop commands, run last-in first-out by qm_stop_all.
QM_STOPS=()

qm_log() { printf '%s\n' "$*" >&2; }

# ---------------------------------------------------------------- process helpers

# True while PID is a live process (a zombie counts as gone).
_qm_alive() {
  local pid=$1 state
  [ -n "$pid" ] && [ -r "/proc/$pid/stat" ] || return 1
  state=$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f1) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# Stops PID with TERM, then KILL after a grace period; reaps it when it is our child.
_qm_kill() {
  local pid=$1 i
  _qm_alive "$pid" || { wait "$pid" 2>/dev/null || true; return 0; }
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    _qm_alive "$pid" || break
    sleep 0.1
  done
  if _qm_alive "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
  wait "$pid" 2>/dev/null || true
}

# Stops the process recorded in PIDFILE if it still runs and its command line names MARKER
# (so a reused pid of some other program is never touched), then removes the file.
_qm_kill_pidfile() {
  local pidfile=$1 marker=$2 pid
  [ -f "$pidfile" ] || return 0
  pid=$(head -n1 "$pidfile" 2>/dev/null || true)
  if [[ "$pid" =~ ^[0-9]+$ ]] && _qm_alive "$pid" &&
     tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$marker"; then
    _qm_kill "$pid"
  fi
  rm -f "$pidfile"
}

# Waits until something accepts TCP connections on HOST:PORT, or fails when PID dies first
# or after TIMEOUT seconds.
_qm_wait_tcp() {
  local host=$1 port=$2 pid=$3 timeout=${4:-30} i
  for ((i = 0; i < timeout * 10; i++)); do
    if (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; then return 0; fi
    if [ -n "$pid" ] && ! _qm_alive "$pid"; then return 1; fi
    sleep 0.1
  done
  return 1
}

# Fails early, with a clear message, when PORT is already taken on 127.0.0.1.
_qm_port_free() {
  local name=$1 port=$2
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    qm_log "$name: port $port is already in use on 127.0.0.1"
    return 1
  fi
}

# _qm_spawn NAME STATE_DIR HOST PORT CMD...: runs CMD in a session of its own (so a Ctrl-C on
# the terminal reaches only the foreground program and the services are stopped in order),
# logs to STATE_DIR/NAME.log, records the pid and waits for the port.
_qm_spawn() {
  local name=$1 dir=$2 host=$3 port=$4 pid
  shift 4
  mkdir -p "$dir"
  _qm_kill_pidfile "$dir/$name.pid" "$dir"
  _qm_port_free "$name" "$port" || return 1
  setsid "$@" </dev/null >"$dir/$name.log" 2>&1 &
  pid=$!
  echo "$pid" >"$dir/$name.pid"
  QM_STOPS+=("_qm_kill_pidfile '$dir/$name.pid' '$dir'")
  if ! _qm_wait_tcp "$host" "$port" "$pid" 30; then
    qm_log "$name did not start on $host:$port; its log ($dir/$name.log):"
    tail -n 30 "$dir/$name.log" >&2 || true
    _qm_kill_pidfile "$dir/$name.pid" "$dir"
    return 1
  fi
}

# Runs every registered stop command, newest first, and forgets them. Never fails.
qm_stop_all() {
  local i
  for ((i = ${#QM_STOPS[@]} - 1; i >= 0; i--)); do
    eval "${QM_STOPS[i]}" || true
  done
  QM_STOPS=()
}

# ---------------------------------------------------------------- local CA

# qm_make_ca DIR [SAN...]: a self-signed CA (DIR/ca.pem) and a server certificate for
# localhost, 127.0.0.1, ::1 and any further subject names (IP:10.1.2.3, DNS:name) signed by it
# (DIR/server.pem, DIR/server.key). Made once per folder; programs that must trust it get
# SSL_CERT_FILE=DIR/ca.pem.
qm_make_ca() {
  local dir=$1 san="DNS:localhost,IP:127.0.0.1,IP:::1" extra
  shift
  for extra in "$@"; do san+=",$extra"; done
  if [ -s "$dir/ca.pem" ] && [ -s "$dir/server.pem" ] && [ -s "$dir/server.key" ]; then
    return 0
  fi
  mkdir -p "$dir"
  (
    set -e
    umask 077
    cd "$dir"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout ca.key -out ca.pem -days 3650 -subj "/CN=Quillmoor local CA" \
      -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
    printf '%s\n' \
      "basicConstraints=critical,CA:FALSE" \
      "keyUsage=critical,digitalSignature,keyEncipherment" \
      "extendedKeyUsage=serverAuth" \
      "subjectAltName=$san" >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
      -out server.pem -days 3650 -extfile server.ext 2>/dev/null
    rm -f server.csr server.ext ca.srl
    # The certificates are public; the keys stay private to the owner.
    chmod 644 ca.pem server.pem
  ) || { qm_log "could not make the local CA in $dir"; return 1; }
}

# ---------------------------------------------------------------- PostgreSQL

# Runs a PostgreSQL program as the cluster's owner: postgres when we are root (PostgreSQL
# refuses to run as root), ourselves otherwise. From / so that a cwd the owner may not enter
# does not break initdb and pg_ctl.
_qm_pg_as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    (cd / && runuser -u postgres -- "$@")
  else
    (cd / && "$@")
  fi
}

# Folder of the cluster for STATE: STATE/pg when the owner can use it and the socket path fits
# the 107-byte limit of unix sockets, else a folder under /tmp named after STATE.
_qm_pg_dir() {
  local state=$1 dir="$1/pg"
  mkdir -p "$dir"
  if [ "$(id -u)" -eq 0 ]; then chown postgres:postgres "$dir"; fi
  if [ ${#dir} -le 80 ] && _qm_pg_as_owner test -w "$dir" -a -x "$dir"; then
    printf '%s\n' "$dir"
    return
  fi
  dir="/tmp/quillmoor-pg-$(printf '%s' "$(cd "$state" && pwd)" | md5sum | cut -c1-12)"
  mkdir -p "$dir"
  chmod 700 "$dir"
  if [ "$(id -u)" -eq 0 ]; then chown postgres:postgres "$dir"; fi
  printf '%s\n' "$dir"
}

# qm_pg_start STATE PORT [--fresh|--throwaway]: starts (and on first use creates) a cluster for
# STATE on 127.0.0.1:PORT and on a unix socket, user postgres, trust authentication. --fresh
# drops any earlier cluster of STATE first (benchmarks: a new cluster, durable as users run it);
# --throwaway does too and turns durability off, for tests alone.
# Sets QM_PG_DIR, QM_PG_SOCKET (the socket folder) and QM_PG_PORT.
qm_pg_start() {
  local state=$1 port=$2 mode=${3:-} dir data
  mkdir -p "$state"
  dir=$(_qm_pg_dir "$state") || return 1
  data="$dir/data"
  qm_pg_stop_dir "$dir"
  if [ "$mode" = --throwaway ] || [ "$mode" = --fresh ]; then
    rm -rf "$data" "$dir/socket"
  fi
  mkdir -p "$dir/socket"
  if [ "$(id -u)" -eq 0 ]; then chown postgres:postgres "$dir/socket"; fi
  _qm_port_free postgresql "$port" || return 1
  if [ ! -s "$data/PG_VERSION" ]; then
    rm -rf "$data"
    if ! _qm_pg_as_owner "$QM_PG_BIN/initdb" -D "$data" -U postgres --auth=trust \
         -E UTF8 --locale=C.UTF-8 --no-sync >"$dir/initdb.log" 2>&1; then
      qm_log "initdb failed; its log ($dir/initdb.log):"
      tail -n 30 "$dir/initdb.log" >&2
      return 1
    fi
  fi
  local opts="-c listen_addresses=127.0.0.1 -c port=$port"
  opts+=" -c unix_socket_directories='$dir/socket' -c max_connections=300"
  if [ "$mode" = --throwaway ]; then
    opts+=" -c fsync=off -c synchronous_commit=off -c full_page_writes=off"
  fi
  QM_STOPS+=("qm_pg_stop_dir '$dir'")
  if ! _qm_pg_as_owner setsid -w "$QM_PG_BIN/pg_ctl" -D "$data" -l "$dir/postgresql.log" \
       -o "$opts" -w -t 60 start >/dev/null 2>&1; then
    qm_log "PostgreSQL did not start on port $port; its log ($dir/postgresql.log):"
    tail -n 30 "$dir/postgresql.log" >&2 || true
    qm_pg_stop_dir "$dir"
    return 1
  fi
  QM_PG_DIR=$dir
  QM_PG_SOCKET="$dir/socket"
  QM_PG_PORT=$port
}

# Stops the cluster in DIR if it runs (fast shutdown, immediate after a grace period).
qm_pg_stop_dir() {
  local dir=$1 data="$1/data" pid
  [ -f "$data/postmaster.pid" ] || return 0
  pid=$(head -n1 "$data/postmaster.pid" 2>/dev/null || true)
  if [[ "$pid" =~ ^[0-9]+$ ]] && _qm_alive "$pid"; then
    _qm_pg_as_owner "$QM_PG_BIN/pg_ctl" -D "$data" -m fast -w -t 20 stop >/dev/null 2>&1 ||
      _qm_pg_as_owner "$QM_PG_BIN/pg_ctl" -D "$data" -m immediate -w -t 20 stop >/dev/null 2>&1 ||
      true
  fi
  if [[ "$pid" =~ ^[0-9]+$ ]] && _qm_alive "$pid"; then _qm_kill "$pid"; fi
  return 0
}

# qm_pg_ensure_db NAME: creates database NAME in the running cluster unless it exists.
qm_pg_ensure_db() {
  local name=$1 found
  found=$(_qm_psql -d postgres -Atc "SELECT 1 FROM pg_database WHERE datname = '$name'") || return 1
  [ "$found" = 1 ] || _qm_psql -d postgres -qc "CREATE DATABASE \"$name\"" || return 1
}

_qm_psql() {
  PGCONNECT_TIMEOUT=10 psql -X -v ON_ERROR_STOP=1 -h "$QM_PG_SOCKET" -p "$QM_PG_PORT" -U postgres "$@"
}

# ---------------------------------------------------------------- object store

# qm_s3_start STATE PORT [ACCESS_KEY SECRET [ADDRESS]]: s3rver on ADDRESS:PORT (default
# 127.0.0.1) with its buckets in STATE/s3, signatures checked against the given key pair
# (default S3RVER/S3RVER).
qm_s3_start() {
  local state=$1 port=$2 user=${3:-S3RVER} password=${4:-S3RVER} address=${5:-127.0.0.1}
  mkdir -p "$state/s3"
  S3_ACCESS_KEY="$user" S3_SECRET_KEY="$password" \
    _qm_spawn s3rver "$state" "$address" "$port" \
      node "$QM_REPO_ROOT/scripts/services/s3_server.mjs" \
        --address "$address" --port "$port" --directory "$state/s3"
}

# ---------------------------------------------------------------- mail

# qm_smtp_sink_start STATE PORT USER PASSWORD [--refuse-rcpt ADDR] [--close-on-quit]:
# an implicit-TLS SMTP server on 127.0.0.1:PORT that accepts AUTH PLAIN for USER/PASSWORD
# only and writes each letter to STATE/mail/<n>.eml. Sets QM_CA_FILE.
qm_smtp_sink_start() {
  local state=$1 port=$2 user=$3 password=$4
  shift 4
  qm_make_ca "$state/ca" || return 1
  mkdir -p "$state/mail"
  SMTP_SINK_PASSWORD="$password" \
    _qm_spawn smtp-sink "$state" 127.0.0.1 "$port" \
      node "$QM_REPO_ROOT/scripts/services/smtp_sink.mjs" \
        --host 127.0.0.1 --port "$port" --user "$user" --dir "$state/mail" \
        --cert "$state/ca/server.pem" --key "$state/ca/server.key" "$@"
  QM_CA_FILE="$state/ca/ca.pem"
}

# qm_maildev_start STATE SMTP_PORT WEB_PORT USER PASSWORD [SMTP_ADDRESS]: maildev with
# implicit-TLS SMTP (AUTH for USER/PASSWORD) on SMTP_ADDRESS (default 127.0.0.1, which the
# certificate then names too) and its web inbox on 127.0.0.1, letters kept in STATE/maildev.
# Sets QM_CA_FILE.
qm_maildev_start() {
  local state=$1 smtp_port=$2 web_port=$3 user=$4 password=$5 smtp_ip=${6:-127.0.0.1}
  qm_make_ca "$state/ca" "IP:$smtp_ip" || return 1
  mkdir -p "$state/maildev"
  _qm_kill_pidfile "$state/maildev.pid" "$state"
  _qm_port_free "maildev smtp" "$smtp_port" || return 1
  # Readiness is read on the web port: maildev 2 dies on a bare TCP probe of its TLS port.
  # The password goes through the environment, not the command line that ps shows.
  MAILDEV_INCOMING_USER="$user" MAILDEV_INCOMING_PASS="$password" \
    _qm_spawn maildev "$state" 127.0.0.1 "$web_port" \
      node "$QM_NODE_MODULES/maildev/bin/maildev" \
        --smtp "$smtp_port" --ip "$smtp_ip" --web "$web_port" --web-ip 127.0.0.1 \
        --incoming-secure --incoming-cert "$state/ca/server.pem" \
        --incoming-key "$state/ca/server.key" --mail-directory "$state/maildev" --silent ||
    return 1
  QM_CA_FILE="$state/ca/ca.pem"
}
