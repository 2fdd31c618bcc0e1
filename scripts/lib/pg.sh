# A local PostgreSQL 15 cluster on 127.0.0.1:5432 (or another port a caller gives), run as the
# postgres user with its data outside the checkout. Source after common.sh.

PG_BIN=/usr/lib/postgresql/15/bin
PG_PORT=5432  # the port the server connects to; a cluster behind a pooler takes another
PG_DB=zovazuvado
PG_USER=kronara

# Runs a command as the cluster's owner, from a directory that user can enter: the caller's
# may be a checkout in a folder of mode 0700 (root's home, a mktemp -d folder), where
# PostgreSQL's tools warn "could not change directory" and HAProxy refuses to start ("Impossible
# to get back to initial directory"). Paths given to it must therefore be absolute.
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then (cd / && runuser -u postgres -- "$@"); else "$@"; fi
}

pg_owner() { if [ "$(id -u)" -eq 0 ]; then echo postgres; else id -un; fi; }

new_secret() { head -c 24 /dev/urandom | base64 | tr -d '/+=\n' | head -c 24; }

# The port the cluster in state dir $1 was last started on.
pg_port() {
  local port
  port=$(cat "$1/port" 2>/dev/null) || port=$PG_PORT
  echo "${port:-$PG_PORT}"
}

# psql as the superuser over the cluster's private socket. $1 = state dir, rest = psql args.
pg_admin() {
  local state=$1; shift
  as_pg "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$state/sock" -p "$(pg_port "$state")" -U postgres "$@"
}

pg_running() {
  [ -f "$1/data/postmaster.pid" ] && as_pg "$PG_BIN/pg_ctl" -D "$1/data" status >/dev/null 2>&1
}

pg_stop() {
  local state=$1
  [ -f "$state/data/postmaster.pid" ] || return 0
  as_pg "$PG_BIN/pg_ctl" -D "$state/data" -m fast -w stop >/dev/null 2>&1 || true
}

# Sets a role's password from its secret file. The password travels on psql's standard
# input as a quoted literal, never on a command line where other users could read it.
# A secret already set is left as it is: setting it again would give the stored SCRAM secret
# a new salt, and a pooler holding a copy of the old one could no longer log in.
pg_set_password() {
  local state=$1 role=$2 method=$3
  local pw mark stored prefix
  mark="$state/secrets/.$role.set"
  [ "$method" = md5 ] && prefix=md5 || prefix='SCRAM-SHA-256$'
  stored=$(pg_admin "$state" -d postgres -Atc "SELECT left(rolpassword, ${#prefix}) FROM pg_authid WHERE rolname = '$role'")
  if [ "$stored" = "$prefix" ] && [ -f "$mark" ] &&
     [ "$(cat "$mark")" = "$method $(sha256sum <"$state/secrets/$role")" ]; then
    return 0
  fi
  pw=$(cat "$state/secrets/$role")
  pw=${pw//\'/\'\'}
  printf "SET password_encryption = '%s';\nALTER ROLE %s PASSWORD '%s';\n" "$method" "$role" "$pw" |
    pg_admin "$state" -d postgres -f -
  (umask 077 && printf "%s %s\n" "$method" "$(sha256sum <"$state/secrets/$role")" >"$mark")
}

# Readies state dir $1 for a cluster on port $2: the port noted, and when it holds no cluster
# yet, fresh (empty) data, socket and log directories owned by the cluster's owner.
pg_prepare_state() {
  local state=$1 port=$2
  mkdir -p "$state"
  chmod 0711 "$state"
  printf '%s\n' "$port" >"$state/port"
  [ -f "$state/data/PG_VERSION" ] && return
  rm -rf "$state/data" "$state/sock" "$state/log"
  mkdir -p "$state/data" "$state/sock" "$state/log"
  [ "$(id -u)" -eq 0 ] && chown "$(pg_owner)" "$state/data" "$state/sock" "$state/log"
  chmod 0700 "$state/data" "$state/sock" "$state/log"
}

# The settings every cluster here has, for state dir $1, listen_addresses $2 and port $3.
# A statement whose client has gone stops within a second even where no CancelRequest reaches
# it: behind several poolers sharing a port, the request may land on one that never saw the key.
pg_common_conf() {
  local zone
  zone=$(local_zone)
  cat <<CONF
listen_addresses = '$2'
port = $3
unix_socket_directories = '$1/sock'
timezone = '$zone'
log_timezone = '$zone'
max_connections = ${PG_MAX_CONNECTIONS:-100}
client_connection_check_interval = '1s'
CONF
}

# Starts (creating on first use) a cluster in state dir $1. $2 = "run" or "test": the test
# cluster has the extra roles the client's tests log in with. $3 = port (default $PG_PORT),
# $4 = listen_addresses (default 127.0.0.1). PG_HBA_NETS (blank-separated addresses/masks)
# names further networks whose clients may log in with SCRAM, for hosts simulated on this one.
pg_start() {
  local state=$1 mode=$2 port=${3:-$PG_PORT} listen=${4:-127.0.0.1} was
  mkdir -p "$state/secrets" && chmod 0700 "$state/secrets"
  was=$(pg_port "$state")
  pg_prepare_state "$state" "$port"
  if [ ! -f "$state/data/PG_VERSION" ]; then
    as_pg "$PG_BIN/initdb" -D "$state/data" -E UTF8 --locale=C.UTF-8 -U postgres \
      --auth-local=trust --auth-host=scram-sha-256 >"$state/initdb.log" 2>&1 ||
      { cat "$state/initdb.log" >&2; die "initdb failed"; }
  fi
  {
    pg_common_conf "$state" "$listen" "$port"
    echo "password_encryption = 'scram-sha-256'"
  } | as_pg tee "$state/data/postgresql.auto.conf" >/dev/null
  if [ "$mode" = test ]; then
    as_pg tee -a "$state/data/postgresql.auto.conf" >/dev/null <<CONF
fsync = off
synchronous_commit = off
full_page_writes = off
CONF
  fi
  {
    echo "local all all trust"
    # Streaming replicas on this machine copy and follow it over the private socket.
    echo "local replication all trust"
    if [ "$mode" = test ]; then
      local r m
      while read -r r m; do
        echo "host all $r 127.0.0.1/32 $m"
        echo "host all $r ::1/128 $m"
      done <<<$'pgc_trust trust\npgc_password password\npgc_md5 md5'
    fi
    echo "host all all 127.0.0.1/32 scram-sha-256"
    echo "host all all ::1/128 scram-sha-256"
    local net
    for net in ${PG_HBA_NETS:-}; do echo "host all all $net scram-sha-256"; done
  } | as_pg tee "$state/data/pg_hba.conf" >/dev/null
  if pg_running "$state" && [ "$was" != "$port" ]; then
    # A new port takes a restart; a reload would leave the cluster where it was.
    pg_stop "$state"
  fi
  if pg_running "$state"; then
    as_pg "$PG_BIN/pg_ctl" -D "$state/data" reload >/dev/null
  else
    as_pg "$PG_BIN/pg_ctl" -D "$state/data" -l "$state/log/server.log" -w -t 60 start >/dev/null 9>&- ||
      { tail -n 20 "$state/log/server.log" >&2; die "PostgreSQL did not start (log: $state/log/server.log)"; }
  fi

  local roles=("$PG_USER")
  [ "$mode" = test ] && roles+=(pgc_trust pgc_password pgc_md5 pgc_scram pgc_utf8)
  local role
  for role in "${roles[@]}"; do
    if [ ! -s "$state/secrets/$role" ]; then
      if [ "$role" = pgc_utf8 ]; then
        printf 'Šđžćč Zdravo %s' "$(new_secret)" >"$state/secrets/$role"
      else
        printf '%s' "$(new_secret)" >"$state/secrets/$role"
      fi
      chmod 0600 "$state/secrets/$role"
    fi
    pg_admin "$state" -d postgres -c "DO \$\$BEGIN CREATE ROLE $role LOGIN; EXCEPTION WHEN duplicate_object THEN NULL; END\$\$;"
    if [ "$role" = pgc_md5 ]; then
      pg_set_password "$state" "$role" md5
    else
      pg_set_password "$state" "$role" scram-sha-256
    fi
  done
  if [ -z "$(pg_admin "$state" -d postgres -Atc "select 1 from pg_database where datname = '$PG_DB'")" ]; then
    pg_admin "$state" -d postgres -c "CREATE DATABASE $PG_DB"
  fi
  [ -f "$ROOT/db/schema.sql" ] && pg_admin "$state" -d "$PG_DB" -f - <"$ROOT/db/schema.sql"
  if [ "$mode" = test ]; then
    # The tests' fixtures insert and remove their own rows as the application's role.
    pg_admin "$state" -d "$PG_DB" -c "GRANT ALL ON ALL TABLES IN SCHEMA public TO $PG_USER"
  else
    pg_admin "$state" -d "$PG_DB" -c "GRANT SELECT ON ALL TABLES IN SCHEMA public TO $PG_USER"
  fi
}

# Loads the demo articles (it replaces what the table holds).
pg_load_demo() {
  pg_admin "$1" -d "$PG_DB" -f - <"$ROOT/db/demo.sql"
}
