"""The scripts' PostgreSQL and pooler helpers (scripts/lib) on a Debian host as it comes:

    LockedCheckout  a checkout in a folder of mode 0700 (root's home, a mktemp -d folder):
                    the daemons and tools run as postgres start anyway, and say nothing of a
                    directory they cannot enter
    DebianCluster   a cluster of postgresql-common's own (as installing postgresql-15 makes
                    15/main) on the port the scripts need: they name it and say how to stop
                    or move it

Both use ports the kernel hands out, never 5432 or 8080, so they run beside everything else.
Both must run as root, like the many-hosts test: they act as the cluster's owner.
"""

import os
import shutil
import socket
import subprocess
import tempfile
import unittest

import e2e_lib as e2e

# What the tools print when started from a directory their user cannot enter.
CWD_COMPLAINTS = ("could not change directory", "Impossible to get back to initial directory",
                  "Permission denied")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def require_root():
    if os.geteuid() != 0:
        raise AssertionError("this test runs PostgreSQL's tools as postgres: it must run as root")


def helpers(script, cwd, env=None, timeout=180):
    """`script` in bash with scripts/lib sourced from the checkout `cwd`, run from there."""
    return subprocess.run(
        ["bash", "-c", f'set -e; . scripts/lib/common.sh; . scripts/lib/pg.sh; . scripts/lib/pool.sh; {script}'],
        cwd=cwd, env=dict(os.environ, **(env or {})), capture_output=True, text=True, timeout=timeout)


class LockedCheckout(unittest.TestCase):
    def setUp(self):
        require_root()
        # The copy of what the helpers read stands for the checkout, in a folder only root
        # enters; the clusters' and daemons' state lies in one postgres may pass through, as
        # the temporary directory is.
        self.locked = tempfile.mkdtemp(prefix="web-locked-")
        self.assertEqual(os.stat(self.locked).st_mode & 0o777, 0o700)
        self.checkout = os.path.join(self.locked, "checkout")
        for part in ("scripts", "deploy", "db"):
            shutil.copytree(os.path.join(e2e.Config.source_dir, part), os.path.join(self.checkout, part))
        self.state = tempfile.mkdtemp(prefix="web-state-")
        os.chmod(self.state, 0o711)
        self.addCleanup(shutil.rmtree, self.locked, True)
        self.addCleanup(shutil.rmtree, self.state, True)
        self.addCleanup(helpers, 'pool_topology_stop "$S" "$S/primary"', self.checkout, {"S": self.state})

    def test_topology_starts_from_locked_folder(self):
        ports = {k: str(free_port()) for k in ("PRIMARY", "REPLICA", "HAPROXY", "POOLER")}
        out = helpers(
            'pg_start "$S/primary" run "$PRIMARY" && '
            'pool_replica_start "$S/primary" "$S/replica-1" "$REPLICA" && '
            'pool_wait_replicas "$S/primary" "$S/replica-1" && '
            'pool_haproxy_start "$S/haproxy" "127.0.0.1:$HAPROXY" "127.0.0.1:$REPLICA" && '
            'pool_pgbouncer_start "$S/pgbouncer" 1 "127.0.0.1:$POOLER" "127.0.0.1:$HAPROXY" "$S/primary"',
            self.checkout, dict(ports, S=self.state))
        report = out.stdout + out.stderr
        self.assertEqual(out.returncode, 0, report)
        for complaint in CWD_COMPLAINTS:
            self.assertNotIn(complaint, report)
        with open(os.path.join(self.state, "haproxy", "haproxy.log"), encoding="utf-8", errors="replace") as f:
            self.assertNotIn("Impossible", f.read())
        # A login through the pooler and HAProxy reaches the replica.
        passfile = os.path.join(self.locked, "pgpass")
        with open(os.path.join(self.state, "primary", "secrets", e2e.PG_USER), encoding="utf-8") as f:
            password = f.read()
        fd = os.open(passfile, os.O_WRONLY | os.O_CREAT, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(f"127.0.0.1:{ports['POOLER']}:zovazuvado:{e2e.PG_USER}:{password}\n")
        psql = subprocess.run(
            ["/usr/lib/postgresql/15/bin/psql", "-X", "-Atc", "SELECT pg_is_in_recovery()",
             "-h", "127.0.0.1", "-p", ports["POOLER"], "-U", e2e.PG_USER, "-d", "zovazuvado"],
            env=dict(os.environ, PGPASSFILE=passfile), capture_output=True, text=True, timeout=60)
        self.assertEqual((psql.returncode, psql.stdout.strip()), (0, "t"), psql.stderr)


def clusters():
    return subprocess.run(["pg_lsclusters", "-h"], capture_output=True, text=True, timeout=30).stdout


class DebianCluster(unittest.TestCase):
    def test_busy_port_named(self):
        require_root()
        name = f"webtest{os.getpid()}"
        before = clusters()
        port = free_port()
        paths = [f"/etc/postgresql/15/{name}", f"/var/lib/postgresql/15/{name}",
                 f"/var/log/postgresql/postgresql-15-{name}.log"]

        def drop():
            subprocess.run(["pg_dropcluster", "--stop", "15", name], cwd="/", capture_output=True, timeout=120)
            for path in paths:
                if os.path.isfile(path):
                    os.remove(path)

        self.addCleanup(lambda: self.assertEqual(clusters(), before, "the machine's clusters changed"))
        self.addCleanup(lambda: self.assertEqual([p for p in paths if os.path.exists(p)], []))
        self.addCleanup(drop)
        made = subprocess.run(["pg_createcluster", "-p", str(port), "--start", "15", name],
                              cwd="/", capture_output=True, text=True, timeout=120)
        self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
        self.assertIn(f"15 {name} {port} online", clusters())

        other = socket.socket()
        self.addCleanup(other.close)
        other.bind(("127.0.0.1", 0))
        other.listen()
        cases = [
            ("Debian's cluster", port, [f"Debian's PostgreSQL cluster 15/{name} listens there",
                                        f"'pg_ctlcluster 15 {name} stop'",
                                        f"'systemctl disable postgresql@15-{name}'",
                                        f"'pg_conftool 15 {name} set port"]),
            ("another program", other.getsockname()[1], ["another program listens there"]),
        ]
        for what, busy, texts in cases:
            with self.subTest(what):
                out = helpers(f"require_free_port {busy}", e2e.Config.source_dir)
                self.assertEqual(out.returncode, 1, out.stderr)
                lines = out.stderr.splitlines()
                self.assertEqual(len(lines), 1, out.stderr)
                self.assertIn(f"port {busy} on 127.0.0.1 is busy", lines[0])
                for text in texts:
                    self.assertIn(text, lines[0])
        self.assertEqual(helpers(f"require_free_port {free_port()}", e2e.Config.source_dir).returncode, 0)


if __name__ == "__main__":
    e2e.main()
