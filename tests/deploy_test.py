"""The operator's files in deploy/, checked by the tools that read them: the systemd unit by
systemd-analyze (verify, and the exposure its sandboxing leaves), the nginx site by nginx -t
with a throwaway certificate, PgBouncer's drop-in with Debian's pgbouncer.service, HAProxy's
configuration by haproxy -c as Debian's haproxy.service starts it. A warning counts as a
failure: the tools accept a misspelled setting with a warning only. The unit's start-up probe
runs against the real program."""

import os
import shutil
import subprocess
import tempfile
import unittest

import deploy_lib as dl
import e2e_lib as e2e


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

    def probe(self, seconds):
        return dl.run([os.path.join(e2e.Config.source_dir, dl.PROBE)],
                      env=dict(os.environ, PROBE_SECONDS=str(seconds)))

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
        cases = [
            ("serving", site, db.server_env(), 0, ""),
            ("no templates", empty, db.server_env(), 1, "500 Internal Server Error: template: no template set"),
            ("no password file", site, missing, 1, "500 Internal Server Error: cannot read the database password file"),
            ("no server", None, None, 1, "last: no connection"),
        ]
        for name, workdir, env, code, text in cases:
            with self.subTest(name):
                server = None
                if workdir:
                    server = e2e.Server(workdir, env)
                    server.start()
                try:
                    out = self.probe(5 if code == 0 else 1)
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


if __name__ == "__main__":
    e2e.main()
