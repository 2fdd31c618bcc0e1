"""The operator's files in deploy/, checked by the tools that read them: the systemd unit by
systemd-analyze (verify, and the exposure its sandboxing leaves), the nginx site by nginx -t
with a throwaway certificate, PgBouncer's drop-in with Debian's pgbouncer.service, HAProxy's
configuration by haproxy -c as Debian's haproxy.service starts it. A warning counts as a
failure: the tools accept a misspelled setting with a warning only. The unit's start-up probe
runs against the real program.

SiteServed runs the site as production has it, nginx with the shipped site in front of the
server, inside a network namespace of its own (netns_lib: no port of the machine is used),
and checks it from outside: the answers and their headers, and the TLS it offers as the
scanners Debian ships (testssl.sh, sslscan) see it. The server there has no database, so
its pages answer 500; the pages themselves through the site are the browser test's.
"""

import base64
import hashlib
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree

import deploy_lib as dl
import e2e_lib as e2e
import netns_lib


class Scratch(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="web-deploy-")
        self.addCleanup(shutil.rmtree, self.scratch, True)


class SystemdUnit(Scratch):
    # Exposure as systemd-analyze security scores it, times ten: 0 is fully locked down,
    # 100 is a service with no sandboxing at all.
    MAX_EXPOSURE = 20

    def unit_file(self, extra=""):
        """The shipped unit with its install directory moved to the scratch directory,
        which holds the program of this build tree."""
        root = os.path.join(self.scratch, "opt")
        os.makedirs(os.path.join(root, "bin"), exist_ok=True)
        if not os.path.exists(os.path.join(root, "bin", "web")):
            os.symlink(e2e.Config.web, os.path.join(root, "bin", "web"))
            os.symlink(os.path.join(e2e.Config.source_dir, dl.PROBE),
                       os.path.join(root, "bin", os.path.basename(dl.PROBE)))
        text = dl.substitute(dl.read_source(e2e.Config.source_dir, dl.UNIT), {dl.INSTALL_DIR: root})
        path = os.path.join(self.scratch, os.path.basename(dl.UNIT))
        with open(path, "w", encoding="utf-8") as f:
            f.write(text.replace("[Service]\n", "[Service]\n" + extra, 1))
        return path

    def test_verify(self):
        cases = [
            ("shipped", "", True),
            ("misspelled key", "Restartt=always\n", False),
            ("bad value", "ProtectSystem=stricter\n", False),
        ]
        for name, extra, clean in cases:
            with self.subTest(name):
                out = dl.run(["systemd-analyze", "verify", self.unit_file(extra)])
                report = (out.stdout + out.stderr).strip()
                self.assertEqual(out.returncode == 0 and not report, clean, report)

    def test_sandboxing(self):
        out = dl.run(["systemd-analyze", "security", "--offline=yes",
                      f"--threshold={self.MAX_EXPOSURE}", "--no-pager", self.unit_file()])
        self.assertEqual(out.returncode, 0, out.stdout[-3000:] + out.stderr)

    def test_password_arrives_as_credential(self):
        with open(self.unit_file(), encoding="utf-8") as f:
            settings = dl.unit_settings(f.read())
        credential, _, source = settings["LoadCredential"][0].partition(":")
        self.assertTrue(os.path.isabs(source), source)
        self.assertIn(f"DB_PASSWORD_FILE=%d/{credential}", settings["Environment"])
        self.assertNotIn("DB_PASSWORD=", " ".join(settings["Environment"]))


class StartupProbe(Scratch):
    """The unit's ExecStartPost= check against the program on 8080: it passes only when the
    home page answers 200, and says why otherwise."""

    def probe(self, seconds, env=None):
        return dl.run([os.path.join(e2e.Config.source_dir, dl.PROBE)],
                      env=dict(os.environ, PROBE_SECONDS=str(seconds), **(env or {})))

    def test_probe(self):
        lock = e2e.PortsLock()
        lock.acquire()
        self.addCleanup(lock.release)
        e2e.require_free_port()
        db = e2e.Database(self.scratch)
        site = os.path.join(self.scratch, "site")
        e2e.copy_site_templates(site)
        empty = os.path.join(self.scratch, "empty")
        os.makedirs(empty)
        missing = {"DB_PASSWORD_FILE": os.path.join(self.scratch, "no-such-file")}
        # A process that has ended: its pid, reaped.
        gone = subprocess.Popen(["true"])
        gone.wait()
        cases = [
            ("serving", site, db.server_env(), {}, 0, ""),
            ("no templates", empty, db.server_env(), {}, 1, "500 Internal Server Error: template: no template set"),
            ("no password file", site, missing, {}, 1, "500 Internal Server Error: cannot read the database password file"),
            ("no server", None, None, {}, 1, "last: no connection"),
            # Another program answers on 8080 while the unit's own process has exited.
            ("main process gone", site, db.server_env(), {"MAINPID": str(gone.pid)}, 1,
             f"the server (pid {gone.pid}) exited before GET / answered 200"),
        ]
        for name, workdir, env, probe_env, code, text in cases:
            with self.subTest(name):
                server = None
                if workdir:
                    server = e2e.Server(workdir, env)
                    server.start()
                try:
                    out = self.probe(5 if code == 0 or probe_env else 1, probe_env)
                finally:
                    if server:
                        server.kill()
                self.assertEqual(out.returncode, code, out.stderr)
                self.assertIn(text, out.stderr)


class PoolerUnit(Scratch):
    """pgbouncer.ini under Debian's pgbouncer.service with the shipped drop-in."""

    def test_drop_in(self):
        src = e2e.Config.source_dir
        drop_in = dl.read_source(src, dl.POOLER_DROP_IN)
        ini = dl.ini_settings(dl.read_source(src, dl.POOLER_CONF))
        settings = dl.unit_settings(drop_in)
        # The pid file's directory is the one the unit makes, owned by its user.
        self.assertEqual(os.path.dirname(ini["pidfile"]), "/run/" + settings["RuntimeDirectory"][0])
        # Every client and server connection is a descriptor, and a few more for the rest.
        need = int(ini["max_client_conn"]) + int(ini["default_pool_size"]) + int(ini["reserve_pool_size"]) + 32
        self.assertGreaterEqual(int(settings["LimitNOFILE"][0]), need)
        # Debian's unit with the drop-in's settings added verifies cleanly.
        with open("/lib/systemd/system/pgbouncer.service", encoding="utf-8") as f:
            unit = f.read()
        path = os.path.join(self.scratch, "pgbouncer.service")
        with open(path, "w", encoding="utf-8") as f:
            f.write(unit + "\n" + drop_in)
        out = dl.run(["systemd-analyze", "verify", path])
        self.assertEqual((out.returncode, (out.stdout + out.stderr).strip()), (0, ""))


class HaproxyConfig(Scratch):
    """haproxy-replicas.cfg as Debian's haproxy.service loads it."""

    def test_debian_unit_loads_it(self):
        src = e2e.Config.source_dir
        default = dl.read_source(src, dl.HAPROXY_DEFAULT)
        config = [line.split("=", 1)[1].strip('"') for line in default.splitlines() if line.startswith("CONFIG=")]
        self.assertEqual(config, ["/etc/haproxy/" + os.path.basename(dl.HAPROXY_CONF)])
        text = dl.read_source(src, dl.HAPROXY_CONF)
        # What the unit runs (haproxy -Ws -f $CONFIG -p $PIDFILE ...), as a check.
        path = os.path.join(self.scratch, "haproxy.cfg")
        cases = [
            ("shipped", text, True),
            ("unknown keyword", text.replace("    balance leastconn", "    balanse leastconn"), False),
        ]
        for name, body, clean in cases:
            with self.subTest(name):
                with open(path, "w", encoding="utf-8") as f:
                    f.write(body)
                out = dl.run(["haproxy", "-c", "-f", path, "-p", os.path.join(self.scratch, "pid")])
                report = out.stdout + out.stderr
                ok = out.returncode == 0 and "WARNING" not in report and "ALERT" not in report
                self.assertEqual(ok, clean, report)
        # Root only to bind; the daemon runs as haproxy in a chroot and records state changes.
        lines = [line.split() for line in text.splitlines()]
        words = {tuple(w[:2]) for w in lines if len(w) >= 2}
        for expected in [("user", "haproxy"), ("group", "haproxy"), ("chroot", "/var/lib/haproxy"),
                         ("log", "/dev/log"), ("log", "global"), ("bind", "127.0.0.1:5440")]:
            self.assertIn(expected, words)


class NginxSite(Scratch):
    def check(self, site_text):
        conf = dl.nginx_config(self.scratch, site_text)
        out = dl.run(dl.nginx_command(conf, "-t", "-q"))
        with open(os.path.join(self.scratch, "error.log"), encoding="utf-8", errors="replace") as f:
            log = f.read().strip()
        return out.returncode == 0 and not log, out.stderr + log

    def test_syntax(self):
        cert, key = dl.self_signed_cert(self.scratch)
        site = dl.substitute(dl.read_source(e2e.Config.source_dir, dl.SITE),
                             {dl.CERT_PATH: cert, dl.KEY_PATH: key})
        cases = [
            ("shipped", site, True),
            ("unknown directive", site + "\nproxy_passs http://127.0.0.1:8080;\n", False),
            ("missing certificate", site.replace(cert, cert + ".missing"), False),
        ]
        for name, text, clean in cases:
            with self.subTest(name):
                ok, report = self.check(text)
                self.assertEqual(ok, clean, report)

    def test_policy_allows_the_templates_inline_style(self):
        """The pages' one inline style block is allowed by its hash: a change to it needs
        the new hash in every Content-Security-Policy of the site (the browser test would
        see the page unstyled and a violation in the console)."""
        site = dl.read_source(e2e.Config.source_dir, dl.SITE)
        policies = re.findall(r'add_header Content-Security-Policy "([^"]*)"', site)
        self.assertTrue(policies)
        for folder in ("web/tpl", "web/data"):
            directory = os.path.join(e2e.Config.source_dir, folder)
            for name in sorted(os.listdir(directory)) if os.path.isdir(directory) else []:
                with open(os.path.join(directory, name), encoding="utf-8") as f:
                    blocks = re.findall(r"<style>(.*?)</style>", f.read(), re.S)
                for block in blocks:
                    source = "'sha256-" + base64.b64encode(hashlib.sha256(block.encode()).digest()).decode() + "'"
                    for policy in policies:
                        with self.subTest(template=f"{folder}/{name}"):
                            self.assertIn(source, dl.policy_directives(policy)["style-src"])


# What TLS 1.2 may offer: forward secrecy (ECDHE) and an AEAD cipher, as IANA and OpenSSL
# name the suites. Anything else (RSA key exchange, CBC, Camellia, ARIA, CCM, SHA-1) is weak.
STRONG_TLS12 = {
    "iana": re.compile(r"TLS_ECDHE_(RSA|ECDSA)_WITH_(AES_128_GCM_SHA256|AES_256_GCM_SHA384|CHACHA20_POLY1305_SHA256)"),
    "openssl": re.compile(r"ECDHE-(RSA|ECDSA)-(AES128-GCM-SHA256|AES256-GCM-SHA384|CHACHA20-POLY1305)"),
}
# The namespaces' addresses on the bridge: the site's, and the scanners', which have no other
# route, so that they are shown to work offline.
SITE_HOST, SCANNER_HOST = 2, 3


def parse_answer(data):
    """(status, [(name, value)]) of an HTTP/1.x answer's bytes."""
    head = data.partition(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
    fields = [line.partition(":") for line in head[1:]]
    return int(head[0].split()[1]), [(name, value.strip()) for name, _, value in fields]


class SiteServed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise AssertionError("the site test makes a network namespace: it must run as root")
        cls.scratch = tempfile.mkdtemp(prefix="web-site-")
        os.chmod(cls.scratch, 0o711)
        cls.procs, cls.net = [], None
        try:
            cls.net = netns_lib.Network(cls.scratch)
            cls.ns = cls.net.add("site", SITE_HOST)
            cls.address = cls.net.address(SITE_HOST)
            cls.scanner_ns = cls.net.add("scan", SCANNER_HOST)
            cls.cert, key = dl.self_signed_cert(cls.scratch, dl.SITE_NAME)
            work = os.path.join(cls.scratch, "work")
            os.makedirs(work)
            e2e.copy_site_templates(work)
            env = {k: v for k, v in os.environ.items() if not k.startswith("DB_PASSWORD")}
            cls.start("web", [e2e.Config.web], cwd=work, env=env)
            nginx_dir = os.path.join(cls.scratch, "nginx")
            os.makedirs(nginx_dir)
            conf = dl.nginx_config(nginx_dir, dl.site_for_test(e2e.Config.source_dir, cls.cert, key))
            cls.start("nginx", dl.nginx_command(conf, "-g", "daemon off;"))
            cls.wait_until_served()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            for proc, _ in cls.procs:
                if proc.poll() is None:
                    e2e.terminate(proc)
        finally:
            try:
                if cls.net is not None:
                    cls.net.close()
            finally:
                shutil.rmtree(cls.scratch, ignore_errors=True)

    @classmethod
    def start(cls, name, argv, **kw):
        log = os.path.join(cls.scratch, f"{name}.log")
        with open(log, "wb") as out:
            cls.procs.append((subprocess.Popen(cls.net.command(cls.ns, argv), stdin=subprocess.DEVNULL,
                                               stdout=out, stderr=subprocess.STDOUT, **kw), log))

    @classmethod
    def logs(cls):
        text = ""
        for path in [log for _, log in cls.procs] + [os.path.join(cls.scratch, "nginx", "error.log")]:
            if os.path.exists(path):
                with open(path, encoding="utf-8", errors="replace") as f:
                    text += f"--- {os.path.basename(path)}\n{f.read()[-2000:]}\n"
        return text

    @classmethod
    def wait_until_served(cls, timeout=30):
        """Until nginx answers and the server behind it does (no 502)."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            for proc, _ in cls.procs:
                if proc.poll() is not None:
                    raise AssertionError(f"a process exited with {proc.returncode}\n{cls.logs()}")
            try:
                last = cls.https(f"GET / HTTP/1.1\r\nHost: {dl.SITE_NAME}\r\nConnection: close\r\n\r\n".encode())[0]
                if last != 502:
                    return
            except OSError as e:
                last = e
            time.sleep(0.1)
        raise AssertionError(f"the site did not answer within {timeout} s: {last!r}\n{cls.logs()}")

    # -- clients

    @classmethod
    def https(cls, request, sni=dl.SITE_NAME):
        """One request's bytes over TLS (with `sni`, or none); the request must end the
        connection. Returns (status, [(name, value)])."""
        context = ssl.create_default_context(cafile=cls.cert)
        context.check_hostname = False
        with socket.create_connection((cls.address, 443), timeout=20) as raw:
            with context.wrap_socket(raw, server_hostname=sni) as sock:
                return cls.exchange(sock, request)

    @classmethod
    def http(cls, request):
        with socket.create_connection((cls.address, 80), timeout=20) as sock:
            return cls.exchange(sock, request)

    @staticmethod
    def exchange(sock, request):
        sock.sendall(request)
        data = b""
        while chunk := sock.recv(65536):
            data += chunk
        return parse_answer(data)

    def h2(self, target, *args):
        """GET `target` over HTTP/2 with curl, as is (no dot segments removed); (status,
        [(name, value)]), or (None, curl's complaint) when the stream failed."""
        out = dl.run(["curl", "-sS", "--http2", "--path-as-is", "-o", os.devnull, "-D", "-",
                      "--cacert", self.cert, "--resolve", f"{dl.SITE_NAME}:443:{self.address}",
                      *args, f"https://{dl.SITE_NAME}{target}"])
        if out.returncode != 0:
            return None, out.stderr.strip()
        lines = out.stdout.splitlines()
        fields = [line.partition(":") for line in lines[1:] if line]
        return int(lines[0].split()[1]), [(name, value.strip()) for name, _, value in fields]

    @staticmethod
    def field(fields, name):
        return [v for n, v in fields if n.lower() == name.lower()]

    # -- the tests

    def test_longest_unclean_target_is_redirected(self):
        """The server's longest head is the redirect of a long target of bytes it escapes:
        each of them comes back three times as long in Location. For the longest such target
        nginx accepts (over HTTP/1.1, and over HTTP/2, whose :path may be a little longer),
        the redirect arrives whole instead of nginx's 502 for a head too big for its buffer."""
        clients = {
            "HTTP/1.1": lambda target: self.https(
                f"GET {target} HTTP/1.1\r\nHost: {dl.SITE_NAME}\r\nConnection: close\r\n\r\n".encode()),
            "HTTP/2": self.h2,
        }
        for name, client in clients.items():
            with self.subTest(name):
                def accepted(n):
                    status, _ = client("//" + "!" * n)
                    return status not in (None, 400, 414, 494)
                low, high = 1, 16384
                self.assertTrue(accepted(low))
                self.assertFalse(accepted(high))
                while high - low > 1:
                    mid = (low + high) // 2
                    low, high = (mid, high) if accepted(mid) else (low, mid)
                self.assertGreater(low, 8000, "nginx takes request lines of about 8 KiB")
                status, fields = client("//" + "!" * low)
                print(f"{name}: longest target nginx takes {low + 2} bytes, its redirect's Location "
                      f"{len(''.join(self.field(fields, 'Location')))} bytes")
                self.assertEqual((status, self.field(fields, "Location")), (301, ["/" + "%21" * low]),
                                 self.logs()[-1500:])

    def test_answers_and_their_headers(self):
        """Every answer, the server's and nginx's own, over TLS and on port 80, carries the
        security headers; the site answers for its name and for clients that come by address
        (without SNI, without Host), and no other name: port 80 redirects every request to
        the site's name, port 443 refuses other names with 421."""
        site, other = dl.SITE_NAME, "evil.example.net"
        get = "GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n"
        cases = [
            # name, answer, status, Location
            ("page, its database down", lambda: self.https(get.format("/", site).encode()), 500, None),
            ("not found", lambda: self.https(get.format("/nope", site).encode()), 404, None),
            ("redirect", lambda: self.https(get.format("//a", site).encode()), 301, "/a"),
            ("over HTTP/2", lambda: self.h2("/"), 500, None),
            ("by address, without SNI", lambda: self.https(get.format("/", self.address).encode(), None), 500, None),
            ("HTTP/1.0 without Host", lambda: self.https(b"GET / HTTP/1.0\r\n\r\n"), 500, None),
            ("Host an IPv6 address", lambda: self.https(get.format("/", "[::1]:443").encode(), None), 500, None),
            ("nginx: target too long", lambda: self.https(get.format("/" + "a" * 9000, site).encode()), 414, None),
            ("nginx: two Host fields",
             lambda: self.https(f"GET / HTTP/1.1\r\nHost: {site}\r\nHost: {other}\r\n\r\n".encode()), 400, None),
            ("another name", lambda: self.https(get.format("/", other).encode()), 421, None),
            ("another name in SNI and Host", lambda: self.https(get.format("/", other).encode(), other), 421, None),
            ("another name over HTTP/2", lambda: self.h2("/", "-H", f"Host: {other}"), 421, None),
        ]
        plain = [
            ("port 80, another name", lambda: self.http(get.format("/x?y=1", other).encode()), 301,
             f"https://{site}/x?y=1"),
            ("port 80, by address", lambda: self.http(get.format("/", self.address).encode()), 301, f"https://{site}/"),
            ("port 80, HTTP/1.0 without Host", lambda: self.http(b"GET //a HTTP/1.0\r\n\r\n"), 301,
             f"https://{site}//a"),
        ]
        for tls, table in ((True, cases), (False, plain)):
            for name, answer, status, location in table:
                with self.subTest(name):
                    got, fields = answer()
                    self.assertEqual(got, status, fields)
                    if location is not None:
                        self.assertEqual(self.field(fields, "Location"), [location])
                    self.assertEqual(dl.security_header_problems(fields, tls), [], fields)

    def test_scanners_find_only_strong_tls(self):
        """testssl.sh and sslscan, from a namespace with no route but to the site, by name
        (SNI) and by address (no SNI): TLS 1.2 and 1.3 only, and on TLS 1.2 only
        forward-secret AEAD suites."""
        for sni in (dl.SITE_NAME, None):
            with self.subTest(scanner="testssl.sh", sni=sni):
                protocols, suites = self.scan_testssl(sni)
                self.assertEqual(protocols, {"SSLv2": False, "SSLv3": False, "TLS1": False, "TLS1_1": False,
                                             "TLS1_2": True, "TLS1_3": True})
                self.assertStrong(suites, "iana")
            with self.subTest(scanner="sslscan", sni=sni):
                protocols, suites = self.scan_sslscan(sni)
                self.assertEqual(protocols, {"TLSv1.0": False, "TLSv1.1": False, "TLSv1.2": True, "TLSv1.3": True})
                self.assertStrong(suites, "openssl")

    def assertStrong(self, suites, naming):
        tls12 = suites.get("TLS 1.2", [])
        self.assertTrue(tls12, suites)
        self.assertTrue(suites.get("TLS 1.3"), suites)
        self.assertEqual([s for s in tls12 if not STRONG_TLS12[naming].fullmatch(s)], [], suites)
        self.assertEqual([p for p in suites if p not in ("TLS 1.2", "TLS 1.3")], [], suites)

    def scan_testssl(self, sni):
        """The protocols testssl.sh finds offered and the suites it finds accepted per
        protocol (IANA names); the cipher and protocol checks only, and no DNS lookup."""
        report = os.path.join(self.scratch, f"testssl-{sni or 'address'}.json")
        target = [f"--ip={self.address}", f"https://{sni}:443"] if sni else [f"https://{self.address}:443"]
        argv = ["testssl", "--quiet", "--color", "0", "--warnings", "off", "--nodns", "none",
                "--connect-timeout", "10", "--openssl-timeout", "10", "--protocols", "--cipher-per-proto",
                "--jsonfile", report, *target]
        out = dl.run(self.net.command(self.scanner_ns, argv), timeout=600)
        if not os.path.exists(report):
            raise AssertionError(f"testssl.sh wrote no report ({out.returncode}): {out.stdout[-2000:]}{out.stderr}")
        with open(report, encoding="utf-8") as f:
            findings = json.load(f)
        fatal = [e for e in findings if e["severity"] == "FATAL" or e["id"] == "scanProblem"]
        self.assertEqual(fatal, [], out.stdout[-2000:])
        protocols = {e["id"]: e["finding"].startswith("offered") for e in findings
                     if e["id"] in ("SSLv2", "SSLv3", "TLS1", "TLS1_1", "TLS1_2", "TLS1_3")}
        suites = {}
        for e in findings:
            if e["id"].startswith("cipher-") and not e["id"].startswith("cipher_order"):
                words = e["finding"].split()
                suites.setdefault(" ".join(words[:2]), []).append(words[-1])
        return protocols, suites

    def scan_sslscan(self, sni):
        """The same as sslscan sees it (OpenSSL names)."""
        sni_args = [f"--sni-name={sni}"] if sni else []
        argv = ["sslscan", "--no-colour", "--no-heartbleed", "--no-compression", "--no-fallback",
                "--no-renegotiation", "--no-check-certificate", "--xml=-", *sni_args, f"{self.address}:443"]
        out = dl.run(self.net.command(self.scanner_ns, argv), timeout=300)
        self.assertEqual(out.returncode, 0, out.stderr)
        root = ElementTree.fromstring(out.stdout[out.stdout.index("<?xml"):])
        protocols = {f"TLSv{p.get('version')}": p.get("enabled") == "1"
                     for p in root.iter("protocol") if p.get("type") == "tls"}
        suites = {}
        for c in root.iter("cipher"):
            suites.setdefault(c.get("sslversion").replace("TLSv", "TLS "), []).append(c.get("cipher"))
        return protocols, suites


if __name__ == "__main__":
    e2e.main()
