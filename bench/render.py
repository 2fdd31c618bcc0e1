"""The bench's texts: the configuration files and SQL it writes, and the report."""

import os
import platform
import subprocess

import cpuacct
import plot
import topology
from report import flagged, med, med_range, mib, num, pct, table
from reference import REFERENCE_BIGDAY, REFERENCE_BIGDAY_8
from stats import Summary, ratio, scram_bound

LIMIT = cpuacct.UNEXPLAINED_LIMIT



def nginx_conf(d, port, nofile, redirect_path, path):
    return f"""daemon off;
master_process on;
worker_processes 1;
worker_rlimit_nofile {nofile};
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections {nofile}; }}
http {{
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path {d}/body;
  server {{
    listen 127.0.0.1:{port};
    location = {redirect_path} {{ return 301 {path}; }}
    location / {{ return 404; }}
  }}
}}
"""


def day_sql(today_rows):
    """10,000 older articles, then `today_rows` of about 2 KB from today, spread between its
    midnight and now (never in the future). VACUUM removes the rows deleted: a hot standby
    may not skip index entries the primary has marked dead, and would visit each dead row's
    heap page on every page it serves, which a table kept by autovacuum does not make it do."""
    return f"""BEGIN;
DELETE FROM articles;
INSERT INTO articles (id, title, content, slug, original_url, source_id, created_at)
SELECT i, 'Older article ' || i, repeat('Older text of the article, kept for the archive. ', 40),
       'older-article-' || i, 'https://news.example.org/older/' || i, 1 + i % 3,
       now() - interval '1 day' - i * interval '37 minutes'
FROM generate_series(1, 10000) AS i;
INSERT INTO articles (id, title, content, slug, original_url, source_id, created_at)
SELECT i, 'Bench article ' || i, repeat('Text of a benchmark article with ordinary words. ', 42),
       'bench-article-' || i, 'https://news.example.org/today/' || i, 1 + i % 3,
       date_trunc('day', now()) + (now() - date_trunc('day', now())) * ((i - 10000) / ({today_rows} + 1.0))
FROM generate_series(10001, {10000 + today_rows}) AS i;
COMMIT;
VACUUM (ANALYZE) articles;
"""


def tool_version(cmd, pick):
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=10)
        return pick(out.stdout + out.stderr)
    except (OSError, IndexError, subprocess.TimeoutExpired):
        return "?"


class Report:
    def __init__(self, bench):
        self.b = bench
        self.s = bench.s

    def sm(self, key, field):
        return self.b.summary(key, field)

    def worst(self, keys):
        """The largest unexplained share among the rounds of `keys`."""
        shares = [r["unexplained"] for k in keys for r in self.b.results.get(k, []) if r.get("unexplained") is not None]
        return max(shares) if shares else None

    def worst_cpus(self, keys):
        """The largest unexplained share among the rounds of `keys`, flagged, with how many CPUs'
        worth of busy time it was: at a light load a little other work is a large share."""
        worst = None
        for k in keys:
            for r in self.b.results.get(k, []):
                if r.get("unexplained") is None:
                    continue
                busy = (r.get("page_busy") or 0) * self.s.n_page + (r.get("db_busy") or 0) * self.s.n_db
                if worst is None or r["unexplained"] > worst[0]:
                    worst = (r["unexplained"], r["unexplained"] * busy)
        if worst is None:
            return "-"
        return f"{flagged(worst[0], LIMIT)}, {worst[1]:.1f} CPUs"

    # -- the parts -----------------------------------------------------------------------
    def header(self):
        b = self.b
        model = ""
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
        all_busy, others_busy, others = b.machine_busy
        minutes = (b.t_end - b.t_start) / 60
        other_text = (f"; the {len(others)} CPUs it did not use ({cpuacct.cpu_list(others)}) were {pct(others_busy)} busy"
                      if others else "")
        return f"""# Benchmarks

Written by `scripts/bench` from a run begun on {b.started_at} UTC at commit
{b.commit}: {os.cpu_count()} cores ({model}), Linux {platform.release()}. The run took {minutes:.0f} minutes; the
load average was {' '.join(b.load_before)} when it began, and over the run the machine's CPUs were
{pct(all_busy)} busy{other_text} (a shared machine: other work runs beside the bench). The bench took the
CPUs that were least busy over two seconds before it began: {b.bench_cpu} for itself, {b.db_cpus} for PostgreSQL and
{b.page_cpus} for the pages' side.

Every figure is the median of {self.s.rounds} rounds, the arms taking turns inside each round, with the
rounds' range in brackets. Each run compares the busy time of its CPUs (/proc/stat: user, nice, system,
irq, softirq) with the CPU time of the processes it measured; "unexplained" is the share of busy time no
measured process accounts for, the worst of the rounds, **in bold with "!"** above {LIMIT:.0%}: then
something else ran on those CPUs and the figure is not the arm's alone. For the database runs it is also given
in CPUs' worth of busy time: at a light load (one client) a little other work is a large share.
"""

    def http(self):
        b, s = self.b, self.s
        title = {"layer": "HTTP layer", "web": "build/web", "nginx": "nginx"}
        servers = b.servers
        head = ["measure"] + [title[x] for x in servers] + [f"{title[x]} / nginx" for x in servers if x != "nginx"] \
            + ["target", "unexplained"]
        rows = []
        for kind, label, target in (("404 ka", "404, keep-alive, requests/s", ">= 1.00 x nginx"),
                                    ("404 close", "404, Connection: close, requests/s", ">= 0.90 x nginx"),
                                    ("301 ka", "301, keep-alive, requests/s", ">= 1.00 x nginx"),
                                    ("301 close", "301, Connection: close, requests/s", ">= 0.90 x nginx")):
            sums = {x: self.sm(("http", x, kind), "rate") for x in servers}
            rows.append([label] + [med_range(sums[x], 0) for x in servers]
                        + [num(ratio(sums[x].median, sums["nginx"].median), 2) for x in servers if x != "nginx"]
                        + [target, flagged(self.worst([("http", x, kind) for x in servers]), LIMIT)])
        for mode, field, label, target in (
                ("after", "idle", "resident memory idle, KiB", ""),
                ("after", "held", f"resident memory, {s.idle} idle connections, KiB", ""),
                ("after", "per", "per idle connection, bytes", "<= 1024"),
                ("fresh", "held", f"resident memory, {s.idle} connections before a request, KiB", ""),
                ("fresh", "per", "per connection before its first request, bytes", "<= 1024")):
            rows.append([label] + [med(self.sm(("mem", x, mode), field), 0) for x in servers]
                        + ["" for x in servers if x != "nginx"] + [target, ""])
        kinds = (("404 ka", "404 keep-alive"), ("404 close", "404 Connection: close"),
                 ("301 ka", "301 keep-alive"), ("301 close", "301 Connection: close"))
        runs = "\n".join(
            f"- {title[x]}: " + "; ".join(
                f"{label} " + " ".join(num(r["rate"], 0) for r in self.b.results.get(("http", x, kind), []))
                for kind, label in kinds)
            for x in servers)
        nginx_version = tool_version(["nginx", "-v"], lambda t: t.split("nginx/")[1].split()[0])
        web_note = ""
        if "web" in servers:
            web_note = ("\n\"build/web\" is the program itself on its fixed port, with its own choice of I/O threads (one per "
                        "core the\nsystem reports, whatever the pinning); its route table too answers `/nope` with the 404 answer.")
        return f"""
Every server answers the path `{'/nope'}` with 404 and a path not in clean form with 301. "HTTP layer" is
`bench/http404_server`: our HTTP server with a router that has no rows (no page, no database), with {s.k} I/O
thread(s). nginx {nginx_version} has one worker, `return 404;` and one location that returns 301 (access log off,
no limit on requests per connection).{web_note}
All servers are pinned to the same CPU(s) {b.server_cpus}; wrk ({s.wrk_threads} threads, {s.conns} connections,
{s.seconds} s per run) runs on CPUs {b.client_cpus}. "Connection: close" sends that header, so every request
opens a new connection. Resident memory is VmRSS of a fresh process: idle after one request, then while a
separate process holds {s.idle} keep-alive connections, each idle after one complete request and response,
then (in another fresh process) while it holds as many that have not sent a request yet; nginx's figures
are its worker's.

{table(head, rows, ["l"] + ["r"] * (len(head) - 3) + ["l", "r"])}

Every run, requests/s, in the order of the rounds:

{runs}
"""

    def pages(self):
        b, s = self.b, self.s
        rows = []
        for page in ("home", "article"):
            for c in s.clients:
                k = lambda who, auth: ("page", page, who, auth, c)  # noqa: E731
                os_, ot = self.sm(k("ours", "scram-sha-256"), "rate"), self.sm(k("ours", "trust"), "rate")
                ps, pt = self.sm(k("pgb", "scram-sha-256"), "rate"), self.sm(k("pgb", "trust"), "rate")
                pg = lambda who, auth: self.sm(k(who, auth), "pg_ms").median  # noqa: E731
                bound = scram_bound(c, pt.median, pg("pgb", "trust"), pg("ours", "scram-sha-256"))
                bad = lambda auth: self.sm(k("ours", auth), "bad").median + self.sm(k("ours", auth), "errors").median \
                    if self.sm(k("ours", auth), "bad") else None  # noqa: E731
                rows.append([page, c, med_range(os_), med(ps), med(ot), med_range(pt),
                             num(ratio(os_.median, pt.median), 2), ">= 0.90",
                             f"{med(self.sm(k('ours', 'scram-sha-256'), 'p50'), 2)} / {med(self.sm(k('ours', 'scram-sha-256'), 'p99'), 2)}",
                             f"{med(self.sm(k('pgb', 'scram-sha-256'), 'p50'), 2)} / {med(self.sm(k('pgb', 'scram-sha-256'), 'p99'), 2)}",
                             f"{num(pg('ours', 'scram-sha-256'), 3)}, {num(pg('ours', 'trust'), 3)}, {num(pg('pgb', 'trust'), 3)}",
                             num(ratio(bound, pt.median), 2), num(ratio(os_.median, bound), 2),
                             f"{num(bad('scram-sha-256'), 0)}, {num(bad('trust'), 0)}",
                             self.worst_cpus([k(w, a) for w in ("ours", "pgb") for a in ("scram-sha-256", "trust")])])
        head = ["page", "clients", "ours scram, pages/s", "pgbench scram, tx/s", "ours trust, pages/s",
                "pgbench trust (ceiling), tx/s", "ours scram / ceiling", "target", "ours scram p50 / p99, ms",
                "pgbench scram p50 / p99, ms", "PostgreSQL CPU per page, ms: ours scram, ours trust, ceiling",
                "SCRAM bound / ceiling", "ours scram / SCRAM bound", "not counted (ours scram, trust)", "unexplained"]
        page_table = table(head, rows, ["l", "r", "r", "r", "r", "r", "r", "l"] + ["r"] * 7)
        cpu_rows = []
        for page in ("home", "article"):
            k = lambda who, auth: ("page", page, who, auth, 64)  # noqa: E731
            cpu = lambda who, auth, f: med(self.sm(k(who, auth), f), 3)  # noqa: E731
            cpu_rows += [[f"build/web, {page} page", cpu("ours", "scram-sha-256", "web_ms"), cpu("ours", "trust", "web_ms")],
                         [f"PostgreSQL, for build/web's {page} pages", cpu("ours", "scram-sha-256", "pg_ms"), cpu("ours", "trust", "pg_ms")],
                         [f"pgbench clients, {page} statement (per 1,000 transactions)", cpu("pgb", "scram-sha-256", "client_ms"), cpu("pgb", "trust", "client_ms")],
                         [f"PostgreSQL, for pgbench's {page} transactions", cpu("pgb", "scram-sha-256", "pg_ms"), cpu("pgb", "trust", "pg_ms")]]
        cpu_table = table(["CPU seconds per 1,000 pages (64 clients)", "scram-sha-256", "trust"], cpu_rows)
        return f"""
## Pages from the database

The bench's own PostgreSQL 15 cluster on 127.0.0.1:5432 (max_connections 300) holds 30 articles of about
2 KB for today and 10,000 older ones; it is pinned to CPUs {b.db_cpus}. build/web (a new database connection
and password login per page) with wrk, and the pgbench processes, take turns on CPUs {b.page_cpus}. The ceilings
are `pgbench -C -M extended` running the page's own statement (read from `internal/database/articles.cpp`),
as that many separate one-client processes (one multi-threaded pgbench contends on OpenSSL's locks during
scram-sha-256 logins). Logins over TCP use scram-sha-256 or trust (pg_hba, reloaded between runs); at each
client count the four runs follow each other. Each run lasts {s.seconds} s. Ours counts only answers with
status 200 and the page's mark (the article count on the home page, the headline on the article page); "not
counted" are other answers and socket errors. pgbench's latencies are the times between one transaction's
end and the next in each process's log, so the connection and login count as they do in ours.

{page_table}

"SCRAM bound" is what the ceiling leaves once the database server does its own SCRAM work for every login,
the rate of a client whose own login work were free: the server's CPU per login under scram-sha-256
(ours) beyond that under trust (the ceiling's) is that work. With one client it adds to every transaction's
time; with more, the server's CPUs are what the logins share, so the rate falls by the ratio of the CPU per
login.

{cpu_table}

CPU of build/web from /proc (user + system) over the 64-client run divided by the pages counted; pgbench's
is the user + system time of its 64 processes divided by their transactions; PostgreSQL's is the CPU of the
backends that ended during the run (the postmaster's reaped children) and of those alive, divided likewise.
"""

    def store(self):
        b, s = self.b, self.s
        ceil = self.sm(("store", "pgb", "trust"), "rate")
        bound = scram_bound(s.store_clients, ceil.median, self.sm(("store", "pgb", "trust"), "pg_ms").median,
                            self.sm(("store", "ours", "scram-sha-256"), "pg_ms").median)
        rows = [["SCRAM bound: the ceiling with PostgreSQL's own SCRAM work per login", num(bound),
                 num(ratio(bound, ceil.median), 2), "", "", "", ""]]
        for who, auth, label in (("ours", "scram-sha-256", "ours, scram-sha-256"),
                                 ("pgb", "scram-sha-256", "pgbench -C, scram-sha-256"),
                                 ("ours", "trust", "ours, trust"), ("pgb", "trust", "pgbench -C, trust (ceiling)")):
            k = ("store", who, auth)
            user = self.sm(k, "user_ms")
            rows.append([label, med_range(self.sm(k, "rate")), num(ratio(self.sm(k, "rate").median, ceil.median), 2),
                         f"{med(self.sm(k, 'p50'), 2)} / {med(self.sm(k, 'p99'), 2)}",
                         f"{med(self.sm(k, 'client_ms'), 3)}" + (f" ({med(user, 3)})" if user else ""),
                         med(self.sm(k, "pg_ms"), 3), self.worst_cpus([k])])
        head = [f"the store, {s.store_clients} clients", "calls/s", "/ ceiling", "p50 / p99, ms",
                "client CPU per call, ms (user part)", "PostgreSQL CPU per call, ms", "unexplained"]
        perf = ""
        if b.notes.get("perf_ours"):
            perf = (f"\nperf (64 clients, home page, scram-sha-256), share of samples by library: build/web: "
                    f"{b.notes['perf_ours']}\npgbench processes: {b.notes.get('perf_pgb', '')}\n")
        return f"""
### The article store alone

`bench_store_load` (bench/store_load.cpp) runs the home page's query (`ArticlesForDay`) on a fresh handle per call
(a new connection, login, the statement and close) from {s.store_clients} coroutines over {s.n_page} I/O threads, on
CPUs {b.page_cpus}, for {s.seconds} s; each thread makes one untimed call first, so the figures are those of the
logins after the first one. Only calls that return the day's 30 articles count. The ceiling is {s.store_clients}
one-client `pgbench -C -M extended` processes with the same statement under trust. Targets: ours under
scram-sha-256 at least 0.90 x the ceiling, and our CPU per connection under 0.2 ms.

{table(head, rows)}
{perf}"""

    def topologies(self):
        b, s = self.b, self.s
        rows = []
        for page in ("home", "article"):
            for arm in s.arms:
                for c in s.topo_clients:
                    k = lambda what: ("topo", arm, page, c, what)  # noqa: E731
                    o, e, t = k("ours"), k("ceil"), k("trust")
                    rate = self.sm(o, "rate")
                    direct = self.sm(("topo", "direct", page, c, "ours"), "rate")
                    bad = self.sm(o, "bad")
                    rows.append([topology.label(arm), page, c, med_range(rate), med(self.sm(e, "rate")),
                                 num(ratio(rate.median, self.sm(e, "rate").median), 2), num(ratio(rate.median, direct.median), 2),
                                 f"{med(self.sm(o, 'p50'), 2)} / {med(self.sm(o, 'p99'), 2)}",
                                 f"{med(self.sm(e, 'p50'), 2)} / {med(self.sm(e, 'p99'), 2)}",
                                 f"{med(bad, 0)}, {med(self.sm(o, 'errors'), 0)}",
                                 f"{med(self.sm(o, 'web_ms'), 3)}, {med(self.sm(o, 'pool_ms'), 3)}, "
                                 f"{med(self.sm(o, 'haproxy_ms'), 3)}, {med(self.sm(o, 'pg_ms'), 3)}",
                                 med(self.sm(o, "busiest"), 2),
                                 f"{med(self.sm(o, 'page_busy'), 2)} / {med(self.sm(o, 'db_busy'), 2)}",
                                 f"{med(self.sm(e, 'pool_ms'), 3)}, {med(self.sm(e, 'pg_ms'), 3)}",
                                 med(self.sm(t, "rate")), f"{med(self.sm(t, 'web_ms'), 3)}, {med(self.sm(t, 'pool_ms'), 3)}",
                                 self.worst_cpus([o, e, t])])
        head = ["arm", "page", "clients", "build/web, pages/s", "ceiling, tx/s", "/ ceiling", "/ direct",
                "p50 / p99, ms", "ceiling p50 / p99, ms", "not 200, socket errors",
                "CPU per page, ms: build/web, poolers, HAProxy, PostgreSQL", "busiest pooler, share of a CPU",
                "CPUs busy, pages / database", "ceiling's CPU per tx, ms: poolers, PostgreSQL",
                "build/web under trust, pages/s", "its CPU per page, ms: build/web, poolers", "unexplained"]
        topo_table = table(head, rows, ["l", "l"] + ["r"] * (len(head) - 2))
        target_rows = []
        for page, want in (("home", 5), ("article", 7)):
            arm = b.best_pooled(page)
            if not arm:
                continue
            k = ("topo", arm, page, 64, "ours")
            rate = self.sm(k, "rate")
            target_rows.append([page, topology.label(arm), med_range(rate),
                                num(ratio(rate.median, self.sm(("topo", arm, page, 64, "ceil"), "rate").median), 2),
                                num(ratio(rate.median, self.sm(("topo", "direct", page, 64, "ours"), "rate").median), 2),
                                f">= {want} x direct",
                                f"{med(self.sm(k, 'web_ms'), 3)} ({med(self.sm(('topo', 'direct', page, 64, 'ours'), 'web_ms'), 3)})"])
        targets = table(["page, 64 clients", "best pooled arm", "pages/s", "/ ceiling (target >= 0.90)", "/ direct", "target",
                         "build/web CPU per page, ms (direct arm)"], target_rows, ["l", "l", "r", "r", "r", "l", "r"])
        db_side = self.db_side()
        arms = "; ".join(topology.label(a) for a in s.arms)
        perf = ""
        if b.notes.get("perf_topo"):
            perf = (f"\nperf over CPUs {b.db_cpus} and {b.page_cpus}, {topology.label(b.notes['perf_topo_arm'])}, home page, "
                    f"64 clients, share of samples by process (library): {b.notes['perf_topo']}\n")
        version = tool_version(["pgbouncer", "--version"], lambda t: t.split()[1])
        haproxy = tool_version(["haproxy", "-v"], lambda t: t.split()[2])
        return f"""
### Topologies: poolers and replicas

The same cluster with each arm in turn ({arms}), at {' '.join(map(str, s.topo_clients))} clients, the order of
the arms reversed every other round; the load average was {' '.join(b.topo_load)} when they began. "direct":
PostgreSQL itself on 127.0.0.1:5432. Pooled arms: PgBouncer {version} processes share 127.0.0.1:5432
(`so_reuseport`) with the configuration of `deploy/pgbouncer/pgbouncer.ini` (transaction pooling, SCRAM-SHA-256
for clients from the role's secret as the server keeps it, `pkt_buf = 65536`, about two server connections per
core over all processes), in front of PostgreSQL on 127.0.0.1:5433. With replicas, the poolers send their server
connections to HAProxy {haproxy} (`deploy/pgbouncer/haproxy-replicas.cfg`, one `server` line per replica, checked
every second), which spreads them over streaming replicas made with `pg_basebackup -R`; "HAProxy tuned" keeps
the shipped `nbthread 2` and `tune.bufsize 262144`, which the other replicated arms leave out of the bench's copy. As on a web host of the many-host layout, the poolers
and HAProxy run beside build/web, wrk and the pgbench processes on CPUs {b.page_cpus}; only PostgreSQL (primary
and replicas) runs on CPUs {b.db_cpus}. build/web logs in with scram-sha-256; each arm's ceiling is as many
one-client `pgbench -C -M extended` processes with the page's statement through the same poolers (or directly),
logging in under trust, since pgbench's own SCRAM work (PBKDF2 on every login) would bound it first; "build/web
under trust" logs in the same way, which shows what SCRAM costs in each arm. "/ direct" compares with the direct
arm at the same clients. CPU per page: build/web's, the pooler processes', HAProxy's and PostgreSQL's (every
process of the primary and the replicas, living and ended) over the run, divided by the pages counted;
"busiest pooler" is the CPU share of the pooler process that worked most; "CPUs busy" are the busy shares of
the pages' and the database's CPUs. Each run lasts {s.seconds} s.

{topo_table}

Targets at 64 clients: the best pooled arm at least 0.90 x its ceiling, at least 5 x the direct arm on
the home page and 7 x on the article page, and build/web's CPU per page no higher than in the direct arm.

{targets}

{db_side}
{perf}"""

    def db_side(self):
        """The database machines' CPU per page, each replicated arm beside the pooled arm with
        as many poolers."""
        s = self.s
        rows = []
        for arm in s.arms:
            kind, n, _, _ = topology.parse_arm(arm)
            pooled = f"pool:{n}"
            if kind != "replicas" or pooled not in s.arms:
                continue
            for page in ("home", "article"):
                for c in s.topo_clients:
                    r = self.sm(("topo", arm, page, c, "ours"), "pg_ms")
                    p = self.sm(("topo", pooled, page, c, "ours"), "pg_ms")
                    hop = self.sm(("topo", arm, page, c, "ours"), "haproxy_ms")
                    rows.append([topology.label(arm), page, c, med_range(p, 3), med_range(r, 3),
                                 num(ratio(r.median, p.median), 2), "<= 1.05" if page == "home" else "",
                                 med(hop, 3), num(ratio(self.sm(("topo", arm, page, c, "ours"), "rate").median,
                                                        self.sm(("topo", pooled, page, c, "ours"), "rate").median), 2)])
        if not rows:
            return ""
        head = ["replicated arm", "page", "clients", "pooled arm: PostgreSQL CPU per page, ms",
                "replicated: PostgreSQL CPU per page, ms", "replicated / pooled", "target",
                "HAProxy CPU per page, ms (web side)", "pages/s, replicated / pooled"]
        return ("The database side's CPU per page: PostgreSQL's (primary and replicas) in each replicated arm beside the\n"
                "pooled arm with as many poolers. HAProxy's CPU is the web side's, beside the poolers.\n\n"
                + table(head, rows, ["l", "l"] + ["r"] * 4 + ["l", "r", "r"]))

    def bigday(self):
        s = self.s
        rows = []
        for n in s.bigday:
            for c in s.bigday_clients:
                k = ("bigday", n, c)
                ref = REFERENCE_BIGDAY.get(n)
                size = self.sm(k, "bytes").median
                size_text = "-" if size is None else (f"{size / 1e6:.1f} MB" if size >= 1e6 else f"{size / 1e3:.0f} KB")
                mb = lambda f: Summary(mib(r.get(f)) for r in self.b.results.get(k, []))  # noqa: E731
                if c == 1:
                    target = f"{(1.5 * n * plot.ROW_BYTES + (size or 0)) / 2 ** 20 + 16:.0f} (first page)"
                elif n == 10000:
                    target = f"{0.5 * REFERENCE_BIGDAY_8:.0f} (0.5 x reference)"
                else:
                    target = ""
                settle = Summary((r["after"] - r["idle"]) / 1024 for r in self.b.results.get(k, [])
                                 if r.get("after") is not None and r.get("idle") is not None)
                rows.append([f"{n:,}", c, size_text, med_range(self.sm(k, "ms"), 1), med(self.sm(k, "rate"), 1),
                             med_range(mb("first_peak"), 0) if c == 1 else "",
                             med_range(mb("peak"), 0), target, med_range(mb("after"), 0), med(mb("idle"), 0),
                             med(settle, 0),
                             med(self.sm(k, "bad"), 0),
                             (f"{ref[1]:,}" if ref and c == 1 else ""),
                             (f"{ref[2]}" if ref and c == 1 else (f"{REFERENCE_BIGDAY_8} (peak)" if n == 10000 and c == 8 else ""))])
        head = ["rows today", "concurrent", "page bytes", "time per page, ms (p50)", "pages/s",
                "peak RSS after the first page, MiB", "peak RSS of the burst, MiB", "target for the peak, MiB",
                "RSS 1 s after the burst, MiB", "idle RSS, MiB", "1 s after less idle, MiB (target <= 16)",
                "not 200 with the mark", "reference: time per page, ms", "reference: RSS after 13 pages, MB"]
        ref_rows = [[f"{n:,}", v[0], f"{v[1]:,}", v[2]] for n, v in sorted(REFERENCE_BIGDAY.items())]
        run = getattr(self.b, "bigday_run", None)
        own = ""
        if run:
            all_busy, others_busy, others = run["machine_busy"]
            own = (f"\nThese bursts are of a run of their own, begun on {run['started_at']} UTC at commit {run['commit']}, "
                   f"median of {run['rounds']} round{'s' if run['rounds'] != 1 else ''}, build/web on CPUs {run['page_cpus']}; the machine's CPUs were "
                   f"{pct(all_busy)} busy over it" + (f", those it did not use {pct(others_busy)}" if others else "") + ".\n")
        before = ""
        earlier = getattr(self.b, "bigday_before", None)
        if earlier and earlier["results"]:
            brows = []
            for n in s.bigday:
                for c in s.bigday_clients:
                    rs = earlier["results"].get(("bigday", n, c), [])
                    if not rs:
                        continue
                    mb = lambda f: Summary(mib(r.get(f)) for r in rs)  # noqa: E731
                    brows.append([f"{n:,}", c, med_range(Summary(r.get("ms") for r in rs), 1),
                                  med_range(mb("first_peak"), 0) if c == 1 else "", med_range(mb("peak"), 0),
                                  med_range(mb("after"), 0)])
            before = "" if not brows else ("\nThe same bursts at commit " + earlier["commit"] + ", before the client's and the allocator's "
                      "memory changes, in the main run above:\n\n"
                      + table(["rows today", "concurrent", "time per page, ms (p50)", "peak RSS after the first page, MiB",
                               "peak RSS of the burst, MiB", "RSS 1 s after the burst, MiB"], brows) + "\n")
        return f"""
## A big day

The home page of one day with {', '.join(f'{n:,}' for n in s.bigday)} rows of about 2 KB of content each (and the
10,000 older articles), build/web straight to PostgreSQL, logins under scram-sha-256, build/web on CPUs {self.b.page_cpus}.
Each burst starts a fresh build/web: with 1 client, 13 pages one after another (more than one I/O thread may keep
what its page used); with 8, eight clients at once, two pages each. Time per page is the median page's time from
connect to the last byte; "peak RSS" is VmHWM, after the first page and after the whole burst; "RSS 1 s after"
is VmRSS a second after the burst's last answer; "idle" is the fresh process's before its first page. The
reference implementation's figures were measured earlier on this machine, one request at a time; for eight
concurrent 10,000-row pages its peak was {REFERENCE_BIGDAY_8} MB. The targets: a single page's peak at most
1.5 x the day's row bytes (about 2,160 bytes a row) + the page's bytes + 16 MiB, eight concurrent 10,000-row
pages at most half the reference's peak, and RSS within 16 MiB of idle a second after a burst.
{own}
{table(head, rows)}
{before}
The reference implementation, measured earlier:

{table(["rows today", "page bytes", "time per page, ms", "RSS after 13 sequential pages, MB"], ref_rows)}
"""

    def plots(self, names):
        return "\n" + "\n".join(f"![{alt}]({name})" for name, alt in names) + "\n"

    def markdown(self):
        b = self.b
        parts = [self.header()]
        if ("http", "nginx", "404 ka") in b.results:
            parts.append(self.http())
        if any(k[0] == "page" for k in b.results):
            parts.append(self.pages())
        if any(k[0] == "store" for k in b.results):
            parts.append(self.store())
        if any(k[0] == "topo" for k in b.results):
            parts.append(self.topologies())
        if any(k[0] == "bigday" for k in b.results):
            parts.append(self.bigday())
        if self.s.plot:
            parts.append(self.plots(plot.names(b, self.s.plot)))
        notes = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench", "notes.md")
        if os.path.exists(notes):
            with open(notes, encoding="utf-8") as f:
                parts.append("\n" + f.read())
        return "".join(parts)
