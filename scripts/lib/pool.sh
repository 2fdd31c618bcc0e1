# The pooled and replicated topologies: PostgreSQL behind PgBouncer, and streaming replicas
# behind HAProxy behind PgBouncer. Source after common.sh and pg.sh; functions only.
#
#   pool_processes                   how many PgBouncer processes to run by default
#   pool_pgbouncer_start DIR N LISTEN BACKEND PG_STATE
#                                    N PgBouncer processes sharing LISTEN (address:port) with
#                                    so_reuseport, from deploy/pgbouncer/pgbouncer.ini, sending
#                                    connections to BACKEND (address:port); the role's SCRAM
#                                    secret is copied from the cluster in PG_STATE; further
#                                    key=value settings of the file, blank-separated, may come
#                                    in POOL_PGBOUNCER_SETTINGS (server TLS, say)
#   pool_pgbouncer_stop DIR          stops every PgBouncer process started in DIR
#   pool_replica_start PRIMARY REPLICA PORT [LISTEN]
#                                    a streaming replica of the cluster in state dir PRIMARY,
#                                    in state dir REPLICA on LISTEN (listen_addresses, default
#                                    127.0.0.1) and PORT (base backup on first use; the primary's
#                                    pg_hba.conf comes with it)
#   pool_wait_replicas PRIMARY REPLICA...
#                                    waits until the replicas have replayed the primary's
#                                    current WAL position
#   pool_haproxy_start DIR LISTEN SERVER...
#                                    HAProxy on LISTEN balancing over the SERVERs (address:port),
#                                    each health-checked, from deploy/pgbouncer/haproxy-replicas.cfg
#                                    (POOL_HAPROXY_LOG: another log target)
#   pool_haproxy_stop DIR            stops it
#   pool_topology_start DIR MODE PG_STATE PG_MODE FIRST_PORT [REPLICAS [POOLERS [LISTEN]]]
#   pool_topology_stop DIR PG_STATE  a whole pooled or replicated topology (see below)
#
# POOL_PACKAGES are the Debian packages these need (ensure_packages).
# DIR is a state directory of the caller's (created; owned by the cluster's owner when run as
# root). The daemons close file descriptors 8 and 9, so they never hold a caller's lock.

POOL_CONF_DIR="$ROOT/deploy/pgbouncer"
POOL_PACKAGES=(pgbouncer haproxy)
POOL_NOFILE=8192

# One PgBouncer process saturates one CPU near 2,400 pages/s; a few share the load up to
# the database's own limit. Default: one per four CPUs, from one to four.
pool_processes() {
  local n=$((($(nproc) + 3) / 4))
  [ "$n" -lt 1 ] && n=1
  [ "$n" -gt 4 ] && n=4
  echo "$n"
}

# Server connections per process: about two per CPU in all, divided among N processes.
pool_size_per_process() {
  local n=$1 size
  size=$(((2 * $(nproc) + n - 1) / n))
  [ "$size" -lt 2 ] && size=2
  echo "$size"
}

pool_prepare_dir() {
  local dir=$1
  mkdir -p "$dir"
  chmod 0700 "$dir"
  [ "$(id -u)" -eq 0 ] && chown "$(pg_owner)" "$dir"
  return 0
}

# Writes the shipped file $1 to $2 with the values of the "key=value" arguments replacing
# those of the same keys. Every key must be in the shipped file.
pool_fill_config() {
  local src=$1 dst=$2; shift 2
  local kv
  for kv in "$@"; do
    grep -Eq "^${kv%%=*}[[:space:]]*=" "$src" || die "${kv%%=*} is not set in $src"
  done
  awk -v pairs="$(printf '%s\n' "$@")" '
    BEGIN { n = split(pairs, list, "\n"); for (i = 1; i <= n; i++) if (list[i] != "") {
              k = list[i]; sub(/=.*/, "", k); v = list[i]; sub(/^[^=]*=/, "", v); val[k] = v } }
    { line = $0; k = line; sub(/[ \t]*=.*/, "", k)
      if (line ~ /^[A-Za-z_][A-Za-z0-9_]*[ \t]*=/ && (k in val)) print k " = " val[k]; else print line }
  ' "$src" | as_pg tee "$dst" >/dev/null
}

pool_pids() {
  local f
  for f in "$1"/*.pid; do
    [ -f "$f" ] && cat "$f"
  done
  return 0
}

pool_pgbouncer_start() {
  local dir=$1 count=$2 listen=$3 backend=$4 pg_state=$5
  local size secret i
  pool_pgbouncer_stop "$dir"
  pool_prepare_dir "$dir"
  secret=$(pg_admin "$pg_state" -d postgres -Atc "SELECT rolpassword FROM pg_authid WHERE rolname = '$PG_USER'")
  case "$secret" in
    SCRAM-SHA-256\$*) ;;
    *) die "the role $PG_USER has no SCRAM secret in the cluster in $pg_state" ;;
  esac
  (umask 077 && printf '"%s" "%s"\n' "$PG_USER" "$secret" | as_pg tee "$dir/userlist.txt" >/dev/null)
  size=$(pool_size_per_process "$count")
  for ((i = 1; i <= count; i++)); do
    # shellcheck disable=SC2086
    pool_fill_config "$POOL_CONF_DIR/pgbouncer.ini" "$dir/pgbouncer-$i.ini" \
      "$PG_DB=host=${backend%:*} port=${backend##*:} dbname=$PG_DB" \
      "listen_addr=${listen%:*}" "listen_port=${listen##*:}" \
      "pidfile=$dir/pgbouncer-$i.pid" "logfile=$dir/pgbouncer-$i.log" \
      "auth_file=$dir/userlist.txt" "default_pool_size=$size" ${POOL_PGBOUNCER_SETTINGS:-}
    # Many concurrent clients need more descriptors than the usual limit of 1024: the hard
    # limit is raised here (as root), the soft one in the pooler's own shell.
    if ! (ulimit -Hn "$POOL_NOFILE" 2>/dev/null
          as_pg bash -c 'ulimit -n "$1" 2>/dev/null || ulimit -n "$(ulimit -Hn)"; exec pgbouncer -q -d "$2"' \
            _ "$POOL_NOFILE" "$dir/pgbouncer-$i.ini" 8>&- 9>&-); then
      tail -n 20 "$dir/pgbouncer-$i.log" >&2 2>/dev/null
      pool_pgbouncer_stop "$dir"
      die "PgBouncer did not start (log: $dir/pgbouncer-$i.log)"
    fi
  done
  pool_wait_listen "$listen" || { pool_pgbouncer_stop "$dir"; die "PgBouncer does not listen on $listen"; }
}

# Waits up to 10 s until something accepts connections on address:port $1.
pool_wait_listen() {
  local addr=${1%:*} port=${1##*:} i
  for ((i = 0; i < 100; i++)); do
    (exec 3<>"/dev/tcp/$addr/$port") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Stops the processes whose pid files lie in $1 and waits up to 10 s for them to end.
pool_stop_pids() {
  local dir=$1 pids i
  pids=$(pool_pids "$dir")
  [ -n "$pids" ] || return 0
  # shellcheck disable=SC2086
  as_pg kill -TERM $pids 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    # shellcheck disable=SC2086
    as_pg kill -0 $pids 2>/dev/null || break
    sleep 0.1
  done
  # shellcheck disable=SC2086
  as_pg kill -KILL $pids 2>/dev/null || true
  rm -f "$dir"/*.pid
  return 0
}

pool_pgbouncer_stop() { [ -d "$1" ] && pool_stop_pids "$1"; return 0; }

# A replica: base backup of the primary over its private socket (-R writes the connection
# back to it and standby.signal), then our own settings for the replica's address and port.
pool_replica_start() {
  local primary=$1 state=$2 port=$3 listen=${4:-127.0.0.1} conninfo
  pg_prepare_state "$state" "$port"
  if [ ! -f "$state/data/PG_VERSION" ]; then
    as_pg "$PG_BIN/pg_basebackup" -h "$primary/sock" -p "$(pg_port "$primary")" -U postgres \
      -D "$state/data" -R -X stream -c fast >"$state/basebackup.log" 2>&1 ||
      { cat "$state/basebackup.log" >&2; die "pg_basebackup from $primary failed"; }
  fi
  conninfo="host=$primary/sock port=$(pg_port "$primary") user=postgres application_name=$(basename "$state")"
  {
    pg_common_conf "$state" "$listen" "$port"
    echo "hot_standby = on"
    echo "primary_conninfo = '$conninfo'"
  } | as_pg tee "$state/data/postgresql.auto.conf" >/dev/null
  as_pg touch "$state/data/standby.signal"
  if ! pg_running "$state"; then
    as_pg "$PG_BIN/pg_ctl" -D "$state/data" -l "$state/log/server.log" -w -t 60 start >/dev/null 8>&- 9>&- ||
      { tail -n 20 "$state/log/server.log" >&2; die "the replica in $state did not start"; }
  fi
}

pool_wait_replicas() {
  local primary=$1 lsn r i; shift
  lsn=$(pg_admin "$primary" -d postgres -Atc "SELECT pg_current_wal_lsn()")
  for r in "$@"; do
    for ((i = 0; i < 300; i++)); do
      [ "$(pg_admin "$r" -d postgres -Atc "SELECT pg_last_wal_replay_lsn() >= '$lsn'")" = t ] && break
      sleep 0.1
    done
    [ "$i" -lt 300 ] || die "the replica in $r did not reach $lsn within 30 s"
  done
}

# The shipped file's user, group and chroot lines need root, and HAProxy runs here as the
# cluster's owner: they are left out. POOL_HAPROXY_LOG, when set, replaces the log target
# (/dev/log), for a test that reads what HAProxy records.
pool_haproxy_start() {
  local dir=$1 listen=$2 s n=0 servers="" edits=(); shift 2
  pool_haproxy_stop "$dir"
  pool_prepare_dir "$dir"
  for s in "$@"; do
    n=$((n + 1))
    servers+="    server replica-$n $s check"$'\n'
  done
  [ -n "${POOL_HAPROXY_LOG:-}" ] && edits=(-e "s|^\(    log \)/[^ ]*|\1$POOL_HAPROXY_LOG|")
  sed -e "s|^\(    bind \).*|\1$listen|" -e '/^    server /d' \
    -e '/^    \(user\|group\|chroot\) /d' "${edits[@]}" \
    "$POOL_CONF_DIR/haproxy-replicas.cfg" | { cat; printf '%s' "$servers"; } |
    as_pg tee "$dir/haproxy.cfg" >/dev/null
  haproxy -c -q -f "$dir/haproxy.cfg" ||
    { haproxy -c -f "$dir/haproxy.cfg" >&2; die "HAProxy rejects $dir/haproxy.cfg"; }
  as_pg haproxy -D -f "$dir/haproxy.cfg" -p "$dir/haproxy.pid" 8>&- 9>&- >"$dir/haproxy.log" 2>&1 ||
    { cat "$dir/haproxy.log" >&2; die "HAProxy did not start"; }
  pool_wait_listen "$listen" || { pool_haproxy_stop "$dir"; die "HAProxy does not listen on $listen"; }
}

pool_haproxy_stop() { [ -d "$1" ] && pool_stop_pids "$1"; return 0; }

# A whole topology in one call, for scripts/run, the tests and the benchmark:
#   pool_topology_start DIR MODE PG_STATE PG_MODE FIRST_PORT [REPLICAS [POOLERS [LISTEN]]]
# MODE "pooled": the cluster in PG_STATE (pg_start ... PG_MODE) on 127.0.0.1:FIRST_PORT,
# PgBouncer in front of it. MODE "replicated": that cluster is the primary; REPLICAS
# (default 2) streaming replicas in DIR/replica-<i> on FIRST_PORT+i; HAProxy over them on
# FIRST_PORT+REPLICAS+1; PgBouncer in front of HAProxy. POOLERS PgBouncer processes (default
# pool_processes) share LISTEN (default 127.0.0.1:$PG_PORT). Writers use the cluster in
# PG_STATE over its socket (pg_admin, pg_load_demo).
pool_topology_start() {
  local dir=$1 mode=$2 pg_state=$3 pg_mode=$4 first=$5 replicas=${6:-2} poolers=${7:-} listen=${8:-127.0.0.1:$PG_PORT}
  local i backend=127.0.0.1:$first list=()
  [ -n "$poolers" ] || poolers=$(pool_processes)
  case "$mode" in pooled | replicated) ;; *) die "unknown topology $mode (pooled or replicated)" ;; esac
  mkdir -p "$dir"
  pg_start "$pg_state" "$pg_mode" "$first"
  if [ "$mode" = replicated ]; then
    # Replicas are copies: fresh ones follow whatever the primary holds now.
    for i in "$dir"/replica-*; do
      [ -d "$i" ] && { pg_stop "$i"; rm -rf "$i"; }
    done
    for ((i = 1; i <= replicas; i++)); do
      pool_replica_start "$pg_state" "$dir/replica-$i" $((first + i))
      list+=("$dir/replica-$i")
    done
    pool_wait_replicas "$pg_state" "${list[@]}"
    backend=127.0.0.1:$((first + replicas + 1))
    local servers=()
    for ((i = 1; i <= replicas; i++)); do servers+=("127.0.0.1:$((first + i))"); done
    pool_haproxy_start "$dir/haproxy" "$backend" "${servers[@]}"
  fi
  pool_pgbouncer_start "$dir/pgbouncer" "$poolers" "$listen" "$backend" "$pg_state"
}

# Stops what pool_topology_start started in DIR, and the cluster in PG_STATE.
pool_topology_stop() {
  local dir=$1 pg_state=$2 r
  pool_pgbouncer_stop "$dir/pgbouncer"
  pool_haproxy_stop "$dir/haproxy"
  for r in "$dir"/replica-*; do
    [ -d "$r" ] && pg_stop "$r"
  done
  pg_stop "$pg_state"
}
