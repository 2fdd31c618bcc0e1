"""The real site in a real browser: headless Chromium against the server with the
project's own templates (web/tpl, web/data) and the demo articles (db/demo.sql).

Checks the DOM Chromium builds (--dump-dom) and saves screenshots of the home and an
article page at phone and desktop sizes (--screenshots names the directory). The class
Audits runs Lighthouse and the Nu HTML checker (installed by scripts/audit-tools into the
directory --audit-tools names) on the pages, directly and through the production front end
(the nginx site of deploy/), and keeps their JSON reports beside the screenshots.
"""

import base64
import gzip
import hashlib
import html.parser
import http.client
import json
import os
import re
import shutil
import socket
import ssl
import struct
import subprocess
import time

import deploy_lib
import e2e_lib as lib
from e2e_lib import ID_BASE, get

INJECTION_ID = ID_BASE + 601
INJECTION_TITLE = ("<img src=x onerror=\"document.body.setAttribute('data-pwned','img')\">"
                   "</title><script>document.body.setAttribute('data-pwned','script')</script>")
INJECTION_SLUG = "pokusaj-ubacivanja"

SIZES = {"phone": (390, 844), "desktop": (1366, 900)}

# Contexts a deployment's own footer may put article text into, each with the title and the
# original URL that ran script there: (name, markup, title, original URL, refusal). The
# footer's script clicks every link once the page has loaded and copies the text of a srcdoc
# frame's document into the footer. A refused template fails its analysis, and the article page
# answers 500 with the escape error, of which the refusal is a part.
CARELESS_ID = ID_BASE + 602
CARELESS_SLUG = "nepazljiv-predlozak"
CARELESS = [
    ("srcdoc", '<iframe srcdoc="{{.Title}}"></iframe>',
     "<img src=x onerror=\"parent.document.body.setAttribute('data-pwned','srcdoc')\">", "https://example.com/a",
     None),
    ("svg set", '<svg width="40" height="40"><a><set attributeName="href" to="{{.OriginalUrl}}"/>'
     '<rect width="40" height="40"/></a></svg>',
     "Naslov", " JavaScript:document.body.setAttribute('data-pwned','set')", None),
    ("svg animate", '<svg width="40" height="40"><a><animate attributeName="href" values="{{.OriginalUrl}}"'
     ' dur="1s" fill="freeze"/><rect width="40" height="40"/></a></svg>',
     "Naslov", "\x01javascript:document.body.setAttribute('data-pwned','animate')", None),
    # Opened in a frame: once filtered, the link is a relative one the page must not leave for.
    ("scheme completed by the title", '<iframe name="sink" hidden></iframe><a target="sink" href="java{{.Title}}">x</a>',
     "script:top.document.body.setAttribute('data-pwned','prefix')", "https://example.com/a", None),
    ("javascript: URL", '<a href="javascript:void(\'{{.Title}}\')">x</a>',
     "'),document.body.setAttribute('data-pwned','jsurl'),void('", "https://example.com/a",
     "runs script or carries a document"),
    ("scheme from the title", '<a href="{{.Title}}://{{.OriginalUrl}}">x</a>',
     "javascript", "%0adocument.body.setAttribute('data-pwned','scheme')", "makes the value the URL's scheme"),
]
CLICK_EVERY_LINK = ("<script>addEventListener('load', () => setTimeout(() => {"
                    " for (const a of document.querySelectorAll('.careless a'))"
                    " a.dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true, view: window}));"
                    " const frame = document.querySelector('.careless iframe[srcdoc]');"
                    " if (frame) document.querySelector('.careless').dataset.frameText ="
                    " frame.contentDocument.body.textContent;"
                    " }, 300));</script>")


class Node:
    def __init__(self, tag, attrs, parent):
        self.tag = tag
        self.attrs = dict(attrs)
        self.parent = parent
        self.children = []  # Node or str

    def text(self):
        return "".join(c if isinstance(c, str) else c.text() for c in self.children)

    def walk(self):
        yield self
        for c in self.children:
            if isinstance(c, Node):
                yield from c.walk()

    def find_all(self, tag, cls=None):
        return [n for n in self.walk()
                if n.tag == tag and (cls is None or cls in n.attrs.get("class", "").split())]


VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source",
        "track", "wbr"}


class DomParser(html.parser.HTMLParser):
    """A small tree of the serialised DOM (which is well formed: it comes from Chromium)."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.root = Node("#document", [], None)
        self.cur = self.root

    def handle_starttag(self, tag, attrs):
        node = Node(tag, attrs, self.cur)
        self.cur.children.append(node)
        if tag not in VOID:
            self.cur = node

    def handle_startendtag(self, tag, attrs):
        self.cur.children.append(Node(tag, attrs, self.cur))

    def handle_endtag(self, tag):
        n = self.cur
        while n is not None and n.tag != tag:
            n = n.parent
        if n is not None and n.parent is not None:
            self.cur = n.parent

    def handle_data(self, data):
        self.cur.children.append(data)


def parse_dom(text):
    p = DomParser()
    p.feed(text)
    p.close()
    return p.root


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError(f"{path} is not a PNG file")
    return struct.unpack(">II", head[16:24])


class Browser:
    def __init__(self, scratch):
        self.bin = shutil.which("chromium") or shutil.which("chromium-browser")
        if not self.bin:
            raise AssertionError("chromium not found on PATH (scripts/test installs it)")
        self.scratch = scratch
        self.runs = 0

    @staticmethod
    def flags():
        """Headless, and off the network: no updates, sync or other background requests."""
        flags = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--disable-default-apps",
                 "--disable-dev-shm-usage"]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")  # Chromium refuses to start its sandbox as root
        return flags

    def run(self, *args, timeout=90):
        self.runs += 1
        profile = os.path.join(self.scratch, f"profile-{self.runs}")  # fresh every time
        cmd = [self.bin] + self.flags() + ["--hide-scrollbars", f"--user-data-dir={profile}"]
        cmd += list(args)
        out = subprocess.run(cmd, capture_output=True, timeout=timeout)
        if out.returncode != 0:
            raise AssertionError(f"chromium failed ({out.returncode}): {out.stderr[-2000:]!r}")
        return out.stdout.decode("utf-8")

    def dom(self, url):
        # The virtual-time budget lets load and error handlers run before the dump.
        return parse_dom(self.run("--virtual-time-budget=3000", "--dump-dom", url))

    def screenshot(self, url, path, size):
        if os.path.exists(path):
            os.remove(path)
        self.run(f"--window-size={size[0]},{size[1]}", "--virtual-time-budget=3000",
                 f"--screenshot={path}", url)
        if not os.path.isfile(path):
            raise AssertionError(f"chromium wrote no screenshot to {path}")


def load_demo(db):
    """Adds the demo articles to the table without disturbing other rows: the demo script
    (which first empties its table) runs against a temporary table of the same shape,
    whose rows are then copied. Returns the demo ids."""
    with open(os.path.join(lib.Config.source_dir, "db", "demo.sql"), encoding="utf-8") as f:
        demo = f.read()
    out = db.psql("CREATE TEMP TABLE articles (LIKE public.articles INCLUDING DEFAULTS);\n"
                  + demo +
                  "\nBEGIN;\n"
                  # Leftovers of an interrupted run of this test are the same demo rows.
                  "DELETE FROM public.articles p USING pg_temp.articles t"
                  " WHERE p.id = t.id AND p.slug = t.slug;\n"
                  "INSERT INTO public.articles SELECT * FROM pg_temp.articles;\n"
                  "COMMIT;\n"
                  "SELECT id FROM pg_temp.articles ORDER BY id;\n")
    return [int(x) for x in out.split()]


BASE = "http://127.0.0.1:8080"


def screenshot_dir(scratch):
    out_dir = lib.Config.screenshots or os.path.join(scratch, "screenshots")
    os.makedirs(out_dir, exist_ok=True)
    return out_dir


class DemoSite(lib.ClassFixture):
    """The server with the site's templates and the demo articles, the ports lock held."""

    scratch_prefix = "web-browser-"

    @classmethod
    def set_up_class(cls):
        cls.demo_ids = []
        cls.db = None
        lib.wait_clear_of_midnight()
        cls.browser = Browser(cls.scratch)
        cls.db = lib.Database(cls.scratch)
        cls.demo_ids = load_demo(cls.db)
        cls.workdir = os.path.join(cls.scratch, "work")
        os.makedirs(cls.workdir)
        lib.copy_site_templates(cls.workdir)
        cls.server = lib.Server(cls.workdir, cls.db.server_env())
        cls.server.start()
        # What the home page must list: the day's rows as the database sees them.
        out = cls.db.psql("SELECT id, slug, title FROM articles"
                          " WHERE created_at > current_date AND created_at < current_date + 1"
                          " AND LENGTH(content) > 10 ORDER BY id DESC;\n")
        cls.todays = [line.split("|", 2) for line in out.splitlines() if line]

    @classmethod
    def release_class(cls):
        if cls.db is not None:
            cls.db.delete(cls.demo_ids + [INJECTION_ID])

    def article_path(self, article_id):
        """The page of a demo article, whatever day it falls on at this hour."""
        slug = self.db.psql(f"SELECT slug FROM articles WHERE id = {int(article_id)};\n").strip()
        return f"/{article_id}/{slug}"


class SiteInBrowser(DemoSite):
    def assertInert(self, dom):
        """No element, attribute or script of the payload made it into the document."""
        self.assertEqual(dom.find_all("script"), [])
        self.assertEqual(dom.find_all("img"), [])
        body = dom.find_all("body")[0]
        self.assertNotIn("data-pwned", body.attrs)

    def test_home_lists_the_days_articles_with_working_links(self):
        dom = self.browser.dom(BASE + "/")
        self.assertEqual(dom.find_all("html")[0].attrs.get("lang"), "bs")
        links = [(a.attrs.get("href"), a.text()) for card in dom.find_all("li", "card")
                 for a in card.find_all("a")]
        demo_today = [t for t in self.todays if int(t[0]) in self.demo_ids]
        self.assertGreater(len(demo_today), 5, "the demo data should have articles for today")
        self.assertEqual(links, [(f"/{i}/{s}", t) for i, s, t in self.todays])
        for href, _ in links:
            with self.subTest(href=href):
                self.assertEqual(get(href).status, 200)
        # One link followed in the browser lands on its article.
        href, title = links[1]
        page = self.browser.dom(BASE + href)
        self.assertEqual(page.find_all("h1")[0].text(), title)

    def test_article_body_is_html_with_line_breaks(self):
        demo = {int(i): (s, t) for i, s, t in self.todays}
        # Article 40 has paragraphs separated by empty lines; 27 carries <p> markup.
        slug, title = demo[40]
        dom = self.browser.dom(f"{BASE}/40/{slug}")
        self.assertEqual(dom.find_all("h1")[0].text(), title)
        body = dom.find_all("div", "body")[0]
        self.assertGreaterEqual(len(body.find_all("br")), 2)
        self.assertIn("Od ponedjeljka pocinje upis", body.text())
        original = dom.find_all("p", "original")[0].find_all("a")[0]
        self.assertTrue(original.attrs["href"].startswith("https://portal.example.org/"))
        slug, _ = demo[27]
        body = self.browser.dom(f"{BASE}/27/{slug}").find_all("div", "body")[0]
        self.assertEqual(len(body.find_all("p")), 2)

    def test_script_injection_in_a_title_stays_text(self):
        self.db.insert([{"id": INJECTION_ID, "title": INJECTION_TITLE, "slug": INJECTION_SLUG,
                         "content": "Tekst clanka ciji naslov pokusava ubaciti skriptu.",
                         "original_url": "https://example.com/ubacivanje", "source_id": 1,
                         "created_at": "now() - interval '1 second'"}])
        self.addCleanup(self.db.delete, [INJECTION_ID])
        home = self.browser.dom(BASE + "/")
        self.assertInert(home)
        titles = [a.text() for a in home.find_all("a") if a.attrs.get("href") ==
                  f"/{INJECTION_ID}/{INJECTION_SLUG}"]
        self.assertEqual(titles, [INJECTION_TITLE])
        url = f"{BASE}/{INJECTION_ID}/{INJECTION_SLUG}"
        page = self.browser.dom(url)
        self.assertInert(page)
        self.assertEqual(page.find_all("h1")[0].text(), INJECTION_TITLE)
        self.assertEqual(page.find_all("title")[0].text(), INJECTION_TITLE + " | Dnevne vijesti")
        path = os.path.join(screenshot_dir(self.scratch), "injection-desktop.png")
        self.browser.screenshot(url, path, SIZES["desktop"])

    def test_careless_deployment_templates_keep_article_text_inert(self):
        self.addCleanup(self.db.delete, [CARELESS_ID])
        for name, markup, title, url, refusal in CARELESS:
            with self.subTest(context=name):
                workdir = os.path.join(self.scratch, "careless-" + name.replace(" ", "-").replace(":", ""))
                lib.copy_site_templates(workdir)
                with open(os.path.join(workdir, "web", "data", "zz-footer.html"), "w", encoding="utf-8") as f:
                    f.write('{{define "footer"}}<footer class="careless">{{with .article}}' + markup +
                            "{{end}}" + CLICK_EVERY_LINK + "</footer>{{end}}\n")
                self.db.insert([{"id": CARELESS_ID, "title": title, "slug": CARELESS_SLUG,
                                 "content": "Tekst clanka za nepazljive predloske.", "original_url": url,
                                 "source_id": 1, "created_at": "now() - interval '1 second'"}])
                page = self.with_server(workdir, lambda: (
                    get(f"/{CARELESS_ID}/{CARELESS_SLUG}"),
                    self.browser.dom(f"{BASE}/{CARELESS_ID}/{CARELESS_SLUG}")))
                resp, dom = page
                body = dom.find_all("body")[0]
                self.assertNotIn("data-pwned", body.attrs)
                if refusal:
                    self.assertEqual(resp.status, 500)
                    self.assertIn(refusal, resp.text())
                else:
                    self.assertEqual(resp.status, 200, resp.text()[-500:])
                    self.assertEqual(dom.find_all("h1")[0].text(), title)
                if name == "srcdoc":  # the frame's document shows the title as its text
                    self.assertEqual(dom.find_all("footer", "careless")[0].attrs.get("data-frame-text"), title)

    def with_server(self, workdir, fn):
        """fn() answered by a server of the templates in `workdir`, then the class's own again."""
        self.server.stop_checked()
        server = lib.Server(workdir, self.db.server_env())
        try:
            server.start()
            try:
                return fn()
            finally:
                server.stop_checked()
        finally:
            type(self).server = lib.Server(self.workdir, self.db.server_env())
            self.server.start()

    def test_screenshots(self):
        out_dir = screenshot_dir(self.scratch)
        pages = {"home": BASE + "/", "article": BASE + self.article_path(30)}
        for page, url in pages.items():
            for name, size in SIZES.items():
                with self.subTest(page=page, size=name):
                    path = os.path.join(out_dir, f"{page}-{name}.png")
                    self.browser.screenshot(url, path, size)
                    self.assertEqual(png_size(path), size)


CATEGORIES = ("performance", "accessibility", "best-practices", "seo")
PRESETS = ("mobile", "desktop")
AUDITED_ARTICLE = 40  # a demo article with paragraphs and a link to its original


def mobile_cpu_slowdown(benchmark_index):
    """The CPU slowdown under which this host stands for Lighthouse's mobile device:
    interpolated between the calibration points Lighthouse's authors publish (benchmark
    index 150 for 1x, 800 for 2x, 1300 for 3x, 1533 for 4x), at most the preset's 4."""
    points = [(150, 1.0), (800, 2.0), (1300, 3.0), (1533, 4.0)]
    if benchmark_index <= points[0][0]:
        return points[0][1]
    for (x0, y0), (x1, y1) in zip(points, points[1:]):
        if benchmark_index < x1:
            return round(y0 + (y1 - y0) * (benchmark_index - x0) / (x1 - x0), 2)
    return points[-1][1]


class Auditors:
    """Lighthouse and the Nu HTML checker, as scripts/audit-tools installed them."""

    def __init__(self, browser, scratch):
        root = lib.Config.audit_tools
        if not root:
            raise AssertionError("no --audit-tools directory given")
        self.lighthouse_js = os.path.join(root, "node_modules", "lighthouse", "cli", "index.js")
        self.vnu_jar = os.path.join(root, "node_modules", "vnu-jar", "build", "dist", "vnu.jar")
        for path in (self.lighthouse_js, self.vnu_jar):
            if not os.path.isfile(path):
                raise AssertionError(f"{path} is missing: scripts/audit-tools installs it")
        self.node = shutil.which("node")
        self.java = shutil.which("java")
        if not self.node or not self.java:
            raise AssertionError("node or java is not on PATH (scripts/audit-tools installs them)")
        self.browser = browser
        self.scratch = scratch

    def lighthouse(self, url, preset, report, chrome_flags=(), cpu_slowdown=None):
        """One Lighthouse run with simulated throttling; returns the category scores (0..1),
        the scored audits that took points off and the host's benchmark index."""
        cmd = [self.node, self.lighthouse_js, url, "--quiet", "--output=json",
               f"--output-path={report}", "--only-categories=" + ",".join(CATEGORIES),
               "--no-enable-error-reporting", "--disable-full-page-screenshot",
               "--chrome-flags=" + " ".join(self.browser.flags() + list(chrome_flags))]
        if preset != "mobile":
            cmd.append(f"--preset={preset}")
        if cpu_slowdown is not None:
            cmd.append(f"--throttling.cpuSlowdownMultiplier={cpu_slowdown:.2f}")
        # Its Chromium profile goes to the temporary directory: the test's scratch.
        env = dict(os.environ, CHROME_PATH=self.browser.bin, TMPDIR=self.scratch)
        out = subprocess.run(cmd, capture_output=True, env=env, timeout=180)
        if out.returncode != 0:
            raise AssertionError(f"lighthouse failed ({out.returncode}): {out.stderr[-3000:]!r}")
        with open(report, encoding="utf-8") as f:
            result = json.load(f)
        if result.get("runtimeError"):
            raise AssertionError(f"lighthouse: {result['runtimeError']}")
        scores = {c: result["categories"][c]["score"] for c in CATEGORIES}
        lost = sorted({(ref["id"], result["audits"][ref["id"]]["score"])
                       for c in CATEGORIES for ref in result["categories"][c]["auditRefs"]
                       if ref["weight"] > 0 and result["audits"][ref["id"]]["score"] not in (1, None)})
        return scores, lost, result["environment"]["benchmarkIndex"]

    def html_errors(self, files, report):
        """Runs the Nu HTML checker over the files; returns its errors."""
        cmd = [self.java, "-jar", self.vnu_jar, "--format", "json", "--stdout",
               "--exit-zero-always"] + list(files)
        out = subprocess.run(cmd, capture_output=True, timeout=180)
        if out.returncode != 0:
            raise AssertionError(f"the Nu HTML checker failed ({out.returncode}): "
                                 f"{out.stderr[-3000:]!r}")
        with open(report, "wb") as f:
            f.write(out.stdout)
        messages = json.loads(out.stdout)["messages"]
        return [m for m in messages if m["type"] in ("error", "non-document-error")]


def free_port():
    with socket.socket() as s:
        s.bind((lib.HOST, 0))
        return s.getsockname()[1]


class FrontEnd:
    """The shipped nginx site in front of the server, as production has it (TLS, gzip, the
    kept-alive upstream), on loopback ports of its own and with a throwaway certificate."""

    def __init__(self, scratch):
        self.dir = os.path.join(scratch, "nginx")
        os.makedirs(self.dir)
        self.cert, key = deploy_lib.self_signed_cert(self.dir)
        self.port = free_port()
        site = deploy_lib.substitute(
            deploy_lib.read_source(lib.Config.source_dir, deploy_lib.SITE),
            {deploy_lib.CERT_PATH: self.cert, deploy_lib.KEY_PATH: key})
        site = re.sub(r"^[ \t]*listen[ \t]+([^\s;]+)([^;\n]*);", self.listen, site, flags=re.M)
        self.conf = deploy_lib.nginx_config(self.dir, site)
        self.base = f"https://{lib.HOST}:{self.port}"
        self.proc = None

    def listen(self, m):
        """The site's listen lines moved to loopback: 443 to the port of this instance,
        any other to a free port, those on IPv6 dropped."""
        address, params = m.group(1), m.group(2)
        if address.startswith("["):
            return ""
        port = self.port if address.rpartition(":")[2] == "443" else free_port()
        return f"listen {lib.HOST}:{port}{params};"

    def spki_hash(self):
        """The base64 SHA-256 of the certificate's public key, which Chromium is told to
        accept (--ignore-certificate-errors-spki-list) without trusting anything else."""
        pem = subprocess.run(["openssl", "x509", "-in", self.cert, "-pubkey", "-noout"],
                             capture_output=True, check=True, timeout=30).stdout
        der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=pem,
                             capture_output=True, check=True, timeout=30).stdout
        return base64.b64encode(hashlib.sha256(der).digest()).decode("ascii")

    def start(self, timeout=30):
        self.proc = subprocess.Popen(deploy_lib.nginx_command(self.conf, "-g", "daemon off;"),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)  # it logs to error.log
        deadline = time.monotonic() + timeout
        while not lib.port_busy(self.port):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise AssertionError(f"nginx did not listen on {self.base}: {self.log()}")
            time.sleep(0.05)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            lib.terminate(self.proc)

    def log(self):
        try:
            with open(os.path.join(self.dir, "error.log"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def get(self, target, headers=None):
        """A request as a browser sends it, gzip accepted; returns (response, body bytes)."""
        context = ssl.create_default_context(cafile=self.cert)
        context.check_hostname = False
        conn = http.client.HTTPSConnection(lib.HOST, self.port, context=context, timeout=20)
        try:
            conn.request("GET", target, headers={"Accept-Encoding": "gzip, deflate, br", **(headers or {})})
            resp = conn.getresponse()
            return resp, resp.read()
        finally:
            conn.close()


POLICY_CONTROL_ID = ID_BASE + 690


class PagesThroughTheSite(DemoSite):
    """The pages through the shipped nginx site, whose answers carry its security headers:
    Chromium loads them under that Content-Security-Policy and reports no violation on its
    console (an article whose HTML breaks the policy shows that it would report one)."""

    @classmethod
    def set_up_class(cls):
        cls.front = None
        super().set_up_class()
        cls.front = FrontEnd(cls.scratch)
        cls.front.start()

    @classmethod
    def release_class(cls):
        try:
            if cls.front is not None:
                cls.front.stop()
        finally:
            super().release_class()

    def load(self, target):
        """The DOM Chromium builds for `target` through the site, and its console lines."""
        self.browser.runs += 1
        profile = os.path.join(self.scratch, f"profile-{self.browser.runs}")
        cmd = [self.browser.bin] + Browser.flags() + [
            f"--user-data-dir={profile}", "--enable-logging=stderr", "--v=0",
            f"--ignore-certificate-errors-spki-list={self.front.spki_hash()}",
            "--virtual-time-budget=3000", "--dump-dom", self.front.base + target]
        out = subprocess.run(cmd, capture_output=True, timeout=90)
        if out.returncode != 0:
            raise AssertionError(f"chromium failed ({out.returncode}): {out.stderr[-2000:]!r}")
        console = [line for line in out.stderr.decode("utf-8", "replace").splitlines() if ":CONSOLE" in line]
        return parse_dom(out.stdout.decode("utf-8")), console

    def test_pages_keep_to_the_policy(self):
        self.db.insert([{"id": POLICY_CONTROL_ID, "title": "Clanak sa stilom u tekstu",
                         "slug": "stil-u-tekstu", "content": '<p style="color: red">Crveni tekst.</p>',
                         "original_url": "https://example.com/stil", "source_id": 1,
                         "created_at": "now() - interval '1 second'"}])
        self.addCleanup(self.db.delete, [POLICY_CONTROL_ID])
        pages = {"home": "/", "article": self.article_path(AUDITED_ARTICLE)}
        for name, target in pages.items():
            with self.subTest(name):
                resp, _ = self.front.get(target)
                self.assertEqual(resp.status, 200)
                self.assertEqual(deploy_lib.security_header_problems(resp.getheaders()), [], resp.getheaders())
                dom, console = self.load(target)
                self.assertTrue(dom.find_all("h1"), "the page did not load through the site")
                self.assertEqual([line for line in console if "Content Security Policy" in line], [])
        _, console = self.load(f"/{POLICY_CONTROL_ID}/stil-u-tekstu")
        self.assertTrue([line for line in console if "Content Security Policy" in line], console)

    def test_answers_through_another_proxy_are_compressed(self):
        resp, body = self.front.get("/", {"Via": "1.1 cache.example.net"})
        self.assertEqual(resp.getheader("Content-Encoding"), "gzip", resp.getheaders())
        self.assertTrue(gzip.decompress(body).startswith(b"<!DOCTYPE html>"))


class Audits(DemoSite):
    """The pages through the auditors: Lighthouse gives 100 in every category on both
    presets, and the Nu HTML checker finds no error."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            cls.auditors = Auditors(cls.browser, cls.scratch)
            cls.out_dir = screenshot_dir(cls.scratch)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def empty_day_home(cls):
        """The home page of a day without articles: a server a day ahead of UTC stands in
        for the class's own while it answers."""
        cls.server.stop_checked()
        tz, _ = lib.local_date_ahead_zone()
        cls.server = lib.Server(cls.workdir, dict(cls.db.server_env(), TZ=tz))
        cls.server.start()
        try:
            return get("/")
        finally:
            try:
                cls.server.stop_checked()
            finally:
                cls.server = lib.Server(cls.workdir, cls.db.server_env())
                cls.server.start()

    def test_html_checker_finds_no_error(self):
        pages = {"home": get("/"), "article": get(self.article_path(AUDITED_ARTICLE)),
                 "empty-day": self.empty_day_home()}
        self.assertIn("Danas jos nema vijesti", pages["empty-day"].text())
        files = []
        for name, resp in pages.items():
            self.assertEqual(resp.status, 200, resp)
            files.append(os.path.join(self.out_dir, f"{name}.html"))
            with open(files[-1], "wb") as f:
                f.write(resp.body)
            print(f"{name}: {len(resp.body)} bytes of HTML")
        errors = self.auditors.html_errors(files, os.path.join(self.out_dir, "nu-html-checker.json"))
        self.assertEqual([(os.path.basename(e.get("url", "")), e.get("lastLine"), e["message"])
                          for e in errors], [])

    def test_lighthouse_gives_100_in_every_category(self):
        self.assertLighthouse100(BASE, "")

    def test_lighthouse_through_the_front_end(self):
        front = FrontEnd(self.scratch)
        front.start()
        self.addCleanup(front.stop)
        for name, target in (("home", "/"), ("article", self.article_path(AUDITED_ARTICLE))):
            resp, body = front.get(target)
            self.assertEqual(resp.status, 200, body[:300])
            self.assertEqual(resp.getheader("Content-Encoding"), "gzip", resp.getheaders())
            self.assertTrue(gzip.decompress(body).startswith(b"<!DOCTYPE html>"))
            print(f"{name} through the front end: {len(body)} bytes gzipped, "
                  f"{len(get(target).body)} bytes of HTML")
        self.assertLighthouse100(front.base, "-front-end",
                                 [f"--ignore-certificate-errors-spki-list={front.spki_hash()}"])

    def assertLighthouse100(self, base, label, chrome_flags=()):
        """Lighthouse on the home page and an article page under `base`, both presets.

        Only the performance score depends on the machine: the simulation scales the
        main-thread times observed in the browser by the preset's CPU slowdown, which for
        the mobile preset (4) assumes a host of benchmark index 1533 or more. A run that
        misses 100 there alone is repeated, up to three runs, the mobile ones with the
        slowdown calibrated to the benchmark index the previous run measured, so that a
        slow or busy host emulates the same phone, never a slower one."""
        pages = {"home": base + "/", "article": base + self.article_path(AUDITED_ARTICLE)}
        for page, url in pages.items():
            for preset in PRESETS:
                with self.subTest(page=page, preset=preset):
                    report = os.path.join(self.out_dir, f"lighthouse{label}-{page}-{preset}.json")
                    runs = []
                    slowdown = None
                    for _ in range(3):
                        scores, lost, index = self.auditors.lighthouse(
                            url, preset, report, chrome_flags, slowdown)
                        runs.append((scores, lost, index, slowdown))
                        print(f"lighthouse{label} {page} {preset}: " +
                              ", ".join(f"{c} {round(scores[c] * 100)}" for c in CATEGORIES) +
                              f" (benchmark index {index:.0f}, CPU slowdown {slowdown or 'default'})" +
                              "".join(f"; {audit} {score}" for audit, score in lost))
                        if scores["performance"] == 1 or any(
                                scores[c] != 1 for c in CATEGORIES if c != "performance"):
                            break
                        if preset == "mobile":
                            slowdown = mobile_cpu_slowdown(index)
                    self.assertEqual(scores, dict.fromkeys(CATEGORIES, 1), runs)


if __name__ == "__main__":
    lib.main()
