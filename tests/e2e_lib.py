"""Helpers for the end-to-end tests: the real server binary in a scratch working
directory, the tests' PostgreSQL cluster through psql, and plain HTTP/1.1 requests.

Only the Python standard library is used. Every wait is bounded.
"""

import argparse
import datetime
import fcntl
import http.client
import os
import random
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HOST = "127.0.0.1"
PORT = 8080
PG_USER = "kronara"

# Article ids used by the tests. The demo data uses small ids; each test class keeps
# to its own block so that a leftover of one class never disturbs another.
ID_BASE = 880000


class Config:
    web = None          # path of the server binary
    source_dir = None   # the checkout (templates, scripts, demo data)
    screenshots = None  # where the browser test saves its pictures and audit reports
    audit_tools = None  # where scripts/audit-tools installed the page auditors


def parse_args(argv=None):
    """Reads the options CTest passes; the rest goes to unittest (test names)."""
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--web", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--screenshots")
    parser.add_argument("--audit-tools")
    opts, rest = parser.parse_known_args(argv)
    Config.web = os.path.abspath(opts.web)
    Config.source_dir = os.path.abspath(opts.source_dir)
    Config.screenshots = opts.screenshots
    Config.audit_tools = opts.audit_tools
    return [sys.argv[0]] + rest


def main():
    argv = parse_args()
    unittest.main(argv=argv, verbosity=2)


def exit_on_signal(signum, frame):
    """A handler for SIGTERM (CTest's time-out): exits the way a death by that signal is
    reported (128 + its number), unwinding, so that a test's teardown still runs."""
    raise SystemExit(128 + signum)


# ---------------------------------------------------------------------------
# The ports lock

def flock_waiting(path, wait_seconds, pause):
    """A descriptor of `path` (created when missing) holding its exclusive lock, taken within
    `wait_seconds`, trying every `pause` s; None when another holder kept it that long."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o666)
    deadline = time.monotonic() + wait_seconds
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return fd
        except BlockingIOError:
            if time.monotonic() > deadline:
                os.close(fd)
                return None
            time.sleep(pause)


class PortsLock:
    """The lock every user of the fixed ports 5432 and 8080 holds.

    When the caller (scripts/test) already holds it, it says so in WEB_PORTS_LOCK_HELD,
    and taking it again here would wait for ourselves.
    """

    def __init__(self, wait_seconds=300):
        self.wait_seconds = wait_seconds
        self.fd = None

    def acquire(self):
        if os.environ.get("WEB_PORTS_LOCK_HELD"):
            return
        path = os.path.join(os.environ.get("TMPDIR") or "/tmp", "ports-5432-8080.lock")
        self.fd = flock_waiting(path, self.wait_seconds, 0.2)
        if self.fd is None:
            raise AssertionError(f"ports 5432 and 8080 are in use by another run (lock {path} is held)")

    def release(self):
        if self.fd is not None:
            fcntl.flock(self.fd, fcntl.LOCK_UN)
            os.close(self.fd)
            self.fd = None

    def env_for_children(self):
        """Environment for scripts that would take the lock themselves."""
        env = dict(os.environ)
        env["WEB_PORTS_LOCK_HELD"] = "1"
        return env


def port_busy(port, host=HOST):
    try:
        with socket.create_connection((host, port), timeout=1):
            return True
    except OSError:
        return False


def require_free_port(port=PORT):
    if port_busy(port):
        raise AssertionError(f"port {port} on {HOST} is busy: another program listens there")


# ---------------------------------------------------------------------------
# The database

class Database:
    """psql access to the tests' cluster as the application's role."""

    def __init__(self, scratch, port=None):
        env = self._pgtest_env()
        self.host = env["PGTEST_HOST"]
        self.port = str(port or env["PGTEST_PORT"])
        self.dbname = env["PGTEST_DBNAME"]
        self.password_file = os.path.join(env["PGTEST_SECRETS"], PG_USER)
        if not os.path.isfile(self.password_file):
            raise AssertionError(f"no password file for {PG_USER} in PGTEST_SECRETS; "
                                 "is the test cluster set up (scripts/testdb start)?")
        with open(self.password_file, encoding="utf-8") as f:
            password = f.read()
        # A private passfile keeps the password off command lines and out of the environment.
        self.passfile = os.path.join(scratch, f"pgpass-{self.port}")
        fields = [self.host, self.port, self.dbname, PG_USER, password]
        line = ":".join(v.replace("\\", "\\\\").replace(":", "\\:") for v in fields)
        fd = os.open(self.passfile, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(line + "\n")
        self.psql_bin = shutil.which("psql") or "/usr/lib/postgresql/15/bin/psql"
        try:
            self.psql("SELECT 1;\n")
        except AssertionError as e:
            raise AssertionError(f"the tests' PostgreSQL cluster on {self.host}:{self.port} cannot be "
                                 f"used (scripts/test starts it; by hand: scripts/testdb start): {e}")

    @staticmethod
    def _pgtest_env_state():
        return os.path.dirname(Database._pgtest_env()["PGTEST_SECRETS"])

    @staticmethod
    def _pgtest_env():
        keys = ("PGTEST_HOST", "PGTEST_PORT", "PGTEST_DBNAME", "PGTEST_SECRETS")
        if all(os.environ.get(k) for k in keys):
            return {k: os.environ[k] for k in keys}
        # Run outside scripts/test: ask the cluster script where its cluster lives.
        script = os.path.join(Config.source_dir, "scripts", "testdb")
        out = subprocess.run([script, "env"], capture_output=True, text=True, timeout=30)
        if out.returncode != 0:
            raise AssertionError(f"scripts/testdb env failed: {out.stderr.strip()}")
        env = {}
        for line in out.stdout.splitlines():
            m = re.match(r"export (\w+)=(.*)$", line.strip())
            if m:
                env[m.group(1)] = m.group(2)
        missing = [k for k in keys if not env.get(k)]
        if missing:
            raise AssertionError(f"scripts/testdb env does not give {missing}")
        return env

    def psql(self, sql, timeout=30):
        """Runs SQL in one session; returns the unaligned, tuples-only output."""
        env = dict(os.environ)
        env["PGPASSFILE"] = self.passfile
        env.pop("PGPASSWORD", None)
        cmd = [self.psql_bin, "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
               "-h", self.host, "-p", str(self.port), "-U", PG_USER, "-d", self.dbname, "-f", "-"]
        out = subprocess.run(cmd, input=sql, capture_output=True, text=True, env=env,
                             timeout=timeout)
        if out.returncode != 0:
            raise AssertionError(f"psql failed ({out.returncode}): {out.stderr.strip()}\nSQL: {sql}")
        return out.stdout

    def server_env(self):
        """What the server needs to log in: the password file, never the password itself."""
        return {"DB_PASSWORD_FILE": self.password_file}

    def insert(self, rows):
        """Inserts rows (dicts with id, title, content, slug, original_url, source_id and
        created_at, the last one an SQL expression; None for a text is NULL), replacing
        rows of the same ids."""
        ids = ",".join(str(r["id"]) for r in rows)
        values = ",\n".join(
            "({id}, {title}, {content}, {slug}, {url}, {source}, {created})".format(
                id=int(r["id"]), title=sql_text(r["title"]), content=sql_text(r["content"]),
                slug=sql_text(r["slug"]), url=sql_text(r.get("original_url", "https://example.com/a")),
                source=int(r.get("source_id", 1)), created=r["created_at"])
            for r in rows)
        self.psql(f"BEGIN;\nDELETE FROM articles WHERE id IN ({ids});\n"
                  "INSERT INTO articles (id, title, content, slug, original_url, source_id, created_at)"
                  f" VALUES\n{values};\nCOMMIT;\n")

    def delete(self, ids):
        if ids:
            self.psql("DELETE FROM articles WHERE id IN (%s);\n" % ",".join(str(int(i)) for i in ids))

    def count_listed(self, day, next_day):
        """How many rows the day listing would return for the two dates."""
        out = self.psql("SELECT count(*) FROM articles WHERE created_at > '%s' AND created_at < '%s'"
                        " AND LENGTH(content) > 10;\n" % (day, next_day))
        return int(out.strip())


# What pg_stat_activity shows of the home page's statement.
HOME_QUERY_LIKE = "%LENGTH(content) > 10 order by id desc%"


class TableLock:
    """A psql session that holds an exclusive lock on the articles table, so that the home
    page's query waits for as long as the lock is held: a database that does not answer."""

    def __init__(self, db):
        env = dict(os.environ)
        env["PGPASSFILE"] = db.passfile
        env.pop("PGPASSWORD", None)
        self.proc = subprocess.Popen(
            [db.psql_bin, "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", db.host,
             "-p", str(db.port), "-U", PG_USER, "-d", db.dbname],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=env)
        self.proc.stdin.write("BEGIN;\nLOCK TABLE articles IN ACCESS EXCLUSIVE MODE;\n"
                              "SELECT 'locked';\n")
        self.proc.stdin.flush()
        ready, _, _ = select.select([self.proc.stdout], [], [], 20)
        line = self.proc.stdout.readline() if ready else ""
        if line.strip() != "locked":
            err = self.release()
            raise AssertionError(f"could not lock the articles table: {line!r} {err!r}")

    def release(self):
        """Ends the session; returns what psql wrote to standard error."""
        if self.proc.returncode is not None:
            return ""
        try:
            return self.proc.communicate("ROLLBACK;\n", timeout=10)[1]
        except (OSError, ValueError, subprocess.TimeoutExpired):
            self.proc.kill()
            return self.proc.communicate(timeout=10)[1]


def free_port_block(count, low=20000, high=32000):
    """The first of `count` consecutive ports on 127.0.0.1 that nothing listens on, below the
    kernel's ephemeral range, so that outgoing connections never take them meanwhile."""
    for _ in range(200):
        first = random.randrange(low, high - count)
        socks = []
        try:
            for p in range(first, first + count):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                socks.append(s)
                s.bind((HOST, p))
            return first
        except OSError:
            continue
        finally:
            for s in socks:
                s.close()
    raise AssertionError(f"no {count} consecutive free ports between {low} and {high}")


class Topology:
    """The tests' cluster moved off 5432 behind PgBouncer on 127.0.0.1:5432 (scripts/lib/pool.sh):
    "pooled", or "replicated" with streaming replicas behind HAProxy. The caller holds the
    ports lock and the whole test suite's attention (RUN_SERIAL): stop() gives 5432 back to the
    tests' cluster."""

    def __init__(self, mode, env, replicas=2, poolers=2):
        self.mode = mode
        # A fixed place, so that scripts/testdb can stop what a test cut short left running.
        self.dir = os.path.join(os.environ.get("TMPDIR") or "/tmp", "web-test-topology")
        self.env = env
        self.replicas = replicas if mode == "replicated" else 0
        self.poolers = poolers
        self.state = Database._pgtest_env_state()
        self.first_port = None

    def sh(self, *args, timeout=120):
        """Runs a function of the scripts' libraries with `args`; returns its standard output."""
        lib = os.path.join(Config.source_dir, "scripts", "lib")
        script = (f'. "{lib}/common.sh" && . "{lib}/pg.sh" && . "{lib}/pool.sh" && "$@"')
        out = subprocess.run(["bash", "-c", script, "pool"] + [str(a) for a in args],
                             capture_output=True, text=True, timeout=timeout, env=self.env)
        if out.returncode != 0:
            raise AssertionError(f"{' '.join(map(str, args))} failed ({out.returncode}): "
                                 f"{out.stderr.strip()[-2000:]}")
        return out.stdout

    def testdb(self, action):
        script = os.path.join(Config.source_dir, "scripts", "testdb")
        out = subprocess.run([script, action], capture_output=True, text=True, timeout=120,
                             env=self.env)
        if out.returncode != 0:
            raise AssertionError(f"scripts/testdb {action}: {out.stderr.strip()}")

    def replica(self, i):
        return os.path.join(self.dir, f"replica-{i}")

    def start(self):
        self.first_port = free_port_block(self.replicas + 2)
        self.testdb("stop")
        try:
            if os.path.isdir(self.dir):
                self.sh("pool_topology_stop", self.dir, self.state)
                shutil.rmtree(self.dir)
            # The cluster's owner runs the daemons and must reach their directories.
            os.mkdir(self.dir, 0o711)
            os.chmod(self.dir, 0o711)
            self.sh("pool_topology_start", self.dir, self.mode, self.state, "test",
                    self.first_port, self.replicas, self.poolers)
        except BaseException:
            self.stop()
            raise

    def stop(self):
        """Stops the topology and starts the tests' cluster on 5432 again."""
        try:
            self.sh("pool_topology_stop", self.dir, self.state)
        finally:
            try:
                self.testdb("start")
            finally:
                shutil.rmtree(self.dir, ignore_errors=True)


def sql_text(value):
    """An SQL string literal (standard_conforming_strings is on); None is NULL."""
    if value is None:
        return "NULL"
    if "\x00" in value:
        raise ValueError("NUL in SQL text")
    return "'" + value.replace("'", "''") + "'"


# ---------------------------------------------------------------------------
# The server

def write_files(root, files):
    """files: relative path -> text content."""
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def copy_site_templates(workdir):
    for d in ("web/tpl", "web/data"):
        src = os.path.join(Config.source_dir, d)
        if os.path.isdir(src):
            shutil.copytree(src, os.path.join(workdir, d))


def terminate(proc, timeout=10):
    """Asks a child process to stop, kills it when it has not within `timeout` seconds, and
    waits for it."""
    proc.terminate()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=timeout)


class Server:
    """The server binary running in `workdir`, with its output collected."""

    def __init__(self, workdir, env=None):
        self.workdir = workdir
        self.env = dict(os.environ)
        self.env.pop("DB_PASSWORD", None)
        self.env.pop("DB_PASSWORD_FILE", None)
        self.env.update(env or {})
        self.proc = None
        self.stdout = bytearray()
        self.stderr = bytearray()
        self._lock = threading.Lock()
        self._threads = []

    def _pump(self, pipe, buf):
        while True:
            chunk = pipe.read1(65536) if hasattr(pipe, "read1") else pipe.read(65536)
            if not chunk:
                return
            with self._lock:
                buf.extend(chunk)

    def launch(self):
        self.proc = subprocess.Popen([Config.web], cwd=self.workdir, env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        for pipe, buf in ((self.proc.stdout, self.stdout), (self.proc.stderr, self.stderr)):
            t = threading.Thread(target=self._pump, args=(pipe, buf), daemon=True)
            t.start()
            self._threads.append(t)

    def start(self, timeout=30):
        """Starts the server and waits until it accepts connections on 8080."""
        require_free_port()
        self.launch()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                self.join_output()
                raise AssertionError(
                    f"server exited with {self.proc.returncode} during start-up; "
                    f"stdout: {self.out()!r} stderr: {self.err()!r}")
            if port_busy(PORT):
                return
            time.sleep(0.05)
        self.kill()
        raise AssertionError(f"server did not listen on {HOST}:{PORT} within {timeout} s")

    def out(self):
        with self._lock:
            return bytes(self.stdout).decode("utf-8", "replace")

    def err(self):
        with self._lock:
            return bytes(self.stderr).decode("utf-8", "replace")

    def wait_exit(self, timeout):
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError(f"server still running after {timeout} s")
        self.join_output()
        return code

    def join_output(self):
        for t in self._threads:
            t.join(timeout=5)
        if not any(t.is_alive() for t in self._threads):
            for pipe in (self.proc.stdout, self.proc.stderr):
                pipe.close()

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def kill(self):
        if self.alive():
            terminate(self.proc)
        if self.proc is not None:
            self.join_output()

    def stop_checked(self):
        """Stops the server; fails if it had died or wrote anything to standard error
        (a sanitizer report, for instance) while serving."""
        was_alive = self.alive()
        code = self.proc.returncode if not was_alive else None
        self.kill()
        problems = []
        if not was_alive:
            problems.append(f"server died while serving (exit status {code})")
        if self.err():
            problems.append(f"server wrote to standard error: {self.err()}")
        if problems:
            raise AssertionError("; ".join(problems))


# ---------------------------------------------------------------------------
# HTTP

class Response:
    def __init__(self, status, reason, headers, body):
        self.status = status
        self.reason = reason
        self.headers = headers  # list of (name, value)
        self.body = body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def text(self):
        return self.body.decode("utf-8")

    def __repr__(self):
        return f"<{self.status} {self.headers} {self.body[:300]!r}>"


def request(method, target, body=None, headers=None, timeout=20):
    """One request on a fresh connection. `target` is sent exactly as given."""
    conn = http.client.HTTPConnection(HOST, PORT, timeout=timeout)
    try:
        conn.putrequest(method, target, skip_accept_encoding=True)
        for k, v in (headers or {}).items():
            conn.putheader(k, v)
        if body is not None:
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        resp = conn.getresponse()
        data = resp.read()
        return Response(resp.status, resp.reason, resp.getheaders(), data)
    finally:
        conn.close()


def get(target, **kw):
    return request("GET", target, **kw)


# ---------------------------------------------------------------------------
# Time

def wait_clear_of_midnight(margin_seconds=90):
    """Sleeps past local midnight when it is close, so that "today" stays one day
    for the length of a test class."""
    now = datetime.datetime.now()
    midnight = (now + datetime.timedelta(days=1)).replace(hour=0, minute=0, second=0, microsecond=0)
    left = (midnight - now).total_seconds()
    if left < margin_seconds:
        time.sleep(left + 2)


def local_date_ahead_zone():
    """A POSIX TZ value one day ahead of UTC, and the date it gives now.

    The server takes "today" from its local zone; a day no test row is stored on
    shows the empty home page without touching anyone's rows.
    """
    tz = "AHEAD-24"
    today = (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=1)).date()
    return tz, today


class ClassFixture(unittest.TestCase):
    """Class-wide state: a scratch directory (`scratch`), the ports lock (`lock`) and a server
    (`server`, started by the subclass).

    setUpClass takes the directory and the lock, then runs `set_up_class`. Whether that fails
    or the class is torn down, the server is killed (at teardown it is first stopped and its
    exit checked), `release_class` undoes the rest of what the class set up, and the lock and
    the directory go, in that order.
    """

    scratch_prefix = "web-e2e-"

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix=cls.scratch_prefix)
        cls.lock = PortsLock()
        cls.lock.acquire()
        cls.server = None
        try:
            cls.set_up_class()
        except BaseException:
            cls._cleanup()
            raise

    @classmethod
    def set_up_class(cls):
        """Starts `server` and whatever it needs."""

    @classmethod
    def release_class(cls):
        """Removes what set_up_class made besides the server, after the server is killed."""

    @classmethod
    def _cleanup(cls):
        try:
            if cls.server is not None:
                cls.server.kill()
            cls.release_class()
        finally:
            cls.lock.release()
            shutil.rmtree(cls.scratch, ignore_errors=True)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.server.stop_checked()
        finally:
            cls._cleanup()


class ServerTestCase(ClassFixture):
    """A class-wide server in a scratch directory, with the ports lock held.

    Subclasses set `templates` (relative path -> text) or `site_templates = True`,
    and may set `rows` (inserted before the server starts, removed afterwards) and
    `server_env`.
    """

    templates = {}
    site_templates = False
    rows = []
    server_env = {}
    needs_db = True

    @classmethod
    def set_up_class(cls):
        cls.db = None
        wait_clear_of_midnight()
        cls.workdir = os.path.join(cls.scratch, "work")
        os.makedirs(cls.workdir)
        if cls.site_templates:
            copy_site_templates(cls.workdir)
        write_files(cls.workdir, cls.templates)
        env = dict(cls.server_env)
        if cls.needs_db:
            cls.db = Database(cls.scratch)
            env.update(cls.db.server_env())
            if cls.rows:
                cls.db.insert(cls.rows)
        cls.server = Server(cls.workdir, env)
        cls.server.start()

    @classmethod
    def release_class(cls):
        if cls.db is not None and cls.rows:
            cls.db.delete([r["id"] for r in cls.rows])

    # Assertions shared by the classes.

    def assertErrorResponse(self, resp, status, message):
        self.assertEqual(resp.status, status, resp)
        self.assertEqual(resp.header("Content-Type"), "text/plain; charset=utf-8", resp)
        self.assertEqual(resp.header("X-Content-Type-Options"), "nosniff", resp)
        self.assertEqual(resp.body, (message + "\n").encode("utf-8"), resp)

    def assertHtmlPage(self, resp):
        self.assertEqual(resp.status, 200, resp)
        self.assertEqual(resp.header("Content-Type"), "text/html; charset=utf-8", resp)
        self.assertIsNone(resp.header("X-Content-Type-Options"), resp)
