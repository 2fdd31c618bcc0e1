"""End-to-end tests of the pooled and replicated topologies: the real server binary on
127.0.0.1:8080 connecting, as always, to 127.0.0.1:5432, where PgBouncer (started from
deploy/pgbouncer/pgbouncer.ini) now answers in front of the tests' cluster, or in front of
HAProxy and two streaming replicas of it.

Each class is one CTest test; it moves the tests' cluster off 5432 for its length and
gives the port back at the end, so CTest runs it alone (RUN_SERIAL).
"""

import os
import re
import socket
import time

import e2e_lib as lib
from e2e_lib import HOME_QUERY_LIKE, ID_BASE, get

MIDNIGHT = "date_trunc('day', now())"
AGE_RE = re.compile(rb"Prije (-?\d+) (minuta|sati)\.")


def row(n, created_at, **kw):
    r = {"id": n, "title": f"Naslov {n}", "content": f"Sadrzaj clanka {n}.", "slug": f"clanak-{n}",
         "original_url": f"https://example.com/{n}", "source_id": n % 3, "created_at": created_at}
    r.update(kw)
    return r


def today_ago(interval):
    return f"greatest(now() - interval '{interval}', {MIDNIGHT} + interval '1 second')"


def snapshot(paths):
    """Status, headers but the date, and body of each page."""
    out = {}
    for p in paths:
        r = get(p)
        out[p] = (r.status, [(k, v) for k, v in r.headers if k.lower() != "date"], r.body)
    return out


class TopologyTestCase(lib.ClassFixture):
    """A class-wide topology and a server in front of it, with the ports lock held."""

    scratch_prefix = "web-pool-"
    mode = None
    templates = {}
    site_templates = False
    rows = []

    @classmethod
    def before_topology(cls):
        """Runs against the tests' cluster on 5432, before it moves."""

    @classmethod
    def set_up_class(cls):
        cls.topology = None
        cls.db = None
        lib.wait_clear_of_midnight()
        cls.workdir = os.path.join(cls.scratch, "work")
        os.makedirs(cls.workdir)
        if cls.site_templates:
            lib.copy_site_templates(cls.workdir)
        lib.write_files(cls.workdir, cls.templates)
        cls.db = lib.Database(cls.scratch)
        if cls.rows:
            cls.db.insert(cls.rows)
        cls.before_topology()
        cls.topology = lib.Topology(cls.mode, cls.lock.env_for_children())
        cls.topology.start()
        cls.server = cls.start_server(cls.db.server_env())

    @classmethod
    def start_server(cls, env):
        server = lib.Server(cls.workdir, env)
        server.start()
        return server

    @classmethod
    def release_class(cls):
        if cls.topology is not None:
            cls.topology.stop()
        if cls.rows and cls.db is not None:
            cls.db.delete([r["id"] for r in cls.rows])

    def restart_server(self, env):
        """Replaces the class's server with one started with `env`."""
        self.server.stop_checked()
        type(self).server = None
        type(self).server = self.start_server(env)

    def assertHtmlPage(self, resp):
        self.assertEqual(resp.status, 200, resp)
        self.assertEqual(resp.header("Content-Type"), "text/html; charset=utf-8", resp)

    def assertErrorText(self, resp, status, pattern):
        self.assertEqual(resp.status, status, resp)
        self.assertEqual(resp.header("Content-Type"), "text/plain; charset=utf-8", resp)
        self.assertRegex(resp.text(), pattern)


class Pooled(TopologyTestCase):
    """PgBouncer (two processes sharing the port) in front of the tests' cluster."""

    mode = "pooled"
    site_templates = True
    B = ID_BASE + 1100
    rows = [
        row(B + 1, today_ago("2 hours"), title="Kisa & vjetar <i>sutra</i>", slug="kisa-i-vjetar",
            content="Prvi pasus.\nDrugi <b>pasus</b>."),
        row(B + 2, today_ago("3 hours"), title="Druga vijest"),
        row(B + 3, "'2024-03-07 09:05:00'", title="Stara vijest"),
    ]
    PATHS = ["/", f"/{B + 1}/kisa-i-vjetar", f"/{B + 3}/clanak-{B + 3}", f"/{B + 9}/nema"]

    @classmethod
    def before_topology(cls):
        server = cls.start_server(cls.db.server_env())
        try:
            cls.direct = snapshot(cls.PATHS)
        finally:
            server.stop_checked()

    def test_pages_are_the_same_as_direct(self):
        pooled = snapshot(self.PATHS)
        self.assertEqual([s for s, _, _ in pooled.values()], [200, 200, 200, 404],
                         [b[:200] for _, _, b in pooled.values()])
        for path in self.PATHS:
            with self.subTest(path=path):
                d_status, d_headers, d_body = self.direct[path]
                p_status, p_headers, p_body = pooled[path]
                self.assertEqual((p_status, p_headers), (d_status, d_headers))
                if p_body != d_body:
                    # Only a clock tick of an age text between the two fetches may differ.
                    self.assertEqual(AGE_RE.sub(b"", p_body), AGE_RE.sub(b"", d_body))
                    ticks = [int(b.group(1)) - int(a.group(1)) for a, b in
                             zip(AGE_RE.finditer(d_body), AGE_RE.finditer(p_body))]
                    self.assertTrue(all(t in (0, 1) for t in ticks), ticks)

    def test_wrong_password_is_the_poolers_refusal(self):
        wrong = os.path.join(self.scratch, "wrong-password")
        with open(wrong, "w", encoding="utf-8") as f:
            f.write("not the password")
        self.restart_server({"DB_PASSWORD_FILE": wrong})
        try:
            text = "FATAL: SASL authentication failed (SQLSTATE 08P01)\n"
            home = get("/")
            self.assertErrorText(home, 500, "^" + re.escape(text) + "$")
            self.assertErrorText(get(self.PATHS[1]), 404, "^" + re.escape(text) + "$")
        finally:
            self.restart_server(self.db.server_env())
        self.assertHtmlPage(get("/"))

    def test_database_stopped_and_started_under_the_pooler(self):
        self.assertHtmlPage(get("/"))
        state, port = self.topology.state, self.topology.first_port
        self.topology.sh("pg_stop", state)
        try:
            # The pooler gives up on the login within seconds (query_wait_timeout), well
            # inside the request's 15 s write window.
            # The pooler answers the login itself when it has the server's parameters from
            # an earlier connection; the refusal then ends the query instead. Within a second
            # of a failed attempt it refuses at once (server_login_retry), later after its
            # query_wait_timeout.
            refusal = (r"^(connection to the database lost while reading the result: )?FATAL: "
                       r"(query_wait_timeout|server login has been failing, try again later "
                       r"\(server_login_retry\)) \(SQLSTATE 08P01\)\n$")
            self.assertErrorText(get("/", timeout=10), 500, refusal)
            self.assertErrorText(get(self.PATHS[1], timeout=10), 404, refusal)
        finally:
            self.topology.sh("pg_start", state, "test", port)
        # Back when 20 pages in a row are answered: the kernel spreads the connections over
        # the pooler processes, and each retries the server on its own (server_login_retry).
        deadline = time.monotonic() + 15
        in_a_row, i = 0, 0
        while in_a_row < 20:
            resp = get("/" if i % 2 else self.PATHS[1], timeout=10)
            i += 1
            in_a_row = in_a_row + 1 if resp.status == 200 else 0
            self.assertLess(time.monotonic(), deadline, f"pages not back 15 s after the restart: {resp}")
        self.assertHtmlPage(resp)
        self.assertIn("Kisa &amp; vjetar", resp.text())

    def test_a_page_ended_by_its_window_stops_its_statement_behind_the_pooler(self):
        # The home page's statement waits on a table lock, which outlasts the page's write
        # window; the cancel has to reach the statement through the pooler.
        cluster = lib.Database(self.scratch, port=self.topology.first_port)

        def running():
            return int(cluster.psql(
                "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%s' AND state = 'active'"
                " AND pid <> pg_backend_pid();\n" % HOME_QUERY_LIKE).strip())

        lock = lib.TableLock(cluster)
        try:
            with socket.create_connection((lib.HOST, lib.PORT), timeout=60) as conn:
                conn.sendall(b"GET / HTTP/1.1\r\nHost: t\r\n\r\n")
                deadline = time.monotonic() + 10
                while running() == 0:
                    self.assertLess(time.monotonic(), deadline, "the page's statement never ran")
                    time.sleep(0.1)
                try:
                    answer = conn.recv(1)
                except ConnectionResetError:
                    answer = b""
                self.assertEqual(answer, b"", "the page is closed unanswered")
            ended = time.monotonic()
            left = running()
            while left and time.monotonic() - ended < 5:
                time.sleep(0.05)
                left = running()
            self.assertEqual(left, 0, "the cancelled statement still runs 5 s after its page")
        finally:
            lock.release()


LIST_TPL = """{{define "homeHTML"}}<!DOCTYPE html>
{{range .articles}}<li id="a{{.ID}}">{{.Title}}</li>
{{end}}{{end}}
"""
ARTICLE_TPL = """{{define "articleHTML"}}<!DOCTYPE html>
<h1 id="a{{.article.ID}}">{{.article.Title}}</h1>{{end}}
"""


class Replicated(TopologyTestCase):
    """PgBouncer in front of HAProxy in front of two streaming replicas of the tests'
    cluster, which is their primary."""

    mode = "replicated"
    templates = {"web/tpl/home.html": LIST_TPL, "web/tpl/article.html": ARTICLE_TPL}
    B = ID_BASE + 1200
    rows = [row(B + 1, today_ago("1 minute"))]
    WRITTEN = B + 2

    def primary(self):
        return lib.Database(self.scratch, port=self.topology.first_port)

    def sessions(self, port):
        """The site role's sessions on the cluster at `port` (the pooler's server connections)."""
        db = lib.Database(self.scratch, port=port)
        return int(db.psql("SELECT count(*) FROM pg_stat_activity WHERE usename = current_user"
                           " AND pid <> pg_backend_pid();\n").strip())

    def page_ids(self):
        resp = get("/")
        self.assertHtmlPage(resp)
        return [int(m) for m in re.findall(r'id="a(\d+)"', resp.text())]

    def test_pages_are_read_from_the_replicas(self):
        for _ in range(10):
            self.assertIn(self.B + 1, self.page_ids())
        first = self.topology.first_port
        self.assertEqual(self.sessions(first), 0, "the primary serves pages")
        on_replicas = [self.sessions(first + i) for i in (1, 2)]
        self.assertGreater(sum(on_replicas), 0, on_replicas)

    def test_row_written_on_the_primary_reaches_the_home_page(self):
        primary = self.primary()
        self.addCleanup(primary.delete, [self.WRITTEN])
        primary.insert([row(self.WRITTEN, "now()", title="Upravo stiglo")])
        deadline = time.monotonic() + 10
        while self.WRITTEN not in self.page_ids():
            self.assertLess(time.monotonic(), deadline, "the row did not reach a replica in 10 s")
            time.sleep(0.1)
        resp = get(f"/{self.WRITTEN}/clanak-{self.WRITTEN}")
        self.assertIn("Upravo stiglo", resp.text())

    def test_pages_answered_with_one_replica_stopped(self):
        # The replica that holds the pooler's server connections is the one to stop.
        for _ in range(5):
            self.assertIn(self.B + 1, self.page_ids())
        first = self.topology.first_port
        counts = {i: self.sessions(first + i) for i in (1, 2)}
        busy = max(counts, key=counts.get)
        other = 3 - busy
        replica = self.topology.replica(busy)
        self.topology.sh("pg_stop", replica)
        try:
            for _ in range(30):
                self.assertIn(self.B + 1, self.page_ids())
            self.assertGreater(self.sessions(first + other), 0)
        finally:
            self.topology.sh("pool_replica_start", self.topology.state, replica, first + busy)
        for _ in range(5):
            self.assertIn(self.B + 1, self.page_ids())


if __name__ == "__main__":
    lib.main()
