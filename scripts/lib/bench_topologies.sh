# The topologies of the database side as arms of scripts/bench. Sourced by scripts/bench after
# its page functions (ours, ceiling, hba, per_k, pg_ticks) exist; it uses their globals.
#
# An arm is one of:
#   direct          build/web and pgbench log in to PostgreSQL itself on 127.0.0.1:5432;
#   pool:N          N PgBouncer processes share 127.0.0.1:5432 (so_reuseport), transaction
#                   pooling, SCRAM for clients; PostgreSQL listens on its Unix socket only;
#   replicas:N:R    the same N poolers sending the pages' connections to R streaming replicas.
# Every arm runs on the same CPUs: PostgreSQL (primary and replicas) and the poolers on
# DB_CPUS, build/web with wrk and the pgbench processes on PAGE_CPUS.

REPLICA_POSTMASTERS=()
POOLER_PIDS=()
TOPO_LISTEN=127.0.0.1   # where the primary listens for TCP now

topo_label() {
  local a=$1 n r
  case $a in
    direct) echo "direct" ;;
    pool:*) n=${a#pool:}; [ "$n" = 1 ] && echo "1 pooler" || echo "$n poolers" ;;
    replicas:*:*) n=${a#replicas:}; r=${n#*:}; n=${n%%:*}
      echo "$n pooler$([ "$n" = 1 ] || echo s), $r replica$([ "$r" = 1 ] || echo s)" ;;
  esac
}

topo_check_arms() {
  local a
  for a in $1; do
    [[ $a =~ ^(direct|pool:[1-9][0-9]*|replicas:[1-9][0-9]*:[1-9][0-9]*)$ ]] ||
      die "BENCH_TOPOLOGIES: \"$a\" is not direct, pool:N or replicas:N:R"
  done
}

# Restarts the primary (pinned to DB_CPUS) when it should listen elsewhere: "127.0.0.1" for
# the direct arm, "" (its Unix socket only) behind the poolers.
topo_primary_listen() {
  [ "$TOPO_LISTEN" = "$1" ] && return 0
  as_pg sed -i "s/^listen_addresses = .*/listen_addresses = '$1'/" "$DB_STATE/data/postgresql.auto.conf"
  taskset -c "$DB_CPUS" runuser -u "$(pg_owner)" -- "$PG_BIN/pg_ctl" -D "$DB_STATE/data" -m fast -w -t 60 \
    -l "$DB_STATE/log/server.log" restart >/dev/null 8>&- 9>&- ||
    die "the bench's cluster did not restart (log: $DB_STATE/log/server.log)"
  postmaster=$(head -n1 "$DB_STATE/data/postmaster.pid")
  TOPO_LISTEN=$1
}

# Streaming replicas 1..$1 of the primary, each in its own directory with its own socket on
# the same port number, no TCP; made afresh with pg_basebackup -R on first use.
topo_replicas() {
  local want=$1 i dir
  for ((i = ${#REPLICA_POSTMASTERS[@]} + 1; i <= want; i++)); do
    dir=$DB_STATE/replica.$i
    as_pg "$PG_BIN/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
    rm -rf "$dir"
    mkdir -p "$dir/sock" "$dir/log"
    chown "$(pg_owner)" "$dir" "$dir/sock" "$dir/log"
    chmod 0700 "$dir"
    as_pg "$PG_BIN/pg_basebackup" -D "$dir/data" -h "$DB_STATE/sock" -p "$PG_PORT" -U postgres -R -X stream \
      -c fast >"$WORK/basebackup.$i.log" 2>&1 || { cat "$WORK/basebackup.$i.log" >&2; die "pg_basebackup failed"; }
    as_pg tee -a "$dir/data/postgresql.auto.conf" >/dev/null <<CONF
listen_addresses = ''
unix_socket_directories = '$dir/sock'
hot_standby = on
CONF
    taskset -c "$DB_CPUS" runuser -u "$(pg_owner)" -- "$PG_BIN/pg_ctl" -D "$dir/data" -w -t 60 \
      -l "$dir/log/server.log" start >/dev/null 8>&- 9>&- || die "replica $i did not start (log: $dir/log/server.log)"
    REPLICA_POSTMASTERS+=("$(head -n1 "$dir/data/postmaster.pid")")
    [ "$(as_pg "$PG_BIN/psql" -X -Atq -h "$dir/sock" -p "$PG_PORT" -U postgres -d "$PG_DB" -c \
      "select pg_is_in_recovery()::text || ' ' || count(*) from articles")" = "true 10030" ] ||
      die "replica $i is not a standby with the bench's articles"
  done
}

topo_replicas_stop() {
  local i
  for ((i = 1; i <= ${#REPLICA_POSTMASTERS[@]}; i++)); do
    as_pg "$PG_BIN/pg_ctl" -D "$DB_STATE/replica.$i/data" -m fast -w stop >/dev/null 2>&1 || true
  done
  REPLICA_POSTMASTERS=()
}

# The poolers' configuration for process $1 of $2, with client authentication $3 and the
# servers' socket directories $4 (comma-separated, taken in turn).
topo_pooler_conf() {
  local dir=$DB_STATE/pooler pool
  # Pool sizes from the CPU count: twice the database's CPUs in server connections over all
  # processes, at least two per process.
  pool=$(( (2 * N_DB_CPUS + $2 - 1) / $2 )); [ "$pool" -lt 2 ] && pool=2
  cat <<CONF
[databases]
$PG_DB = host=$4 port=$PG_PORT dbname=$PG_DB
[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $PG_PORT
unix_socket_dir =
so_reuseport = 1
auth_type = $3
auth_file = $dir/userlist.txt
pool_mode = transaction
default_pool_size = $pool
max_client_conn = 2000
server_round_robin = 1
pkt_buf = 65536
server_connect_timeout = 3
query_wait_timeout = 10
client_login_timeout = 10
log_connections = 0
log_disconnections = 0
log_stats = 0
logfile = $dir/pgbouncer.$1.log
pidfile = $dir/pgbouncer.$1.pid
CONF
}

TOPO_POOL_N=0
TOPO_POOL_HOSTS=""
# Starts $1 pooler processes on 127.0.0.1:$PG_PORT in front of the socket directories $2.
topo_poolers_start() {
  local n=$1 hosts=$2 dir=$DB_STATE/pooler i pid
  mkdir -p "$dir"
  chown "$(pg_owner)" "$dir"
  chmod 0700 "$dir"
  # The role's SCRAM secret, as the server keeps it: no password in clear on disk.
  pg_admin "$DB_STATE" -d postgres -Atc \
    "select '\"' || rolname || '\" \"' || rolpassword || '\"' from pg_authid where rolname = '$PG_USER'" |
    as_pg tee "$dir/userlist.txt" >/dev/null
  POOLER_PIDS=()
  for ((i = 1; i <= n; i++)); do
    topo_pooler_conf "$i" "$n" scram-sha-256 "$hosts" | as_pg tee "$dir/pgbouncer.$i.ini" >/dev/null
    rm -f "$dir/pgbouncer.$i.pid"
    (ulimit -n 8192; taskset -c "$DB_CPUS" runuser -u "$(pg_owner)" -- pgbouncer -d -q "$dir/pgbouncer.$i.ini") \
      8>&- 9>&- || die "pgbouncer $i did not start: $(tail -n 3 "$dir/pgbouncer.$i.log" 2>/dev/null)"
    for _ in $(seq 50); do [ -s "$dir/pgbouncer.$i.pid" ] && break; sleep 0.1; done
    [ -s "$dir/pgbouncer.$i.pid" ] || die "pgbouncer $i wrote no pid file"
    POOLER_PIDS+=("$(cat "$dir/pgbouncer.$i.pid")")
  done
  for _ in $(seq 50); do port_busy "$PG_PORT" && break; sleep 0.1; done
  port_busy "$PG_PORT" || die "no pooler listens on $PG_PORT"
  TOPO_POOL_N=$n
  TOPO_POOL_HOSTS=$hosts
}

# Client authentication of the running poolers: scram-sha-256 or trust (reloaded).
topo_poolers_auth() {
  local dir=$DB_STATE/pooler i
  for ((i = 1; i <= TOPO_POOL_N; i++)); do
    topo_pooler_conf "$i" "$TOPO_POOL_N" "$1" "$TOPO_POOL_HOSTS" | as_pg tee "$dir/pgbouncer.$i.ini" >/dev/null
    kill -HUP "${POOLER_PIDS[$((i - 1))]}"
  done
  sleep 0.3
}

topo_poolers_stop() {
  local pid
  [ "${#POOLER_PIDS[@]}" -gt 0 ] || return 0
  for pid in "${POOLER_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${POOLER_PIDS[@]}"; do
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  done
  POOLER_PIDS=()
  TOPO_POOL_N=0
  for _ in $(seq 100); do port_busy "$PG_PORT" || break; sleep 0.05; done
  port_busy "$PG_PORT" && die "port $PG_PORT is still busy after the poolers stopped"
  return 0
}

TOPO_ARM=""
# Sets up arm $1 (see the top of this file), for logins under scram-sha-256.
topo_use() {
  local arm=$1 n r hosts i pg got
  [ "$TOPO_ARM" = "$arm" ] && return 0
  topo_poolers_stop
  case $arm in
    direct)
      topo_primary_listen 127.0.0.1
      hba scram-sha-256
      ;;
    pool:*)
      topo_primary_listen ""
      topo_poolers_start "${arm#pool:}" "$DB_STATE/sock"
      ;;
    replicas:*)
      n=${arm#replicas:}; r=${n#*:}; n=${n%%:*}
      topo_primary_listen ""
      topo_replicas "$r"
      hosts=""
      for ((i = 1; i <= r; i++)); do hosts+="${hosts:+,}$DB_STATE/replica.$i/sock"; done
      topo_poolers_start "$n" "$hosts"
      ;;
  esac
  TOPO_ARM=$arm
  # A few pages first: the new processes' first logins and the caches.
  for pg in home article; do
    got=$(status_line "$WEB_PORT" "${PAGE_PATH[$pg]}")
    [[ "$got" == "HTTP/1.1 200 "* ]] || die "$(topo_label "$arm"): build/web answers ${PAGE_PATH[$pg]} with \"$got\""
  done
}

# Authentication for the next runs of the arm: scram-sha-256 or trust, at PostgreSQL (direct)
# or at the poolers.
topo_auth() {
  if [ "$TOPO_ARM" = direct ]; then hba "$1"; else topo_poolers_auth "$1"; fi
}

topo_cleanup() {
  topo_poolers_stop 2>/dev/null || true
  topo_replicas_stop
}

# user + system ticks of each pooler process, one a line.
pooler_ticks_each() {
  local pid
  for pid in "${POOLER_PIDS[@]}"; do sed 's/^.*) //' "/proc/$pid/stat" | awk '{ print $12 + $13 }'; done
}

# Busy jiffies and all jiffies of the CPUs in list $1 (as taskset takes it), from /proc/stat.
cpus_busy() {
  awk -v list="$1" 'BEGIN {
      n = split(list, parts, ",")
      for (i = 1; i <= n; i++) {
        if (split(parts[i], r, "-") == 2) { for (c = r[1]; c <= r[2]; c++) want["cpu" c] = 1 }
        else want["cpu" parts[i]] = 1
      }
    }
    $1 in want { all += $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9; busy += $2 + $3 + $4 + $7 + $8 + $9 }
    END { print busy, all }' /proc/stat
}

# measured KIND PAGE CLIENTS: ours or ceiling, then the poolers' CPU milliseconds per page
# counted, the busiest pooler process's share of one CPU, and the busy shares of PAGE_CPUS and
# DB_CPUS (as fractions).
measured() {
  local kind=$1 out t0 t1 p0 p1 d0 d1 pool0 pool1
  mapfile -t pool0 < <(pooler_ticks_each)
  p0=$(cpus_busy "$PAGE_CPUS"); d0=$(cpus_busy "$DB_CPUS")
  t0=$(date +%s.%N)
  if [ "$kind" = ours ]; then out=$(ours "$2" "$3"); else out=$(ceiling "$2" "$3"); fi
  t1=$(date +%s.%N)
  p1=$(cpus_busy "$PAGE_CPUS"); d1=$(cpus_busy "$DB_CPUS")
  mapfile -t pool1 < <(pooler_ticks_each)
  local sum=0 max=0 i d
  for i in "${!pool1[@]}"; do
    d=$(( pool1[i] - ${pool0[i]:-0} ))
    sum=$((sum + d)); [ "$d" -gt "$max" ] && max=$d
  done
  # shellcheck disable=SC2086
  set -- $out
  local pool_ms="-" pool_max="-"
  [ "${#pool1[@]}" -gt 0 ] && pool_ms=$(per_k "$sum" "$2") &&
    pool_max=$(awk -v t="$max" -v hz="$TICK" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", t / hz / (b - a) }')
  echo "$out $pool_ms $pool_max $(awk -v a="$p0" -v b="$p1" -v c="$d0" -v d="$d1" 'BEGIN {
    split(a, x, " "); split(b, y, " "); split(c, u, " "); split(d, v, " ")
    printf "%.2f %.2f", (y[1] - x[1]) / (y[2] - x[2]), (v[1] - u[1]) / (v[2] - u[2]) }')"
}

declare -A TOPO
# Runs every arm of $TOPO_ARMS for both pages at each of $TOPO_CLIENTS: build/web with
# logins under scram-sha-256, then the ceiling (one-client pgbench -C processes) and build/web
# under trust.
# The arms take turns page by page, so that drift in the machine's load touches them alike.
topo_run() {
  local pg arm c
  for pg in home article; do
    for arm in $TOPO_ARMS; do
      topo_use "$arm"
      echo "$pg page, $(topo_label "$arm"): build/web (scram-sha-256), pgbench -C and build/web (trust), $TOPO_CLIENTS clients"
      for c in $TOPO_CLIENTS; do
        topo_auth scram-sha-256
        TOPO[$arm,$pg,$c,ours]=$(measured ours "$pg" "$c")
        topo_auth trust
        TOPO[$arm,$pg,$c,ceil]=$(measured ceiling "$pg" "$c")
        TOPO[$arm,$pg,$c,trust]=$(measured ours "$pg" "$c")
      done
    done
  done
  topo_auth scram-sha-256
}

# Figure $2 of TOPO[$1] ("-" when absent).
topo_field() {
  local v=${TOPO[$1]:-} n=$2
  if [ -z "$v" ]; then echo "-"; return; fi
  # shellcheck disable=SC2086
  set -- $v
  echo "${!n:--}"
}

# The pooled arm with the most home pages (for $1 = home) or article pages at 64 clients.
topo_best() {
  local arm best="" rate top=0
  for arm in $TOPO_ARMS; do
    [ "$arm" = direct ] && continue
    rate=$(topo_field "$arm,$1,64,ours" 1)
    [ "$rate" = - ] && continue
    if awk -v a="$rate" -v b="$top" 'BEGIN { exit !(a > b) }'; then top=$rate; best=$arm; fi
  done
  echo "$best"
}

# Where the CPUs go at 64 clients on the best pooled arm's home page: perf over the
# database's and the pages' CPUs, by process and library.
TOPO_PERF=""
topo_profile() {
  local arm
  arm=$(topo_best home)
  [ -n "$arm" ] || return 0
  topo_use "$arm"
  topo_auth scram-sha-256
  echo "perf: $(topo_label "$arm"), home page, 64 clients, CPUs $DB_CPUS and $PAGE_CPUS"
  perf record -q -F 499 -a -C "$DB_CPUS,$PAGE_CPUS" -o "$WORK/topo.perf" -- sleep "$SECONDS_EACH" >/dev/null 2>&1 &
  local perf_pid=$!
  ours home 64 >/dev/null
  wait "$perf_pid" || true
  TOPO_PERF=$(perf report -i "$WORK/topo.perf" --no-children --sort comm,dso --stdio 2>/dev/null |
    grep -E '^ *[0-9.]+%' | awk 'NR <= 12 { printf "%s %s (%s); ", $1, $2, $3 }' || true)
  TOPO_PERF_ARM=$arm
}

# The report's tables, from TOPO.
topo_tables() {
  local pg arm c o e t bad
  echo "| arm | page | clients | build/web, pages/s | ceiling, tx/s | / ceiling | / direct | p50 / p99, ms | ceiling p50 / p99, ms | not 200, socket errors | CPU per page, ms: build/web, poolers, PostgreSQL | busiest pooler, share of a CPU | CPUs busy, pages / database | ceiling's CPU per tx, ms: poolers, PostgreSQL | build/web under trust, pages/s | its CPU per page, ms: build/web, poolers |"
  echo "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for pg in home article; do
    for arm in $TOPO_ARMS; do
      for c in $TOPO_CLIENTS; do
        o="$arm,$pg,$c,ours"; e="$arm,$pg,$c,ceil"; t="$arm,$pg,$c,trust"
        bad="$(topo_field "$o" 3), $(topo_field "$o" 4)"
        echo "| $(topo_label "$arm") | $pg | $c | $(topo_field "$o" 1) | $(topo_field "$e" 1) |" \
          "$(ratio "$(topo_field "$o" 1)" "$(topo_field "$e" 1)") | $(ratio "$(topo_field "$o" 1)" "$(topo_field "direct,$pg,$c,ours" 1)") |" \
          "$(topo_field "$o" 5) / $(topo_field "$o" 7) | $(topo_field "$e" 5) / $(topo_field "$e" 7) | $bad |" \
          "$(topo_field "$o" 8), $(topo_field "$o" 10), $(topo_field "$o" 9) | $(topo_field "$o" 11) |" \
          "$(topo_field "$o" 12) / $(topo_field "$o" 13) | $(topo_field "$e" 11), $(topo_field "$e" 10) |" \
          "$(topo_field "$t" 1) | $(topo_field "$t" 8), $(topo_field "$t" 10) |"
      done
    done
  done
}

topo_targets() {
  local pg arm want rate ceil direct cpu dcpu
  echo "| page, 64 clients | best pooled arm | pages/s | / ceiling (target >= 0.90) | / direct | target | build/web CPU per page, ms (direct arm) |"
  echo "|---|---|---:|---:|---:|---|---:|"
  for pg in home article; do
    arm=$(topo_best "$pg")
    [ -n "$arm" ] || continue
    want=5; [ "$pg" = article ] && want=7
    rate=$(topo_field "$arm,$pg,64,ours" 1); ceil=$(topo_field "$arm,$pg,64,ceil" 1)
    direct=$(topo_field "direct,$pg,64,ours" 1)
    cpu=$(topo_field "$arm,$pg,64,ours" 8); dcpu=$(topo_field "direct,$pg,64,ours" 8)
    echo "| $pg | $(topo_label "$arm") | $rate | $(ratio "$rate" "$ceil") | $(ratio "$rate" "$direct") | >= $want x direct | $cpu ($dcpu) |"
  done
}

# The plot's data: clients, then per arm the home pages, home ceiling, article pages, article ceiling.
topo_plot_data() {
  local c arm pg line
  for c in $TOPO_CLIENTS; do
    line=$c
    for arm in $TOPO_ARMS; do
      for pg in home article; do
        line+=" $(topo_field "$arm,$pg,$c,ours" 1) $(topo_field "$arm,$pg,$c,ceil" 1)"
      done
    done
    echo "$line"
  done
}

# gnuplot's plot commands for page $1 (home or article) from file $2.
topo_plot_lines() {
  local pg=$1 file=$2 col i=0 arm sep="" off
  off=0; [ "$pg" = article ] && off=2
  printf 'plot '
  for arm in $TOPO_ARMS; do
    col=$((2 + 4 * i + off))
    printf '%s"%s" using 1:%d with linespoints lw 2 lc %d title "%s", "" using 1:%d with linespoints dt 2 lc %d title "%s, ceiling"' \
      "$sep" "$file" "$col" "$((i + 1))" "$(topo_label "$arm")" "$((col + 1))" "$((i + 1))" "$(topo_label "$arm")"
    sep=", "
    i=$((i + 1))
  done
  echo
}

# The report's section on the topologies (Markdown), after topo_tables' and topo_targets' output
# in $1 and $2.
topo_doc() {
  local arms="" arm
  for arm in $TOPO_ARMS; do arms+="${arms:+; }$(topo_label "$arm")"; done
  cat <<DOC

### Topologies: poolers and replicas

The same build/web process and the same cluster, with arms in turn page by page ($arms), each at
$TOPO_CLIENTS clients; the load average was $TOPO_LOAD when they began. "direct": PostgreSQL itself on
127.0.0.1:5432. Pooled arms: PgBouncer $(pgbouncer --version 2>/dev/null | awk 'NR == 1 { print $2 }') processes share 127.0.0.1:5432 (\`so_reuseport\`; transaction
pooling, SCRAM-SHA-256 for clients from the role's secret as the server keeps it, \`pkt_buf = 65536\`,
server connections over the Unix socket, twice the database's CPUs in server connections over all
processes) and PostgreSQL listens on its Unix socket only. With replicas, the poolers take the replicas'
sockets in turn (streaming replicas made with \`pg_basebackup -R\`, on the same CPUs as the primary).
PostgreSQL and the poolers run on CPUs $DB_CPUS; build/web with wrk, and the pgbench processes, on
CPUs $PAGE_CPUS. build/web logs in with scram-sha-256; each arm's ceiling is as many one-client
\`pgbench -C -M extended\` processes with the page's statement through the same poolers (or directly),
logging in under trust, since pgbench's own SCRAM work (PBKDF2 on every login) would bound it first;
"build/web under trust" logs in the same way, which shows what SCRAM costs in each arm.
"/ direct" compares with the direct arm at the same clients. CPU per page: build/web's, the pooler
processes' and PostgreSQL's (every process of the primary and the replicas, living and ended) over the
run, divided by the pages counted; "busiest pooler" is the CPU share of the pooler process that worked
most; "CPUs busy" are the shares of the pages' and the database's CPUs that were busy (from /proc/stat,
so other work on the machine counts too). Each run lasts ${SECONDS_EACH} s.

$1

Targets at 64 clients: the best pooled arm at least 0.90 x its ceiling, at least 5 x the direct arm on
the home page and 7 x on the article page, and build/web's CPU per page no higher than in the direct arm.

$2
${TOPO_PERF:+
perf over CPUs $DB_CPUS and $PAGE_CPUS, $(topo_label "$TOPO_PERF_ARM"), home page, 64 clients, share of samples by
process (library): $TOPO_PERF
}
DOC
}
