"""The operator's files in deploy/, checked by the tools that read them: the systemd unit by
systemd-analyze (verify, and the exposure its sandboxing leaves), the nginx site by nginx -t
with a throwaway certificate. A warning counts as a failure: both tools accept a misspelled
setting with a warning only."""

import os
import shutil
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
        settings = {}
        with open(self.unit_file(), encoding="utf-8") as f:
            for line in f:
                key, sep, value = line.strip().partition("=")
                if sep and not key.startswith("#"):
                    settings.setdefault(key, []).append(value)
        credential, _, source = settings["LoadCredential"][0].partition(":")
        self.assertTrue(os.path.isabs(source), source)
        self.assertIn(f"DB_PASSWORD_FILE=%d/{credential}", settings["Environment"])
        self.assertNotIn("DB_PASSWORD=", " ".join(settings["Environment"]))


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
