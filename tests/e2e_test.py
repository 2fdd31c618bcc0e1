"""End-to-end tests: the real server binary on 127.0.0.1:8080 against the tests'
PostgreSQL cluster, checked over HTTP.

Each class is one CTest test; CTest passes --web (the binary) and --source-dir.
Scratch templates print the page data in a form that is easy to check; the site's
own templates are covered by SiteTemplates and by the browser test.
"""

import concurrent.futures
import datetime
import os
import re
import socket
import tempfile
import shutil
import signal
import subprocess
import time
import unittest

import e2e_lib as lib
from e2e_lib import ID_BASE, get, request

HOME_TPL = """{{define "homeHTML"}}<!DOCTYPE html>
<title>{{.title}}</title>
<ul>
{{range .articles}}<li id="a{{.ID}}"><a href="/{{.ID}}/{{.Slug}}">{{.Title}}</a>|{{.SourceName}}|{{.FormatedCreatedAt}}</li>
{{else}}<p>empty</p>
{{end}}</ul>
{{end}}
"""

ARTICLE_TPL = """{{define "articleHTML"}}<!DOCTYPE html>
<title>{{.title}}</title>
<h1 id="a{{.article.ID}}">{{.article.Title}}</h1>
<p class="meta">{{.article.SourceName}}|{{.article.SourceId}}|{{.article.FormatedCreatedAt}}|{{.article.Slug}}</p>
<a href="{{.article.OriginalUrl}}">izvor</a>
<div>{{.article.Content}}</div>
{{end}}
"""

SCRATCH_TEMPLATES = {"web/tpl/home.html": HOME_TPL, "web/tpl/article.html": ARTICLE_TPL}

ITEM_RE = re.compile(r'<li id="a(-?\d+)"><a href="([^"]*)">(.*?)</a>\|(.*?)\|(.*?)</li>')
META_RE = re.compile(r'<p class="meta">(.*?)</p>')

MIDNIGHT = "date_trunc('day', now())"


def today_ago(interval):
    """A time earlier today: `interval` ago, but never before today's midnight."""
    return f"greatest(now() - interval '{interval}', {MIDNIGHT} + interval '1 second')"


def listed(body, block):
    """(id, href, title, source, age) of the home page items whose id is in `block`."""
    items = [(int(m.group(1)),) + m.groups()[1:] for m in ITEM_RE.finditer(body)]
    return [it for it in items if it[0] in block]


def row(n, **kw):
    r = {"id": n, "title": f"Naslov {n}", "content": f"Sadrzaj clanka {n}.", "slug": f"clanak-{n}",
         "original_url": f"https://example.com/{n}", "source_id": 1, "created_at": today_ago("1 minute")}
    r.update(kw)
    return r


class HomePage(lib.ServerTestCase):
    """Which rows the home page lists, in which order, and how they reach the template."""

    templates = SCRATCH_TEMPLATES
    B = ID_BASE + 100
    rows = [
        row(B + 1, content="12345678901", created_at=today_ago("3 minutes")),  # 11 characters
        row(B + 2, content="1234567890"),                                      # 10: left out
        row(B + 3, created_at=today_ago("1 minute"), source_id=2),
        row(B + 4, created_at=today_ago("30 seconds"), source_id=7),
        row(B + 5, created_at=today_ago("2 hours")),   # oldest of the day, highest listed id
        row(B + 6, created_at=MIDNIGHT),                               # exactly midnight: out
        row(B + 7, created_at=f"{MIDNIGHT} - interval '1 minute'"),   # yesterday
        row(B + 8, created_at=f"{MIDNIGHT} + interval '1 day'"),      # next midnight: out
        row(B + 9, created_at=f"{MIDNIGHT} + interval '1 day 1 hour'"),  # tomorrow
        row(B + 10, title="<b>\"Naslov\" & 'x'</b>", slug="\u017eena"),
    ]
    block = range(B, B + 100)
    expected = [B + 10, B + 5, B + 4, B + 3, B + 1]

    def test_lists_todays_rows_by_id_descending(self):
        resp = get("/")
        self.assertHtmlPage(resp)
        body = resp.text()
        self.assertTrue(body.startswith("<!DOCTYPE html>"), body[:100])
        self.assertIn("<title>Pocetna</title>", body)
        items = listed(body, self.block)
        self.assertEqual([it[0] for it in items], self.expected, body)
        self.assertNotIn("<p>empty</p>", body)

    def test_record_fields_reach_the_template(self):
        items = {it[0]: it for it in listed(get("/").text(), self.block)}
        B = self.B
        self.assertEqual(items[B + 1][1], f"/{B + 1}/clanak-{B + 1}")
        # The title is escaped; the slug is normalised as a URL path.
        self.assertEqual(items[B + 10][2], "&lt;b&gt;&#34;Naslov&#34; &amp; &#39;x&#39;&lt;/b&gt;")
        self.assertEqual(items[B + 10][1], f"/{B + 10}/%c5%beena")
        self.assertEqual([items[B + i][3] for i in (1, 3, 4)], ["klix", "srpskainfo", "vevarazavuv"])
        for it in items.values():
            self.assertRegex(it[4], r"^Prije -?\d+ (minuta|sati)\.$")

    def test_query_string_and_method_do_not_matter(self):
        want = [it[0] for it in listed(get("/").text(), self.block)]
        for method, target, body in (("GET", "/?x=1", None), ("GET", "/?", None),
                                     ("POST", "/", b"a=1&b=2"), ("PUT", "/?q=%20", b"")):
            with self.subTest(method=method, target=target):
                resp = request(method, target, body=body)
                self.assertHtmlPage(resp)
                self.assertEqual([it[0] for it in listed(resp.text(), self.block)], want)

    def test_concurrent_requests_see_the_same_list(self):
        want = [it[0] for it in listed(get("/").text(), self.block)]
        with concurrent.futures.ThreadPoolExecutor(max_workers=24) as pool:
            futures = [pool.submit(get, "/") for _ in range(96)]
            results = [f.result() for f in futures]
        for resp in results:
            self.assertEqual(resp.status, 200, resp)
            self.assertEqual([it[0] for it in listed(resp.text(), self.block)], want)

    def test_head_runs_the_page_and_sends_no_body(self):
        before = get("/")
        head = request("HEAD", "/")
        after = get("/")
        self.assertEqual(head.status, 200)
        self.assertEqual(head.header("Content-Type"), "text/html; charset=utf-8")
        self.assertEqual(head.body, b"")
        # An age text may tick over between the requests, so either length will do.
        self.assertIn(int(head.header("Content-Length")), {len(before.body), len(after.body)})


class EmptyDay(lib.ServerTestCase):
    """A day with nothing stored, through the site's own templates: the server's zone is
    put a day ahead of UTC, so its "today" is a day no row is stored on."""

    site_templates = True
    tz, day = lib.local_date_ahead_zone()
    server_env = {"TZ": tz}

    def test_empty_list_shows_a_message(self):
        next_day = self.day + datetime.timedelta(days=1)
        self.assertEqual(self.db.count_listed(self.day.isoformat(), next_day.isoformat()), 0,
                         f"the test needs a day without articles, but {self.day} has some")
        resp = get("/")
        self.assertHtmlPage(resp)
        body = resp.text()
        self.assertIn("Danas jos nema vijesti", body)
        self.assertIn("Broj vijesti: 0", body)
        self.assertNotIn('class="card', body)


class ArticlePage(lib.ServerTestCase):
    templates = SCRATCH_TEMPLATES
    B = ID_BASE + 200
    rows = [
        row(B + 1, title="Vijesti <b>\"danas\"</b>", slug="vijesti-danas", source_id=2,
            content="Prvi red\nDrugi <i>red</i>\r\nTreci\n\n",
            original_url="https://example.com/a?x=1&y=2",
            created_at="now() - interval '5 minutes 30 seconds'"),
        # Short content: left out of the day listing, found here.
        row(B + 2, slug="stari-clanak", content="kratko", source_id=0,
            original_url="javascript:alert(1)", created_at="'2024-03-07 09:05:00'"),
        row(B + 3, slug="\u017eena", created_at="now() - interval '3 hours 30 minutes'"),
        row(-1, slug="minus-jedan", title="Clanak minus jedan"),
    ]

    def page(self, target):
        resp = get(target)
        self.assertHtmlPage(resp)
        return resp.text()

    def test_renders_the_record(self):
        body = self.page(f"/{self.B + 1}/vijesti-danas")
        self.assertTrue(body.startswith("<!DOCTYPE html>"))
        title = "Vijesti &lt;b&gt;&#34;danas&#34;&lt;/b&gt;"
        self.assertIn(f"<title>{title}</title>", body)
        self.assertIn(f'<h1 id="a{self.B + 1}">{title}</h1>', body)
        self.assertEqual(META_RE.search(body).group(1), "srpskainfo|2|Prije 5 minuta.|vijesti-danas")
        # Every line feed becomes "<br>\n"; the markup is inserted as it is.
        self.assertIn("<div>Prvi red<br>\nDrugi <i>red</i>\r<br>\nTreci<br>\n<br>\n</div>", body)
        self.assertIn('<a href="https://example.com/a?x=1&amp;y=2">izvor</a>', body)

    def test_age_text_and_source_name(self):
        cases = [
            (f"/{self.B + 2}/stari-clanak", "vevarazavuv|0|03.07.2024. 09:05:00|stari-clanak"),
            (f"/{self.B + 3}/%C5%BEena", "klix|1|Prije 3 sati.|\u017eena"),
        ]
        for target, meta in cases:
            with self.subTest(target=target):
                self.assertEqual(META_RE.search(self.page(target)).group(1), meta)
        body = self.page(f"/{self.B + 2}/stari-clanak")
        self.assertIn("<div>kratko</div>", body)
        self.assertIn('<a href="#ZgotmplZ">izvor</a>', body)

    def test_number_forms_reach_the_same_article(self):
        escaped = "".join("%%%02X" % ord(c) for c in str(self.B + 1))
        for target in (f"/{self.B + 1}/vijesti-danas", f"/000{self.B + 1}/vijesti-danas",
                       f"/{escaped}/vijesti-danas", f"/{self.B + 1}/vijesti-danas?p=2"):
            with self.subTest(target=target):
                self.assertIn(f'<h1 id="a{self.B + 1}">', self.page(target))

    def test_slug_is_compared_decoded(self):
        for target in (f"/{self.B + 3}/%C5%BEena", f"/{self.B + 3}/%c5%be%65na"):
            with self.subTest(target=target):
                self.assertIn(f'<h1 id="a{self.B + 3}">', self.page(target))
        self.assertErrorResponse(get(f"/{self.B + 3}/zena"), 404, "sql: no rows in result set")

    def test_missing_article_is_404_with_the_lookup_error(self):
        for target in (f"/{self.B + 1}/drugi-naslov",
                       f"/{self.B + 1}/stari-clanak",   # the slug of another article
                       f"/{self.B + 99}/clanak",
                       "/2147483648/x",
                       "/9223372036854775807/x",
                       "/9223372036854775807/minus-jedan",
                       "/0/minus-jedan"):
            with self.subTest(target=target):
                self.assertErrorResponse(get(target), 404, "sql: no rows in result set")

    def test_number_too_large_is_looked_up_as_minus_one(self):
        for target in ("/9223372036854775808/minus-jedan", "/99999999999999999999/minus-jedan"):
            with self.subTest(target=target):
                self.assertIn('<h1 id="a-1">Clanak minus jedan</h1>', self.page(target))
        self.assertErrorResponse(get("/9223372036854775808/x"), 404, "sql: no rows in result set")

    def test_connections_are_closed_on_every_path(self):
        # More requests than the cluster takes connections: a handle left open on any
        # path would make the later ones fail.
        found, missing = f"/{self.B + 2}/stari-clanak", f"/{self.B + 2}/nema"
        for n in range(120):
            self.assertEqual(get(found).status, 200, n)
            self.assertEqual(get(missing).status, 404, n)
            self.assertEqual(get("/").status, 200, n)

    def test_head_and_post(self):
        target = f"/{self.B + 2}/stari-clanak"  # the date form of the age text does not tick
        full = get(target)
        head = request("HEAD", target)
        self.assertEqual(head.status, 200)
        self.assertEqual(head.header("Content-Type"), "text/html; charset=utf-8")
        self.assertEqual(head.header("Content-Length"), str(len(full.body)))
        self.assertEqual(head.body, b"")
        post = request("POST", target, body=b"x=1", headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertHtmlPage(post)
        self.assertEqual(post.body, full.body)


class SiteTemplates(lib.ServerTestCase):
    """The site's own templates (web/tpl, web/data) render the page data."""

    site_templates = True
    B = ID_BASE + 500
    rows = [
        row(B + 1, title="Kisa & vjetar <i>sutra</i>", slug="kisa-i-vjetar", source_id=1,
            content="Prvi pasus.\nDrugi <b>pasus</b>.", created_at=today_ago("2 minutes"),
            original_url="https://klix.example/vijesti/kisa?a=1&b=2"),
        row(B + 2, title="Druga vijest", slug="druga-vijest", source_id=2,
            original_url="javascript:alert(1)", created_at=today_ago("1 minute")),
        row(B + 3, title="Stara vijest", slug="stara-vijest", source_id=5,
            created_at="'2024-03-07 09:05:00'"),
    ]

    def test_home_page(self):
        resp = get("/")
        self.assertHtmlPage(resp)
        body = resp.text()
        self.assertTrue(body.startswith("<!DOCTYPE html>\n<html lang=\"bs\">"), body[:60])
        self.assertIn("<title>Pocetna | Dnevne vijesti</title>", body)
        self.assertIn('<meta name="description" content="Najnovije vijesti iz domacih izvora,'
                      ' na jednom mjestu">', body)
        self.assertIn('<link rel="icon" href="data:image/svg+xml,', body)
        first = body.index(f'<a href="/{self.B + 2}/druga-vijest">Druga vijest</a>')
        second = body.index(f'<a href="/{self.B + 1}/kisa-i-vjetar">'
                            "Kisa &amp; vjetar &lt;i&gt;sutra&lt;/i&gt;</a>")
        self.assertLess(first, second)  # higher number first
        card = body[second:body.index("</li>", second)]
        self.assertRegex(card, r'<span class="source">klix</span><span>Prije \d+ minuta\.</span>')
        today = datetime.date.today()
        self.assertIn(f"Danas, {today:%d.%m.%Y}.", body)
        # The footer of web/data replaces the one of web/tpl.
        self.assertIn("Vijesti se osvjezavaju tokom cijelog dana.", body)
        self.assertNotIn("pregled clanaka domacih portala", body)
        self.assertTrue(body.endswith("</html>\n"), body[-80:])

    def test_article_page(self):
        body = get(f"/{self.B + 1}/kisa-i-vjetar").text()
        self.assertIn("<title>Kisa &amp; vjetar &lt;i&gt;sutra&lt;/i&gt; | Dnevne vijesti</title>", body)
        self.assertIn("<h1>Kisa &amp; vjetar &lt;i&gt;sutra&lt;/i&gt;</h1>", body)
        self.assertIn('<meta name="description" content="Kisa &amp; vjetar &lt;i&gt;sutra&lt;/i&gt;'
                      ' (izvor: klix)">', body)
        self.assertIn("Prvi pasus.<br>\nDrugi <b>pasus</b>.", body)
        self.assertIn('<a href="https://klix.example/vijesti/kisa?a=1&amp;b=2"', body)
        self.assertRegex(body, r'<span class="source">klix</span><span>Prije \d+ minuta\.</span>')
        self.assertIn('<a class="back" href="/">', body)
        other = get(f"/{self.B + 2}/druga-vijest").text()
        self.assertIn('<a href="#ZgotmplZ"', other)
        self.assertIn("Izvor: srpskainfo", other)
        old = get(f"/{self.B + 3}/stara-vijest").text()
        self.assertIn('<span class="source">vevarazavuv</span><span>03.07.2024. 09:05:00</span>', old)

    def test_texts_are_ascii(self):
        """User-facing texts are written without diacritics (c, s, z, dj)."""
        for d in ("web/tpl", "web/data"):
            root = os.path.join(lib.Config.source_dir, d)
            for name in sorted(os.listdir(root)):
                with self.subTest(file=f"{d}/{name}"):
                    with open(os.path.join(root, name), "rb") as f:
                        data = f.read()
                    bad = sorted({c for c in data.decode("utf-8") if ord(c) > 0x7E})
                    self.assertEqual(bad, [])


class NullColumn(lib.ServerTestCase):
    """A row of today with a NULL title: the query fails with the conversion error."""

    templates = SCRATCH_TEMPLATES
    B = ID_BASE + 700
    rows = [row(B + 1), row(B + 2, title=None, slug="bez-naslova")]

    def test_pages_answer_the_conversion_error(self):
        home = get("/")
        self.assertEqual(home.status, 500, home)
        text = home.text()
        self.assertRegex(text, r"^[^\n]*title[^\n]*NULL[^\n]*\n$")
        self.assertErrorResponse(home, 500, text[:-1])
        self.assertErrorResponse(get(f"/{self.B + 2}/bez-naslova"), 404, text[:-1])
        self.assertIn(f'<h1 id="a{self.B + 1}">', get(f"/{self.B + 1}/clanak-{self.B + 1}").text())


class LargeArticle(lib.ServerTestCase):
    """An article of 70 MiB, made by the database itself, and its day: both pages answer in
    full."""

    templates = SCRATCH_TEMPLATES
    B = ID_BASE + 1300
    LINES = (70 << 20) // 4  # of "red\n"

    @classmethod
    def set_up_class(cls):
        super().set_up_class()
        cls.db.psql("INSERT INTO articles (id, title, content, slug, original_url, source_id, created_at)"
                    f" VALUES ({cls.B + 1}, 'Velik', repeat(E'red\\n', {cls.LINES}), 'velik',"
                    f" 'https://example.com/velik', 1, {today_ago('1 minute')});\n")

    @classmethod
    def release_class(cls):
        if cls.db is not None:
            cls.db.delete([cls.B + 1])

    def test_article_and_home_page(self):
        home = get("/", timeout=60)
        self.assertEqual(home.status, 200, home)
        self.assertIn(self.B + 1, [it[0] for it in listed(home.text(), [self.B + 1])])
        page = get(f"/{self.B + 1}/velik", timeout=60)
        self.assertEqual(page.status, 200, page)
        start = page.body.index(b"<div>") + len(b"<div>")
        end = page.body.rindex(b"</div>")
        content = page.body[start:end]
        self.assertEqual(len(content), self.LINES * len(b"red<br>\n"))
        self.assertEqual(content, b"red<br>\n" * self.LINES)


class FarYears(lib.ServerTestCase):
    """Articles stored in years far from today are read, aged and printed like any other."""

    templates = {"web/tpl/home.html": HOME_TPL, "web/tpl/article.html": """{{define "articleHTML"}}<!DOCTYPE html>
<p class="meta">{{.article.FormatedCreatedAt}}|{{.article.CreatedAt.Format "2006-01-02 15:04:05"}}|{{.article.CreatedAt.Year}}|{{.article.CreatedAt.IsZero}}|{{.article.CreatedAt.UTC.Format "2006-01-02 15:04:05 MST"}}</p>
{{end}}
"""}
    B = ID_BASE + 800
    # (id, created_at as written without a zone: the server's zone keeps the wall time,
    # the age text as a pattern, the year)
    stored = [
        (B + 1, "0001-01-01 00:00:00", r"01\.01\.0001\. 00:00:00", 1),
        (B + 2, "0999-12-31 23:59:59.5", r"12\.31\.0999\. 23:59:59", 999),
        (B + 3, "1677-09-21 00:12:43", r"09\.21\.1677\. 00:12:43", 1677),
        # Ahead of now: the minutes, exact while within 292 years, then saturated.
        (B + 4, "2262-04-12 00:00:00", r"Prije -1\d{8} minuta\.", 2262),
        (B + 5, "2300-01-01 00:00:00", r"Prije -1\d{8} minuta\.", 2300),
        (B + 6, "9999-12-31 23:59:59", r"Prije -153722868 minuta\.", 9999),
    ]
    rows = [row(n, slug=f"godina-{year}", created_at=f"'{at}'") for n, at, _, year in stored] + [
        row(B + 7, slug="nula", created_at="'0001-01-01 00:00:00+00'"),
        row(B + 8, slug="danas"),
    ]

    def meta(self, n, slug):
        resp = get(f"/{n}/{slug}")
        self.assertHtmlPage(resp)
        return META_RE.search(resp.text()).group(1).split("|")

    def test_article_pages(self):
        for n, at, age, year in self.stored:
            with self.subTest(created_at=at):
                meta = self.meta(n, f"godina-{year}")
                self.assertRegex(meta[0], f"^{age}$")
                self.assertEqual(meta[1:3], [at[:19], str(year)])

    def test_the_zero_time(self):
        self.assertEqual(self.meta(self.B + 7, "nula")[2:], ["1", "true", "0001-01-01 00:00:00 UTC"])
        self.assertEqual(self.meta(self.B + 8, "danas")[3], "false")

    def test_home_page_lists_today_only(self):
        resp = get("/")
        self.assertHtmlPage(resp)
        self.assertEqual([it[0] for it in listed(resp.text(), range(self.B, self.B + 100))], [self.B + 8])


class Routing(lib.ServerTestCase):
    """Clean-path redirects and not-found answers, before any page runs."""

    templates = SCRATCH_TEMPLATES

    def test_unclean_paths_are_redirected(self):
        cases = [
            ("GET", "//", "/"),
            ("GET", "/a/../", "/"),
            ("GET", "/12//some-title", "/12/some-title"),
            ("GET", "/12/./some-title?p=2", "/12/some-title?p=2"),
            ("GET", "/12//%c5%beena", "/12/%C5%BEena"),
            ("GET", "/%2e%2e/12/x", "/12/x"),
            ("GET", "//evil.example/", "/evil.example/"),
            ("POST", "/12//x", "/12/x"),
        ]
        for method, target, location in cases:
            with self.subTest(method=method, target=target):
                resp = request(method, target, body=b"" if method == "POST" else None)
                self.assertEqual(resp.status, 301, resp)
                self.assertEqual(resp.header("Location"), location)
                self.assertEqual(resp.body, b"")
                self.assertEqual(resp.header("Content-Length"), "0")
                self.assertIsNone(resp.header("Content-Type"))
        head = request("HEAD", "//")
        self.assertEqual((head.status, head.header("Location"), head.body), (301, "/", b""))

    def test_unmatched_paths_are_404(self):
        for target in ("/12/some-title/", "/12/", "/12", "/12/a/b", "/x1/a", "/12/a%2Fb",
                       "/12a/b", "/nope", "/-1/x"):
            with self.subTest(target=target):
                self.assertErrorResponse(get(target), 404, "404 page not found")
        head = request("HEAD", "/nope")
        self.assertEqual((head.status, head.header("Content-Length"), head.body), (404, "19", b""))


class TemplateFailures(lib.ServerTestCase):
    """A set without "homeHTML", and an article template that fails half-way."""

    templates = {"web/tpl/only-article.html": """{{define "articleHTML"}}<!DOCTYPE html>
<h1>{{.title}}</h1>
{{.article.Nope}}
{{end}}
"""}
    B = ID_BASE + 300
    rows = [row(B + 1, title="Prekinuta stranica", slug="prekinuta")]

    def test_missing_home_template_is_500(self):
        for method in ("GET", "POST"):
            with self.subTest(method=method):
                resp = request(method, "/", body=b"" if method == "POST" else None)
                self.assertErrorResponse(resp, 500, 'template "homeHTML" is not defined')

    def test_error_after_partial_page_is_appended(self):
        resp = get(f"/{self.B + 1}/prekinuta")
        self.assertEqual(resp.status, 200, resp)  # the head was committed with the partial page
        self.assertEqual(resp.header("Content-Type"), "text/html; charset=utf-8")
        body = resp.text()
        self.assertTrue(body.startswith("<!DOCTYPE html>\n<h1>Prekinuta stranica</h1>\n"), body)
        self.assertTrue(body.endswith('no field "Nope" in type DisplayArticle\n'), body)
        self.assertEqual(body.count("\n"), 3, body)


class StartupLines(lib.ServerTestCase):
    """The "Template found: " lines and the load order of the two directories."""

    templates = {
        "web/tpl/b.html": '{{define "footer"}}<i>b</i>{{end}}',
        "web/tpl/a.html": '{{define "homeHTML"}}<!DOCTYPE html>\n<p>tpl</p>{{end}}'
                          '{{define "footer"}}<i>a</i>{{end}}',
        "web/tpl/notes.txt": "not a template {{",
        "web/tpl/x.HTML": "not a template {{",
        "web/tpl/html": "not a template {{",
        "web/data/zz.html": '{{define "homeHTML"}}<!DOCTYPE html>\n<p>data {{template "footer"}}</p>{{end}}'
                            '{{define "footer"}} {{/* empty: keeps the earlier one */}} {{end}}',
        "web/data/.html": "{{/* a name of exactly five bytes */}}",
    }

    def test_lines_name_each_file_in_load_order(self):
        want = ("Template found:  web/tpl/a.html\n"
                "Template found:  web/tpl/b.html\n"
                "Template found:  web/data/.html\n"
                "Template found:  web/data/zz.html\n")
        deadline = time.monotonic() + 5
        while self.server.out() != want and time.monotonic() < deadline:
            time.sleep(0.05)  # the lines are written before listening; allow the pipe to drain
        self.assertEqual(self.server.out(), want)

    def test_later_directory_wins(self):
        resp = get("/")
        self.assertHtmlPage(resp)
        self.assertEqual(resp.text(), "<!DOCTYPE html>\n<p>data <i>b</i></p>")


class ListenFailure(unittest.TestCase):
    """With 127.0.0.1:8080 taken, one dated line on standard error and exit status 1."""

    def setUp(self):
        self.lock = lib.PortsLock()
        self.lock.acquire()
        self.addCleanup(self.lock.release)
        self.scratch = tempfile.mkdtemp(prefix="web-e2e-")
        self.addCleanup(shutil.rmtree, self.scratch, True)

    def test_busy_port_ends_the_process(self):
        lib.require_free_port()
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(blocker.close)
        # Like the server, the blocker must not be kept off the port by connections of
        # earlier tests that linger in TIME_WAIT; its listening still makes the server's
        # bind fail.
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind((lib.HOST, lib.PORT))
        blocker.listen(1)
        workdir = os.path.join(self.scratch, "work")
        lib.write_files(workdir, SCRATCH_TEMPLATES)
        db = lib.Database(self.scratch)
        server = lib.Server(workdir, db.server_env())
        self.addCleanup(server.kill)
        before = datetime.datetime.now().replace(microsecond=0)
        server.launch()
        code = server.wait_exit(timeout=30)
        after = datetime.datetime.now()
        self.assertEqual(code, 1)
        err = server.err()
        m = re.fullmatch(r"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) listen 127\.0\.0\.1:8080: (.+)\n", err)
        self.assertIsNotNone(m, f"standard error: {err!r}")
        stamp = datetime.datetime.strptime(m.group(1), "%Y/%m/%d %H:%M:%S")
        self.assertTrue(before <= stamp <= after, f"{stamp} not in [{before}, {after}]")
        self.assertRegex(m.group(2), r"(?i)in use")
        self.assertEqual(server.out(), "Template found:  web/tpl/article.html\n"
                                       "Template found:  web/tpl/home.html\n")


class DatabaseStopped(lib.ServerTestCase):
    """The cluster stopped under a running server, then started again."""

    templates = SCRATCH_TEMPLATES
    B = ID_BASE + 400
    rows = [row(B + 1, slug="dostupan")]

    def cluster(self, action):
        script = os.path.join(lib.Config.source_dir, "scripts", "testdb")
        out = subprocess.run([script, action], capture_output=True, text=True, timeout=120,
                             env=self.lock.env_for_children())
        self.assertEqual(out.returncode, 0, f"scripts/testdb {action}: {out.stderr}")

    def test_pages_answer_the_connection_error(self):
        article = f"/{self.B + 1}/dostupan"
        self.assertHtmlPage(get("/"))
        self.assertHtmlPage(get(article))
        self.cluster("stop")
        try:
            home = get("/")
            self.assertEqual(home.status, 500, home)
            text = home.text()
            self.assertRegex(text, r"^[^\n]*5432[^\n]*\n$")
            self.assertRegex(text, r"(?i)refused")
            self.assertErrorResponse(home, 500, text[:-1])
            # The article page answers every lookup failure with 404.
            self.assertErrorResponse(get(article), 404, text[:-1])
        finally:
            self.cluster("start")
        # A request after the outage connects afresh.
        self.assertHtmlPage(get("/"))
        self.assertIn(f'id="a{self.B + 1}"', get(article).text())


class RunScript(lib.ClassFixture):
    """scripts/run on the machine's 5432, in place of the tests' cluster: the demo site with
    the role's own password, and the page a failed login gives with DB_PASSWORD set."""

    @classmethod
    def set_up_class(cls):
        os.chmod(cls.scratch, 0o711)  # the cluster's owner keeps its data below it
        cls.cluster("stop")

    @classmethod
    def release_class(cls):
        cls.cluster("start")

    @classmethod
    def tearDownClass(cls):
        cls._cleanup()  # the script's own server is stopped by each case

    @classmethod
    def cluster(cls, action):
        script = os.path.join(lib.Config.source_dir, "scripts", "testdb")
        out = subprocess.run([script, action], capture_output=True, text=True, timeout=120,
                             env=cls.lock.env_for_children())
        if out.returncode != 0:
            raise AssertionError(f"scripts/testdb {action}: {out.stderr}")

    def run_site(self, password):
        """Starts scripts/run, waits for the site and returns (process, output file)."""
        env = self.lock.env_for_children()
        env.pop("DB_PASSWORD", None)
        env.pop("DB_PASSWORD_FILE", None)
        env["WEB_RUN_DIR"] = os.path.join(self.scratch, "db")
        if password is not None:
            env["DB_PASSWORD"] = password
        lib.require_free_port()
        log = open(os.path.join(self.scratch, "run.log"), "w+b")
        self.addCleanup(log.close)
        proc = subprocess.Popen([os.path.join(lib.Config.source_dir, "scripts", "run")],
                                cwd=lib.Config.source_dir, env=env, stdin=subprocess.DEVNULL,
                                stdout=log, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: proc.poll() is None and lib.terminate(proc, 60))
        deadline = time.monotonic() + 300  # it may have to build the program first
        while not (b"serving" in self.output(log) and lib.port_busy(lib.PORT)):
            if proc.poll() is not None or time.monotonic() > deadline:
                self.fail(f"scripts/run did not serve (status {proc.poll()}): {self.output(log)!r}")
            time.sleep(0.2)
        return proc, log

    @staticmethod
    def output(log):
        log.seek(0)
        return log.read()

    def test_password_choice(self):
        cases = [
            ("the role's password", None, 200, "Pocinje upis u srednje skole"),
            ("DB_PASSWORD set", "wrong", 500, 'password authentication failed for user "kronara"'),
        ]
        for name, password, status, text in cases:
            with self.subTest(name):
                proc, log = self.run_site(password)
                try:
                    page = get("/")
                finally:
                    # Ctrl-C stops the server, then the cluster.
                    proc.send_signal(signal.SIGINT)
                    proc.wait(timeout=60)
                self.assertEqual(page.status, status, page)
                self.assertIn(text, page.text())
                self.assertFalse(lib.port_busy(lib.PORT), self.output(log))
                self.assertFalse(os.path.exists(os.path.join(self.scratch, "db", "data", "postmaster.pid")),
                                 self.output(log))


if __name__ == "__main__":
    lib.main()
