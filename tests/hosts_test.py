"""Many hosts on one machine: network namespaces on a bridge stand in for them.

    front   HAProxy on .10:80, health-checking the hosts' home pages
    h1, h2  each: nginx with the shipped site (TLS on :443) -> the server on its own
            127.0.0.1:8080 -> a local PgBouncer on its own 127.0.0.1:5432 -> the host's own
            HAProxy on its 127.0.0.1:5440, health-checking the replicas over the bridge;
            PgBouncer and HAProxy started from the shipped configurations
    db      a primary on its own loopback (the writer's) and two streaming replicas on .2,
            ports 5434 and 5435

Every port is inside a namespace this test made, so none of the machine's own ports is used
and the ports lock is not needed; the test client in the root namespace reaches the front
over the bridge. Everything is torn down on every path (netns_lib).
"""

import gzip
import http.client
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import deploy_lib as dl
import e2e_lib as e2e
import netns_lib

PRIMARY_PORT, REPLICA_PORT, REPLICAS = 5433, 5434, 2
REPLICAS_LISTEN = "127.0.0.1:5440"  # each host's HAProxy, where its pooler sends its server connections
SITE_NAME = "www.example.org"
ARTICLE = "/1/otvoren-obnovljeni-most-na-drini-kod-zvornika"
DB, FRONT, HOSTS = 2, 10, {"h1": 11, "h2": 12}


def make_dir(path):
    """A directory others may pass through: the database's owner runs the poolers below it."""
    os.makedirs(path, exist_ok=True)
    os.chmod(path, 0o711)
    return path


def write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


def bridge_filter_hint():
    """Bridged packets pass through iptables when br_netfilter is loaded: a FORWARD policy of
    DROP (as container engines set) then cuts the namespaces off from each other."""
    try:
        with open("/proc/sys/net/bridge/bridge-nf-call-iptables", encoding="ascii") as f:
            if f.read().strip() == "1":
                return ("; note: net.bridge.bridge-nf-call-iptables is 1, so iptables' FORWARD "
                        "rules apply to the test bridge's traffic")
    except OSError:
        pass
    return ""


class Process:
    """A program started inside a namespace, its output in a file."""

    def __init__(self, name, argv, log, err_log=None, **kw):
        self.name, self.log = name, log
        with open(log, "ab") as out, open(err_log or os.devnull, "ab") as err:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=err if err_log else subprocess.STDOUT, **kw)

    def output(self):
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return f.read()

    def check_alive(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"{self.name} exited with {self.proc.returncode}: {self.output()[-2000:]}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)


def fetch(address, target, headers=None, timeout=20):
    conn = http.client.HTTPConnection(address, 80, timeout=timeout)
    try:
        conn.request("GET", target, headers=headers or {})
        resp = conn.getresponse()
        return e2e.Response(resp.status, resp.reason, resp.getheaders(), resp.read())
    finally:
        conn.close()


class TwoHosts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise AssertionError("the many-hosts test makes network namespaces: it must run as root")
        # A SIGTERM (a time-out) still runs the teardown.
        cls.old_term = signal.signal(signal.SIGTERM, e2e.exit_on_signal)
        cls.scratch = make_dir(tempfile.mkdtemp(prefix="web-hosts-"))
        cls.procs = {}
        cls.daemons = []  # (namespace, directory of their pid files)
        cls.logs = {}  # host -> what its HAProxy recorded
        cls.net = None
        try:
            cls.net = netns_lib.Network(cls.scratch)
            cls.start_database()
            cert, key = dl.self_signed_cert(make_dir(os.path.join(cls.scratch, "tls")), SITE_NAME)
            cls.cert = cert
            for name, host in HOSTS.items():
                cls.start_host(name, host, cert, key)
            cls.start_front()
            cls.wait_for(lambda seen: seen >= set(HOSTS), "both hosts answering through the front")
        except BaseException:
            cls.teardown()
            raise

    @classmethod
    def tearDownClass(cls):
        # A server stopped by a signal writes nothing; anything on its standard error (a
        # sanitizer's report, the fatal line) is a fault.
        errors = {}
        try:
            for proc in cls.procs.values():
                proc.stop()
            for name in HOSTS:
                with open(os.path.join(cls.scratch, name, "web.err"), encoding="utf-8", errors="replace") as f:
                    if text := f.read():
                        errors[name] = text
        finally:
            cls.teardown()
        if errors:
            raise AssertionError(f"the servers wrote to standard error: {errors}")

    @classmethod
    def teardown(cls):
        try:
            for proc in cls.procs.values():
                proc.stop()
            for ns, directory in cls.daemons:
                cls.shell(ns, f'pool_stop_pids "{directory}"')
            cls.stop_database()
            for log in cls.logs.values():
                log.close()
        finally:
            try:
                if cls.net is not None:
                    cls.net.close()
            finally:
                shutil.rmtree(cls.scratch, ignore_errors=True)
                signal.signal(signal.SIGTERM, cls.old_term)

    # -- the pieces

    @classmethod
    def shell(cls, ns, script):
        """Runs `script` with the project's PostgreSQL and pooler helpers inside namespace `ns`."""
        env = dict(os.environ, STATE=os.path.join(cls.scratch, "db"), DB_ADDR=cls.net.address(DB),
                   PG_HBA_NETS=str(cls.net.net))
        lib = os.path.join(e2e.Config.source_dir, "scripts", "lib")
        out = subprocess.run(
            cls.net.command(ns, ["bash", "-c", f'set -e; . "{lib}/common.sh"; . "{lib}/pg.sh"; '
                                               f'. "{lib}/pool.sh"; {script}']),
            capture_output=True, text=True, env=env, timeout=180)
        if out.returncode != 0:
            raise AssertionError(f"failed in {ns}: {script}\n{out.stdout}{out.stderr}")
        return out.stdout

    @classmethod
    def start_database(cls):
        """The database host: a primary with the demo articles on its loopback, and two
        streaming replicas on its bridge address, which the hosts' HAProxy reach; the
        replicas take logins from the bridge's network (the primary's pg_hba.conf, copied)."""
        cls.db_ns = cls.net.add("db", DB)
        cls.shell(cls.db_ns, " && ".join(
            [f'pg_start "$STATE/primary" run {PRIMARY_PORT} >&2', 'pg_load_demo "$STATE/primary" >&2'] +
            [cls.replica_start(i) for i in range(1, REPLICAS + 1)] +
            ['pool_wait_replicas "$STATE/primary" ' + " ".join(f'"$STATE/replica-{i}"' for i in range(1, REPLICAS + 1))]))
        cls.password_file = os.path.join(cls.scratch, "db", "primary", "secrets", e2e.PG_USER)

    @staticmethod
    def replica_start(i):
        return f'pool_replica_start "$STATE/primary" "$STATE/replica-{i}" {REPLICA_PORT + i - 1} "$DB_ADDR" >&2'

    @classmethod
    def stop_database(cls):
        if os.path.isdir(os.path.join(cls.scratch, "db")):
            cls.shell(cls.db_ns, 'pool_topology_stop "$STATE" "$STATE/primary"')

    @classmethod
    def start_host(cls, name, host, cert, key):
        ns = cls.net.add(name, host)
        top = make_dir(os.path.join(cls.scratch, name))
        # The host's HAProxy over the database host's replicas, recording to a socket of the
        # test's, and its pooler in front of it on its own 127.0.0.1:5432; both from the
        # shipped configurations.
        log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        cls.logs[name] = log
        log.bind(os.path.join(top, "haproxy-log.sock"))
        os.chmod(os.path.join(top, "haproxy-log.sock"), 0o666)  # HAProxy runs as postgres
        replicas = " ".join(f'"$DB_ADDR:{REPLICA_PORT + i}"' for i in range(REPLICAS))
        cls.shell(ns, f'POOL_HAPROXY_LOG="{top}/haproxy-log.sock" '
                      f'pool_haproxy_start "{top}/haproxy" {REPLICAS_LISTEN} {replicas}')
        cls.daemons.append((ns, f"{top}/haproxy"))
        cls.shell(ns, f'pool_pgbouncer_start "{top}/pgbouncer" 1 127.0.0.1:5432 {REPLICAS_LISTEN} "$STATE/primary"')
        cls.daemons.append((ns, f"{top}/pgbouncer"))
        # The server, in a working directory with the site's templates.
        work = make_dir(os.path.join(top, "work"))
        e2e.copy_site_templates(work)
        cls.start_web(name)
        # nginx with the shipped site.
        site = dl.site_for_test(e2e.Config.source_dir, cert, key)
        conf = dl.nginx_config(make_dir(os.path.join(top, "nginx")), site)
        cls.procs[f"{name}.nginx"] = Process(
            f"{name} nginx", cls.net.command(ns, dl.nginx_command(conf, "-g", "daemon off;")),
            os.path.join(top, "nginx.log"))

    @classmethod
    def start_web(cls, name):
        top = os.path.join(cls.scratch, name)
        env = {k: v for k, v in os.environ.items() if not k.startswith("DB_PASSWORD")}
        env["DB_PASSWORD_FILE"] = cls.password_file
        cls.procs[f"{name}.web"] = Process(
            f"{name} web", cls.net.command(cls.net.namespace(name), [e2e.Config.web]),
            os.path.join(top, "web.log"), os.path.join(top, "web.err"), cwd=os.path.join(top, "work"), env=env)

    @classmethod
    def start_front(cls):
        ns = cls.net.add("front", FRONT)
        top = make_dir(os.path.join(cls.scratch, "front"))
        servers = "\n".join(f"    server {name} {cls.net.address(host)}:443" for name, host in HOSTS.items())
        conf = write(os.path.join(top, "haproxy.cfg"), f"""global
    pidfile {top}/haproxy.pid
defaults
    mode http
    timeout connect 2s
    timeout client 20s
    timeout server 20s
    # A page a stopped server cannot give is asked of another host.
    retries 2
    option redispatch 1
    retry-on conn-failure empty-response response-timeout 502 503 504
frontend site
    bind {cls.net.address(FRONT)}:80
    default_backend hosts
backend hosts
    balance roundrobin
    option httpchk GET /
    http-check expect status 200
    http-response set-header X-Host %[srv_name]
    default-server check inter 1s fall 2 rise 1 ssl verify required ca-file {cls.cert} sni str({SITE_NAME}) verifyhost {SITE_NAME} check-sni {SITE_NAME}
{servers}
""")
        cls.procs["front"] = Process("front haproxy", cls.net.command(ns, ["haproxy", "-db", "-f", conf]),
                                     os.path.join(top, "haproxy.log"))

    @classmethod
    def wait_for(cls, done, what, timeout=60):
        """Fetches the home page through the front until `done(hosts that answered 200)`."""
        seen, last = set(), None
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for key, proc in cls.procs.items():
                if key != cls.stopped:
                    proc.check_alive()
            try:
                last = fetch(cls.net.address(FRONT), "/", timeout=5)
                if last.status == 200:
                    seen.add(last.header("X-Host"))
                    if done(seen):
                        return
            except OSError as e:
                last = e
            time.sleep(0.1)
        logs = "\n".join(f"--- {p.name}\n{p.output()[-1500:]}" for p in cls.procs.values())
        raise AssertionError(f"no {what} within {timeout} s; last answer {last!r}; seen {seen}"
                             f"{bridge_filter_hint()}\n{logs}")

    stopped = None

    # -- the tests

    def pages(self, target, count, headers=None):
        return [fetch(self.net.address(FRONT), target, headers) for _ in range(count)]

    def test_a_pages_through_front(self):
        for target in ("/", ARTICLE):
            with self.subTest(target):
                answers = self.pages(target, 6)
                for resp in answers:
                    self.assertEqual(resp.status, 200, resp)
                    self.assertEqual(resp.header("Content-Type"), "text/html; charset=utf-8", resp)
                by_host = {resp.header("X-Host"): resp.body for resp in answers}
                self.assertEqual(set(by_host), set(HOSTS))
        # Both hosts read the same database: the article page is the same from each.
        self.assertEqual(len(set(by_host.values())), 1)
        zipped = self.pages(ARTICLE, 1, {"Accept-Encoding": "gzip"})[0]
        self.assertEqual(zipped.header("Content-Encoding"), "gzip", zipped)
        self.assertEqual(gzip.decompress(zipped.body), answers[0].body)
        # nginx keeps its connections to the server open between pages.
        for name in HOSTS:
            out = subprocess.run(self.net.command(self.net.namespace(name),
                                                  ["ss", "-Htn", "state", "established", "( dport = :8080 )"]),
                                 capture_output=True, text=True, timeout=30)
            self.assertTrue(out.stdout.strip(), f"{name}: no kept-alive connection to 8080 {out.stderr}")

    def test_b_one_server_stopped(self):
        type(self).stopped = "h1.web"
        self.procs["h1.web"].stop()
        for resp in self.pages("/", 12) + self.pages(ARTICLE, 4):
            self.assertEqual((resp.status, resp.header("X-Host")), (200, "h2"), resp)
        # Started again, the host is taken back once its health check passes.
        self.start_web("h1")
        type(self).stopped = None
        self.wait_for(lambda seen: "h1" in seen, "answer from h1 after its restart", timeout=30)

    def recorded(self, host, text, timeout=30):
        """Waits for a line of the host's HAProxy log that contains `text`."""
        log = self.logs[host]
        deadline = time.monotonic() + timeout
        lines = []
        while time.monotonic() < deadline:
            log.settimeout(max(0.1, deadline - time.monotonic()))
            try:
                line = log.recv(65536).decode("utf-8", "replace")
            except socket.timeout:
                break
            lines.append(line)
            if text in line:
                return
        self.fail(f"{host}'s HAProxy recorded no {text!r} within {timeout} s: {lines}")

    def test_c_one_replica_stopped(self):
        # Every host's HAProxy takes the replica out and records it; the pages come from the other.
        self.shell(self.db_ns, 'pg_stop "$STATE/replica-1"')
        for host in HOSTS:
            self.recorded(host, "replicas/replica-1 is DOWN")
        answers = self.pages("/", 8) + self.pages(ARTICLE, 4)
        for resp in answers:
            self.assertEqual(resp.status, 200, resp)
        self.assertEqual({resp.header("X-Host") for resp in answers}, set(HOSTS))
        self.shell(self.db_ns, self.replica_start(1))
        for host in HOSTS:
            self.recorded(host, "replicas/replica-1 is UP")


def present(slot, names):
    """Which of `names` (namespaces and root-namespace links of `slot`) exist now."""
    namespaces, links = netns_lib.slot_names(slot)
    return sorted(set(names) & set(namespaces + links))


def await_gone(slot, names, timeout=60):
    """Which of `names` still exist after waiting up to `timeout` s for them to go. Other
    runs of the suite start networks of their own meanwhile, and each first sweeps the slots
    nobody holds: a slot this test gives up may be in another run's hands, half swept or
    taken afresh with a bridge of the same name. So only names no other run makes are
    checked, and the sweep that removes them may be someone else's."""
    deadline = time.monotonic() + timeout
    while (left := present(slot, names)) and time.monotonic() < deadline:
        time.sleep(0.1)
    return left


class NetworkSlots(unittest.TestCase):
    """Two runs at once get names and subnets of their own; what a run leaves, because it
    died or because it ended, is gone afterwards, processes included."""

    HOST = 250  # the runs of the suite number their hosts from 2 up

    def own(self, net, name):
        """A namespace of `net` with a name and a host number no other run uses, and the
        names it makes."""
        ns = net.add(name, self.HOST)
        return ns, [ns, f"{netns_lib.PREFIX}{net.slot}v{self.HOST}"]

    def test_parallel_and_dead_runs(self):
        if os.geteuid() != 0:
            raise AssertionError("network namespaces need root")
        with netns_lib.Network() as a, netns_lib.Network() as b:
            self.assertNotEqual(a.slot, b.slot)
            self.assertNotEqual(a.net, b.net)
            ns, a_names = self.own(a, "deadrun")
            _, b_names = self.own(b, "liverun")
            sleeper = subprocess.Popen(a.command(ns, ["sleep", "300"]))
            try:
                # The run "dies": its lock goes with its process, its namespace and process stay.
                os.close(a.fd)
                a.fd = None
                self.assertEqual(present(a.slot, a_names), sorted(a_names))
                netns_lib.sweep_dead_runs()  # what every new run does first
                self.assertEqual(await_gone(a.slot, a_names), [])
                self.assertEqual(sleeper.wait(timeout=15), -signal.SIGTERM)
            finally:
                if sleeper.poll() is None:
                    sleeper.kill()
                    sleeper.wait()
            # A run that is alive is left alone.
            self.assertEqual(present(b.slot, b_names), sorted(b_names))
        self.assertEqual(await_gone(b.slot, b_names), [])


if __name__ == "__main__":
    e2e.main()
