#!/bin/bash
# Runs inside the Debian 12 container that scripts/check-systemd boots, as a unit started once
# the container has reached multi-user.target; the checkout's copy is in /root/checkout. It
# follows docs/deploy.md's steps (their command blocks, as written there), checks what they set
# up, writes its report to /root/check.log and the number of failed checks to
# /root/check.status; the container powers off when it ends (the unit's SuccessAction= and
# FailureAction=).
set -uo pipefail
exec >/root/check.log 2>&1
cd /root/checkout || exit 1

failures=0
finish() {
  echo "failed checks: $failures"
  echo "$failures" >/root/check.status
}
trap finish EXIT

ok() { echo "ok: $*"; }
bad() { echo "FAILED: $*"; failures=$((failures + 1)); }
check() {
  local what=$1; shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}
# Polls "$@" every half second for up to $1 seconds.
within() {
  local seconds=$1 i; shift
  for ((i = 0; i < seconds * 2; i++)); do
    "$@" && return 0
    sleep 0.5
  done
  return 1
}

SITE=www.example.org
ARTICLE=/1/otvoren-obnovljeni-most-na-drini-kod-zvornika
page() {  # $1 = path: the status through nginx, the body in /tmp/page
  curl -sk -o /tmp/page -w '%{http_code}' --resolve "$SITE:443:127.0.0.1" "https://$SITE$1"
}
page_ok() { [ "$(page "$1")" = 200 ] && grep -q "$2" /tmp/page; }
main_pid() { systemctl show -p MainPID --value "$1"; }
active() { [ "$(systemctl is-active "$1")" = active ]; }
journal_has() { journalctl -q --no-pager "$@" | grep -q -- "$JOURNAL_TEXT"; }

# The command blocks of the section of docs/deploy.md headed "### $1" (indented by four
# spaces, or seven inside a numbered step), as one script.
doc_steps() {
  awk -v head="### $1" '
    /^#/ { inside = ($0 == head); next }
    inside && /^(    |       )[^ ]/ { sub(/^ +/, ""); print }
  ' docs/deploy.md
}
run_steps() {  # $1 = section, standard input = what the steps read
  local script=/tmp/steps-${1// /-}.sh
  doc_steps "$1" >"$script"
  echo "-- steps of \"$1\":"
  sed 's/^/   /' "$script"
  [ -s "$script" ] || return 1
  bash -euo pipefail "$script" 2>&1 | tee /tmp/steps.out
  [ "${PIPESTATUS[0]}" = 0 ] && ! grep -q "could not change directory" /tmp/steps.out
}
# As the cluster's owner, from a directory that user can enter (root's home is not one).
as_postgres() { (cd / && runuser -u postgres -- "$@"); }

echo "== Debian's own cluster"
within 60 active postgresql@15-main
check "15/main runs on 5432 as the package made it" bash -c "pg_lsclusters -h | grep -q '^15 *main *5432 *online'"
message=$(bash -c '. scripts/lib/common.sh; require_free_port 5432' 2>&1)
echo "   $message"
check "the scripts name it and say how to stop or move it" \
  grep -q "Debian's PostgreSQL cluster 15/main listens there.*pg_ctlcluster 15 main stop" <<<"$message"

# What the software that fills the table has made by now: the role, the database and rows.
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=\n')
as_postgres psql -X -q -v ON_ERROR_STOP=1 -d postgres -f - <<SQL
CREATE ROLE kronara LOGIN PASSWORD '$password';
CREATE DATABASE zovazuvado;
SQL
as_postgres psql -X -q -v ON_ERROR_STOP=1 -d zovazuvado -f - <db/schema.sql
as_postgres psql -X -q -v ON_ERROR_STOP=1 -d zovazuvado -f - <db/demo.sql
as_postgres psql -X -q -v ON_ERROR_STOP=1 -d zovazuvado -c "GRANT SELECT ON ALL TABLES IN SCHEMA public TO kronara"

echo "== the steps, on one box: 15/main moved to 5433 is the one replica"
export PG_PORT=5433 BACKEND_PORT=5440 REPLICAS=127.0.0.1:5433
check "the pooler's steps" run_steps "The pooler's unit" </dev/null
check "HAProxy's steps" run_steps "HAProxy over the replicas" </dev/null
check "the server's steps" run_steps "The server's unit" <<<"$password"
# The nginx site as its section says, with a throwaway certificate.
mkdir -p /etc/ssl/zovazuvado
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$SITE" -addext "subjectAltName=DNS:$SITE" \
  -keyout /etc/ssl/zovazuvado/privkey.pem -out /etc/ssl/zovazuvado/fullchain.pem 2>/dev/null
cp deploy/nginx/zovazuvado.conf /etc/nginx/sites-available/zovazuvado
ln -sf /etc/nginx/sites-available/zovazuvado /etc/nginx/sites-enabled/zovazuvado
rm -f /etc/nginx/sites-enabled/default
check "nginx takes the site" bash -c 'nginx -t -q && systemctl reload nginx'

echo "== the units"
for unit in pgbouncer haproxy zovazuvado-web nginx; do
  check "$unit is active" within 30 active "$unit"
done
pid=$(main_pid pgbouncer)
check "PgBouncer's pid file is in its runtime directory" test "$(cat /run/pgbouncer/pgbouncer.pid 2>/dev/null)" = "$pid"
limit=$(sed -n 's/^LimitNOFILE=//p' deploy/pgbouncer/pgbouncer.service.d/zovazuvado.conf)
check "PgBouncer's descriptor limit is the drop-in's ($limit)" grep -Eq "^Max open files +$limit +$limit " "/proc/$pid/limits"
worker=$(pgrep -u haproxy -x haproxy | head -n1)
check "HAProxy's worker runs as haproxy" test -n "$worker"
check "HAProxy's worker is in its chroot" test "$(readlink "/proc/${worker:-0}/root")" = /var/lib/haproxy

echo "== a page through nginx, the server, PgBouncer, HAProxy and PostgreSQL"
check "the home page" within 30 page_ok / "Pocinje upis u srednje skole"
check "an article" page_ok "$ARTICLE" "Otvoren obnovljeni most"

echo "== LoadCredential= and DynamicUser="
pid=$(main_pid zovazuvado-web)
uid=$(stat -c %u "/proc/$pid")
credential=/run/credentials/zovazuvado-web.service/db-password
environ=$(tr '\0' '\n' <"/proc/$pid/environ")
check "the credential holds the password" test "$(cat "$credential")" = "$password"
check "the credential is the service's own" test "$(stat -c %u "$credential")" = "$uid"
check "the environment names the file" grep -qx "DB_PASSWORD_FILE=$credential" <<<"$environ"
check "the environment holds no password" bash -c '! grep -q "^DB_PASSWORD=" <<<"$1" && ! grep -qF -- "$2" <<<"$1"' _ "$environ" "$password"
check "the user is a dynamic one ($uid)" test "$uid" -ge 61184 -a "$uid" -le 65519
check "the user is in no /etc/passwd" bash -c "! cut -d: -f3 /etc/passwd | grep -qx $uid"

echo "== the restart policy"
kill -KILL "$pid"
back() { local p; p=$(main_pid zovazuvado-web); [ "$p" != 0 ] && [ "$p" != "$pid" ] && active zovazuvado-web; }
check "killed, the server is back under a new pid" within 30 back
check "and serves" within 10 page_ok / "Pocinje upis u srednje skole"

# The port taken by another program: the server exits at once (and the probe with it), and
# after five such starts within the minute systemd stops trying.
systemctl stop zovazuvado-web
(cd /opt/zovazuvado && DB_PASSWORD=x exec /opt/zovazuvado/bin/web >/dev/null 2>&1) &
blocker=$!
within 10 bash -c '(exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null' || true
since=$(date '+%Y-%m-%d %H:%M:%S')
systemctl start zovazuvado-web
JOURNAL_TEXT="Start request repeated too quickly"
gave_up() { [ "$(systemctl is-active zovazuvado-web)" = failed ] && journal_has -u zovazuvado-web --since "$since"; }
check "with 8080 taken, systemd gives up after quick failures" within 30 gave_up
JOURNAL_TEXT="exited before GET / answered 200"
check "the probe ends with the server" journal_has -u zovazuvado-web --since "$since"
kill "$blocker"; wait "$blocker"
systemctl reset-failed zovazuvado-web && systemctl start zovazuvado-web
check "reset, the unit serves again" within 10 page_ok / "Pocinje upis u srednje skole"

echo "== the probe"
mv /opt/zovazuvado/web /opt/zovazuvado/web.away
since=$(date '+%Y-%m-%d %H:%M:%S')
check "without templates the start fails" bash -c '! systemctl restart zovazuvado-web'
JOURNAL_TEXT="did not answer 200 within 20 s; last: HTTP/1.1 500 Internal Server Error: template: no template set"
check "the probe's reason is in the journal" journal_has -u zovazuvado-web --since "$since"
systemctl status --no-pager zovazuvado-web | sed -n '1,4s/^/   /p'
mv /opt/zovazuvado/web.away /opt/zovazuvado/web
check "with the templates back the unit serves again by itself" within 60 active zovazuvado-web
check "and the page answers" within 10 page_ok / "Pocinje upis u srednje skole"

echo "== a replica going down is recorded"
since=$(date '+%Y-%m-%d %H:%M:%S')
systemctl stop postgresql@15-main
JOURNAL_TEXT="replicas/replica-1 is DOWN"
check "HAProxy records the replica down" within 15 journal_has -t haproxy --since "$since"
systemctl start postgresql@15-main
JOURNAL_TEXT="replicas/replica-1 is UP"
check "and up again" within 15 journal_has -t haproxy --since "$since"
journalctl -q --no-pager -t haproxy --since "$since" | sed 's/^/   /'
check "the page answers again" within 20 page_ok / "Pocinje upis u srednje skole"
