"""Fault and load tests: the real server binary on 127.0.0.1:8080 against the tests'
PostgreSQL cluster, under many clients, hostile clients and a failing database.

Each class is one CTest test; CTest passes --web, --source-dir, --sanitizer (the
instrumentation of the binary: none, address or thread) and --figures. Every wait is
bounded. Each test prints its figures on lines starting with "figure:" and writes them to
the --figures file, among them the server's resident high-water mark. The hostile-client
cases bound it (idle size plus 16 MiB, plus 200 MiB for the large heads) on uninstrumented
builds only: a sanitizer's shadow memory and quarantine make resident sizes meaningless
there, so those runs print the figures without judging them.

WEB_LOAD_LONG=1 runs the long variants (more clients and rounds).
"""

import argparse
import asyncio
import os
import re
import resource
import signal
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import e2e_lib as lib  # noqa: E402

SANITIZER = "none"
LONG = bool(os.environ.get("WEB_LOAD_LONG"))

# The windows of the program: 15 s to read a request (from the accept, then from a kept
# connection's next first byte) and 15 s to write the answer.
READ_WINDOW = 15.0
WRITE_WINDOW = 15.0

# A route the router answers itself (404) without touching the database.
NO_DB_PATH = "/load/not/here"

HOME_TPL = """{{define "homeHTML"}}<!DOCTYPE html>
<title>{{.title}}</title>
<ul>{{range .articles}}<li>{{.ID}} {{.Title}}</li>{{else}}<p>empty</p>{{end}}</ul>
{{end}}
"""
ARTICLE_TPL = """{{define "articleHTML"}}<!DOCTYPE html>
<h1>{{.article.Title}}</h1>
{{end}}
"""
TEMPLATES = {"web/tpl/home.html": HOME_TPL, "web/tpl/article.html": ARTICLE_TPL}

MIB = 1024 * 1024


def slack():
    """Extra seconds allowed on timing bounds: instrumented builds run slower."""
    return {"none": 1.5, "address": 3.0, "thread": 6.0}[SANITIZER]


FIGURES = None  # a file the figures also go to (CTest shows a passing test's output only with -V)


def figure(text):
    print(f"figure: {text}", flush=True)
    if FIGURES:
        with open(FIGURES, "a", encoding="utf-8") as f:
            f.write(text + "\n")


def raise_open_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


# ---------------------------------------------------------------------------
# The server process, seen through /proc

def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def status_kib(pid, key):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {key} in /proc/{pid}/status")


def rss_mib(pid):
    return status_kib(pid, "VmRSS") / 1024


def peak_mib(pid):
    return status_kib(pid, "VmHWM") / 1024


def reset_peak(pid):
    """Starts a new resident high-water mark (VmHWM) for the process."""
    with open(f"/proc/{pid}/clear_refs", "w", encoding="ascii") as f:
        f.write("5")


def sockets_to_port(pid, port):
    """How many of the process's TCP sockets are connected to `port`."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        m = re.match(r"socket:\[(\d+)\]$", target)
        if m:
            inodes.add(m.group(1))
    count = 0
    for table in (f"/proc/{pid}/net/tcp", f"/proc/{pid}/net/tcp6"):
        try:
            with open(table, encoding="ascii") as f:
                next(f)
                for line in f:
                    cols = line.split()
                    remote_port = int(cols[2].rsplit(":", 1)[1], 16)
                    if remote_port == port and cols[9] in inodes:
                        count += 1
        except FileNotFoundError:
            pass
    return count


def wait_until(predicate, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(step)


# ---------------------------------------------------------------------------
# The cluster

def cluster_state_dir():
    env = lib.Database._pgtest_env()
    return os.path.dirname(env["PGTEST_SECRETS"])


def as_cluster_owner(cmd):
    """cmd as the cluster's owner; run it from a directory that user can enter (cwd="/"),
    since the checkout may lie in a folder only its owner enters."""
    if os.getuid() == 0:
        return ["runuser", "-u", "postgres", "--"] + cmd
    return cmd


def postmaster_pid():
    with open(os.path.join(cluster_state_dir(), "data", "postmaster.pid"), encoding="ascii") as f:
        return int(f.readline())


# ---------------------------------------------------------------------------
# HTTP over asyncio streams

RESET = struct.pack("ii", 1, 0)  # SO_LINGER on, zero seconds: close() sends a reset


def close_abortively(writer):
    """Closes with a reset. No side keeps the connection in TIME_WAIT afterwards: thousands
    of those on port 8080 would make a plain bind of that port fail for a minute (later tests
    bind it) and would use up the client's ephemeral ports."""
    sock = writer.get_extra_info("socket")
    if sock is not None:
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET)
        except OSError:
            pass
    writer.transport.abort()

class Answer:
    def __init__(self, status, headers, body, seconds):
        self.status = status
        self.headers = headers  # lower-case name -> value
        self.body = body
        self.seconds = seconds

    def __repr__(self):
        return f"<{self.status} {self.headers} {self.body[:200]!r} in {self.seconds:.2f} s>"


async def read_answer(reader):
    """One response from `reader`: its status, header fields and body."""
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        if line:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
    if "content-length" in headers:
        body = await reader.readexactly(int(headers["content-length"]))
    elif headers.get("transfer-encoding", "").lower() == "chunked":
        body = bytearray()
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            if size == 0:
                await reader.readuntil(b"\r\n")
                break
            body += await reader.readexactly(size)
            await reader.readexactly(2)
        body = bytes(body)
    else:
        body = await reader.read()
    return status, headers, body


async def fetch(path, timeout, extra=b""):
    """GET `path` on a fresh connection; the whole exchange within `timeout` seconds."""
    start = time.monotonic()

    async def exchange():
        reader, writer = await asyncio.open_connection(lib.HOST, lib.PORT)
        try:
            writer.write(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: load\r\n" + extra +
                         b"Connection: close\r\n\r\n")
            await writer.drain()
            return await read_answer(reader)
        finally:
            close_abortively(writer)

    status, headers, body = await asyncio.wait_for(exchange(), timeout)
    return Answer(status, headers, body, time.monotonic() - start)


class NormalClient:
    """A well-behaved client asking for the home page again and again while something else
    goes on; every answer must equal the reference page and come within 5 s (instrumented
    builds, which run many times slower, get a multiple of that)."""

    LIMIT = 5.0

    def __init__(self, reference, interval=0.2):
        self.reference = reference
        self.interval = interval
        self.latencies = []
        self.failures = []
        self._stop = asyncio.Event()
        self._task = None

    def start(self):
        self._task = asyncio.ensure_future(self._run())

    @classmethod
    def limit(cls):
        return cls.LIMIT * {"none": 1, "address": 2, "thread": 4}[SANITIZER]

    async def _run(self):
        while not self._stop.is_set():
            try:
                a = await fetch("/", self.limit())
                self.latencies.append(a.seconds)
                if a.status != 200 or a.body != self.reference:
                    self.failures.append(f"wrong answer {a!r}")
            except asyncio.TimeoutError:
                self.failures.append(f"no answer within {self.limit()} s")
            except (OSError, asyncio.IncompleteReadError, ValueError) as e:
                self.failures.append(f"{type(e).__name__}: {e}")
            try:
                await asyncio.wait_for(self._stop.wait(), self.interval)
            except asyncio.TimeoutError:
                pass

    async def stop(self):
        self._stop.set()
        await self._task

    def report(self, test, label):
        test.assertTrue(self.latencies, "the normal client made no request")
        test.assertEqual(self.failures, [], f"normal client during {label}")
        lat = sorted(self.latencies)
        figure(f"{label}: normal client {len(lat)} requests, latency median "
               f"{statistics.median(lat) * 1000:.1f} ms, max {lat[-1] * 1000:.1f} ms")


def run(coro):
    return asyncio.run(coro)


# ---------------------------------------------------------------------------
# The test base

class LoadTestCase(lib.ServerTestCase):
    templates = TEMPLATES

    @classmethod
    def setUpClass(cls):
        cls.open_files = raise_open_file_limit()
        super().setUpClass()
        cls.pid = cls.server.proc.pid

    def setUp(self):
        self.assertTrue(self.server.alive(), "server not running")
        self.reference = self.home_page()
        # Settle the lazy start-up state (first template use, first connections) before the
        # baselines are taken.
        for _ in range(3):
            self.home_page()
        # The server lingers up to half a second on a connection it closes.
        time.sleep(0.7 * slack())
        self.fd_baseline = fd_count(self.pid)
        self.idle_mib = rss_mib(self.pid)
        reset_peak(self.pid)

    def home_page(self):
        a = run(fetch("/", 10))
        self.assertEqual(a.status, 200, a)
        self.assertEqual(a.headers.get("content-type"), "text/html; charset=utf-8", a)
        return a.body

    def assertFdsBackToBaseline(self, timeout=10):
        back = wait_until(lambda: fd_count(self.pid) <= self.fd_baseline, timeout)
        self.assertTrue(back, f"the server holds {fd_count(self.pid)} descriptors {timeout} s "
                              f"later, {self.fd_baseline} before")

    def assertServerUp(self):
        self.assertTrue(self.server.alive(), "server died")
        self.assertEqual(self.home_page(), self.reference)

    def report_memory(self, label, bound_mib=None):
        """Prints the resident high-water mark since the last reset and, with a bound on an
        uninstrumented build, asserts it stayed under the idle size plus `bound_mib`."""
        peak = peak_mib(self.pid)
        if bound_mib is None:
            judged = ""
        elif SANITIZER == "none":
            judged = f", allowed +{bound_mib} MiB"
        else:
            judged = f", +{bound_mib} MiB not asserted under {SANITIZER}"
        figure(f"{label}: memory high-water mark {peak:.1f} MiB (idle {self.idle_mib:.1f} MiB{judged})")
        if bound_mib is not None and SANITIZER == "none":
            self.assertLess(peak, self.idle_mib + bound_mib, f"{label}: resident size")
        self.idle_mib = rss_mib(self.pid)
        reset_peak(self.pid)


# ---------------------------------------------------------------------------
# The tests

class SlowClients(LoadTestCase):
    """Slowloris: clients trickle a request head a byte every few seconds."""

    COUNT = 3000 if LONG else 1000
    TRICKLE = 3.0

    def test_slow_clients_are_closed_at_their_read_deadline(self):
        async def slow_client(results):
            reader, writer = await asyncio.open_connection(lib.HOST, lib.PORT)
            start = time.monotonic()
            head = b"GET / HTTP/1.1\r\nHost: slow\r\nX-Trickle: " + b"a" * 100

            async def trickle():
                for i in range(len(head)):
                    writer.write(head[i:i + 1])
                    await writer.drain()
                    await asyncio.sleep(self.TRICKLE)

            sender = asyncio.ensure_future(trickle())
            try:
                got = await asyncio.wait_for(reader.read(65536), READ_WINDOW + 15)
                results.append((time.monotonic() - start, got))
            except (ConnectionResetError, BrokenPipeError):
                results.append((time.monotonic() - start, b""))
            except asyncio.TimeoutError:
                results.append((None, b""))
            finally:
                sender.cancel()
                try:
                    await sender
                except (asyncio.CancelledError, OSError):
                    pass
                close_abortively(writer)

        async def scenario():
            normal = NormalClient(self.reference)
            normal.start()
            results = []
            tasks = []
            for _ in range(self.COUNT):
                tasks.append(asyncio.ensure_future(slow_client(results)))
                await asyncio.sleep(0)
            await asyncio.sleep(1)
            held = fd_count(self.pid) - self.fd_baseline
            await asyncio.gather(*tasks)
            await normal.stop()
            return normal, results, held

        normal, results, held = run(scenario())
        self.assertEqual(len(results), self.COUNT)
        never = [r for r in results if r[0] is None]
        self.assertEqual(never, [], f"{len(never)} slow connections still open after "
                                    f"{READ_WINDOW + 15} s")
        closed_at = sorted(r[0] for r in results)
        early = [t for t in closed_at if t < READ_WINDOW - 0.5]
        late = [t for t in closed_at if t > READ_WINDOW + slack()]
        answered = [r[1] for r in results if r[1]]
        figure(f"slow clients: {held} connections held at once, "
               f"{self.COUNT - len(early)}/{self.COUNT} survived until the read deadline, closed "
               f"between {closed_at[0]:.2f} s and {closed_at[-1]:.2f} s")
        self.assertEqual(early, [], "slow connections closed before their read deadline")
        self.assertEqual(late, [], "slow connections closed late")
        self.assertEqual(answered, [], "a slow connection got an answer to half a head")
        self.assertGreaterEqual(held, self.COUNT * 0.95, "the server did not hold the slow clients")
        normal.report(self, "slow clients")
        self.assertFdsBackToBaseline()
        self.report_memory("slow clients")
        self.assertServerUp()


class KeepAliveConnections(LoadTestCase):
    """Ten thousand kept connections, held open at once, then used."""

    COUNT = 15000 if LONG else 10000
    ROUNDS = 3 if LONG else 2

    def test_connections_held_then_used(self):
        self.assertGreater(self.open_files, self.COUNT + 100, "client open-file limit too low")
        request = (f"GET {NO_DB_PATH} HTTP/1.1\r\nHost: load\r\n\r\n").encode()

        async def scenario():
            sem = asyncio.Semaphore(500)

            async def connect():
                async with sem:
                    return await asyncio.wait_for(
                        asyncio.open_connection(lib.HOST, lib.PORT, limit=1 << 16), 10)

            start = time.monotonic()
            conns = await asyncio.gather(*(connect() for _ in range(self.COUNT)))
            connected = time.monotonic() - start
            # The first requests must leave within the read window, which runs from the accept.
            self.assertLess(connected, READ_WINDOW - 5, "connecting took too long for the window")
            # The last connections may still wait in the server's accept queue.
            wait_until(lambda: fd_count(self.pid) - self.fd_baseline >= self.COUNT, 2)
            held = fd_count(self.pid) - self.fd_baseline

            async def use(conn):
                reader, writer = conn
                writer.write(request)
                await writer.drain()
                status, headers, _ = await read_answer(reader)
                return status, headers.get("connection")

            rounds = []
            for _ in range(self.ROUNDS):
                t0 = time.monotonic()
                answers = await asyncio.wait_for(asyncio.gather(*(use(c) for c in conns)), 60)
                rounds.append((answers, time.monotonic() - t0, fd_count(self.pid) - self.fd_baseline))
            for _, writer in conns:
                close_abortively(writer)
            return held, connected, rounds

        held, connected, rounds = run(scenario())
        figure(f"keep-alive: {held} connections held at once (opened in {connected:.1f} s)")
        self.assertGreaterEqual(held, self.COUNT, "the server does not hold every connection")
        for i, (answers, seconds, open_after) in enumerate(rounds, 1):
            bad = [a for a in answers if a != (404, None)]
            self.assertEqual(bad[:5], [], f"round {i}: {len(bad)} unexpected answers")
            self.assertGreaterEqual(open_after, self.COUNT, f"round {i}: connections dropped")
            figure(f"keep-alive: round {i}: {len(answers)} requests answered in {seconds:.2f} s, "
                   f"{open_after} connections still open")
        self.assertFdsBackToBaseline(15)
        self.report_memory("keep-alive")
        self.assertServerUp()


class MaxConnectionsSqueeze(LoadTestCase):
    """Five hundred home pages at once against a database that takes 50 connections."""

    COUNT = 500
    MAX_CONNECTIONS = 50

    def restart_cluster(self, max_connections):
        script = os.path.join(lib.Config.source_dir, "scripts", "testdb")
        env = self.lock.env_for_children()
        env.pop("PG_MAX_CONNECTIONS", None)
        if max_connections is not None:
            env["PG_MAX_CONNECTIONS"] = str(max_connections)
        for action in ("stop", "start"):
            out = subprocess.run([script, action], capture_output=True, text=True, timeout=120,
                                 env=env)
            self.assertEqual(out.returncode, 0, f"scripts/testdb {action}: {out.stderr}")

    def hold_sessions(self, count):
        """`count` idle sessions of the application's role, held by psql processes."""
        env = dict(os.environ)
        env["PGPASSFILE"] = self.db.passfile
        cmd = [self.db.psql_bin, "-X", "-q", "-h", self.db.host, "-p", str(self.db.port),
               "-U", lib.PG_USER, "-d", self.db.dbname, "-c", "SELECT pg_sleep(120)"]
        procs = [subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                 for _ in range(count)]
        sql = "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(120)';\n"
        try:
            ok = wait_until(lambda: int(self.db.psql(sql).strip()) >= count, 30, 0.3)
        except AssertionError:
            ok = False
        if not ok:
            self.release_sessions(procs)
            self.fail(f"could not hold {count} database sessions")
        return procs

    @staticmethod
    def release_sessions(procs):
        for p in procs:
            p.terminate()
        for p in procs:
            p.wait(timeout=10)

    def burst(self):
        """COUNT home pages at once: all connections first, then every request together, so
        that the pages ask for their database connections together."""
        async def scenario():
            go = asyncio.Event()

            async def one():
                reader, writer = await asyncio.open_connection(lib.HOST, lib.PORT)
                try:
                    await go.wait()
                    start = time.monotonic()
                    writer.write(b"GET / HTTP/1.1\r\nHost: load\r\nConnection: close\r\n\r\n")
                    await writer.drain()
                    status, headers, body = await asyncio.wait_for(read_answer(reader), 30)
                    return Answer(status, headers, body, time.monotonic() - start)
                except asyncio.TimeoutError:
                    return None
                finally:
                    close_abortively(writer)

            tasks = [asyncio.ensure_future(one()) for _ in range(self.COUNT)]
            await asyncio.sleep(1)
            go.set()
            return await asyncio.gather(*tasks)

        return run(scenario())

    def check_burst(self, label, answers):
        hung = [a for a in answers if a is None]
        ok = [a for a in answers if a is not None and a.status == 200]
        refused = [a for a in answers if a is not None and a.status == 500]
        other = [a for a in answers if a is not None and a.status not in (200, 500)]
        slowest = max((a.seconds for a in answers if a), default=0)
        figure(f"max_connections={self.MAX_CONNECTIONS} squeeze, {label}: "
               f"{len(answers) - len(hung)}/{self.COUNT} answered: {len(ok)} pages, "
               f"{len(refused)} database errors, slowest {slowest:.2f} s")
        self.assertEqual(hung, [], f"{label}: requests without an answer in 30 s")
        self.assertEqual(other, [], label)
        for a in ok:
            self.assertEqual(a.body, self.reference, a)
        for a in refused:
            self.assertEqual(a.headers.get("content-type"), "text/plain; charset=utf-8", a)
            self.assertRegex(a.body.decode(), r"^[^\n]*(too many clients|connection slots)[^\n]*\n$", a)
        return ok, refused

    def test_every_request_is_answered(self):
        self.restart_cluster(self.MAX_CONNECTIONS)
        try:
            got = self.db.psql("SHOW max_connections;\n").strip()
            self.assertEqual(got, str(self.MAX_CONNECTIONS))
            self.check_burst("all slots free", self.burst())
            self.assertFdsBackToBaseline()
            # The cluster forks its sessions one by one, so a burst alone rarely fills 50 slots:
            # other sessions hold all but one of the application's slots (three stay reserved
            # for superusers).
            holders = self.hold_sessions(self.MAX_CONNECTIONS - 3 - 1)
            try:
                ok, refused = self.check_burst("one slot free", self.burst())
            finally:
                self.release_sessions(holders)
        finally:
            self.restart_cluster(None)
        self.assertGreater(len(ok), 0, "no page got through the one free slot")
        self.assertGreater(len(refused), 0, "no request met the full database")
        self.assertFdsBackToBaseline()
        self.report_memory("max_connections squeeze")
        self.assertServerUp()


class DatabaseKilled(LoadTestCase):
    """The cluster killed in the middle of a burst, then started again."""

    WORKERS = 20

    def test_requests_fail_cleanly_then_recover(self):
        state = cluster_state_dir()
        pg_ctl = "/usr/lib/postgresql/15/bin/pg_ctl"
        script = os.path.join(lib.Config.source_dir, "scripts", "testdb")

        async def scenario():
            phase = {"name": "before"}
            log = []  # (phase, answer or failure text)
            stop = asyncio.Event()

            async def worker():
                while not stop.is_set():
                    began = phase["name"]
                    try:
                        a = await fetch("/", 10)
                    except asyncio.TimeoutError:
                        a = "no answer within 10 s"
                    except (OSError, asyncio.IncompleteReadError, ValueError) as e:
                        a = f"{type(e).__name__}: {e}"
                    # A request that spans a change of phase counts for neither.
                    ended = phase["name"]
                    log.append((began if began == ended else f"{began}-{ended}", a))

            async def cluster(cmd):
                proc = await asyncio.create_subprocess_exec(
                    *cmd, cwd="/", env=self.lock.env_for_children(), stdout=asyncio.subprocess.DEVNULL,
                    stderr=asyncio.subprocess.PIPE)
                _, err = await asyncio.wait_for(proc.communicate(), 120)
                self.assertEqual(proc.returncode, 0, f"{cmd}: {err.decode()}")

            workers = [asyncio.ensure_future(worker()) for _ in range(self.WORKERS)]
            await asyncio.sleep(1.5)
            phase["name"] = "kill"
            await cluster(as_cluster_owner([pg_ctl, "-D", os.path.join(state, "data"),
                                            "-m", "immediate", "-w", "stop"]))
            phase["name"] = "down"
            await asyncio.sleep(2)
            phase["name"] = "restart"
            await cluster([script, "start"])
            phase["name"] = "after"
            await asyncio.sleep(2)
            stop.set()
            await asyncio.gather(*workers)
            return log

        try:
            log = run(scenario())
        finally:
            subprocess.run([script, "start"], capture_output=True, timeout=120,
                           env=self.lock.env_for_children())
        by_phase = {}
        for name, a in log:
            by_phase.setdefault(name, []).append(a)
        failures = [(n, a) for n, a in log if isinstance(a, str)]
        self.assertEqual(failures[:5], [], f"{len(failures)} requests without a complete answer")
        for name, answers in by_phase.items():
            for a in answers:
                self.assertIn(a.status, (200, 500), (name, a))
                if a.status == 200:
                    self.assertEqual(a.body, self.reference, (name, a))
                else:
                    self.assertEqual(a.headers.get("content-type"), "text/plain; charset=utf-8")
                    self.assertRegex(a.body.decode(), r"^[^\n]+\n$", (name, a))
        for name in ("before", "after"):
            self.assertTrue(by_phase.get(name), f"no request {name} the outage")
        self.assertTrue(all(a.status == 200 for a in by_phase["before"]), by_phase["before"][:3])
        down = by_phase.get("down", [])
        self.assertTrue(down, "no request while the database was down")
        for a in down:
            self.assertEqual(a.status, 500, a)
            self.assertRegex(a.body.decode(), r"(?i)5432.*refused", a)
        # The pages come back without restarting the server.
        self.assertTrue(all(a.status == 200 for a in by_phase["after"]), by_phase["after"][:3])
        self.assertEqual(self.server.proc.pid, self.pid)
        counts = ", ".join(f"{n} {sum(1 for a in answers if a.status == 200)}/{len(answers)} pages"
                           for n, answers in by_phase.items())
        figure(f"database killed: {counts}")
        self.assertFdsBackToBaseline()
        self.report_memory("database killed")
        self.assertServerUp()


class HostileBase(LoadTestCase):
    def hostile(self, label, bound_mib, coro_fn):
        async def scenario():
            normal = NormalClient(self.reference)
            normal.start()
            try:
                result = await asyncio.wait_for(coro_fn(), 120)
            finally:
                await normal.stop()
            return normal, result

        normal, result = run(scenario())
        self.assertTrue(self.server.alive(), f"server died under {label}")
        normal.report(self, label)
        self.assertFdsBackToBaseline()
        self.report_memory(label, bound_mib)
        self.assertServerUp()
        return result

class HostileClients(HostileBase):
    """Clients that misbehave while a normal client keeps being served."""

    def test_vanishing_clients(self):
        async def vanish(n):
            reader, writer = await asyncio.open_connection(lib.HOST, lib.PORT)
            writer.write(b"GET / HTTP/1.1\r\nHost: load\r\n\r\n" * 3)
            await writer.drain()
            if n % 2:
                await reader.read(10)  # the answer has begun
            close_abortively(writer)  # the client is simply gone

        async def many():
            for _ in range(20 if LONG else 5):
                await asyncio.gather(*(vanish(n) for n in range(100)))
        self.hostile("vanishing clients", 16, many)

    def test_garbage(self):
        inputs = [os.urandom(4096), b"\x00" * 4096, b"GET / HTTP/1.1\r\n\x01\x02\r\n\r\n",
                  b"\r\n" * 1000, b"GET " + b"/" * 70000 + b" HTTP/1.1\r\n\r\n",
                  b"GET / HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
                  b"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"]

        async def send(data):
            reader, writer = await asyncio.open_connection(lib.HOST, lib.PORT)
            try:
                writer.write(data)
                await writer.drain()
                return await asyncio.wait_for(reader.read(), READ_WINDOW + slack() + 5)
            except (ConnectionResetError, BrokenPipeError):
                return b"reset"
            finally:
                close_abortively(writer)

        async def many():
            count = 1400 if LONG else 350
            return await asyncio.gather(*(send(inputs[i % len(inputs)]) for i in range(count)))

        answers = self.hostile("garbage", 16, many)
        # Each is refused with a 4xx answer (or cut off), never served.
        for a in answers:
            self.assertTrue(a == b"reset" or a == b"" or re.match(rb"HTTP/1\.1 4\d\d ", a), a[:200])

    def test_pipelined_requests(self):
        count = 1000

        async def pipeline():
            reader, writer = await asyncio.open_connection(lib.HOST, lib.PORT)
            try:
                one = b"GET " + NO_DB_PATH.encode() + b" HTTP/1.1\r\nHost: load\r\n\r\n"
                writer.write(one * (count - 1) + b"GET / HTTP/1.1\r\nHost: load\r\n"
                             b"Connection: close\r\n\r\n")
                await writer.drain()
                statuses = []
                last = None
                for _ in range(count):
                    status, _, body = await read_answer(reader)
                    statuses.append(status)
                    last = body
                rest = await reader.read()
                return statuses, last, rest
            finally:
                close_abortively(writer)

        statuses, last, rest = self.hostile("1000 pipelined requests", 16, pipeline)
        self.assertEqual(statuses, [404] * (count - 1) + [200])
        self.assertEqual(last, self.reference)
        self.assertEqual(rest, b"", "bytes after the last answer")

    def test_unread_large_body(self):
        size = 100 * MIB
        head = (f"GET / HTTP/1.1\r\nHost: load\r\nContent-Length: {size}\r\n\r\n").encode()

        def upload(result):
            # A plain blocking socket in its own thread: the body goes out while the answer is read.
            sock = socket.create_connection((lib.HOST, lib.PORT), timeout=30)
            sent = [0]

            def pump():
                chunk = b"b" * (256 * 1024)
                try:
                    sock.sendall(head)
                    while sent[0] < size:
                        sock.sendall(chunk)
                        sent[0] += len(chunk)
                except OSError:
                    pass

            t = threading.Thread(target=pump, daemon=True)
            t.start()
            data = b""
            try:
                while True:
                    got = sock.recv(65536)
                    if not got:
                        break
                    data += got
            except OSError:
                pass
            t.join(30)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET)
            sock.close()
            result.append((data, sent[0]))

        async def run_uploads():
            results = []
            loop = asyncio.get_running_loop()
            await asyncio.gather(*(loop.run_in_executor(None, upload, results) for _ in range(2)))
            return results

        results = self.hostile("100 MiB unread body", 16, run_uploads)
        for data, _ in results:
            m = re.match(rb"HTTP/1\.1 (\d+) .*?\r\n\r\n", data, re.S)
            self.assertTrue(m, data[:300])
            self.assertEqual(m.group(1), b"200", data[:300])
            self.assertIn(b"connection: close", data[:m.end()].lower())
            self.assertEqual(data[m.end():], self.reference)


class LargeHeads(HostileBase):
    """A hundred heads of a megabyte at once, on a server of its own: the memory they take
    stays with the allocator and would hide what the other hostile cases take."""

    def test_large_heads(self):
        # 1 MiB of header fields, under the server's head limit, and just over it.
        field = b"X-Large: " + b"v" * 1013 + b"\r\n"  # 1024 bytes
        fits = b"GET " + NO_DB_PATH.encode() + b" HTTP/1.1\r\nHost: load\r\n" + field * 1000 + b"\r\n"
        over = b"GET " + NO_DB_PATH.encode() + b" HTTP/1.1\r\nHost: load\r\n" + field * 1100 + b"\r\n"

        async def send(data):
            reader, writer = await asyncio.open_connection(lib.HOST, lib.PORT)
            try:
                writer.write(data)
                await writer.drain()
                status, _, _ = await read_answer(reader)
                return status
            except (ConnectionResetError, BrokenPipeError):
                return "reset"
            finally:
                close_abortively(writer)

        async def many():
            return await asyncio.gather(*(send(fits if i % 2 == 0 else over) for i in range(100)))

        statuses = self.hostile("100 large heads", 200, many)
        self.assertEqual(statuses[0::2], [404] * 50)
        self.assertEqual([s for s in statuses[1::2] if s not in (431, "reset")], [])
        self.assertIn(431, statuses[1::2])


class WriteDeadline(LoadTestCase):
    """Pages waiting on a database that stopped answering (its postmaster paused)."""

    COUNT = 5

    def test_connection_closed_at_deadline_and_database_released(self):
        pid = postmaster_pid()
        os.kill(pid, signal.SIGSTOP)
        try:
            async def one():
                start = time.monotonic()
                reader, writer = await asyncio.open_connection(lib.HOST, lib.PORT)
                writer.write(b"GET / HTTP/1.1\r\nHost: load\r\n\r\n")
                await writer.drain()
                try:
                    got = await asyncio.wait_for(reader.read(), WRITE_WINDOW + 15)
                except ConnectionResetError:
                    got = b""
                except asyncio.TimeoutError:
                    got = None
                close_abortively(writer)
                return time.monotonic() - start, got

            async def scenario():
                tasks = [asyncio.ensure_future(one()) for _ in range(self.COUNT)]
                await asyncio.sleep(2)
                waiting = sockets_to_port(self.pid, 5432)
                results = await asyncio.gather(*tasks)
                return waiting, results

            waiting, results = run(scenario())
            released = wait_until(lambda: sockets_to_port(self.pid, 5432) == 0, 2)
            left = sockets_to_port(self.pid, 5432)
        finally:
            os.kill(pid, signal.SIGCONT)
        times = [t for t, _ in results]
        figure(f"write deadline: {self.COUNT} pages waiting on {waiting} database connections, "
               f"closed after {min(times):.2f}-{max(times):.2f} s, {left} database connections left")
        self.assertEqual(waiting, self.COUNT, "the pages were not waiting on the database")
        for t, got in results:
            self.assertIsNotNone(got, "connection still open long after the write deadline")
            self.assertGreaterEqual(t, WRITE_WINDOW - 0.5)
            self.assertLessEqual(t, WRITE_WINDOW + slack())
            self.assertEqual(got, b"", "an answer came although the database never did")
        self.assertTrue(released, f"{left} database connections still held after the deadline")
        self.assertFdsBackToBaseline()
        # The database answers again: so do the pages.
        self.assertTrue(wait_until(lambda: run(fetch("/", 10)).status == 200, 15))
        self.report_memory("write deadline")
        self.assertServerUp()


def main():
    global SANITIZER, FIGURES
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--sanitizer", choices=("none", "address", "thread"), default="none")
    parser.add_argument("--figures", help="file to write the figures to (replaced)")
    opts, rest = parser.parse_known_args()
    SANITIZER = opts.sanitizer
    if opts.figures:
        FIGURES = opts.figures
        os.makedirs(os.path.dirname(os.path.abspath(FIGURES)), exist_ok=True)
        open(FIGURES, "w", encoding="utf-8").close()
    argv = lib.parse_args(rest)
    unittest.main(argv=argv, verbosity=2)


if __name__ == "__main__":
    main()
