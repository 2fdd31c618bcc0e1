"""Conformance of the real server, over raw sockets, with the HTTP layer's test vectors:
router and redirects, request head errors, bodies / persistence / pipelining, time-outs.

The vectors assume two stub pages. Here the real pages run against the tests' cluster,
with scratch templates that print what the stubs print:
  home:    <!DOCTYPE html>\\n<html><body>home</body></html>\\n   (47 bytes)
  article: id=<ID> slug=<Slug>\\n   for articles of this file's own id block,
so a vector's "/1/a" becomes "/<id of slug a>/a". Status lines, the header fields (every
one of them, as a set: order is free), the Date format, the body and whether the
connection stays open are compared byte for byte.

Each TestCase class is one CTest test (tests/CMakeLists.txt). A vector the server does not
meet goes into a method of its own, marked unittest.expectedFailure with what differs, until
the server is mended. Left out: the vectors that need a probe handler (the response writer's
table; a handler cancelled when its write window ends, T6; a stalled body whose start stays
sent, T8), and a request begun in the idle wait that gets a window of its own (T5), which
takes 35 s.
"""

import dataclasses
import os
import re
import select
import socket
import subprocess
import threading
import time

import e2e_lib as lib
from e2e_lib import ID_BASE

HOME_BODY = b"<!DOCTYPE html>\n<html><body>home</body></html>\n"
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
TEXT = "text/plain; charset=utf-8"
DATE_RE = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                     r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                     r"[0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT$")


def aid(slug):
    """The path segment of the article with that slug."""
    return str(SLUG_IDS[slug]).encode()


# ---------------------------------------------------------------------------
# Expected responses

@dataclasses.dataclass
class Want:
    status_line: bytes
    fields: dict          # every field but Date, name -> value
    body: bytes = b""
    head: bool = False    # answer to HEAD: no body bytes follow

    def plus(self, fields):
        """With fields added or replaced (a value None removes the field)."""
        merged = dict(self.fields)
        for k, v in fields.items():
            if v is None:
                merged.pop(k, None)
            else:
                merged[k] = v
        return dataclasses.replace(self, fields=merged)

    def close(self):
        return self.plus({"Connection": "close"})

    def v10(self):
        return dataclasses.replace(self, status_line=self.status_line.replace(b"HTTP/1.1", b"HTTP/1.0", 1))

    def as_head(self, **fields):
        return dataclasses.replace(self, body=b"", head=True).plus(fields)


def home():
    return Want(b"HTTP/1.1 200 OK", {"Content-Length": "47", "Content-Type": HTML}, HOME_BODY)


def article(slug):
    body = b"id=" + aid(slug) + b" slug=" + slug.encode() + b"\n"
    return Want(b"HTTP/1.1 200 OK", {"Content-Length": str(len(body)), "Content-Type": TEXT}, body)


def not_found():
    return Want(b"HTTP/1.1 404 Not Found",
                {"Content-Type": TEXT, "X-Content-Type-Options": "nosniff", "Content-Length": "19"},
                b"404 page not found\n")


def redirect(location):
    return Want(b"HTTP/1.1 301 Moved Permanently", {"Location": location, "Content-Length": "0"})


def early(text, body=None):
    """An answer the server makes on its own before any handler: fixed fields."""
    body = (text if body is None else body).encode()
    return Want(b"HTTP/1.1 " + text.encode(),
                {"Content-Type": TEXT, "Connection": "close", "Content-Length": str(len(body))}, body)


BAD = early("400 Bad Request")
NO_HOST = early("400 Bad Request: missing required Host header")
VERSION = early("505 HTTP Version Not Supported: unsupported protocol version")
TE_501 = early("501 Not Implemented", "Unsupported transfer encoding")
TOO_BIG = early("431 Request Header Fields Too Large")
NOPE = b"GET /nope HTTP/1.1\r\nHost: t\r\n\r\n"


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
        self.assertEqual(resp.body, want.body, resp)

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

    def run_table(self, table, skip=()):
        for name, request, wants, after in table:
            if name in skip:
                continue
            with self.subTest(vector=name, request=request[:120]):
                if isinstance(wants, Want):
                    wants = [wants]
                self.exchange(request, wants, after)


def get(target, version=b"HTTP/1.1", method=b"GET"):
    return method + b" " + target + b" " + version + b"\r\nHost: t\r\n\r\n"


def pct(text):
    return "".join("%%%02X" % ord(c) for c in text).encode()


ROUTER = [
    ("the home page is served (R1)", get(b"/"), home(), "open"),
    ("a query on the home page is no reason to redirect (R2)", get(b"/?x=1"), home(), "open"),
    ("a doubled slash on the root redirects to / (R3)", get(b"//"), redirect("/"), "open"),
    ("a dot-dot segment is resolved by a redirect (R4)", get(b"/a/../"), redirect("/"), "open"),
    ("a doubled slash in an article path redirects to the clean path (R5)",
     get(b"/12//some-title"), redirect("/12/some-title"), "open"),
    ("a dot segment is removed by a redirect that keeps the query (R6)",
     get(b"/12/./some-title?p=2"), redirect("/12/some-title?p=2"), "open"),
    ("an article path with a trailing slash is not found, not redirected (R7)",
     get(b"/12/some-title/"), not_found(), "open"),
    ("an id with an empty slug is not found (R8)", get(b"/12/"), not_found(), "open"),
    ("an id without a slug is not found (R9)", get(b"/12"), not_found(), "open"),
    ("an article path with one segment more is not found (R10)",
     get(b"/12/a/b"), not_found(), "open"),
    ("an id that is not all digits is not found (R11)", get(b"/x1/a"), not_found(), "open"),
    ("an id with leading zeros is served as written (R12)",
     get(b"/00" + aid("some-title") + b"/some-title"), article("some-title"), "open"),
    ("an escaped id is decoded without a redirect (R13)",
     get(b"/" + pct(aid("some-title").decode()) + b"/some-title"), article("some-title"), "open"),
    ("an escaped slash in a slug is not found, not redirected (R14)",
     get(b"/12/a%2Fb"), not_found(), "open"),
    ("POST reaches the home page (R15)",
     b"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", home(), "open"),
    ("HEAD of the home page sends its head without the body (R16)",
     get(b"/", method=b"HEAD"), home().as_head(), "open"),
    ("an escaped UTF-8 slug is decoded (R17)",
     get(b"/" + aid("\u017eena") + b"/%C5%BEena"), article("\u017eena"), "open"),
    ("a redirect writes escapes in upper case (R18)",
     get(b"/12//%c5%beena"), redirect("/12/%C5%BEena"), "open"),
    ("a redirect turns an escaped slash into a separator (R19)",
     get(b"/12//a%2Fb"), redirect("/12/a/b"), "open"),
    ("a redirect escapes ! ' ( ) * and keeps the other sub-delimiters (R20)",
     get(b"/x//!$&'()*+,;=:@~-._"), redirect("/x/%21$&%27%28%29%2A+,;=:@~-._"), "open"),
    ("a redirect keeps the escapes of bytes that must stay escaped (R21)",
     get(b"/x//%20%22%23%25%3C%3E%3F%5B%5C%5D%5E%60%7B%7C%7D%00%7F%FF"),
     redirect("/x/%20%22%23%25%3C%3E%3F%5B%5C%5D%5E%60%7B%7C%7D%00%7F%FF"), "open"),
    ("a redirect escapes raw UTF-8 bytes (R22)",
     get(b"/x//\xC5\xBE"), redirect("/x/%C5%BE"), "open"),
    ("a redirect decodes an escaped unreserved character (R23)",
     get(b"/x//%7euser"), redirect("/x/~user"), "open"),
    ("a redirect keeps the query as sent, bad escapes included (R24)",
     get(b"/a//b?q=%20x&y=%zz"), redirect("/a/b?q=%20x&y=%zz"), "open"),
    ("a redirect keeps an empty query (R25)", get(b"/a//b?"), redirect("/a/b?"), "open"),
    ("a doubled slash before a host-like segment redirects to a local path (R26)",
     get(b"//evil.example/"), redirect("/evil.example/"), "open"),
    ("an absolute-form target redirects with its scheme and host (R27)",
     get(b"http://example.com/a//b?x=1"), redirect("http://example.com/a/b?x=1"), "open"),
    ("an absolute-form target without a path redirects to its root (R28)",
     get(b"http://example.com"), redirect("http://example.com/"), "open"),
    ("an absolute-form target's scheme is lower-cased and its host kept (R29)",
     get(b"HTTP://Example.COM/a/./b"), redirect("http://Example.COM/a/b"), "open"),
    ("an absolute-form target for the root serves the home page (R30)",
     get(b"http://example.com/"), home(), "open"),
    ("an asterisk target of GET redirects to an escaped path (R31)",
     get(b"*"), redirect("/%2A"), "open"),
    ("an escaped dot-dot segment is resolved by a redirect (R32)",
     get(b"/%2e%2e/12/x"), redirect("/12/x"), "open"),
    ("an escaped dot segment at the end is removed by a redirect (R33)",
     get(b"/12/%2e"), redirect("/12"), "open"),
    ("a redirect decodes an escaped plus and keeps the plus signs (R34)",
     get(b"/a+b//c%2Bd"), redirect("/a+b/c+d"), "open"),
    ("a raw hash in the target is escaped in the redirect (R35)",
     get(b"/a//#b"), redirect("/a/%23b"), "open"),
    ("a trailing dot segment is removed by a redirect (R36)", get(b"/a/."), redirect("/a"), "open"),
    ("HEAD of a redirect sends neither Content-Length nor body (R37)",
     get(b"//", method=b"HEAD"), redirect("/").as_head(**{"Content-Length": None}), "open"),
    ("HEAD of a missing page sends the 404 head without the body (R38)",
     get(b"/nope", method=b"HEAD"), not_found().as_head(), "open"),
    ("OPTIONS reaches the home page (R39)", get(b"/", method=b"OPTIONS"), home(), "open"),
    ("a lower-case get is not HEAD and gets the body (R40)",
     get(b"/", method=b"get"), home(), "open"),
    ("an empty query is no reason to redirect (R41)",
     get(b"/" + aid("a") + b"/a?"), article("a"), "open"),
    ("CONNECT needs no Host and redirects to its authority (R42)",
     b"CONNECT example.com:443 HTTP/1.1\r\n\r\n", redirect("//example.com:443/"), "open"),
]


# Clean-form, redirect and matching cases that no vector repeats.
ROUTER_MORE = [
    ("redirect: double query mark", get(b"/a//b??x"), redirect("/a/b??x"), "open"),
    ("redirect: escape decoded once", get(b"/x//%2541"), redirect("/x/%2541"), "open"),
    ("redirect: userinfo kept", get(b"http://u:p@h.example/a//b"), redirect("http://u:p@h.example/a/b"),
     "open"),
    ("redirect: empty path with query", get(b"http://example.com?x"), redirect("http://example.com/?x"),
     "open"),
    ("clean form: dots", get(b"/a/b/../c/./d/"), redirect("/a/c/d/"), "open"),
    ("clean form: above the root", get(b"/a/b/../../.."), redirect("/"), "open"),
    ("clean form: dot names stay", get(b"/.../x"), not_found(), "open"),
    ("match: digits then letters", get(b"/12a/b"), not_found(), "open"),
    ("match: star path", get(b"/*"), not_found(), "open"),
]


class Router(ConformanceCase):
    """Router and redirects through the real program."""

    def test_vectors(self):
        self.run_table(ROUTER)
        self.run_table(ROUTER_MORE)


HEAD_LIMIT = 1_052_672


def big_head(size):
    prefix = b"GET /nope HTTP/1.1\r\nHost: t\r\nX: "
    return prefix + b"a" * (size - len(prefix) - 4) + b"\r\n\r\n"


HEADS = [
    ("a bad escape in the target is refused (H1)", get(b"/%zz"), BAD, "closed"),
    ("a truncated escape in the target is refused (H2)", get(b"/a%2"), BAD, "closed"),
    ("HTTP/1.1 without Host is refused (H3)", b"GET / HTTP/1.1\r\n\r\n", NO_HOST, "closed"),
    ("HTTP/1.0 without Host is served, then closed (H4)",
     b"GET / HTTP/1.0\r\n\r\n", home().v10(), "closed"),
    ("an empty Host is valid (H5)", b"GET / HTTP/1.1\r\nHost:\r\n\r\n", home(), "open"),
    ("two Host fields are refused (H6)",
     b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", BAD, "closed"),
    ("a malformed Host is refused (H7)",
     b"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", early("400 Bad Request: malformed Host header"),
     "closed"),
    ("HTTP/2.0 is refused as an unsupported version (H8)",
     get(b"/", b"HTTP/2.0"), VERSION, "closed"),
    ("HTTP/0.9 is refused as an unsupported version (H9)",
     get(b"/", b"HTTP/0.9"), VERSION, "closed"),
    ("the HTTP/2 preface is refused as an unsupported version (H10)",
     b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", VERSION, "closed"),
    ("HTTP/1.2 is answered as HTTP/1.1 (H11)", get(b"/", b"HTTP/1.2"), home(), "open"),
    ("a lower-case protocol name is refused (H12)", get(b"/", b"http/1.1"), BAD, "closed"),
    ("a request line without a version is refused (H13)", b"GET /\r\n\r\n", BAD, "closed"),
    ("a target that is neither a path nor absolute is refused (H14)", get(b"foo"), BAD, "closed"),
    ("an absolute target without an authority is refused (H15)", get(b"http:foo"), BAD, "closed"),
    ("a method with a byte outside a token is refused (H16)",
     get(b"/", method=b"G@T"), BAD, "closed"),
    ("two spaces in the request line are refused (H17)",
     b"GET  / HTTP/1.1\r\nHost: t\r\n\r\n", BAD, "closed"),
    ("a space before the line end is refused (H18)",
     b"GET / HTTP/1.1 \r\nHost: t\r\n\r\n", BAD, "closed"),
    ("a tab in place of a space is refused (H19)",
     b"GET\t/ HTTP/1.1\r\nHost: t\r\n\r\n", BAD, "closed"),
    ("a control byte in the target is refused (H20)", get(b"/a\x01b"), BAD, "closed"),
    ("a field line without a colon is refused (H21)",
     b"GET / HTTP/1.1\r\nHost: t\r\nFoo\r\n\r\n", BAD, "closed"),
    ("a space before the colon is refused (H22)", b"GET / HTTP/1.1\r\nHost: t\r\nFoo : bar\r\n\r\n",
     early("400 Bad Request: invalid header name"), "closed"),
    ("a control byte in a field value is refused (H23)",
     b"GET / HTTP/1.1\r\nHost: t\r\nFoo: a\x01b\r\n\r\n",
     early("400 Bad Request: invalid header value"), "closed"),
    ("a continuation line right after the request line is refused (H24)",
     b"GET / HTTP/1.1\r\n Host: t\r\n\r\n", BAD, "closed"),
    ("a folded field value is accepted (H25)",
     b"GET / HTTP/1.1\r\nHost: t\r\nFoo: a\r\n b\r\n\r\n", home(), "open"),
    ("bare LF line ends in the head are accepted (H26)",
     b"GET / HTTP/1.1\nHost: t\n\n", home(), "open"),
    ("empty lines before the request are skipped (H27)", b"\r\n\r\n" + NOPE, not_found(), "open"),
    ("an unknown transfer coding is not implemented (H28)",
     b"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", TE_501, "closed"),
    ("a coding before chunked is not implemented (H29)",
     b"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
     TE_501, "closed"),
    ("chunked given twice is not implemented (H30)",
     b"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
     b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", TE_501, "closed"),
    ("a Content-Length that is not a number is refused (H31)",
     b"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: abc\r\n\r\n", BAD, "closed"),
    ("a Content-Length with a sign is refused (H32)",
     b"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: +5\r\n\r\nhello", BAD, "closed"),
    ("two Content-Length fields that differ are refused (H33)",
     b"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
     BAD, "closed"),
    ("a Content-Length list is refused (H34)",
     b"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5, 5\r\n\r\nhello", BAD, "closed"),
    ("two equal Content-Length fields are accepted (H35)",
     b"POST /nope HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello"
     + get(b"/" + aid("a") + b"/a"), [not_found(), article("a")], "open"),
    ("a head of exactly the size limit is accepted (H36)",
     big_head(HEAD_LIMIT), not_found(), "open"),
    ("a head one byte over the size limit is refused (H37)",
     big_head(HEAD_LIMIT + 1), TOO_BIG, "closed"),
    ("an unknown expectation fails without running the handler (H40)",
     b"GET / HTTP/1.1\r\nHost: t\r\nExpect: foo\r\n\r\n",
     Want(b"HTTP/1.1 417 Expectation Failed", {"Connection": "close", "Content-Length": "0"}),
     "closed"),
    ("OPTIONS * is answered by the server without the handler (H41)",
     b"OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n",
     Want(b"HTTP/1.1 200 OK", {"Content-Length": "0"}), "open"),
    ("OPTIONS * without Host is refused (H42)", b"OPTIONS * HTTP/1.1\r\n\r\n", NO_HOST, "closed"),
]


# Head checks that no vector repeats.
HEADS_MORE = [
    ("target: port not digits", get(b"http://example.com:x/"), BAD, "closed"),
    ("target: bad IPv6 literal", get(b"http://[::1/"), BAD, "closed"),
    ("target: escape at the end", get(b"/a%"), BAD, "closed"),
    ("target: escape in the query is not checked", get(b"/?q=%zz"), home(), "open"),
    ("field: empty name", b"GET / HTTP/1.1\r\nHost: t\r\n: x\r\n\r\n", BAD, "closed"),
    ("field: DEL in a value", b"GET / HTTP/1.1\r\nHost: t\r\nFoo: a\x7fb\r\n\r\n",
     early("400 Bad Request: invalid header value"), "closed"),
    ("Host: @ in Host", b"GET / HTTP/1.1\r\nHost: u@t\r\n\r\n",
     early("400 Bad Request: malformed Host header"), "closed"),
    ("Host: absolute form needs Host too", b"GET http://example.com/ HTTP/1.1\r\n\r\n", NO_HOST,
     "closed"),
    ("framing: length above 2^63-1",
     b"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 9223372036854775808\r\n\r\n", BAD, "closed"),
    ("framing: empty length", b"POST / HTTP/1.1\r\nHost: t\r\nContent-Length:\r\n\r\n", BAD, "closed"),
    ("framing: identity coding", b"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\n\r\n",
     TE_501, "closed"),
    ("order: target checked before the version", get(b"/%zz", b"HTTP/2.0"), BAD, "closed"),
    ("Expect: other expectation in HTTP/1.0", b"GET / HTTP/1.0\r\nExpect: foo\r\n\r\n",
     Want(b"HTTP/1.0 417 Expectation Failed", {"Connection": "close", "Content-Length": "0"}),
     "closed"),
    ("server's own: OPTIONS * kept alive in HTTP/1.0",
     b"OPTIONS * HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + b"GET /nope HTTP/1.0\r\n\r\n",
     [Want(b"HTTP/1.0 200 OK", {"Content-Length": "0", "Connection": "keep-alive"}),
      not_found().v10()], "closed"),
]


class HeadChecks(ConformanceCase):
    """Request head errors and checks: the early answers and their closing."""

    def test_vectors(self):
        self.run_table(HEADS)
        self.run_table(HEADS_MORE)

    def test_head_too_large_while_sending(self):  # H38
        conn = Conn()
        try:
            request = b"GET /" + b"a" * 1_100_000 + b" HTTP/1.1\r\nHost: t\r\n\r\n"
            try:
                conn.send(request)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the server may answer and shut down before the last bytes
            self.assertResponse(conn.read(), TOO_BIG)
            self.assertClosed(conn)
        finally:
            conn.close()

    def test_end_of_input_inside_the_head(self):  # H39
        self.exchange(b"GET / HTTP/1.1\r\nHost: t\r\n", [BAD], "closed", half_close=True)


def post(target, fields, body=b"", version=b"HTTP/1.1"):
    host = b"Host: t\r\n" if version == b"HTTP/1.1" else b""
    return b"POST " + target + b" " + version + b"\r\n" + host + fields + b"\r\n" + body


def chunked_nope(body):
    return post(b"/nope", b"Transfer-Encoding: chunked\r\n", body)


GET_A = get(b"/" + aid("a") + b"/a")
GET_A10 = b"GET /" + aid("a") + b"/a HTTP/1.0\r\n\r\n"

PERSISTENCE = [
    ("an unread body of a given length is discarded and the next request answered (P1)",
     post(b"/nope", b"Content-Length: 5\r\n", b"hello") + get(b"/" + aid("y") + b"/y"),
     [not_found(), article("y")], "open"),
    ("a body just under the discard limit is discarded and the connection kept (P3)",
     post(b"/nope", b"Content-Length: 262143\r\n", b"b" * 262143) + GET_A,
     [not_found(), article("a")], "open"),
    ("a body at the discard limit closes the connection (P4)",
     post(b"/nope", b"Content-Length: 262144\r\n", b"b" * 262144) + GET_A,
     [not_found().close()], "closed"),
    ("an unread chunked body is discarded and the next request answered (P5)",
     chunked_nope(b"5\r\nhello\r\n0\r\n\r\n") + get(b"/" + aid("z") + b"/z"),
     [not_found(), article("z")], "open"),
    ("chunk extensions and trailer fields are skipped (P6)",
     chunked_nope(b"3;ext=1\r\nabc\r\n0\r\nX-T: 1\r\n\r\n") + GET_A,
     [not_found(), article("a")], "open"),
    ("a chunk size that is not hexadecimal closes the connection (P7)",
     chunked_nope(b"zz\r\nhello\r\n0\r\n\r\n"), [not_found().close()], "closed"),
    ("a bare LF after a chunk size closes the connection (P8)",
     chunked_nope(b"3\nabc\r\n0\r\n\r\n"), [not_found().close()], "closed"),
    ("a chunk over the discard limit closes the connection (P9)",
     chunked_nope(b"493e0\r\n" + b"c" * 300000 + b"\r\n0\r\n\r\n") + GET_A,
     [not_found().close()], "closed"),
    ("chunked framing wins over Content-Length, and the connection closes (P10)",
     post(b"/nope", b"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n",
          b"5\r\nhello\r\n0\r\n\r\n") + GET_A, [not_found().close()], "closed"),
    ("a chunked body in HTTP/1.0 closes the connection (P11)",
     post(b"/nope", b"Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n",
          b"5\r\nhello\r\n0\r\n\r\n", version=b"HTTP/1.0"),
     [not_found().v10().close()], "closed"),
    ("a continue expectation with its body sent closes the connection (P13)",
     post(b"/nope", b"Expect: 100-continue\r\nContent-Length: 5\r\n", b"hello"),
     [not_found().close()], "closed"),
    ("a continue expectation with an empty body keeps the connection (P14)",
     post(b"/nope", b"Expect: 100-continue\r\nContent-Length: 0\r\n") + get(b"/x"),
     [not_found(), not_found()], "open"),
    ("a continue expectation in HTTP/1.0 with keep-alive keeps the connection (P15)",
     post(b"/nope", b"Expect: 100-continue\r\nContent-Length: 5\r\nConnection: keep-alive\r\n",
          b"hello", version=b"HTTP/1.0") + GET_A10,
     [not_found().v10().plus({"Connection": "keep-alive"}), article("a").v10()], "closed"),
    ("Connection: close closes (P16)",
     b"GET /nope HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", [not_found().close()],
     "closed"),
    ("a close token among others closes, in any case (P17)",
     b"GET /nope HTTP/1.1\r\nHost: t\r\nConnection: foo, Close\r\n\r\n",
     [not_found().close()], "closed"),
    ("keep-alive is the default in HTTP/1.1 and is not echoed (P18)",
     b"GET /nope HTTP/1.1\r\nHost: t\r\nConnection: keep-alive\r\n\r\n", [not_found()], "open"),
    ("HTTP/1.0 closes by default (P19)",
     b"GET /nope HTTP/1.0\r\n\r\n", [not_found().v10()], "closed"),
    ("keep-alive in HTTP/1.0 is echoed and keeps the connection (P20)",
     b"GET /nope HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET / HTTP/1.0\r\n\r\n",
     [not_found().v10().plus({"Connection": "keep-alive"}), home().v10()], "closed"),
    ("Keep-Alive in HTTP/1.0 in any case keeps a redirect's connection (P21)",
     b"GET // HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n" + GET_A10,
     [redirect("/").v10().plus({"Connection": "keep-alive"}), article("a").v10()], "closed"),
    ("close wins over keep-alive in HTTP/1.0 (P22)",
     b"GET /nope HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n" + GET_A10,
     [not_found().v10()], "closed"),
    ("pipelined requests are answered in order until one asks to close (P23)",
     b"GET /a HTTP/1.1\r\nHost: t\r\n\r\nGET // HTTP/1.1\r\nHost: t\r\n\r\n"
     b"GET /" + aid("x") + b"/x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"
     b"GET / HTTP/1.1\r\nHost: t\r\n\r\n",
     [not_found(), redirect("/"), article("x").close()], "closed"),
    ("the body of OPTIONS * is discarded and the connection kept (P24)",
     b"OPTIONS * HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc" + GET_A,
     [Want(b"HTTP/1.1 200 OK", {"Content-Length": "0"}), article("a")], "open"),
]


class Persistence(ConformanceCase):
    """Unread bodies, keep-alive and close, pipelining."""

    def test_vectors(self):
        self.run_table(PERSISTENCE)

    def assertAnsweredAtOnce(self, request, want):
        conn = Conn()
        try:
            start = time.monotonic()
            conn.send(request)
            self.assertResponse(conn.read(), want)
            self.assertClosed(conn)
            self.assertLess(time.monotonic() - start, 2.0)  # not waiting for the body
        finally:
            conn.close()

    def test_large_body_not_sent_is_not_waited_for(self):  # P2
        self.assertAnsweredAtOnce(post(b"/nope", b"Content-Length: 1000000\r\n"), not_found().close())

    def test_continue_expectation_without_the_body(self):  # P12
        self.assertAnsweredAtOnce(post(b"/nope", b"Expect: 100-continue\r\nContent-Length: 5\r\n"),
                                  not_found().close())

    def test_half_close_after_a_request(self):  # P25
        self.exchange(get(b"/"), [home()], "closed", half_close=True)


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
             "-p", str(db.port), "-U", lib.PG_USER, "-d", db.dbname],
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
                slow.send(get(b"/"))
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
                conn.send(get(b"/"))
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

        lock = TableLock(self.db)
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
                    self.assertResponse(resp, not_found().close())
                    self.assertAbout(answered, self.WINDOW, "answer when the read window ends")
                    self.assertEqual((data, how), (b"", "eof"))
                    self.assertLess(closed_at - answered, 1.5)


if __name__ == "__main__":
    lib.main()
