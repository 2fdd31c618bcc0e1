# Shared helpers for the project's scripts. Source it; it defines functions only.

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
TMP_ROOT=$(realpath -m "${TMPDIR:-/tmp}")
PORTS_LOCK="$TMP_ROOT/ports-5432-8080.lock"

# ccache: paths inside the checkout are hashed relative to it, so a fresh clone elsewhere
# reuses what an earlier build compiled.
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=true

die() { printf '%s: %s\n' "$(basename "$0")" "$*" >&2; exit 1; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the Debian packages given that dpkg-query does not report as installed.
# Never upgrades what is there.
ensure_packages() {
  local missing=() p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if ! as_root apt-get install -y --no-install-recommends --no-upgrade "${missing[@]}"; then
    as_root apt-get update
    as_root apt-get install -y --no-install-recommends --no-upgrade "${missing[@]}"
  fi
}

BUILD_PACKAGES=(g++ cmake ninja-build pkg-config ccache libboost1.81-dev libre2-dev libssl-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev postgresql-15 postgresql-client-15 util-linux procps)

# Takes the lock that every user of the fixed ports 5432 and 8080 holds, on file descriptor 9,
# for the rest of the calling process. Waits up to $1 seconds for another holder.
take_ports_lock() {
  local wait=${1:-0}
  exec 9>>"$PORTS_LOCK"
  if ! flock -w "$wait" 9; then
    die "ports 5432 and 8080 are in use by another run of this project (lock $PORTS_LOCK is held)"
  fi
  export WEB_PORTS_LOCK_HELD=1
}

port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# "VERSION NAME" of the postgresql-common cluster online on port $1, if there is one.
debian_cluster_on() {
  command -v pg_lsclusters >/dev/null || return 1
  pg_lsclusters -h 2>/dev/null |
    awk -v p="$1" '$3 == p && $4 ~ /^online/ { print $1, $2; found = 1; exit } END { exit !found }'
}

require_free_port() {
  port_busy "$1" || return 0
  local cluster
  # Installing Debian's postgresql-15 makes the cluster 15/main on 5432 and starts it at boot.
  if cluster=$(debian_cluster_on "$1"); then
    set -- "$1" "${cluster% *}" "${cluster#* }"
    die "port $1 on 127.0.0.1 is busy: Debian's PostgreSQL cluster $2/$3 listens there (made when postgresql-$2 was installed); stop it with 'pg_ctlcluster $2 $3 stop' (and 'systemctl disable postgresql@$2-$3' to keep it stopped), or keep it on a port these scripts leave alone: 'pg_conftool $2 $3 set port 5450 && pg_ctlcluster $2 $3 restart'"
  fi
  die "port $1 on 127.0.0.1 is busy: another program listens there"
}

# Configures a build tree; later builds reuse it while they ask for the same cmake arguments.
# Other arguments configure it afresh (a new cache), so that no setting of an earlier
# configuration lingers. $1 = build dir, $2.. = cmake arguments.
configure_tree() {
  local dir=$1; shift
  local stamp="$dir/.configure-args" want
  want=$(printf '%s\n' "$@")
  if [ -f "$dir/build.ninja" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    return 0
  fi
  local fresh=()
  [ -f "$dir/CMakeCache.txt" ] && fresh=(--fresh)
  cmake "${fresh[@]}" -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null || return 1
  printf '%s\n' "$want" >"$stamp"
}

# The zone name of this process's local time, for the database cluster.
local_zone() {
  if [ -n "${TZ:-}" ]; then echo "${TZ#:}"; return; fi
  if [ -f /etc/timezone ]; then head -n1 /etc/timezone; return; fi
  local link
  link=$(readlink -f /etc/localtime 2>/dev/null || true)
  case "$link" in
    */zoneinfo/*) echo "${link#*/zoneinfo/}" ;;
    *) echo UTC ;;
  esac
}
