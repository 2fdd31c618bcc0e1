"""Conformance of the real server, over raw sockets, with the HTTP layer's test vectors
(http_vectors.py reads them): router and redirects, request head errors, bodies /
persistence / pipelining, time-outs.

The vectors assume two stub pages. Here the real pages run against the tests' cluster,
with scratch templates that print what the stubs print:
  home:    <!DOCTYPE html>\\n<html><body>home</body></html>\\n   (47 bytes)
  article: id=<ID> slug=<Slug>\\n   for articles of this file's own id block,
so a vector's "/1/a" becomes "/<id of slug a>/a". Status lines, the header fields (every
one of them, as a set: order is free), the Date format, the body and whether the
connection stays open are compared byte for byte.

Each TestCase class is one CTest test (tests/CMakeLists.txt). A vector the server does not
meet is named in its class's skip list and run in a method of its own, marked
unittest.expectedFailure with what differs, until the server is mended. Left out: the vectors that need a probe handler (the response writer's
table; a handler cancelled when its write window ends, T6; a stalled body whose start stays
sent, T8), and a request begun in the idle wait that gets a window of its own (T5), which
takes 35 s.
"""

import dataclasses
import os
import re
import socket
import threading
import time
import urllib.parse

import e2e_lib as lib
import http_vectors
from e2e_lib import HOME_QUERY_LIKE, ID_BASE

STUB_TEMPLATES = {
    "web/tpl/home.html":
        '{{define "homeHTML"}}<!DOCTYPE html>\n<html><body>home</body></html>\n{{end}}',
    "web/tpl/article.html":
        '{{define "articleHTML"}}id={{.article.ID}} slug={{.article.Slug}}\n{{end}}',
}

B = ID_BASE + 900
# slug -> article number; each vector's (number, slug) pair gets its own row.
SLUG_IDS = {"a": B + 1, "y": B + 2, "z": B + 3, "x": B + 4, "some-title": B + 12,
            "\u017eena": B + 13}
ROWS = [{"id": n, "title": f"Clanak {n}", "content": "Sadrzaj clanka.", "slug": slug,
         "created_at": "now() - interval '3 days'"} for slug, n in SLUG_IDS.items()]

HTML = "text/html; charset=utf-8"
DATE_RE = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                     r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                     r"[0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT$")


def aid(slug):
    """The path segment of the article with that slug."""
    return str(SLUG_IDS[slug]).encode()


def pct(text):
    return "".join("%%%02X" % ord(c) for c in text).encode()


# ---------------------------------------------------------------------------
# The vectors, moved to this program's articles

VECTORS = http_vectors.VectorFile()
# The id of an article path in a request line: leading zeros, then digits or their escapes.
ARTICLE_PATH = re.compile(rb"(^|\n)([!-~]+ /)(0*)([0-9]+|(?:%3[0-9])+)/([^ /?#]+)(?=[ ?])")


def request_here(request):
    """The request with each article path's id made that of the row with its slug."""
    def moved(m):
        slug = urllib.parse.unquote_to_bytes(m.group(5)).decode("utf-8", "replace")
        if slug not in SLUG_IDS:
            return m.group(0)
        new_id = pct(aid(slug).decode()) if m.group(4).startswith(b"%") else aid(slug)
        return m.group(1) + m.group(2) + m.group(3) + new_id + b"/" + m.group(5)
    return ARTICLE_PATH.sub(moved, request)


def answer_here(want):
    """The answer to expect from this program: an article page prints its row's id."""
    if want.shape == "article":
        want = dataclasses.replace(want, args=[aid(want.args[1].decode()), want.args[1]])
    return VECTORS.answer(want)


def home():
    return VECTORS.answer("home")


def not_found():
    return VECTORS.answer("not-found")


NOPE = b"GET /nope HTTP/1.1\r\nHost: t\r\n\r\n"
GET_A = b"GET /" + aid("a") + b"/a HTTP/1.1\r\nHost: t\r\n\r\n"


# ---------------------------------------------------------------------------
# A raw connection

class Response:
    def __init__(self, status_line, headers, body, chunked_tail=None):
        self.status_line = status_line
        self.headers = headers  # [(name, value)] as text
        self.body = body
        self.chunked_tail = chunked_tail

    def __repr__(self):
        return f"<{self.status_line!r} {self.headers} {self.body[:200]!r}>"


class Conn:
    """One client connection to the server with its own input buffer."""

    def __init__(self, timeout=5.0):
        self.sock = socket.create_connection((lib.HOST, lib.PORT), timeout=timeout)
        self.buf = bytearray()
        self.eof = False

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            self.eof = True
            return False
        self.buf += chunk
        return True

    def _until(self, delim):
        while True:
            i = self.buf.find(delim)
            if i >= 0:
                out = bytes(self.buf[:i + len(delim)])
                del self.buf[:i + len(delim)]
                return out
            if self.eof or not self._fill():
                raise AssertionError(f"end of input before {delim!r}; have {bytes(self.buf)[:300]!r}")

    def _take(self, n):
        while len(self.buf) < n:
            if self.eof or not self._fill():
                raise AssertionError(f"end of input after {len(self.buf)} of {n} bytes")
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def read(self, head=False):
        """The next response; `head` says it answers a HEAD request (no body follows)."""
        raw = self._until(b"\r\n\r\n")
        lines = raw[:-4].split(b"\r\n")
        for line in lines:
            assert b"\n" not in line and b"\r" not in line, f"bare line end in head {raw!r}"
        headers = []
        for line in lines[1:]:
            name, sep, value = line.partition(b":")
            assert sep and value.startswith(b" "), f"malformed field line {line!r}"
            headers.append((name.decode("latin-1"), value[1:].decode("latin-1")))
        status = int(lines[0].split(b" ")[1])
        fields = {k.lower(): v for k, v in headers}
        if head or 100 <= status < 200 or status in (204, 304):
            return Response(lines[0], headers, b"")
        if fields.get("transfer-encoding") == "chunked":
            body = bytearray()
            while True:
                size_line = self._until(b"\r\n")
                assert re.fullmatch(rb"(0|[1-9a-f][0-9a-f]*)\r\n", size_line), size_line
                size = int(size_line[:-2], 16)
                if size == 0:
                    assert self._take(2) == b"\r\n", "trailer fields after the last chunk"
                    return Response(lines[0], headers, bytes(body), chunked_tail=True)
                body += self._take(size)
                assert self._take(2) == b"\r\n", "chunk data not followed by CRLF"
        if "content-length" in fields:
            return Response(lines[0], headers, self._take(int(fields["content-length"])))
        while self._fill():  # delimited by the close
            pass
        body = bytes(self.buf)
        self.buf.clear()
        return Response(lines[0], headers, body)

    def rest(self, timeout):
        """Everything until end of input: (bytes, "eof" | "reset" | "timeout")."""
        self.sock.settimeout(timeout)
        data = bytes(self.buf)
        self.buf.clear()
        if self.eof:
            return data, "eof"
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return data, "eof"
                data += chunk
        except socket.timeout:
            return data, "timeout"
        except ConnectionResetError:
            return data, "reset"


# ---------------------------------------------------------------------------
# The test classes

class ConformanceCase(lib.ServerTestCase):
    templates = STUB_TEMPLATES
    rows = ROWS
    # A zone a day ahead of UTC: the home page's day holds no row of anyone's, so the page
    # cannot fail on what another test left in the table.
    server_env = {"TZ": lib.local_date_ahead_zone()[0]}

    def assertResponse(self, resp, want):
        self.assertEqual(resp.status_line, want.status_line, resp)
        got = {}
        for name, value in resp.headers:  # names spelt exactly
            self.assertNotIn(name.lower(), [k.lower() for k in got], f"{name} repeated: {resp}")
            got[name] = value
        date = got.pop("Date", None)
        self.assertIsNotNone(date, f"no Date field: {resp}")
        self.assertRegex(date, DATE_RE)
        self.assertEqual(got, want.fields, resp)
        self.assertEqual(resp.body, b"" if want.head else want.body, resp)

    def assertOpen(self, conn):
        """A further request on the connection is answered."""
        conn.send(NOPE)
        self.assertResponse(conn.read(), not_found())

    def assertClosed(self, conn, timeout=3.0):
        """The server closes the connection, with nothing more sent and no reset."""
        data, how = conn.rest(timeout)
        self.assertEqual((data, how), (b"", "eof"))

    def exchange(self, request, wants, after, half_close=False):
        """Sends `request` in one write, reads one response per entry of `wants` and checks
        each, then checks that the connection is "open" or "closed"."""
        conn = Conn()
        try:
            conn.send(request)
            if half_close:
                conn.sock.shutdown(socket.SHUT_WR)
            for want in wants:
                self.assertResponse(conn.read(head=want.head), want)
            if after == "open":
                self.assertOpen(conn)
            else:
                self.assertClosed(conn)
        finally:
            conn.close()

    def run_vectors(self, section, skip=()):
        """Runs the file's vectors of `section` for this program, but those named in `skip`."""
        for vector in VECTORS.of(section, "binary"):
            if vector.name in skip:
                continue
            with self.subTest(vector=vector.name, request=vector.request[:120]):
                self.exchange(request_here(vector.request), [answer_here(w) for w in vector.wants],
                              "open" if vector.kept_open else "closed", half_close=vector.half_close)


class Router(ConformanceCase):
    """Router and redirects through the real program."""

    def test_vectors(self):
        self.run_vectors("router")


class HeadChecks(ConformanceCase):
    """Request head errors and checks: the early answers and their closing."""

    def test_vectors(self):
        self.run_vectors("heads")

    def test_head_too_large_while_sending(self):  # H38
        conn = Conn()
        try:
            request = b"GET /" + b"a" * 1_100_000 + b" HTTP/1.1\r\nHost: t\r\n\r\n"
            try:
                conn.send(request)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the server may answer and shut down before the last bytes
            self.assertResponse(conn.read(), VECTORS.answer("early", b"431 Request Header Fields Too Large"))
            self.assertClosed(conn)
        finally:
            conn.close()


class Persistence(ConformanceCase):
    """Unread bodies, keep-alive and close, pipelining."""

    # Vectors whose answer must not wait for a body that is not sent: also timed.
    AT_ONCE = ("a long body that is not sent is not waited for, and the connection closes (P2)",
               "a continue expectation whose body is not sent is answered at once and closed (P12)")

    def test_vectors(self):
        self.run_vectors("persistence", skip=self.AT_ONCE)

    def test_bodies_not_sent_are_not_waited_for(self):
        vectors = [v for v in VECTORS.of("persistence", "binary") if v.name in self.AT_ONCE]
        self.assertEqual([v.name for v in vectors], list(self.AT_ONCE))
        for vector in vectors:
            with self.subTest(vector=vector.name):
                conn = Conn()
                try:
                    start = time.monotonic()
                    conn.send(vector.request)
                    self.assertResponse(conn.read(), answer_here(vector.wants[0]))
                    self.assertClosed(conn)
                    self.assertLess(time.monotonic() - start, 2.0)
                finally:
                    conn.close()


class PartialPage(ConformanceCase):
    """An article template that fails after more than the writer holds back: the head went
    out chunked with status 200, the error text follows the partial page, the body ends
    properly and the connection stays usable."""

    PREFIX = "<!DOCTYPE html>\n" + "x" * 3000 + "\n"
    templates = {"web/tpl/article.html":
                 '{{define "articleHTML"}}' + PREFIX + '{{.article.Nope}}{{end}}'}

    def test_error_after_a_chunked_partial_page(self):
        conn = Conn()
        try:
            conn.send(GET_A)
            resp = conn.read()
            self.assertEqual(resp.status_line, b"HTTP/1.1 200 OK")
            fields = dict(resp.headers)
            self.assertRegex(fields.pop("Date", ""), DATE_RE)
            self.assertEqual(fields, {"Content-Type": HTML, "Transfer-Encoding": "chunked"})
            self.assertTrue(resp.chunked_tail)
            self.assertTrue(resp.body.startswith(self.PREFIX.encode()), resp)
            tail = resp.body[len(self.PREFIX):]
            self.assertRegex(tail, rb'^[^\n]*no field "Nope"[^\n]*\n$')
            self.assertOpen(conn)
        finally:
            conn.close()


class Timeouts(ConformanceCase):
    """The 15 s windows, each vector on a connection of its own, all at the same time.
    The hanging page, the slow page and the connection beside them use the real home page
    while a table lock holds its query up: the hanging page's request waits past the end of
    its write window (T10), the slow page's is let through 13.6 s after its head (T7), and a
    request on another connection is answered meanwhile (P26)."""

    WINDOW = 15.0

    def home_queries(self):
        """Database sessions whose last statement is the home page's query."""
        return int(self.db.psql("SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%s'"
                                " AND pid <> pg_backend_pid();\n" % HOME_QUERY_LIKE).strip())

    def assertAbout(self, seconds, want, what):
        self.assertGreaterEqual(seconds, want - 0.5, what)
        self.assertLessEqual(seconds, want + 1.0, what)

    def test_windows(self):
        results = {}
        nothing_sent = "a connection that sends nothing is closed when the window ends (T1)"
        head_unended = "a head that never ends is closed unanswered when the window ends (T2)"
        head_late = "a head whose rest comes after the window is closed unanswered (T3)"
        idle = "an idle connection is closed when the wait after its answer ends (T4)"
        body_slow = "a body that stops coming is answered and closed when the read window ends (T9)"
        db_hanging = "a page stuck on its database is closed unanswered with its window (T10)"
        db_slow = "a page that answers inside its write window is served (T7)"

        def run(name, fn):
            try:
                results[name] = fn()
            except BaseException as e:  # reported below, in the test's thread
                results[name] = e

        def silent(steps):
            """Follows `steps` (seconds to wait, bytes to send); returns the time of the
            close measured from the connect and what was received."""
            conn = Conn(timeout=30)
            start = time.monotonic()
            try:
                for wait, data in steps:
                    if wait:
                        got, how = conn.rest(wait)  # a close while waiting ends the vector
                        if how != "timeout":
                            return time.monotonic() - start, got, how
                    conn.send(data)
                data, how = conn.rest(30)
                return time.monotonic() - start, data, how
            finally:
                conn.close()

        def idle_after_response():  # T4
            conn = Conn(timeout=30)
            try:
                conn.send(NOPE)
                resp = conn.read()
                answered = time.monotonic()
                data, how = conn.rest(30)
                return resp, time.monotonic() - answered, data, how
            finally:
                conn.close()

        def slow_head_then_body():  # T9
            conn = Conn(timeout=30)
            start = time.monotonic()
            try:
                head = b"POST /nope HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n"
                for i in range(3):
                    conn.send(head[i * len(head) // 3:(i + 1) * len(head) // 3])
                    time.sleep(1.0)
                conn.send(b"hello")
                resp = conn.read()
                answered = time.monotonic() - start
                data, how = conn.rest(30)
                return resp, answered, time.monotonic() - start, data, how
            finally:
                conn.close()

        def hanging_database():  # T10; another connection is answered meanwhile (P26)
            slow = Conn(timeout=30)
            try:
                sent = time.monotonic()
                slow.send(b"GET / HTTP/1.1\r\nHost: t\r\n\r\n")
                time.sleep(0.1)
                other = Conn()
                try:
                    start = time.monotonic()
                    other.send(NOPE)
                    resp = other.read()
                    other_answered = time.monotonic() - start
                finally:
                    other.close()
                data, how = slow.rest(30)
                return resp, other_answered, time.monotonic() - sent, data, how
            finally:
                slow.close()

        def slow_database():  # the page answers 13.6 s after the head, in its window (T7)
            time.sleep(2.0)
            conn = Conn(timeout=30)
            try:
                sent = time.monotonic()
                conn.send(b"GET / HTTP/1.1\r\nHost: t\r\n\r\n")
                resp = conn.read()
                answered = time.monotonic() - sent
                conn.send(NOPE)
                return resp, answered, conn.read()
            finally:
                conn.close()

        def releaser():
            time.sleep(14.0)
            # The hanging and the slow page's queries wait on the lock; it is let go past the
            # end of the hanging page's write window, inside the slow page's.
            waiting = self.home_queries()
            time.sleep(1.6)
            lock.release()
            return waiting

        lock = lib.TableLock(self.db)
        try:
            jobs = {
                nothing_sent: lambda: silent([]),
                head_unended: lambda: silent([(0, b"GET / HTTP/1.1\r\nHost: t\r\n")]),
                head_late: lambda: silent([(10, b"GET /nope HTTP/1.1\r\nHo"),
                                           (6, b"st: t\r\n\r\n")]),
                idle: idle_after_response,
                body_slow: slow_head_then_body,
                db_hanging: hanging_database,
                db_slow: slow_database,
                "lock": releaser,
            }
            threads = [threading.Thread(target=run, args=item) for item in jobs.items()]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
        finally:
            lock.release()
        # Once the server has closed the hanging page's connection, that page has ended its
        # database session too.
        deadline = time.monotonic() + 10
        while self.home_queries() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.home_queries(), 0, "a database session of the page stayed open")
        for name in jobs:
            with self.subTest(vector=name):
                r = results.get(name)
                if isinstance(r, BaseException):
                    raise r
                self.assertIsNotNone(r, "did not finish")
                if name in (nothing_sent, head_unended, head_late):
                    closed_at, data, how = r
                    self.assertEqual((data, how), (b"", "eof"))
                    self.assertAbout(closed_at, self.WINDOW, "close after the connect")
                elif name == idle:
                    resp, idle, data, how = r
                    self.assertResponse(resp, not_found())
                    self.assertEqual((data, how), (b"", "eof"))
                    self.assertAbout(idle, self.WINDOW, "close after the response")
                elif name == "lock":
                    self.assertEqual(r, 2, "queries waiting on the lock")
                elif name == db_slow:
                    resp, answered, then = r
                    self.assertResponse(resp, home())
                    self.assertAbout(answered, 13.6, "answer after the head")
                    self.assertResponse(then, not_found())  # open
                elif name == db_hanging:
                    resp, other_answered, closed_at, data, how = r
                    self.assertResponse(resp, not_found())  # not held up by the hanging page (P26)
                    self.assertLess(other_answered, 0.5)
                    self.assertEqual((data, how), (b"", "eof"))
                    self.assertAbout(closed_at, self.WINDOW, "close after the head")
                else:
                    resp, answered, closed_at, data, how = r
                    self.assertResponse(resp, not_found().plus({"Connection": "close"}))
                    self.assertAbout(answered, self.WINDOW, "answer when the read window ends")
                    self.assertEqual((data, how), (b"", "eof"))
                    self.assertLess(closed_at - answered, 1.5)


if __name__ == "__main__":
    lib.main()
