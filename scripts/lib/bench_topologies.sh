# The topologies of the database side as arms of scripts/bench. Sourced by scripts/bench after
# common.sh; the arms' functions use the bench's globals and its page functions (ours,
# ceiling, hba, per_k, pg_ticks) and scripts/lib/pool.sh for the poolers and replicas.
#
# An arm is one of:
#   direct          build/web and pgbench log in to PostgreSQL itself on 127.0.0.1:5432;
#   pool:N          N PgBouncer processes share 127.0.0.1:5432 (so_reuseport) in front of
#                   PostgreSQL on 127.0.0.1:$TOPO_PG_PORT, as in the pooled mode of scripts/run;
#   replicas:N:R    N such poolers in front of HAProxy over R streaming replicas of it.
# Every arm runs on the same CPUs: PostgreSQL (primary and replicas), HAProxy and the poolers
# on DB_CPUS, build/web with wrk and the pgbench processes on PAGE_CPUS.

TOPO_PG_PORT=5433     # the primary's port behind the poolers; replicas and HAProxy follow it
REPLICA_POSTMASTERS=()
TOPO_REPLICAS=0       # replicas started
TOPO_HAPROXY_R=0      # replicas behind the HAProxy that runs (0: none runs)

# Runs a command in a subshell pinned to DB_CPUS, so that the daemons it starts stay there; the
# daemons never inherit the bench's locks (file descriptors 8 and 9).
on_db_cpus() { (taskset -p -c "$DB_CPUS" "$BASHPID" >/dev/null && "$@") 8>&- 9>&-; }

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

# The state directories of the primary and of the replicas that run.
topo_states() {
  local i
  echo "$DB_STATE"
  for ((i = 1; i <= TOPO_REPLICAS; i++)); do echo "$DB_STATE/replica-$i"; done
}

# Moves the primary to port $1 (5432 for the direct arm, TOPO_PG_PORT behind the poolers),
# pinned to DB_CPUS like everything it forks.
topo_primary_port() {
  [ "$(pg_port "$DB_STATE")" = "$1" ] && pg_running "$DB_STATE" && return 0
  pg_stop "$DB_STATE"
  [ "$1" = "$PG_PORT" ] || require_free_port "$1"
  PG_MAX_CONNECTIONS=300 on_db_cpus pg_start "$DB_STATE" run "$1" \
    >"$WORK/pg_start.log" 2>&1 || { cat "$WORK/pg_start.log" >&2; die "the bench's cluster did not start on port $1"; }
  postmaster=$(head -n1 "$DB_STATE/data/postmaster.pid")
}

# Streaming replicas 1..$1 of the primary on the ports after TOPO_PG_PORT, each checked to
# hold the bench's articles.
topo_replicas() {
  local want=$1 i dir states=()
  for ((i = TOPO_REPLICAS + 1; i <= want; i++)); do
    dir=$DB_STATE/replica-$i
    # A replica from an earlier run may follow an older primary: each run makes its own.
    pg_stop "$dir"
    rm -rf "$dir"
    require_free_port $((TOPO_PG_PORT + i))
    PG_MAX_CONNECTIONS=300 on_db_cpus pool_replica_start \
      "$DB_STATE" "$dir" $((TOPO_PG_PORT + i)) >"$WORK/replica.$i.log" 2>&1 ||
      { cat "$WORK/replica.$i.log" >&2; die "replica $i did not start"; }
    REPLICA_POSTMASTERS+=("$(head -n1 "$dir/data/postmaster.pid")")
    TOPO_REPLICAS=$i
  done
  for ((i = 1; i <= want; i++)); do states+=("$DB_STATE/replica-$i"); done
  pool_wait_replicas "$DB_STATE" "${states[@]}"
  for dir in "${states[@]}"; do
    [ "$(pg_admin "$dir" -d "$PG_DB" -Atc "select pg_is_in_recovery()::text || ' ' || count(*) from articles")" = "true 10030" ] ||
      die "the replica in $dir is not a standby with the bench's articles"
  done
}

topo_replicas_stop() {
  local i
  for ((i = 1; i <= TOPO_REPLICAS; i++)); do pg_stop "$DB_STATE/replica-$i"; done
  REPLICA_POSTMASTERS=()
  TOPO_REPLICAS=0
}

# HAProxy over replicas 1..$1, on the port after theirs; the address it listens on is echoed.
topo_haproxy() {
  local r=$1 i servers=() listen=127.0.0.1:$((TOPO_PG_PORT + $1 + 1))
  if [ "$TOPO_HAPROXY_R" != "$r" ]; then
    pool_haproxy_stop "$DB_STATE/haproxy"
    require_free_port $((TOPO_PG_PORT + r + 1))
    for ((i = 1; i <= r; i++)); do servers+=("127.0.0.1:$((TOPO_PG_PORT + i))"); done
    on_db_cpus pool_haproxy_start "$DB_STATE/haproxy" "$listen" \
      "${servers[@]}" >"$WORK/haproxy.log" 2>&1 || { cat "$WORK/haproxy.log" >&2; die "HAProxy did not start"; }
    TOPO_HAPROXY_R=$r
  fi
}

# Starts $1 pooler processes on 127.0.0.1:$PG_PORT in front of $2 (address:port).
topo_poolers_start() {
  on_db_cpus pool_pgbouncer_start "$DB_STATE/pgbouncer" "$1" \
    "127.0.0.1:$PG_PORT" "$2" "$DB_STATE" >"$WORK/pgbouncer.log" 2>&1 ||
    { cat "$WORK/pgbouncer.log" >&2; die "the poolers did not start"; }
  mapfile -t POOLER_PIDS < <(pool_pids "$DB_STATE/pgbouncer")
  [ "${#POOLER_PIDS[@]}" = "$1" ] || die "$1 poolers were to start, ${#POOLER_PIDS[@]} run"
}

# Client authentication of the running poolers: scram-sha-256 or trust (reloaded).
topo_poolers_auth() {
  local f pid
  for f in "$DB_STATE"/pgbouncer/pgbouncer-*.ini; do as_pg sed -i "s/^auth_type = .*/auth_type = $1/" "$f"; done
  for pid in "${POOLER_PIDS[@]}"; do kill -HUP "$pid"; done
  sleep 0.3
}

topo_poolers_stop() {
  POOLER_PIDS=()
  pool_pgbouncer_stop "$DB_STATE/pgbouncer"
}

TOPO_ARM=""
# Sets up arm $1 (see the top of this file), for logins under scram-sha-256.
topo_use() {
  local arm=$1 n r pg got
  [ "$TOPO_ARM" = "$arm" ] && return 0
  topo_poolers_stop
  case $arm in
    direct)
      topo_primary_port "$PG_PORT"
      ;;
    pool:*)
      topo_primary_port "$TOPO_PG_PORT"
      topo_poolers_start "${arm#pool:}" "127.0.0.1:$TOPO_PG_PORT"
      ;;
    replicas:*)
      n=${arm#replicas:}; r=${n#*:}; n=${n%%:*}
      topo_primary_port "$TOPO_PG_PORT"
      topo_replicas "$r"
      topo_haproxy "$r"
      topo_poolers_start "$n" "127.0.0.1:$((TOPO_PG_PORT + r + 1))"
      ;;
  esac
  TOPO_ARM=$arm
  topo_auth scram-sha-256
  # A few pages first: the new processes' first logins and the caches.
  for pg in home article; do
    got=$(status_line "$WEB_PORT" "${PAGE_PATH[$pg]}")
    [[ "$got" == "HTTP/1.1 200 "* ]] || die "$(topo_label "$arm"): build/web answers ${PAGE_PATH[$pg]} with \"$got\""
  done
}

# Authentication for the next runs of the arm, scram-sha-256 or trust: at every cluster and
# at the poolers (which, without a client's SCRAM proof, log in to the servers under trust).
topo_auth() {
  mapfile -t states < <(topo_states)
  hba "$1" "${states[@]}"
  [ "$TOPO_ARM" = direct ] || topo_poolers_auth "$1"
}

topo_cleanup() {
  topo_poolers_stop
  pool_haproxy_stop "$DB_STATE/haproxy"
  TOPO_HAPROXY_R=0
  topo_replicas_stop
}

# The CPU of the processes between the pages and the database (poolers, HAProxy): user +
# system ticks, one line per process, poolers first.
pooler_ticks_each() {
  local pid
  for pid in "${POOLER_PIDS[@]}" $(pool_pids "$DB_STATE/haproxy"); do
    sed 's/^.*) //' "/proc/$pid/stat" | awk '{ print $12 + $13 }'
  done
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

# measured KIND PAGE CLIENTS: ours or ceiling, then the CPU milliseconds per page counted of
# the poolers and HAProxy, the busiest pooler process's share of one CPU, and the busy shares of PAGE_CPUS and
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
    sum=$((sum + d))
    if [ "$i" -lt "${#POOLER_PIDS[@]}" ] && [ "$d" -gt "$max" ]; then max=$d; fi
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
127.0.0.1:5432. Pooled arms: PgBouncer $(pgbouncer --version 2>/dev/null | awk 'NR == 1 { print $2 }') processes share 127.0.0.1:5432 (\`so_reuseport\`) with the
configuration of \`deploy/pgbouncer/pgbouncer.ini\` (transaction pooling, SCRAM-SHA-256 for clients from
the role's secret as the server keeps it, \`pkt_buf = 65536\`, twice the database's CPUs in server
connections over all processes), in front of PostgreSQL on 127.0.0.1:$TOPO_PG_PORT. With replicas, the poolers
send their server connections to HAProxy (\`deploy/pgbouncer/haproxy-replicas.cfg\`), which spreads them over
streaming replicas made with \`pg_basebackup -R\`, on the same CPUs as the primary.
PostgreSQL, HAProxy and the poolers run on CPUs $DB_CPUS; build/web with wrk, and the pgbench processes, on
CPUs $PAGE_CPUS. build/web logs in with scram-sha-256; each arm's ceiling is as many one-client
\`pgbench -C -M extended\` processes with the page's statement through the same poolers (or directly),
logging in under trust, since pgbench's own SCRAM work (PBKDF2 on every login) would bound it first;
"build/web under trust" logs in the same way, which shows what SCRAM costs in each arm.
"/ direct" compares with the direct arm at the same clients. CPU per page: build/web's, the pooler
processes' (with HAProxy's) and PostgreSQL's (every process of the primary and the replicas, living and ended) over the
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
