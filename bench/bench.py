"""Measures our server on this machine and writes docs/benchmarks.md and its plots.

Sections (BENCH_SECTIONS, all by default):
  http        the HTTP layer: bench/http404_server, build/web and nginx answering 404 and 301
              with keep-alive and a new connection per request (wrk), and resident memory idle
              and with BENCH_IDLE idle connections (bench_idle_clients);
  pages       build/web's two pages against their ceilings, `pgbench -C` with the page's own
              statement as one-client processes, under scram-sha-256 and trust;
  store       bench_store_load: the home page's query on a fresh handle per call;
  topologies  the pages through poolers and streaming replicas (topology.py);
  bigday      the home page of one day of many rows: time, peak and after-burst RSS.
Every figure is measured in BENCH_ROUNDS rounds, the arms taking turns inside each round, and
reported as the median with the rounds' range. Each run also compares the busy time of its
CPUs (/proc/stat) with the CPU time of the processes it measured, and flags a run where more
than 15% of it is unexplained: something else shared its CPUs.

Settings (environment): BENCH_CPUS (1), BENCH_SECONDS (5), BENCH_ROUNDS (3),
BENCH_CONNECTIONS (64), BENCH_WRK_THREADS (2), BENCH_IDLE (10000), BENCH_WEB (auto; 0 or 1),
BENCH_DB (auto; 0 or 1), BENCH_DB_DIR ($TMPDIR/web-bench-db), BENCH_DB_CPUS (4),
BENCH_PAGE_CPUS (8), BENCH_CPU_ORDER (the CPUs to take, in order; default: those allowed, the
least busy over two seconds first), BENCH_CLIENTS ("1 8 64 256"), BENCH_STORE_CLIENTS (64),
BENCH_PERF (1), BENCH_TOPOLOGIES ("direct pool:1 pool:4 replicas:4:2 replicas:4:2:tuned"),
BENCH_TOPO_CLIENTS ("8 64 256"), BENCH_BIGDAY ("30 1000 10000 100000"), BENCH_BIGDAY_CLIENTS
("1 8"), BENCH_LOCK_WAIT (120 s), BENCH_BUILD_DIR (build), BENCH_NETNS (1: the whole run in a
network namespace of its own, whose ports 5432 and 8080 no other run can take, so it needs no
ports lock and leaves the tests' cluster alone; 0: the machine's own, under the ports lock,
with port 5432 free), BENCH_SECTIONS, BENCH_OUT
(docs/benchmarks.md; "-" writes nothing), BENCH_PLOT (docs/benchmarks.png; "-": none),
BENCH_RESULTS ($TMPDIR/web-bench-results.json: the run's figures, from which
`bench.py --report FILE` writes the report and the plots again).
"""

import datetime
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests"))

import cpuacct  # noqa: E402
import loads  # noqa: E402
import plot  # noqa: E402
import procs  # noqa: E402
import render  # noqa: E402
import statements  # noqa: E402
import stats  # noqa: E402
import topology  # noqa: E402
from procs import Fail  # noqa: E402

LAYER_PORT, NGINX_PORT, WEB_PORT = 18080, 18081, 8080
BENCH_PATH = "/nope"
# Not in clean form: the router redirects it to /nope. nginx normalises such a path before
# it matches a location, so it gets a plain path of its own that redirects.
REDIRECT_PATH = "/x/../nope"
NGINX_REDIRECT_PATH = "/redir"
PG_DB, PG_USER = "zovazuvado", "kronara"
ARTICLE_ID = 10017
SECTIONS = ("http", "pages", "store", "topologies", "bigday")


def env_list(name, default):
    value = os.environ.get(name, default)
    return [] if value.strip() in ("", "-") else value.split()


class Settings:
    def __init__(self):
        e = os.environ.get
        self.k = int(e("BENCH_CPUS", "1"))
        self.seconds = int(e("BENCH_SECONDS", "5"))
        self.rounds = int(e("BENCH_ROUNDS", "3"))
        self.conns = int(e("BENCH_CONNECTIONS", "64"))
        self.wrk_threads = int(e("BENCH_WRK_THREADS", "2"))
        self.idle = int(e("BENCH_IDLE", "10000"))
        self.web = e("BENCH_WEB", "auto")
        self.db = e("BENCH_DB", "auto")
        self.db_dir = e("BENCH_DB_DIR", os.path.join(tempfile.gettempdir(), "web-bench-db"))
        self.n_db = int(e("BENCH_DB_CPUS", "4"))
        self.n_page = int(e("BENCH_PAGE_CPUS", "8"))
        self.cpu_order = e("BENCH_CPU_ORDER", "")
        self.clients = [int(c) for c in env_list("BENCH_CLIENTS", "1 8 64 256")]
        self.store_clients = int(e("BENCH_STORE_CLIENTS", "64"))
        self.perf = e("BENCH_PERF", "1") == "1"
        self.arms = env_list("BENCH_TOPOLOGIES", "direct pool:1 pool:4 replicas:4:2 replicas:4:2:tuned")
        for arm in self.arms:
            topology.parse_arm(arm)
        self.topo_clients = [int(c) for c in env_list("BENCH_TOPO_CLIENTS", "8 64 256")]
        self.bigday = [int(n) for n in env_list("BENCH_BIGDAY", "30 1000 10000 100000")]
        self.bigday_clients = [int(c) for c in env_list("BENCH_BIGDAY_CLIENTS", "1 8")]
        self.lock_wait = int(e("BENCH_LOCK_WAIT", "120"))
        build = e("BENCH_BUILD_DIR", "build")
        self.build = build if os.path.isabs(build) else os.path.join(ROOT, build)
        self.netns = bool(e("BENCH_IN_NETNS"))
        self.sections = env_list("BENCH_SECTIONS", " ".join(SECTIONS))
        for s in self.sections:
            if s not in SECTIONS:
                raise Fail(f'BENCH_SECTIONS: "{s}" is none of {", ".join(SECTIONS)}')
        out = e("BENCH_OUT", "docs/benchmarks.md")
        self.out = None if out == "-" else os.path.join(ROOT, out)
        p = e("BENCH_PLOT", "docs/benchmarks.png")
        self.plot = None if p == "-" else os.path.join(ROOT, p)
        self.results = e("BENCH_RESULTS", os.path.join(tempfile.gettempdir(), "web-bench-results.json"))


def children_ticks():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return round((r.ru_utime + r.ru_stime) * cpuacct.TICK)


class Meter:
    """CPU accounting around one run: the busy time of `cpus` against the CPU time of the
    processes measured (`pids`, the bench's children that ran the load, PostgreSQL when a
    cluster is given), each process group's CPU per item counted."""

    def __init__(self, cpus, pids=None, cluster=None, groups=None):
        self.cpus = cpus
        self.pids = dict(pids or {})          # name -> pid
        self.groups = dict(groups or {})      # name -> [pids] (poolers, HAProxy)
        self.cluster = cluster

    def __enter__(self):
        self.stat0 = cpuacct.read_proc_stat()
        self.child0 = children_ticks()
        self.pid0 = {n: cpuacct.pid_ticks(p) for n, p in self.pids.items()}
        self.group0 = {n: [cpuacct.pid_ticks(p) for p in ps] for n, ps in self.groups.items()}
        self.pg0 = self.cluster.pg_ticks() if self.cluster else 0
        self.t0 = time.monotonic()
        return self

    def __exit__(self, *exc):
        self.elapsed = time.monotonic() - self.t0
        if self.cluster:
            time.sleep(0.3)  # the last backends end and are reaped
        self.stat1 = cpuacct.read_proc_stat()
        self.ticks = {n: cpuacct.pid_ticks(p) - self.pid0[n] for n, p in self.pids.items()}
        self.group_ticks = {n: [cpuacct.pid_ticks(p) - b for p, b in zip(ps, self.group0[n])]
                            for n, ps in self.groups.items()}
        self.ticks["clients"] = children_ticks() - self.child0
        self.ticks["pg"] = (self.cluster.pg_ticks() - self.pg0) if self.cluster else 0
        self.busy, _ = cpuacct.busy_between(self.stat0, self.stat1, self.cpus)
        measured = sum(self.ticks.values()) + sum(sum(v) for v in self.group_ticks.values())
        self.unexplained = cpuacct.unexplained(self.busy, measured)
        return False

    def share(self, cpus):
        return cpuacct.busy_between(self.stat0, self.stat1, cpus)[1]

    def per_item_ms(self, name, count):
        t = self.ticks.get(name)
        if t is None:
            t = sum(self.group_ticks.get(name, []))
        return t * 1000 / cpuacct.TICK / count if count else None

    def busiest_share(self, name):
        ticks = self.group_ticks.get(name) or [0]
        return max(ticks) / cpuacct.TICK / self.elapsed if self.elapsed > 0 else None


class Bench:
    def __init__(self, settings):
        self.s = settings
        self.work = tempfile.mkdtemp(prefix="web-bench.")
        self.log = open(os.path.join(self.work, "runs.log"), "w", encoding="utf-8")
        self.started = []
        self.cluster = None
        self.web_db = None
        self.results = {}       # key -> list of figure dicts, one per round
        self.notes = {}
        env = dict(os.environ, PG_MAX_CONNECTIONS="300")
        self.shell = procs.Shell(ROOT, env)

    # -- bookkeeping ---------------------------------------------------------------------
    def record(self, key, figures):
        self.results.setdefault(key, []).append(figures)

    def summary(self, key, field):
        return stats.Summary(r.get(field) for r in self.results.get(key, []))

    def say(self, text):
        print(text, flush=True)

    def spawn(self, cmd, log_name, cpus, env=None, cwd=None):
        log = os.path.join(self.work, log_name)
        proc = subprocess.Popen(["taskset", "-c", cpus] + cmd, stdout=open(log, "w"), stderr=subprocess.STDOUT,
                                env=env, cwd=cwd or ROOT)
        self.started.append(proc)
        return proc, log

    def cleanup(self):
        for p in self.started:
            procs.stop(p)
        if self.cluster:
            try:
                self.cluster.stop_all()
            except Fail as e:
                print(e, file=sys.stderr)
        shutil.rmtree(self.work, ignore_errors=True)

    # -- CPUs ----------------------------------------------------------------------------
    def choose_cpus(self):
        allowed = sorted(os.sched_getaffinity(0))
        if self.s.cpu_order:
            order = cpuacct.parse_cpu_list(self.s.cpu_order)
            if not set(order) <= set(allowed):
                raise Fail(f"BENCH_CPU_ORDER names CPUs this process may not use ({cpuacct.cpu_list(allowed)})")
        else:
            before = cpuacct.read_proc_stat()
            time.sleep(2)
            order = cpuacct.least_busy(before, cpuacct.read_proc_stat(), allowed)
        need_http = 1 + self.s.k + self.s.wrk_threads
        need_db = 1 + self.s.n_db + self.s.n_page
        want = need_db if self.s.db != "0" else need_http
        if len(order) < max(need_http, want):
            raise Fail(f"needs {max(need_http, want)} CPUs (1 for the bench, BENCH_DB_CPUS {self.s.n_db}, "
                       f"BENCH_PAGE_CPUS {self.s.n_page}; {self.s.k} + {self.s.wrk_threads} for the HTTP layer); "
                       f"{len(order)} given")
        self.bench_cpu = order[0]
        self.server_cpus = cpuacct.cpu_list(order[1:1 + self.s.k])
        self.client_cpus = cpuacct.cpu_list(order[1 + self.s.k:need_http])
        self.db_cpus = cpuacct.cpu_list(sorted(order[1:1 + self.s.n_db]))
        self.page_cpus = cpuacct.cpu_list(sorted(order[1 + self.s.n_db:need_db]))
        os.sched_setaffinity(0, {self.bench_cpu})

    # -- building ------------------------------------------------------------------------
    def build(self):
        self.say(f"building {self.s.build} (Release)")
        subprocess.run(["cmake", "-S", ROOT, "-B", self.s.build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"],
                       check=True, stdout=subprocess.DEVNULL)

        def ninja(*targets):
            out = subprocess.run(["ninja", "-C", self.s.build, *targets], capture_output=True, text=True)
            return out.returncode == 0, out.stdout[-3000:] + out.stderr[-3000:]

        ok, log = ninja("bench_http404_server", "bench_idle_clients")
        if not ok:
            raise Fail(f"build failed:\n{log}")
        if self.s.web != "0":
            ok, log = ninja("web", "bench_store_load")
            if not ok and self.s.web == "1":
                raise Fail(f"build failed:\n{log}")
            self.s.web = "1" if ok else "0"
        if self.s.web != "1":
            self.s.db = "0"
        elif self.s.db == "auto":
            self.s.db = "1"
        self.commit = subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%h (%cs)"],
                                     capture_output=True, text=True).stdout.strip()

    # -- the HTTP layer ------------------------------------------------------------------
    def start_server(self, name):
        if name == "layer":
            proc, log = self.spawn([os.path.join(self.s.build, "bench", "bench_http404_server"), str(LAYER_PORT),
                                    str(self.s.k)], "layer.log", self.server_cpus)
            procs.wait_port(LAYER_PORT, proc, log)
            return proc, proc.pid
        if name == "web":
            proc, log = self.spawn([os.path.join(self.s.build, "web")], "web.log", self.server_cpus)
            procs.wait_port(WEB_PORT, proc, log)
            return proc, proc.pid
        d = os.path.join(self.work, "nginx")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "nginx.conf"), "w", encoding="ascii") as f:
            f.write(render.nginx_conf(d, NGINX_PORT, self.s.idle + 1000, NGINX_REDIRECT_PATH, BENCH_PATH))
        proc, log = self.spawn(["nginx", "-p", d, "-e", os.path.join(d, "error.log"), "-c",
                                os.path.join(d, "nginx.conf")], "nginx.log", self.server_cpus)
        procs.wait_port(NGINX_PORT, proc, log)
        workers = cpuacct.children_of(proc.pid)
        return proc, workers[0]

    def http_layer(self):
        servers = ["layer", "web", "nginx"] if self.s.web == "1" else ["layer", "nginx"]
        self.servers = servers
        port = {"layer": LAYER_PORT, "web": WEB_PORT, "nginx": NGINX_PORT}
        redirect = {s: NGINX_REDIRECT_PATH if s == "nginx" else REDIRECT_PATH for s in servers}
        for p in port.values():
            if p != WEB_PORT or "web" in servers:
                procs.require_free_port(p)
        running = {}
        for s in servers:
            running[s] = self.start_server(s)
            for path, want in ((BENCH_PATH, "404"), (redirect[s], "301")):
                got = procs.status_line(port[s], path)
                if not got.startswith(f"HTTP/1.1 {want} "):
                    raise Fail(f"{s} answers {path} with \"{got}\", not {want}")
        self.say(f"servers on CPUs {self.server_cpus}, wrk ({self.s.wrk_threads} threads, {self.s.conns} "
                 f"connections) on CPUs {self.client_cpus}")
        cpus = cpuacct.parse_cpu_list(self.server_cpus) + cpuacct.parse_cpu_list(self.client_cpus)
        for r in range(1, self.s.rounds + 1):
            self.say(f"round {r} of {self.s.rounds}: 404 and 301, keep-alive and Connection: close, "
                     f"{self.s.seconds} s each")
            for kind, path_of, headers in (("404 ka", lambda s: BENCH_PATH, ()),
                                           ("404 close", lambda s: BENCH_PATH, ("Connection: close",)),
                                           ("301 ka", lambda s: redirect[s], ()),
                                           ("301 close", lambda s: redirect[s], ("Connection: close",))):
                for s in servers:
                    proc, pid = running[s]
                    pids = {"server": pid}
                    if s == "nginx":
                        pids["master"] = proc.pid
                    with Meter(cpus, pids) as m:
                        o = loads.wrk(f"http://127.0.0.1:{port[s]}{path_of(s)}", self.client_cpus,
                                      self.s.wrk_threads, self.s.conns, self.s.seconds, headers=headers,
                                      log=self.log)
                    self.record(("http", s, kind), {"rate": (o.good + o.bad) / o.seconds,
                                                    "unexplained": m.unexplained})
        self.say(f"memory, {self.s.idle} idle connections")
        holder = os.path.join(self.s.build, "bench", "bench_idle_clients")
        for s in servers:
            for mode in ("after", "fresh"):
                procs.stop(running[s][0])
                running[s] = self.start_server(s)
                procs.status_line(port[s], BENCH_PATH)
                time.sleep(0.5)
                idle = cpuacct.rss_kib(running[s][1])
                held = self.hold_idle(holder, port[s], running[s][1], mode == "fresh")
                self.record(("mem", s, mode), {"idle": idle, "held": held,
                                               "per": (held - idle) * 1024 / self.s.idle})
        for s in servers:
            procs.stop(running[s][0])

    def hold_idle(self, holder, port, pid, no_request):
        cmd = [holder] + (["--no-request"] if no_request else []) + [str(port), str(self.s.idle), BENCH_PATH]
        proc, log = self.spawn(cmd, "holder.out", self.client_cpus)
        deadline = time.monotonic() + 12
        line = ""
        while time.monotonic() < deadline:
            line = procs.tail(log, 1)
            if line or proc.poll() is not None:
                break
            time.sleep(0.1)
        if line != f"ready {self.s.idle} failed 0":
            procs.stop(proc)
            raise Fail(f"idle-connection holder on port {port}: {line or 'no answer'}")
        time.sleep(0.5)
        rss = cpuacct.rss_kib(pid)
        procs.stop(proc)
        return rss

    # -- the database ----------------------------------------------------------------------
    def start_database(self):
        replicas = max([topology.parse_arm(a)[2] for a in self.s.arms] + [0])
        self.cluster = topology.Cluster(self.shell, self.s.db_dir, self.db_cpus, self.page_cpus, ROOT, replicas)
        if procs.port_busy(topology.PG_PORT) and not self.shell.ok("pg_running", self.s.db_dir):
            raise Fail(f"port {topology.PG_PORT} is busy; run in a network namespace of its own (BENCH_NETNS=1) or stop what listens there")
        zone = self.shell("local_zone")
        os.environ["TZ"] = zone
        self.shell.env["TZ"] = zone
        time.tzset()
        self.say(f"starting the bench's cluster ({self.s.db_dir}), max_connections 300, on CPUs {self.db_cpus}")
        self.cluster.use("direct", PG_DB)
        self.load_day(30)
        secret = open(os.path.join(self.s.db_dir, "secrets", PG_USER), encoding="utf-8").read().strip()
        self.pass_file = os.path.join(self.s.db_dir, "secrets", PG_USER)
        self.pgpass = os.path.join(self.work, "pgpass")
        with open(self.pgpass, "w", encoding="utf-8") as f:
            f.write(f"127.0.0.1:{topology.PG_PORT}:{PG_DB}:{PG_USER}:{secret}\n")
        os.chmod(self.pgpass, 0o600)
        texts = statements.load(ROOT)
        day = datetime.date.today()
        self.sql = {}
        for page, params in (("home", [day.isoformat(), (day + datetime.timedelta(days=1)).isoformat()]),
                             ("article", [ARTICLE_ID, f"bench-article-{ARTICLE_ID}"])):
            self.sql[page] = os.path.join(self.work, f"{page}.sql")
            with open(self.sql[page], "w", encoding="utf-8") as f:
                f.write(statements.bind(texts[page], params) + "\n")
        self.page_path = {"home": "/", "article": f"/{ARTICLE_ID}/bench-article-{ARTICLE_ID}"}
        self.page_mark = {"home": "Broj vijesti: 30<", "article": f"<h1>Bench article {ARTICLE_ID}</h1>"}

    def load_day(self, today_rows):
        """10,000 older articles and `today_rows` of about 2 KB from today (after its midnight,
        never in the future)."""
        sql = render.day_sql(today_rows)
        self.shell("pg_admin", self.s.db_dir, "-d", PG_DB, "-f", "-", stdin=sql, timeout=900)
        got = self.shell("pg_admin", self.s.db_dir, "-d", PG_DB, "-Atc",
                         "select count(*) from articles where created_at >= date_trunc('day', now())")
        if got != str(today_rows):
            raise Fail(f"the bench's cluster holds {got} articles for today, not {today_rows}")

    def start_web_db(self):
        env = dict(os.environ, DB_PASSWORD_FILE=self.pass_file)
        proc, log = self.spawn([os.path.join(self.s.build, "web")], "web-db.log", self.page_cpus, env=env)
        procs.wait_port(WEB_PORT, proc, log)
        return proc

    def check_pages(self, what):
        for page in ("home", "article"):
            got = procs.status_line(WEB_PORT, self.page_path[page])
            if not got.startswith("HTTP/1.1 200 "):
                raise Fail(f"{what}: build/web answers {self.page_path[page]} with \"{got}\", not 200")

    def arm_meter(self, extra_pids=None):
        c = self.cluster
        groups = {}
        if c.pooler_pids:
            groups["poolers"] = list(c.pooler_pids)
        if c.haproxy_pids():
            groups["haproxy"] = c.haproxy_pids()
        pids = {"web": self.web_db.pid}
        pids.update(extra_pids or {})
        cpus = cpuacct.parse_cpu_list(self.db_cpus) + cpuacct.parse_cpu_list(self.page_cpus)
        return Meter(cpus, pids, c, groups)

    def figures(self, o, m, count=None):
        count = o.good if count is None else count
        return {"rate": o.rate, "good": o.good, "bad": o.bad, "errors": o.errors, "p50": o.p50, "p99": o.p99,
                "web_ms": m.per_item_ms("web", count), "pg_ms": m.per_item_ms("pg", count),
                "client_ms": m.per_item_ms("clients", count),
                "pool_ms": m.per_item_ms("poolers", count) if "poolers" in m.group_ticks else None,
                "haproxy_ms": m.per_item_ms("haproxy", count) if "haproxy" in m.group_ticks else None,
                "busiest": m.busiest_share("poolers") if "poolers" in m.group_ticks else None,
                "page_busy": m.share(cpuacct.parse_cpu_list(self.page_cpus)),
                "db_busy": m.share(cpuacct.parse_cpu_list(self.db_cpus)),
                "unexplained": m.unexplained}

    def ours(self, page, clients):
        with self.arm_meter() as m:
            o = loads.wrk(f"http://127.0.0.1:{WEB_PORT}{self.page_path[page]}", self.page_cpus,
                          self.s.wrk_threads, clients, self.s.seconds, mark=self.page_mark[page], log=self.log)
        return self.figures(o, m)

    def ceiling(self, page, clients):
        conn = {"host": "127.0.0.1", "port": topology.PG_PORT, "user": PG_USER, "db": PG_DB, "pgpass": self.pgpass}
        d = tempfile.mkdtemp(prefix=f"pgb.{page}.{clients}.", dir=self.work)
        with self.arm_meter() as m:
            o = loads.ceiling(self.sql[page], clients, self.page_cpus, self.s.seconds, conn, d, self.log)
        shutil.rmtree(d, ignore_errors=True)
        return self.figures(o, m)

    def store(self):
        env = dict(os.environ, DB_PASSWORD_FILE=self.pass_file)
        cmd = ["taskset", "-c", self.page_cpus, os.path.join(self.s.build, "bench", "bench_store_load"), "127.0.0.1",
               str(topology.PG_PORT), PG_USER, PG_DB, str(self.s.store_clients), str(self.s.n_page),
               str(self.s.seconds), "30"]
        with self.arm_meter() as m:
            out = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=self.s.seconds + 120)
        self.log.write(out.stdout + out.stderr)
        o = loads.parse_store(out.stdout)
        f = self.figures(o, m)
        f["client_ms"], f["user_ms"] = o.cpu_ms, o.user_ms
        return f

    def pages(self):
        self.say(f"pages: build/web and pgbench -C on CPUs {self.page_cpus}, PostgreSQL on CPUs {self.db_cpus}")
        for r in range(1, self.s.rounds + 1):
            for page in ("home", "article"):
                for c in self.s.clients:
                    self.say(f"round {r}: {page} page, {c} clients: build/web and pgbench -C, "
                             f"scram-sha-256 then trust, {self.s.seconds} s each")
                    for auth in ("scram-sha-256", "trust"):
                        self.cluster.set_auth(auth)
                        self.record(("page", page, "ours", auth, c), self.ours(page, c))
                        self.record(("page", page, "pgb", auth, c), self.ceiling(page, c))

    def store_section(self):
        self.say(f"the store alone, {self.s.store_clients} clients: bench_store_load and pgbench -C")
        for r in range(1, self.s.rounds + 1):
            for auth in ("scram-sha-256", "trust"):
                self.cluster.set_auth(auth)
                self.record(("store", "ours", auth), self.store())
                self.record(("store", "pgb", auth), self.ceiling("home", self.s.store_clients))

    def perf_available(self):
        return (self.s.perf and shutil.which("perf") is not None and
                subprocess.run(["perf", "stat", "-e", "task-clock", "true"], capture_output=True).returncode == 0)

    def perf_report(self, data, sort, limit, fmt):
        out = subprocess.run(["perf", "report", "-i", data, "--no-children", "--sort", sort, "--stdio"],
                             capture_output=True, text=True).stdout
        rows = [line.split() for line in out.splitlines() if line.strip() and line.strip()[0].isdigit()
                and line.split()[0].endswith("%")]
        return "; ".join(fmt(r) for r in rows[:limit])

    def perf_pages(self):
        self.say("perf: build/web and pgbench's clients, home page, 64 clients, scram-sha-256")
        self.cluster.set_auth("scram-sha-256")
        ours_data = os.path.join(self.work, "ours.perf")
        rec = subprocess.Popen(["perf", "record", "-q", "-F", "499", "-g", "-p", str(self.web_db.pid), "-o", ours_data,
                                "--", "sleep", str(self.s.seconds)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.ours("home", 64)
        rec.wait()
        self.notes["perf_ours"] = self.perf_report(ours_data, "dso", 6, lambda r: f"{r[0]} {r[1]}")
        out = subprocess.run(["perf", "report", "-i", ours_data, "--no-children", "--sort", "dso,sym", "--stdio"],
                             capture_output=True, text=True).stdout
        self.notes["perf_top"] = "\n".join(l for l in out.splitlines() if l.strip()[:1].isdigit())
        self.notes["perf_top"] = "\n".join(self.notes["perf_top"].splitlines()[:30])
        pgb_data = os.path.join(self.work, "pgb.perf")
        d = tempfile.mkdtemp(dir=self.work)
        conn = {"host": "127.0.0.1", "port": topology.PG_PORT, "user": PG_USER, "db": PG_DB, "pgpass": self.pgpass}
        script = os.path.join(d, "run.py")
        with open(script, "w", encoding="utf-8") as f:
            f.write(f"import sys; sys.path.insert(0, {HERE!r}); import loads\n"
                    f"loads.ceiling({self.sql['home']!r}, 64, {self.page_cpus!r}, {self.s.seconds}, {conn!r}, {d!r})\n")
        subprocess.run(["perf", "record", "-q", "-F", "499", "-o", pgb_data, "--", sys.executable, script],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.notes["perf_pgb"] = self.perf_report(pgb_data, "dso", 6, lambda r: f"{r[0]} {r[1]}")

    # -- topologies ------------------------------------------------------------------------
    def topologies(self):
        for r in range(1, self.s.rounds + 1):
            # Every other round in the reverse order: the arms first and last trade places.
            arms = self.s.arms if r % 2 else list(reversed(self.s.arms))
            for arm in arms:
                self.cluster.use(arm, PG_DB)
                self.cluster.set_auth("scram-sha-256")
                self.check_pages(topology.label(arm))
                self.say(f"round {r}: {topology.label(arm)}: build/web (scram-sha-256), pgbench -C and build/web "
                         f"(trust), {' '.join(map(str, self.s.topo_clients))} clients")
                for page in ("home", "article"):
                    for c in self.s.topo_clients:
                        self.cluster.set_auth("scram-sha-256")
                        self.record(("topo", arm, page, c, "ours"), self.ours(page, c))
                        self.cluster.set_auth("trust")
                        self.record(("topo", arm, page, c, "ceil"), self.ceiling(page, c))
                        self.record(("topo", arm, page, c, "trust"), self.ours(page, c))
        self.cluster.set_auth("scram-sha-256")

    def best_pooled(self, page):
        best, top = None, -1
        for arm in self.s.arms:
            if arm == "direct":
                continue
            rate = self.summary(("topo", arm, page, 64, "ours"), "rate").median
            if rate is not None and rate > top:
                best, top = arm, rate
        return best

    def perf_topology(self):
        arm = self.best_pooled("home")
        if not arm:
            return
        self.cluster.use(arm, PG_DB)
        self.cluster.set_auth("scram-sha-256")
        self.say(f"perf: {topology.label(arm)}, home page, 64 clients, CPUs {self.db_cpus} and {self.page_cpus}")
        data = os.path.join(self.work, "topo.perf")
        rec = subprocess.Popen(["perf", "record", "-q", "-F", "499", "-a", "-C", f"{self.db_cpus},{self.page_cpus}",
                                "-o", data, "--", "sleep", str(self.s.seconds)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.ours("home", 64)
        rec.wait()
        self.notes["perf_topo"] = self.perf_report(data, "comm,dso", 12, lambda r: f"{r[0]} {r[1]} ({r[2]})")
        self.notes["perf_topo_arm"] = arm

    # -- the big day -------------------------------------------------------------------------
    def bigday(self):
        self.cluster.use("direct", PG_DB)
        self.cluster.set_auth("scram-sha-256")
        procs.stop(self.web_db)
        for rows in self.s.bigday:
            self.say(f"big day: {rows} rows of about 2 KB for today")
            self.load_day(rows)
            mark = f"Broj vijesti: {rows}<"
            for r in range(1, self.s.rounds + 1):
                for clients in self.s.bigday_clients:
                    self.record(("bigday", rows, clients), self.big_burst(mark, clients))
        self.load_day(30)

    def big_burst(self, mark, clients):
        """A fresh build/web, then one burst: 13 pages one after another (each of the 15 I/O
        threads may keep what its page used), or `clients` at once, two pages each."""
        env = dict(os.environ, DB_PASSWORD_FILE=self.pass_file)
        proc, log = self.spawn([os.path.join(self.s.build, "web")], "web-big.log", self.page_cpus, env=env)
        procs.wait_port(WEB_PORT, proc, log)
        time.sleep(0.3)
        idle = cpuacct.rss_kib(proc.pid)
        first_peak = None
        lat, size, bad = [], None, 0
        t0 = time.monotonic()
        if clients == 1:
            for i in range(13):
                seconds, size_i, ok = procs.get_page(WEB_PORT, "/", mark, timeout=300)
                if ok:
                    lat.append(seconds)
                    size = size_i
                else:
                    bad += 1
                if i == 0:
                    first_peak = cpuacct.rss_kib(proc.pid, "VmHWM")
            pages = 13
        else:
            lat, size, bad, _ = loads.fetch_burst(WEB_PORT, "/", mark, clients, 2)
            pages = 2 * clients
        wall = time.monotonic() - t0
        peak = cpuacct.rss_kib(proc.pid, "VmHWM")
        time.sleep(1)
        after = cpuacct.rss_kib(proc.pid)
        procs.stop(proc)
        self.started.remove(proc)
        p50 = stats.percentiles([x * 1000 for x in lat], (50,))[0]
        return {"ms": p50, "rate": (pages - bad) / wall if wall > 0 else None, "bytes": size, "bad": bad,
                "idle": idle, "first_peak": first_peak, "peak": peak, "after": after}

    # -- the whole run -----------------------------------------------------------------------
    def run(self):
        self.choose_cpus()
        self.build()
        self.load_before = open("/proc/loadavg", encoding="ascii").read().split()[:3]
        self.started_at = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M")
        self.stat_before = cpuacct.read_proc_stat()
        self.t_start = time.monotonic()
        if "http" in self.s.sections:
            self.http_layer()
            self.save(self.s.results)
        db_sections = [s for s in self.s.sections if s in ("pages", "store", "topologies", "bigday")]
        if self.s.db == "1" and db_sections:
            self.start_database()
            self.web_db = self.start_web_db()
            self.check_pages("direct")
            if "pages" in self.s.sections:
                self.pages()
                self.save(self.s.results)
            if "store" in self.s.sections:
                self.store_section()
            if "pages" in self.s.sections and self.perf_available():
                self.perf_pages()
            if "topologies" in self.s.sections and self.s.arms:
                self.topo_load = open("/proc/loadavg", encoding="ascii").read().split()[:3]
                self.topologies()
                self.save(self.s.results)
                if self.perf_available():
                    self.perf_topology()
            if "bigday" in self.s.sections and self.s.bigday:
                self.bigday()
        self.save(self.s.results)
        self.write_report()

    # The run's figures and what the report says about the run, so that the report and the
    # plots can be written again from them (`bench.py --report FILE`) without measuring again.
    CONTEXT = ("started_at", "commit", "load_before", "topo_load", "machine_busy", "t_start", "t_end", "bench_cpu", "server_cpus",
               "client_cpus", "db_cpus", "page_cpus", "servers", "notes")
    SETTINGS = ("k", "seconds", "rounds", "conns", "wrk_threads", "idle", "n_db", "n_page", "clients",
                "store_clients", "arms", "topo_clients", "bigday", "bigday_clients")

    def save(self, path):
        """Written after each section too, so that a run that fails late keeps what it measured."""
        self.stat_after = cpuacct.read_proc_stat()
        self.t_end = time.monotonic()
        self.machine_busy = self.machine_load()
        data = {"context": {k: getattr(self, k, None) for k in self.CONTEXT},
                "settings": {k: getattr(self.s, k) for k in self.SETTINGS},
                "results": [[list(k), v] for k, v in self.results.items()]}
        with open(path, "w", encoding="utf-8") as f:
            json.dump(data, f)
        self.say(f"the run's figures: {path}")

    def load(self, path):
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        for k, v in data["context"].items():
            setattr(self, k, v)
        if not self.__dict__.get("started_at"):
            # Figures saved before runs noted their start: the file was written as the run ended.
            start = os.path.getmtime(path) - (self.t_end - self.t_start)
            self.started_at = datetime.datetime.fromtimestamp(start, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M")
        for k, v in data["settings"].items():
            setattr(self.s, k, v)
        self.results = {tuple(k): v for k, v in data["results"]}

    def take_bigday(self, path):
        """The big day of another run (of a later commit, say) in place of this run's, which the
        report keeps beside it as the earlier figures."""
        other = Bench.__new__(Bench)
        other.s = Settings()
        other.load(path)
        self.bigday_before = {"commit": self.commit,
                              "results": {k: v for k, v in self.results.items() if k[0] == "bigday"}}
        self.results = {k: v for k, v in self.results.items() if k[0] != "bigday"}
        self.results.update({k: v for k, v in other.results.items() if k[0] == "bigday"})
        self.bigday_run = {"commit": other.commit, "started_at": other.started_at, "page_cpus": other.page_cpus,
                           "rounds": other.s.rounds, "machine_busy": other.machine_busy}
        self.s.bigday, self.s.bigday_clients = other.s.bigday, other.s.bigday_clients

    def write_report(self):
        doc = render.Report(self).markdown()
        print(doc)
        if self.s.out:
            with open(self.s.out, "w", encoding="utf-8") as f:
                f.write(doc)
            self.say(f"wrote {self.s.out}")
        if self.s.plot:
            for path in plot.plots(self, self.s.plot, self.work):
                self.say(f"wrote {path}")

    def machine_load(self):
        """How busy the machine's CPUs were over the run: all of them, and those the bench did
        not use (other work's share)."""
        mine = set()
        for cpus in (self.db_cpus, self.page_cpus, self.server_cpus, self.client_cpus):
            mine |= set(cpuacct.parse_cpu_list(cpus))
        mine.add(self.bench_cpu)
        allcpus = sorted(self.stat_after)
        others = [c for c in allcpus if c not in mine]
        return (cpuacct.busy_between(self.stat_before, self.stat_after, allcpus)[1],
                cpuacct.busy_between(self.stat_before, self.stat_after, others)[1] if others else None, others)


class BenchLock:
    """One bench at a time: two would share ports and CPUs and spoil each other's figures."""

    def __init__(self, wait):
        import e2e_lib
        path = os.path.join(tempfile.gettempdir(), "web-bench.lock")
        self.fd = e2e_lib.flock_waiting(path, wait, 0.5)
        if self.fd is None:
            raise Fail(f"another bench run holds {path}")


def main():
    if sys.argv[1:2] == ["--report"]:
        args = sys.argv[2:]
        if len(args) not in (1, 3) or (len(args) == 3 and args[1] != "--bigday"):
            raise Fail("usage: bench.py --report RESULTS.json [--bigday RESULTS.json]")
        os.chdir(ROOT)
        bench = Bench(Settings())
        try:
            bench.load(args[0])
            if len(args) == 3:
                bench.take_bigday(args[2])
            bench.write_report()
        finally:
            bench.cleanup()
        return
    if os.environ.get("BENCH_NETNS", "1") == "1" and not os.environ.get("BENCH_IN_NETNS"):
        os.execvp("unshare", ["unshare", "--net", "env", "BENCH_IN_NETNS=1", "sh", "-c",
                              'ip link set lo up && exec "$0" "$@"', sys.executable, os.path.abspath(__file__)]
                  + sys.argv[1:])
    settings = Settings()
    os.chdir(ROOT)
    BenchLock(settings.lock_wait)
    ports = None
    if settings.netns:
        print("ports 5432 and 8080 are this network namespace's own: no ports lock")
    elif settings.web != "0":
        import e2e_lib
        ports = e2e_lib.PortsLock(settings.lock_wait)
        print(f"taking the lock of ports 5432 and 8080 (waits up to {settings.lock_wait} s)")
        try:
            ports.acquire()
        except AssertionError as e:
            raise Fail(str(e))
    bench = Bench(settings)
    try:
        bench.run()
    finally:
        bench.cleanup()
        if ports:
            ports.release()


if __name__ == "__main__":
    main()
