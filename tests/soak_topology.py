"""The many-host site in network namespaces, for the soak runs: every namespace a machine on
one bridge, every process of a machine confined to that machine's CPUs.

    readers   the generator and the writer (the newsroom's software), on the bridge
    front<i>  HAProxy (TLS from the readers, TLS to each host's nginx, health checks, retries)
              and keepalived: the fronts share one virtual address by VRRP
    h<i>      a web host: nginx with the shipped site (:443) -> the server on 127.0.0.1:8080
              -> PgBouncer from the shipped file on 127.0.0.1:5432 -> the host's own HAProxy
              from the shipped file on 127.0.0.1:5440 -> every replica over the network
    primary   PostgreSQL that takes the writer and replication only
    r<i>      a streaming replica

The database machines sit behind a link of a few milliseconds with jitter (a hub vde_switch
on a tap and wirefilter between it and the bridge: this kernel has no netem); every link
between machines carries TLS verified against a CA made here. nftables in a machine's
namespace cuts it off or drops a share of its packets.

Only the Python standard library and the Debian programs named in PACKAGES are used. Every
process started here is stopped, and everything made under /etc/netns removed, on close().
"""

import csv
import ipaddress
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import deploy_lib as dl
import netns_lib

PACKAGES = ["keepalived", "vde-switch", "vde-wirefilter", "nftables", "tcpdump", "haproxy", "pgbouncer", "nginx-light",
            "postgresql-15", "openssl", "iproute2", "util-linux", "procps", "gnuplot-nox", "wrk"]

SITE_NAME = "www.example.org"
# The replicas' name as the poolers see it: their HAProxy on the host's loopback.
REPLICAS_NAME = "replicas.internal"
PRIMARY_NAME = "primary.internal"
PG_DB, PG_USER, WRITER_USER, REPLICATION_USER = "zovazuvado", "kronara", "newsroom", "replicator"
PG_BIN = "/usr/lib/postgresql/15/bin"

# Addresses on the slot's /24.
PRIMARY_HOST, REPLICA_BASE, READERS_HOST, FRONT_BASE, WEB_BASE, VIRTUAL_HOST = 2, 3, 9, 10, 20, 100

LINK_DELAY = "2+1"   # wirefilter's ms+jitter on each database machine's link, both directions
RESTART_DELAY = 1.0  # the supervisor's pause before it starts a dead process again
POOL_SIZE = 20       # each host's PgBouncer server connections
SPIKE_LENGTH = 60.0  # seconds of one article at 10 times its share
# keepalived's check of each front's own HAProxy: every CHECK_INTERVAL s (whole seconds), the
# address given up after CHECK_FALL failures in a row, the front a backup after CHECK_RISE passes.
CHECK_INTERVAL, CHECK_FALL, CHECK_RISE = 1, 2, 2


class Settings:
    def __init__(self, hosts=4, replicas=2, fronts=2, rate=400.0, duration=1800.0):
        self.hosts, self.replicas, self.fronts = hosts, replicas, fronts
        self.rate, self.duration = rate, duration

    def as_dict(self):
        return dict(vars(self))


def cpu_plan(settings, available=None):
    """Each machine's CPUs: fronts 1, web hosts 2, the primary and each replica 1, the
    readers (generator, writer, links) what is left, at least 2. With too few CPUs for that
    every machine shares them all."""
    cpus = sorted(available if available is not None else os.sched_getaffinity(0))
    wanted = ([("front", i, 1) for i in range(1, settings.fronts + 1)] +
              [("h", i, 2) for i in range(1, settings.hosts + 1)] +
              [("primary", 0, 1)] + [("r", i, 1) for i in range(1, settings.replicas + 1)])
    need = sum(n for _, _, n in wanted) + 2
    plan = {}
    if len(cpus) < need:
        for kind, i, _ in wanted:
            plan[f"{kind}{i or ''}"] = cpus
        plan["readers"] = cpus
        return plan, False
    at = 0
    for kind, i, n in wanted:
        plan[f"{kind}{i or ''}"] = cpus[at:at + n]
        at += n
    plan["readers"] = cpus[at:]
    return plan, True


def make_dir(path, mode=0o711):
    """A directory the database's owner may pass through: it runs daemons below it."""
    os.makedirs(path, exist_ok=True)
    os.chmod(path, mode)
    return path


def write(path, text, mode=None):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    if mode is not None:
        os.chmod(path, mode)
    return path


def run(argv, timeout=120, check=True, **kw):
    out = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kw)
    if check and out.returncode != 0:
        raise AssertionError(f"{' '.join(argv)} failed ({out.returncode}): {out.stdout}{out.stderr}")
    return out


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
            return f.read().rpartition(")")[2].split()[0] not in ("Z", "X")
    except (OSError, IndexError):
        return False


def comm(pid):
    """The process's name, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/comm", encoding="utf-8", errors="replace") as f:
            return f.read().strip()
    except OSError:
        return None


def read_pid(path):
    try:
        with open(path, encoding="ascii") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def established_sockets(pid):
    """Inodes of the TCP sockets in state ESTABLISHED in `pid`'s network namespace."""
    inodes = set()
    for table in ("tcp", "tcp6"):
        try:
            with open(f"/proc/{pid}/net/{table}", encoding="ascii") as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "01":
                        inodes.add(fields[9])
        except OSError:
            pass
    return inodes


def process_sample(pid):
    """Resident size (KiB) and open descriptors of `pid`: `fds` leaves out its established
    connections (nginx keeps some open, and the fronts' health checks use them every second),
    so that a descriptor left behind shows whatever the traffic; `fds_all` counts them too."""
    rss = None
    with open(f"/proc/{pid}/status", encoding="ascii", errors="replace") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    live = established_sockets(pid)
    fds = 0
    names = os.listdir(f"/proc/{pid}/fd")
    for fd in names:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if not (target.startswith("socket:[") and target[8:-1] in live):
            fds += 1
    return {"pid": pid, "rss_kib": rss, "fds": fds, "fds_all": len(names), "at": time.time()}


class Tls:
    """A CA and the certificates signed by it (ECDSA P-256, two days)."""

    def __init__(self, directory):
        self.dir = make_dir(directory, 0o755)
        self.ca = os.path.join(self.dir, "ca.pem")
        self.ca_key = os.path.join(self.dir, "ca.key")
        run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-days", "2", "-subj", "/CN=soak test CA", "-keyout", self.ca_key, "-out", self.ca,
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
        os.chmod(self.ca, 0o644)

    def issue(self, name, dns_names):
        """Key and certificate for `dns_names`; returns (cert, key) paths."""
        key, csr, cert = (os.path.join(self.dir, f"{name}.{ext}") for ext in ("key", "csr", "pem"))
        ext = write(os.path.join(self.dir, f"{name}.ext"),
                    "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=serverAuth\nsubjectAltName=" + ",".join(f"DNS:{d}" for d in dns_names) + "\n")
        run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-subj", f"/CN={dns_names[0]}", "-keyout", key, "-out", csr])
        run(["openssl", "x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", self.ca_key, "-CAcreateserial",
             "-days", "2", "-extfile", ext, "-out", cert])
        os.chmod(cert, 0o644)
        return cert, key


class Machine:
    def __init__(self, name, ns, address, host, cpus):
        self.name, self.ns, self.address, self.host, self.cpus = name, ns, address, host, cpus
        self.inner = None

    def command(self, argv):
        """argv inside the machine: its namespace, its CPUs."""
        return ["ip", "netns", "exec", self.ns, "taskset", "-c", ",".join(map(str, self.cpus)), *argv]


class Child:
    """A process started by the harness, its output in a file."""

    def __init__(self, argv, log, cwd=None, env=None):
        self.argv, self.log = argv, log
        with open(log, "ab") as out:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                         cwd=cwd, env=env, start_new_session=True)
        self.pid = self.proc.pid

    def running(self):
        return self.proc.poll() is None

    def signal(self, sig):
        if self.running():
            try:
                os.kill(self.pid, sig)
            except ProcessLookupError:
                pass

    def stop(self, wait=10):
        self.signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=wait)
        except subprocess.TimeoutExpired:
            self.signal(signal.SIGKILL)
            self.proc.wait(timeout=wait)

    def tail(self, n=2000):
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                return f.read()[-n:]
        except OSError:
            return ""


class Topology:
    """The whole site. start() builds it, close() removes every trace of it."""

    def __init__(self, settings, source_dir, web, scratch=None, delayed_links=True):
        if os.geteuid() != 0:
            raise AssertionError("the soak topology makes network namespaces: it must run as root")
        self.settings, self.source_dir, self.web_binary = settings, os.path.abspath(source_dir), os.path.abspath(web)
        self.scratch = make_dir(scratch or tempfile.mkdtemp(prefix="web-soak-"))
        self.net = None
        self.machines = {}
        self.children = {}      # key -> Child
        self.root_pids = []     # pid files of the link processes in the root namespace
        self.etc_dirs = []
        self.held = set()       # (host, what) the supervisor leaves stopped
        self.events = []        # the supervisor's restarts
        self.lock = threading.RLock()
        self.supervising = threading.Event()
        self.supervisor = None
        self.plan, self.dedicated = cpu_plan(settings)
        self.closed = False
        self.delayed_links = delayed_links
        self.unplugged = set()  # machines whose link is down

    # -- names

    def front_names(self):
        return [f"front{i}" for i in range(1, self.settings.fronts + 1)]

    def host_names(self):
        return [f"h{i}" for i in range(1, self.settings.hosts + 1)]

    def replica_names(self):
        return [f"r{i}" for i in range(1, self.settings.replicas + 1)]

    def db_names(self):
        return ["primary"] + self.replica_names()

    @property
    def vip(self):
        return self.net.address(VIRTUAL_HOST)

    def top(self, name):
        return make_dir(os.path.join(self.scratch, name))

    # -- building

    def start(self):
        try:
            self.net = netns_lib.Network(self.scratch)
            self._sweep_slot_leftovers()
            self.tls = Tls(os.path.join(self.scratch, "tls"))
            self.site_cert, self.site_key = self.tls.issue("site", [SITE_NAME])
            self._add_machines()
            self._static_arp()
            self._start_primary()
            self.rtt = self.measure_rtt()
            for name in self.replica_names():
                self.start_replica(name)
            self.wait_replicas()
            for name in self.host_names():
                self._start_host(name)
            for name in self.front_names():
                self.start_front(name)
            self.wait_site()
            self.supervisor = threading.Thread(target=self._supervise, name="supervisor", daemon=True)
            self.supervising.set()
            self.supervisor.start()
        except BaseException:
            self.close()
            raise
        return self

    def _sweep_slot_leftovers(self):
        """A dead run of this slot may have left link processes in the root namespace and
        files under /etc/netns: they name this slot's devices and namespaces."""
        marks = (f"{netns_lib.PREFIX}{self.net.slot}v",)
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    words = f.read().decode(errors="replace").split("\0")
            except OSError:
                continue
            if words and os.path.basename(words[0]) in ("vde_switch", "wirefilter") and \
                    any(m in w for w in words for m in marks):
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except ProcessLookupError:
                    pass
        prefix = f"{netns_lib.PREFIX}{self.net.slot}-"
        if os.path.isdir("/etc/netns"):
            for name in os.listdir("/etc/netns"):
                if name.startswith(prefix):
                    shutil.rmtree(os.path.join("/etc/netns", name), ignore_errors=True)

    def _add(self, name, host):
        ns = self.net.add(name, host)
        # The poolers' server connections idle between pages; restarting slow start after
        # each idle spell would make every large answer several round trips again.
        run(["ip", "netns", "exec", ns, "sysctl", "-q", "-w", "net.ipv4.tcp_slow_start_after_idle=0"])
        m = Machine(name, ns, self.net.address(host), host, self.plan[name])
        m.inner = f"{netns_lib.PREFIX}{self.net.slot}i{host}"
        self.machines[name] = m
        return m

    def _add_machines(self):
        self._add("readers", READERS_HOST)
        self._add("primary", PRIMARY_HOST)
        for i, name in enumerate(self.replica_names()):
            self._add(name, REPLICA_BASE + i)
        for i, name in enumerate(self.front_names()):
            self._add(name, FRONT_BASE + i)
        for i, name in enumerate(self.host_names()):
            self._add(name, WEB_BASE + i)
        for name in self.db_names() if self.delayed_links else ():
            self._delayed_link(self.machines[name])
        # The web hosts' poolers reach the replicas by a name that their certificates carry.
        for name in self.host_names():
            self._etc_hosts(self.machines[name], f"127.0.0.1 {REPLICAS_NAME}\n")
        # pg_basebackup and the writer name the primary as its certificate does.
        for name in self.replica_names() + ["readers"]:
            self._etc_hosts(self.machines[name], f"{self.machines['primary'].address} {PRIMARY_NAME}\n")

    def _etc_hosts(self, m, extra):
        """/etc/hosts inside the machine (ip netns exec mounts /etc/netns/NS/hosts over it)."""
        directory = os.path.join("/etc/netns", m.ns)
        os.makedirs(directory, exist_ok=True)
        self.etc_dirs.append(directory)
        write(os.path.join(directory, "hosts"), "127.0.0.1 localhost\n::1 localhost ip6-localhost\n" + extra, 0o644)

    def _delayed_link(self, m):
        """Moves the machine's veth from the bridge to a hub vde_switch whose other side is
        wirefilter on a tap on the bridge: LINK_DELAY each way."""
        base = f"{netns_lib.PREFIX}{self.net.slot}v{m.host}"
        outer, hub_bridge, tap_a, tap_b = base, base + "h", base + "a", base + "b"
        d = self.top(f"link-{m.name}")
        netns_lib.ip("link", "add", hub_bridge, "type", "bridge")
        for tap in (tap_a, tap_b):
            netns_lib.ip("tuntap", "add", "dev", tap, "mode", "tap")
        netns_lib.ip("link", "set", outer, "nomaster")
        netns_lib.ip("link", "set", outer, "master", hub_bridge)
        netns_lib.ip("link", "set", tap_a, "master", hub_bridge)
        netns_lib.ip("link", "set", tap_b, "master", self.net.bridge)
        for dev in (hub_bridge, tap_a, tap_b, outer):
            netns_lib.ip("link", "set", dev, "up")
        cpus = ",".join(map(str, self.plan["readers"]))
        sock, mgmt = os.path.join(d, "switch"), os.path.join(d, "wirefilter.mgmt")
        switch_pid, filter_pid = os.path.join(d, "switch.pid"), os.path.join(d, "wirefilter.pid")
        run(["sh", "-c", f'taskset -c {cpus} vde_switch --daemon --hub --tap {tap_a} --sock "{sock}" '
                         f'--pidfile "{switch_pid}" </dev/null >"{d}/switch.log" 2>&1'])
        self.root_pids.append(switch_pid)
        self._wait(lambda: os.path.exists(os.path.join(sock, "ctl")), f"vde_switch for {m.name}", 10)
        run(["sh", "-c", f'taskset -c {cpus} wirefilter --daemon -v "{sock}:tap://{tap_b}" -d {LINK_DELAY} '
                         f'-M "{mgmt}" --pidfile "{filter_pid}" </dev/null >"{d}/wirefilter.log" 2>&1'])
        self.root_pids.append(filter_pid)
        self._wait(lambda: os.path.exists(mgmt), f"wirefilter for {m.name}", 10)
        m.wirefilter_mgmt = mgmt

    def set_link_delay(self, name, delay):
        """wirefilter's delay on a database machine's link, changed while it runs."""
        m = self.machines[name]
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(m.wirefilter_mgmt)
            s.sendall(f"delay {delay}\n".encode())
            answer = b""
            deadline = time.monotonic() + 5
            while b"1000 Success" not in answer and time.monotonic() < deadline:
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
        if b"1000 Success" not in answer:
            raise AssertionError(f"wirefilter of {name} did not take delay {delay}: {answer!r}")

    def _static_arp(self):
        """Every machine knows every other's MAC: ARP under load on a busy machine makes
        stalls of its own. The virtual address is left to ARP: it moves."""
        macs = {}
        for m in self.machines.values():
            out = netns_lib.ip("-n", m.ns, "-o", "link", "show", m.inner)
            macs[m.name] = out.split("link/ether")[1].split()[0]
        for m in self.machines.values():
            for other in self.machines.values():
                if other is not m:
                    netns_lib.ip("-n", m.ns, "neigh", "replace", other.address, "lladdr", macs[other.name],
                                 "dev", m.inner, "nud", "permanent")

    def measure_rtt(self, count=20, source=None, target="primary"):
        """TCP connect times (one round trip each) from a web host to a database machine's
        PostgreSQL port, in ms."""
        h = self.machines[source or self.host_names()[0]]
        code = ("import socket,sys,time,statistics\n"
                "v=[]\n"
                "for _ in range(int(sys.argv[2])):\n"
                " t=time.perf_counter();s=socket.create_connection((sys.argv[1],5432),timeout=5);"
                "v.append((time.perf_counter()-t)*1000);s.close();time.sleep(0.02)\n"
                "print(min(v),statistics.median(v),max(v))\n")
        out = run(h.command(["python3", "-c", code, self.machines[target].address, str(count)]), check=False)
        try:
            lo, med, hi = (round(float(x), 2) for x in out.stdout.split())
            return {"min_ms": lo, "median_ms": med, "max_ms": hi}
        except ValueError:
            return {"error": (out.stdout + out.stderr)[-300:]}

    PROBE = (
        "import socket,ssl,sys,time\n"
        "ctx=ssl.create_default_context(cafile=sys.argv[2])\n"
        "end=time.time()+float(sys.argv[4])\n"
        "while True:\n"
        " t=time.time();st=0;host=''\n"
        " try:\n"
        "  s=socket.create_connection((sys.argv[1],443),timeout=float(sys.argv[5]))\n"
        "  s=ctx.wrap_socket(s,server_hostname=sys.argv[3])\n"
        "  s.sendall(('GET / HTTP/1.1\\r\\nHost: %s\\r\\nConnection: close\\r\\n\\r\\n'%sys.argv[3]).encode())\n"
        "  head=s.recv(65536).split(b'\\r\\n\\r\\n')[0].decode('latin-1').split('\\r\\n')\n"
        "  st=int(head[0].split()[1])\n"
        "  host=[l.split(':',1)[1].strip() for l in head[1:] if l.lower().startswith('x-host:')]\n"
        "  host=host[0] if host else ''\n"
        "  s.close()\n"
        " except Exception as e: host=type(e).__name__\n"
        " print('%.6f %.6f %d %s'%(t,time.time(),st,host),flush=True)\n"
        " if time.time()>=end: break\n"
        " time.sleep(float(sys.argv[6]))\n")

    def probe(self, seconds=0.0, timeout=5.0, pause=0.1):
        """New connections to the site's address from the readers' machine, one after the
        other for `seconds`: a list of (started, done, status, host or error)."""
        out = run(self.machines["readers"].command(
            ["python3", "-c", self.PROBE, self.vip, self.tls.ca, SITE_NAME, str(seconds), str(timeout), str(pause)]),
            check=False, timeout=seconds + timeout + 30)
        rows = []
        for line in out.stdout.splitlines():
            t, d, st, host = (line.split(" ", 3) + [""])[:4]
            rows.append((float(t), float(d), int(st), host))
        return rows

    def start_probe(self, seconds, timeout=1.0, pause=0.05):
        """The same probe in the background; its rows come from finish_probe()."""
        path = os.path.join(self.scratch, f"probe-{time.time():.3f}.txt")
        child = Child(self.machines["readers"].command(
            ["python3", "-c", self.PROBE, self.vip, self.tls.ca, SITE_NAME, str(seconds), str(timeout), str(pause)]),
            path, cwd=self.scratch)
        return child

    @staticmethod
    def finish_probe(child, timeout=60):
        child.proc.wait(timeout=timeout)
        rows = []
        with open(child.log, encoding="utf-8", errors="replace") as f:
            for line in f:
                parts = (line.split(" ", 3) + [""])[:4]
                try:
                    rows.append((float(parts[0]), float(parts[1]), int(parts[2]), parts[3].strip()))
                except ValueError:
                    pass
        return rows

    # -- shell helpers

    def shell(self, m, script, timeout=180, env=None):
        """`script` with the project's PostgreSQL and pooler helpers, inside machine `m`."""
        lib = os.path.join(self.source_dir, "scripts", "lib")
        full = dict(os.environ, **(env or {}))
        out = subprocess.run(m.command(["bash", "-c", f'set -e; . "{lib}/common.sh"; . "{lib}/pg.sh"; '
                                                      f'. "{lib}/pool.sh"; {script}']),
                             capture_output=True, text=True, env=full, timeout=timeout, cwd=self.scratch)
        if out.returncode != 0:
            raise AssertionError(f"failed in {m.name}: {script}\n{out.stdout}{out.stderr}")
        return out.stdout

    def _secret(self, role):
        path = os.path.join(self.db_state("primary"), "secrets", role)
        with open(path, encoding="utf-8") as f:
            return f.read().strip()

    def db_state(self, name):
        return os.path.join(self.scratch, "db", name)

    # -- the database machines

    def _hba(self):
        net = str(self.net.net)
        return "\n".join([
            "local all all trust",
            "local replication all trust",
            f"hostssl {PG_DB} {PG_USER} {net} scram-sha-256",
            f"hostssl {PG_DB} {WRITER_USER} {net} scram-sha-256",
            f"hostssl replication {REPLICATION_USER} {net} scram-sha-256",
            # The hosts' HAProxy checks a replica with a start-up packet in the clear (no
            # TLS): it passes at the server's authentication request, and no database of
            # that name exists, so this line opens nothing.
            f"hostnossl {PG_USER} {PG_USER} {net} scram-sha-256",
        ]) + "\n"

    def _db_tls(self, name, dns):
        cert, key = self.tls.issue(name, dns)
        d = make_dir(os.path.join(self.scratch, "db", f"tls-{name}"), 0o700)
        dst_cert, dst_key = os.path.join(d, "server.pem"), os.path.join(d, "server.key")
        shutil.copy(cert, dst_cert)
        shutil.copy(key, dst_key)
        os.chmod(dst_key, 0o600)
        for p in (d, dst_cert, dst_key):
            shutil.chown(p, "postgres", "postgres")
        return f"ssl = on\nssl_cert_file = '{dst_cert}'\nssl_key_file = '{dst_key}'\n"

    def _passfile(self, role):
        path = os.path.join(self.scratch, "db", f"{role}.pass")
        write(path, f"*:*:*:{role}:{self._secret(role)}\n", 0o600)
        shutil.chown(path, "postgres", "postgres")
        return path

    def _start_primary(self):
        m = self.machines["primary"]
        make_dir(os.path.join(self.scratch, "db"))
        state = self.db_state("primary")
        self.shell(m, f'pg_start "{state}" run 5432 "{m.address}" >&2 && pg_load_demo "{state}" >&2')
        for role in (WRITER_USER, REPLICATION_USER):
            path = os.path.join(state, "secrets", role)
            if not os.path.exists(path):
                write(path, subprocess.run(["openssl", "rand", "-hex", "18"], capture_output=True,
                                           text=True, check=True).stdout.strip(), 0o600)
        self.shell(m, " && ".join([
            f'pg_admin "{state}" -d postgres -c "CREATE ROLE {WRITER_USER} LOGIN"',
            f'pg_admin "{state}" -d postgres -c "CREATE ROLE {REPLICATION_USER} LOGIN REPLICATION"',
            f'pg_set_password "{state}" {WRITER_USER} scram-sha-256',
            f'pg_set_password "{state}" {REPLICATION_USER} scram-sha-256',
            f'pg_admin "{state}" -d {PG_DB} -c "GRANT SELECT, INSERT ON articles TO {WRITER_USER}"']))
        self.primary_extra = self._db_tls("primary", [PRIMARY_NAME]) + "wal_keep_size = '512MB'\n"
        self._write_db_conf("primary", self.primary_extra)
        self.shell(m, f'as_pg "$PG_BIN/pg_ctl" -D "{state}/data" -l "{state}/log/server.log" -w -t 60 restart >/dev/null')
        self.writer_pass = self._passfile(WRITER_USER)
        self.replication_pass = self._passfile(REPLICATION_USER)

    def _write_db_conf(self, name, extra):
        state = self.db_state(name)
        auto = os.path.join(state, "data", "postgresql.auto.conf")
        with open(auto, "a", encoding="utf-8") as f:
            f.write(extra)
        write(os.path.join(state, "data", "pg_hba.conf"), self._hba(), 0o600)
        for p in (auto, os.path.join(state, "data", "pg_hba.conf")):
            shutil.chown(p, "postgres", "postgres")

    def primary_conninfo(self, user, passfile, application_name=None, dbname=None):
        """libpq's connection string to the primary: its name verified against its
        certificate, its address given so that no resolver is needed."""
        p = self.machines["primary"]
        info = (f"host={PRIMARY_NAME} hostaddr={p.address} port=5432 user={user} passfile={passfile} "
                f"sslmode=verify-full sslrootcert={self.tls.ca}")
        if dbname:
            info += f" dbname={dbname}"
        return info + (f" application_name={application_name}" if application_name else "")

    def start_replica(self, name):
        """A replica copied from the primary over the network (pg_basebackup, TLS), then
        following it (TLS, verify-full)."""
        m = self.machines[name]
        state = self.db_state(name)
        conninfo = self.primary_conninfo(REPLICATION_USER, self.replication_pass, name)
        self.shell(m, f'pg_prepare_state "{state}" 5432 && '
                      f'as_pg "$PG_BIN/pg_basebackup" -d "{conninfo}" -D "{state}/data" -X stream -c fast '
                      f'>"{state}/basebackup.log" 2>&1 || {{ cat "{state}/basebackup.log" >&2; exit 1; }}',
                   timeout=300)
        common = self.shell(m, f'pg_common_conf "{state}" "{m.address}" 5432')
        if not hasattr(self, "replica_tls"):
            self.replica_tls = {}
        if name not in self.replica_tls:
            self.replica_tls[name] = self._db_tls(name, [REPLICAS_NAME, f"{name}.internal"])
        auto = os.path.join(state, "data", "postgresql.auto.conf")
        # A replica whose primary restarted asks again within half a second, not the
        # default five: until then no new article reaches the readers.
        write(auto, common + "hot_standby = on\nhot_standby_feedback = on\nwal_retrieve_retry_interval = '500ms'\n"
                    f"primary_conninfo = '{conninfo}'\n", 0o600)
        shutil.chown(auto, "postgres", "postgres")
        self._write_db_conf(name, self.replica_tls[name])
        self.shell(m, f'as_pg touch "{state}/data/standby.signal" && '
                      f'as_pg "$PG_BIN/pg_ctl" -D "{state}/data" -l "{state}/log/server.log" -w -t 60 start >/dev/null')

    def stop_db(self, name, mode="fast"):
        state = self.db_state(name)
        self.shell(self.machines[name], f'as_pg "$PG_BIN/pg_ctl" -D "{state}/data" -m {mode} -w -t 60 stop >/dev/null || true')

    def restart_primary(self):
        state = self.db_state("primary")
        self.shell(self.machines["primary"],
                   f'as_pg "$PG_BIN/pg_ctl" -D "{state}/data" -l "{state}/log/server.log" -m fast -w -t 60 restart >/dev/null')

    def wait_replicas(self, names=None, timeout=60):
        names = names or self.replica_names()
        self.shell(self.machines["primary"], f'pool_wait_replicas "{self.db_state("primary")}" ' +
                   " ".join(f'"{self.db_state(n)}"' for n in names), timeout=timeout + 30)

    def streaming(self):
        """application_name of the replicas the primary streams to."""
        out = self.shell(self.machines["primary"], f'pg_admin "{self.db_state("primary")}" -d postgres -Atc '
                                                   '"SELECT application_name FROM pg_stat_replication '
                                                   "WHERE state = 'streaming'\"")
        return set(out.split())

    def writer_psql(self):
        """The writer's psql: in the readers' machine, to the primary over TLS."""
        m = self.machines["readers"]
        return m.command(["psql", self.primary_conninfo(WRITER_USER, self.writer_pass, dbname=PG_DB)])

    # -- web hosts

    def _start_host(self, name):
        m = self.machines[name]
        top = self.top(name)
        servers = " ".join(f"{self.machines[r].address}:5432" for r in self.replica_names())
        self.shell(m, f'pool_haproxy_start "{top}/haproxy" 127.0.0.1:5440 {servers} >&2')
        m.haproxy_dir = f"{top}/haproxy"
        # The pool is sized for the pages in flight when a replica's link is slow (50 ms
        # more each way makes a home page several round trips of 100 ms): the default for
        # two CPUs, 4, queued every page behind the slow replica's connections.
        settings = f"server_tls_sslmode=verify-full server_tls_ca_file={self.tls.ca} default_pool_size={POOL_SIZE}"
        self.shell(m, f'pool_pgbouncer_start "{top}/pgbouncer" 1 127.0.0.1:5432 {REPLICAS_NAME}:5440 '
                      f'"{self.db_state("primary")}" >&2', env={"POOL_PGBOUNCER_SETTINGS": settings})
        m.pgbouncer_dir = f"{top}/pgbouncer"
        work = make_dir(os.path.join(top, "work"))
        for d in ("web/tpl", "web/data"):
            src = os.path.join(self.source_dir, d)
            if os.path.isdir(src) and not os.path.isdir(os.path.join(work, d)):
                shutil.copytree(src, os.path.join(work, d))
        m.work = work
        self.start_web(name)
        site = dl.site_for_test(self.source_dir, self.site_cert, self.site_key)
        conf = dl.nginx_config(make_dir(os.path.join(top, "nginx")), site)
        with open(conf, encoding="utf-8") as f:
            text = f.read()
        write(conf, text.replace("worker_processes 1;", f"worker_processes {len(m.cpus) if self.dedicated else 1};"))
        m.nginx_conf = conf
        self.start_nginx(name)

    def start_web(self, name):
        m = self.machines[name]
        env = {k: v for k, v in os.environ.items() if not k.startswith("DB_PASSWORD")}
        env["DB_PASSWORD_FILE"] = os.path.join(self.db_state("primary"), "secrets", PG_USER)
        with self.lock:
            self.children[f"{name}.web"] = Child(m.command([self.web_binary]), os.path.join(self.top(name), "web.log"),
                                                 cwd=m.work, env=env)

    def start_nginx(self, name):
        m = self.machines[name]
        with self.lock:
            self.children[f"{name}.nginx"] = Child(m.command(dl.nginx_command(m.nginx_conf, "-g", "daemon off;")),
                                                   os.path.join(self.top(name), "nginx.log"), cwd=self.scratch)

    def pooler_pid(self, name):
        return read_pid(os.path.join(self.machines[name].pgbouncer_dir, "pgbouncer-1.pid"))

    def start_pooler(self, name):
        """PgBouncer again from the file the shipped one was filled into, as its unit would."""
        m = self.machines[name]
        ini = os.path.join(m.pgbouncer_dir, "pgbouncer-1.ini")
        run(m.command(["bash", "-c", 'ulimit -Hn 8192 2>/dev/null; exec runuser -u postgres -- bash -c '
                                     '\'ulimit -n 8192 2>/dev/null || ulimit -n "$(ulimit -Hn)"; '
                                     'exec pgbouncer -q -d "$1"\' _ "$0"', ini]), cwd=self.scratch)

    def start_host_haproxy(self, name):
        m = self.machines[name]
        cfg = os.path.join(m.haproxy_dir, "haproxy.cfg")
        run(m.command(["runuser", "-u", "postgres", "--", "haproxy", "-D", "-f", cfg,
                       "-p", os.path.join(m.haproxy_dir, "haproxy.pid")]), cwd=self.scratch)

    def web_pid(self, name):
        c = self.children.get(f"{name}.web")
        return c.pid if c and c.running() else None

    def local_page(self, name, timeout=3):
        """The status of the home page asked of the host's server itself (0: no answer)."""
        m = self.machines[name]
        code = ("import http.client,sys\n"
                "try:\n c=http.client.HTTPConnection('127.0.0.1',8080,timeout=float(sys.argv[1]))\n"
                " c.request('GET','/');print(c.getresponse().status)\nexcept Exception:print(0)\n")
        out = run(m.command(["python3", "-c", code, str(timeout)]), check=False, timeout=timeout + 10)
        try:
            return int(out.stdout.strip() or 0)
        except ValueError:
            return 0

    # -- the supervisor

    def hold(self, name, *what):
        with self.lock:
            self.held.update((name, w) for w in what)

    def release(self, name, *what):
        with self.lock:
            self.held.difference_update((name, w) for w in what)

    def _supervise(self):
        """Starts a host's server or pooler again RESTART_DELAY after it died, as systemd's
        Restart= would, unless the operator (the fault schedule) holds it stopped."""
        dead_since = {}
        while self.supervising.is_set():
            for name in self.host_names():
                for what in ("web", "pooler"):
                    with self.lock:
                        if (name, what) in self.held:
                            dead_since.pop((name, what), None)
                            continue
                        if what == "web":
                            c = self.children.get(f"{name}.web")
                            up = c is not None and c.running()
                        else:
                            pid = self.pooler_pid(name)
                            up = pid is not None and alive(pid)
                    now = time.time()
                    if up:
                        dead_since.pop((name, what), None)
                        continue
                    since = dead_since.setdefault((name, what), now)
                    if now - since >= RESTART_DELAY:
                        try:
                            with self.lock:
                                if (name, what) in self.held:
                                    continue
                                self.start_web(name) if what == "web" else self.start_pooler(name)
                            self.events.append({"host": name, "what": what, "died": since, "restarted": time.time()})
                        except Exception as e:  # noqa: BLE001 - the next round tries again
                            self.events.append({"host": name, "what": what, "died": since, "error": str(e)[:200]})
                        dead_since.pop((name, what), None)
            time.sleep(0.1)

    # -- fronts

    def _front_config(self, name, top):
        servers = "\n".join(f"    server {h} {self.machines[h].address}:443" for h in self.host_names())
        pem = os.path.join(top, "site.pem")
        if not os.path.exists(pem):
            with open(self.site_cert, encoding="ascii") as c, open(self.site_key, encoding="ascii") as k:
                write(pem, c.read() + k.read(), 0o600)
        return f"""global
    master-worker
    pidfile {top}/haproxy.pid
    # The runtime API: draining a host, its in-flight count; the listeners pass to the new
    # worker on a reload, so no connection is refused meanwhile.
    stats socket {top}/admin.sock mode 600 level admin expose-fd listeners
    maxconn 8000
    nbthread {len(self.machines[name].cpus) if self.dedicated else 1}
    log stdout format raw local0 info
    ssl-default-bind-options ssl-min-ver TLSv1.2
    ssl-default-server-options ssl-min-ver TLSv1.2
defaults
    mode http
    log global
    option httplog
    # Only what went wrong, or needed a retry, is logged.
    option dontlog-normal
    # Long enough for a burst of TLS handshakes to the hosts (a front that has just taken
    # the address, or a new worker, has no connection to reuse); a refused connection fails
    # at once anyway.
    timeout connect 1s
    timeout client 30s
    timeout http-request 10s
    timeout http-keep-alive 10s
    # A page takes milliseconds; one that has not begun within this is asked of another
    # host (a host whose database path is cut answers only after the pooler's time-out).
    timeout server 700ms
    timeout check 700ms
    # A reader's page that one host cannot give is asked of another: a refused or timed
    # out connection, no answer, or a 5xx from a host whose server or pooler just died.
    # The article page answers 404 for every failed lookup, a lost database included, so
    # a 404 is asked of another host too (a missing article is 404 everywhere, at the cost
    # of a few lookups). Only GET and HEAD are retried (below): repeating them changes
    # nothing.
    retries 3
    option redispatch 1
    retry-on conn-failure empty-response junk-response response-timeout 404 500 502 503 504
    # A reload closes an idle kept-alive reader connection only after answering its next
    # request, so no reader sends on a connection the old worker is closing.
    option idle-close-on-response
frontend site
    bind :443 ssl crt {pem} alpn http/1.1
    http-request disable-l7-retry unless METH_GET || METH_HEAD
    default_backend hosts
backend hosts
    balance roundrobin
    # The home page reads the database: a host whose pooler or database path fails is out.
    option httpchk GET /
    http-check expect status 200
    http-response set-header X-Host %[srv_name]
    default-server check inter 1s fall 2 rise 2 ssl verify required ca-file {self.tls.ca} sni str({SITE_NAME}) verifyhost {SITE_NAME} check-sni {SITE_NAME}
{servers}
"""

    def start_front(self, name):
        m = self.machines[name]
        top = self.top(name)
        m.front_dir = top
        write(os.path.join(top, "haproxy.cfg"), self._front_config(name, top))
        run(["haproxy", "-c", "-q", "-f", os.path.join(top, "haproxy.cfg")])
        self.start_front_haproxy(name)
        if self.settings.fronts > 1:
            self._start_keepalived(name)
        else:
            netns_lib.ip("-n", m.ns, "addr", "add", f"{self.vip}/24", "dev", m.inner)

    def start_front_haproxy(self, name):
        """The front's HAProxy (its master and worker) from the front's file, as its unit
        would start it; the socket file a killed one left behind is removed first."""
        m = self.machines[name]
        top = m.front_dir
        sock = os.path.join(top, "admin.sock")
        try:
            os.remove(sock)
        except FileNotFoundError:
            pass
        with self.lock:
            self.children[f"{name}.haproxy"] = Child(m.command(["haproxy", "-W", "-db", "-f", os.path.join(top, "haproxy.cfg")]),
                                                     os.path.join(top, "haproxy.log"), cwd=self.scratch)
        self._wait(lambda: os.path.exists(sock), f"{name}'s runtime API", 20, self.children[f"{name}.haproxy"])

    def kill_front_haproxy(self, name):
        """kill -9 of the front's HAProxy, master and workers, as a crash or the OOM killer
        would end it; keepalived and everything else on the front stay. The processes are
        found by the front's namespace: by name alone every machine's HAProxy would match
        (the machines share one pid space). Returns their pids."""
        m = self.machines[name]
        pids = [p for p in (int(x) for x in netns_lib.ip("netns", "pids", m.ns, check=False).split())
                if comm(p) == "haproxy"]
        if not pids:
            raise AssertionError(f"no HAProxy runs on {name}")
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        c = self.children.get(f"{name}.haproxy")
        if c is not None:
            c.proc.wait(timeout=10)
        self._wait(lambda: not any(alive(p) for p in pids), f"{name}'s HAProxy gone", 10)
        return pids

    def vrrp_state(self, name):
        """The state keepalived on front `name` entered last (MASTER, BACKUP or FAULT), from
        its log; None before the first."""
        try:
            with open(os.path.join(self.machines[name].front_dir, "keepalived.log"), encoding="utf-8",
                      errors="replace") as f:
                states = re.findall(r"\(site\) Entering (\w+) STATE", f.read())
        except OSError:
            return None
        return states[-1] if states else None

    def _start_keepalived(self, name):
        m = self.machines[name]
        top = m.front_dir
        peers = "\n".join(f"        {self.machines[f].address}" for f in self.front_names() if f != name)
        index = self.front_names().index(name)
        conf = write(os.path.join(top, "keepalived.conf"), f"""global_defs {{
    router_id {name}
    vrrp_version 3
    # Unicast adverts: the test bridge's multicast snooping is no concern of the fronts'.
    vrrp_garp_master_repeat 3
    vrrp_garp_master_refresh 10
    # The check below runs as nobody, and keepalived refuses a script that anyone but root
    # could change.
    enable_script_security
    script_user nobody
}}
# This front's own HAProxy: the master whose pid its pid file holds, running (a zombie, or a
# process stopped by a signal, is not). The machines share one pid space: a check by name
# would see every front's and every web host's HAProxy. Once a second (keepalived takes
# whole seconds); two failures in a row, 1 to 2 s, move the address: one alone, a check slow
# on a busy front, would cut every reader's connection here for nothing.
vrrp_script haproxy {{
    script "/usr/bin/pgrep -r R,S,D -F {top}/haproxy.pid -x haproxy"
    interval {CHECK_INTERVAL}
    fall {CHECK_FALL}
    rise {CHECK_RISE}
}}
vrrp_instance site {{
    # Both start as backups and the address stays where it is when a front comes back
    # (nopreempt): moving it back would cut every connection at the front that has it.
    state BACKUP
    nopreempt
    interface {m.inner}
    virtual_router_id {50 + self.net.slot % 200}
    priority {200 - 10 * index}
    # Adverts five times a second: a dead front is noticed within about 0.7 s.
    advert_int 0.2
    unicast_src_ip {m.address}
    unicast_peer {{
{peers}
    }}
    virtual_ipaddress {{
        {self.vip}/24 dev {m.inner}
    }}
    # With its HAProxy dead the front goes to FAULT: it gives the address up at once (an
    # advert of priority 0) and takes no part until the check passes again; then it is a
    # backup, and nopreempt leaves the address where it is.
    track_script {{
        haproxy
    }}
}}
""")
        with self.lock:
            self.children[f"{name}.keepalived"] = Child(
                m.command(["keepalived", "-n", "-l", "-D", "-P", "-f", conf, "-p", f"{top}/keepalived.pid",
                           "-r", f"{top}/vrrp.pid", "-c", f"{top}/checkers.pid"]),
                os.path.join(top, "keepalived.log"), cwd=self.scratch)

    def vip_holder(self):
        for name in self.front_names():
            if name in self.unplugged:
                continue
            out = netns_lib.ip("-n", self.machines[name].ns, "-4", "-o", "addr", "show", check=False)
            if f" {self.vip}/" in out:
                return name
        return None

    def front_api(self, name, command, timeout=5):
        path = os.path.join(self.machines[name].front_dir, "admin.sock")
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect(path)
            s.sendall(command.encode() + b"\n")
            out = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                out += chunk
        return out.decode(errors="replace")

    def front_stats(self, name):
        """show stat of the hosts' backend: {server: row dict}."""
        text = self.front_api(name, "show stat")
        lines = [l for l in text.splitlines() if l.strip()]
        header = lines[0].lstrip("# ").split(",")
        rows = {}
        for row in csv.reader(lines[1:]):
            d = dict(zip(header, row))
            if d.get("pxname") == "hosts":
                rows[d["svname"]] = d
        return rows

    def live_fronts(self):
        return [f for f in self.front_names()
                if (c := self.children.get(f"{f}.haproxy")) is not None and c.running()]

    def front_up(self, host, fronts=None):
        """Whether every live front (or those given) counts `host` UP."""
        for f in fronts or self.live_fronts():
            try:
                if not self.front_stats(f)[host]["status"].startswith("UP"):
                    return False
            except (OSError, KeyError, IndexError):
                return False
        return True

    def set_host_state(self, host, state):
        for f in self.live_fronts():
            answer = self.front_api(f, f"set server hosts/{host} state {state}").strip()
            if answer:
                raise AssertionError(f"{f}: set server {host} state {state}: {answer}")

    def in_flight(self, host):
        total = 0
        for f in self.live_fronts():
            total += int(self.front_stats(f)[host]["scur"] or 0)
        return total

    def wait_site(self, timeout=90):
        """Until every live front counts every host UP and the address answers."""
        self._wait(lambda: all(self.front_up(h) for h in self.host_names()) and self.vip_holder(),
                   "every host UP at every front", timeout)

    def reload_front(self, name):
        """The seamless reload an operator does after changing the front's file."""
        master = read_pid(os.path.join(self.machines[name].front_dir, "haproxy.pid"))
        os.kill(master, signal.SIGUSR2)
        return master

    def kill_machine(self, name, link_down=False):
        """Every process of the machine at once, as a power cut would (the link too)."""
        m = self.machines[name]
        pids = [int(p) for p in netns_lib.ip("netns", "pids", m.ns, check=False).split()]
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if link_down:
            netns_lib.ip("-n", m.ns, "link", "set", m.inner, "down")
            self.unplugged.add(name)
        self._wait(lambda: not any(alive(p) for p in pids), f"{name}'s processes gone", 10)
        for c in list(self.children.values()):
            if c.running() and c.pid in pids:
                c.proc.wait(timeout=5)
        return len(pids)

    def restore_front(self, name):
        m = self.machines[name]
        netns_lib.ip("-n", m.ns, "addr", "del", f"{self.vip}/24", "dev", m.inner, check=False)
        netns_lib.ip("-n", m.ns, "link", "set", m.inner, "up")
        self.unplugged.discard(name)
        self.start_front(name)

    def restore_host(self, name):
        """A powered-off web host started again: its HAProxy, pooler, server and nginx."""
        m = self.machines[name]
        for d, pattern in ((m.haproxy_dir, "haproxy.pid"), (m.pgbouncer_dir, "pgbouncer-1.pid")):
            try:
                os.remove(os.path.join(d, pattern))
            except FileNotFoundError:
                pass
        self.start_host_haproxy(name)
        self.start_pooler(name)
        self.start_web(name)
        try:
            os.remove(os.path.join(os.path.dirname(m.nginx_conf), "nginx.pid"))
        except FileNotFoundError:
            pass
        self.start_nginx(name)

    # -- network faults (nftables inside a machine)

    def nft(self, name, ruleset):
        m = self.machines[name]
        run(m.command(["nft", "delete", "table", "inet", "soak"]), check=False)
        if ruleset:
            path = write(os.path.join(self.top(name), "faults.nft"), f"table inet soak {{\n{ruleset}\n}}\n")
            run(m.command(["nft", "-f", path]))

    def cut_off(self, name):
        """The machine loses every packet to and from the database machines."""
        addrs = ", ".join(self.machines[d].address for d in self.db_names())
        self.nft(name, f"""  chain in {{ type filter hook input priority 0; ip saddr {{ {addrs} }} drop; }}
  chain out {{ type filter hook output priority 0; ip daddr {{ {addrs} }} drop; }}""")

    def lossy(self, name, percent):
        self.nft(name, f"""  chain in {{ type filter hook input priority 0; iifname "{self.machines[name].inner}" numgen random mod 100 < {percent} drop; }}
  chain out {{ type filter hook output priority 0; oifname "{self.machines[name].inner}" numgen random mod 100 < {percent} drop; }}""")

    def heal(self, name):
        self.nft(name, None)

    # -- capture

    def capture(self, path, seconds):
        """tcpdump on the bridge for `seconds`: every packet between machines."""
        cpus = ",".join(map(str, self.plan["readers"]))
        out = run(["taskset", "-c", cpus, "timeout", "-s", "INT", str(seconds), "tcpdump", "-i", self.net.bridge,
                   "-s", "0", "-w", path, "-U", "-n"], check=False, timeout=seconds + 30)
        if not os.path.exists(path):
            raise AssertionError(f"tcpdump wrote nothing: {out.stderr}")
        return out.stderr.strip().splitlines()[-3:]

    # -- helpers

    def _wait(self, done, what, timeout, child=None):
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            try:
                if done():
                    return
            except (OSError, KeyError, ValueError, IndexError) as e:
                last = e
            if child is not None and not child.running():
                raise AssertionError(f"{what}: the process exited: {child.tail()}")
            time.sleep(0.1)
        logs = "\n".join(f"--- {k}\n{c.tail(800)}" for k, c in self.children.items()) if self.children else ""
        raise AssertionError(f"no {what} within {timeout} s (last error: {last!r})\n{logs}")

    def close(self):
        """Stops every process, removes the namespaces, links and files made here."""
        if self.closed:
            return
        self.closed = True
        self.supervising.clear()
        if self.supervisor is not None:
            self.supervisor.join(timeout=10)
        try:
            for c in list(self.children.values()):
                try:
                    c.stop(wait=5)
                except Exception:  # noqa: BLE001 - the namespaces' removal kills what is left
                    pass
            for name in self.host_names():
                m = self.machines.get(name)
                for d in (getattr(m, "pgbouncer_dir", None), getattr(m, "haproxy_dir", None)):
                    if d and os.path.isdir(d):
                        for f in os.listdir(d):
                            if f.endswith(".pid") and (pid := read_pid(os.path.join(d, f))):
                                try:
                                    os.kill(pid, signal.SIGKILL)
                                except ProcessLookupError:
                                    pass
            for name in self.db_names():
                if name in self.machines and os.path.isdir(os.path.join(self.db_state(name), "data")):
                    try:
                        self.stop_db(name, "immediate")
                    except Exception:  # noqa: BLE001
                        pass
            for path in self.root_pids:
                pid = read_pid(path)
                if pid:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
            if self.net is not None:
                self._sweep_slot_leftovers()
        finally:
            try:
                for d in self.etc_dirs:
                    shutil.rmtree(d, ignore_errors=True)
                if self.net is not None:
                    self.net.close()
            finally:
                shutil.rmtree(self.scratch, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()


# ---------------------------------------------------------------------------
# The fault schedule: each fault is a function of the topology and its phase record, run
# while the load goes on; it fills in when the fault began and ended and when its effect
# was over (recovered), and what it saw.

def until(done, timeout, step=0.1):
    """Polls `done` until it is true (returns the time) or `timeout` passes (None)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if done():
                return time.time()
        except (OSError, KeyError, ValueError, IndexError, AssertionError):
            pass
        time.sleep(step)
    return None


def rolling_restart(top, ph):
    """Each host's server restarted the way an operator does it: drained at every front,
    its in-flight pages answered, stopped, started, healthy, put back."""
    ph["fault_start"] = time.time()
    steps = []
    for h in top.host_names():
        s = {"host": h, "drain": time.time()}
        top.set_host_state(h, "drain")
        s["idle"] = until(lambda: top.in_flight(h) == 0, 15, 0.05)
        top.hold(h, "web")
        with top.lock:
            top.children[f"{h}.web"].stop()
        s["stopped"] = time.time()
        top.start_web(h)
        top.release(h, "web")
        s["healthy"] = until(lambda: top.local_page(h) == 200, 20, 0.05)
        top.set_host_state(h, "ready")
        s["up"] = until(lambda: top.front_up(h), 20, 0.1)
        steps.append(s)
    ph["fault_end"] = ph["recovered"] = time.time()
    ph["steps"] = steps
    ph["detail"] = ("each host drained at every front, its pages in flight answered (longest wait "
                    f"{max((s['idle'] or 0) - s['drain'] for s in steps):.2f} s), its server restarted, healthy "
                    f"(longest {max((s['healthy'] or 0) - s['stopped'] for s in steps):.2f} s), put back and UP "
                    f"again; {ph['fault_end'] - ph['fault_start']:.1f} s for all {len(steps)}")
    if not all(s["up"] for s in steps):
        raise AssertionError(f"a host did not come back in the rolling restart: {steps}")


def kill_server(top, ph, host):
    pid = top.web_pid(host)
    ph["fault_start"] = ph["fault_end"] = time.time()
    os.kill(pid, signal.SIGKILL)
    until(lambda: top.web_pid(host) not in (None, pid), 15, 0.05)
    ph["recovered"] = until(lambda: top.local_page(host) == 200 and top.front_up(host), 20, 0.05)
    ph["detail"] = f"kill -9 of {host}'s server (pid {pid}); the supervisor started it again"


def kill_pooler(top, ph, host):
    pid = top.pooler_pid(host)
    ph["fault_start"] = ph["fault_end"] = time.time()
    os.kill(pid, signal.SIGKILL)
    until(lambda: top.pooler_pid(host) not in (None, pid) and alive(top.pooler_pid(host)), 15, 0.05)
    ph["recovered"] = until(lambda: top.local_page(host) == 200 and top.front_up(host), 20, 0.05)
    ph["detail"] = f"kill -9 of {host}'s PgBouncer (pid {pid}); the supervisor started it again"


def replica_rebuild(top, ph, replica, down_for):
    ph["fault_start"] = time.time()
    top.stop_db(replica, "fast")
    time.sleep(down_for)
    shutil.rmtree(os.path.join(top.db_state(replica), "data"))
    t = time.time()
    top.start_replica(replica)
    ph["fault_end"] = time.time()
    top.wait_replicas([replica], timeout=60)
    # The hosts' HAProxy takes it back after two passed checks a second apart.
    ph["recovered"] = until(lambda: replica in top.streaming(), 30) and time.time() + 2.0
    time.sleep(2.0)
    ph["detail"] = (f"{replica} stopped (fast) for {down_for:.0f} s, then copied afresh from the primary "
                    f"(pg_basebackup over TLS, {ph['fault_end'] - t:.1f} s) and started")


def cut_off(top, ph, host, hold):
    ph["fault_start"] = time.time()
    top.cut_off(host)
    ph["down_at_fronts"] = until(lambda: not any(top.front_stats(f)[host]["status"].startswith("UP")
                                                 for f in top.live_fronts()), hold, 0.05)
    time.sleep(max(0.0, ph["fault_start"] + hold - time.time()))
    top.heal(host)
    ph["fault_end"] = time.time()
    ph["recovered"] = until(lambda: top.front_up(host), 30)
    ph["detail"] = f"{host} cut off from every database machine for {hold:.0f} s (nftables drop)"


def lossy_link(top, ph, host, percent, hold):
    ph["fault_start"] = time.time()
    top.lossy(host, percent)
    time.sleep(hold)
    top.heal(host)
    ph["fault_end"] = ph["recovered"] = time.time()
    ph["detail"] = f"{percent}% of {host}'s packets dropped each way for {hold:.0f} s (nftables)"


def slow_link(top, ph, name, extra_ms, hold):
    base, jitter = LINK_DELAY.split("+")
    ph["fault_start"] = time.time()
    top.set_link_delay(name, f"{int(base) + extra_ms}+{jitter}")
    time.sleep(hold)
    top.set_link_delay(name, LINK_DELAY)
    ph["fault_end"] = ph["recovered"] = time.time()
    ph["detail"] = f"{extra_ms} ms more each way on {name}'s link for {hold:.0f} s (wirefilter)"


def primary_restart(top, ph):
    ph["fault_start"] = time.time()
    top.restart_primary()
    ph["fault_end"] = time.time()
    ph["recovered"] = until(lambda: top.streaming() >= set(top.replica_names()), 30)
    ph["detail"] = "the primary restarted (pg_ctl restart -m fast): the writer fails and retries"


def spike(top, ph, length):
    ph["fault_start"] = time.time()
    time.sleep(length)
    ph["fault_end"] = ph["recovered"] = time.time()
    ph["detail"] = f"one article asked 10x its share for {length:.0f} s"


def front_connections(top, name):
    return int(top.front_api(name, "show info").split("CurrConns: ")[1].split()[0])


def probe_after_kill(ph, rows):
    """What the probe's new connections met from the kill on: when the first was answered,
    and how many failed that had started more than 3 s after it."""
    after = [r for r in rows if r[0] >= ph["fault_start"]]
    ok = [r for r in after if r[2] == 200]
    ph["first_new_connection_ok"] = ok[0][1] if ok else None
    ph["probe_after_kill"] = {"attempts": len(after), "ok": len(ok),
                              "failed_started_after_3s": sum(1 for r in after if r[2] != 200 and
                                                             r[0] > ph["fault_start"] + 3.0),
                              "errors": sorted({r[3] for r in after if r[2] != 200})}
    return after


def front_haproxy_killed(top, ph, dead_for=8.0):
    """kill -9 of the HAProxy on the front holding the address, its keepalived left running:
    keepalived's check fails, the front goes to FAULT and the other takes the address. After
    `dead_for` s HAProxy is started again; the front becomes a backup, the address stays."""
    victim = top.vip_holder()
    others = [f for f in top.front_names() if f != victim]
    if victim is None or not others:
        raise AssertionError(f"no front holds the address, or no other front is there: {victim}")
    probe = top.start_probe(2.0 + dead_for, timeout=1.0, pause=0.05)
    time.sleep(2.0)
    ph["front_connections"] = front_connections(top, victim)
    ph["fault_start"] = time.time()
    # As with a front powered off, the pages in flight at the killed HAProxy are lost.
    ph["allowed_failures"] = True
    ph["killed"] = victim
    ph["processes"] = len(top.kill_front_haproxy(victim))
    ph["moved"] = until(lambda: top.vip_holder() in others, 10, 0.02)
    # Until the check gives the address up, new connections to it are refused: that is the
    # check's cost, allowed up to the longest it can take (and a second for the other front).
    if ph["moved"] is not None:
        ph["refusals_allowed_until"] = min(ph["moved"], ph["fault_start"] + CHECK_INTERVAL * CHECK_FALL + 1.0)
    ph["taken_by"] = top.vip_holder()
    ph["state_while_dead"] = top.vrrp_state(victim)
    ph["probe"] = probe_after_kill(ph, top.finish_probe(probe))
    top.start_front_haproxy(victim)
    ph["fault_end"] = time.time()
    ph["recovered"] = until(lambda: top.vrrp_state(victim) == "BACKUP" and
                            all(top.front_up(h, [victim]) for h in top.host_names()), 30)
    ph["holder_after"] = top.vip_holder()
    ph["detail"] = (f"{victim}'s HAProxy (holding the address) killed, {ph['processes']} processes, its keepalived "
                    f"left running; {ph['taken_by']} took the address; HAProxy started again {dead_for:.0f} s later")
    if ph["moved"] is None:
        raise AssertionError(f"the address stayed on {victim} with its HAProxy dead (keepalived: "
                             f"{ph['state_while_dead']})")
    if ph["recovered"] is None or ph["holder_after"] != ph["taken_by"]:
        raise AssertionError(f"{victim} with its HAProxy back: keepalived {top.vrrp_state(victim)}, "
                             f"the address on {ph['holder_after']}, not {ph['taken_by']}")


def front_failover(top, ph):
    """The front holding the address powered off; then the other reloaded; then the first
    brought back (the address stays where it is)."""
    victim = top.vip_holder()
    other = [f for f in top.front_names() if f != victim][0]
    probe = top.start_probe(14.0, timeout=1.0, pause=0.05)
    time.sleep(2.0)
    ph["front_connections"] = front_connections(top, victim)
    ph["fault_start"] = time.time()
    # The pages in flight at the killed front are the one failure no server can avoid.
    ph["allowed_failures"] = True
    ph["killed"] = victim
    top.kill_machine(victim, link_down=True)
    ph["moved"] = until(lambda: top.vip_holder() == other, 10, 0.02)
    probe_after_kill(ph, top.finish_probe(probe))
    time.sleep(5.0)
    probe = top.start_probe(8.0, timeout=2.0, pause=0.02)
    time.sleep(2.0)
    ph["reload"] = time.time()
    top.reload_front(other)
    rows = top.finish_probe(probe)
    ph["probe_reload"] = {"attempts": len(rows), "ok": sum(1 for r in rows if r[2] == 200),
                          "errors": sorted({r[3] for r in rows if r[2] != 200})}
    time.sleep(3.0)
    top.restore_front(victim)
    ph["fault_end"] = time.time()
    ph["recovered"] = until(lambda: all(top.front_up(h, [victim]) for h in top.host_names()), 30)
    ph["holder_after"] = top.vip_holder()
    ph["detail"] = (f"{victim} (holding the address) powered off: its processes killed and its link down; "
                    f"{other} took the address and was reloaded (USR2); {victim} started again")


def power_off(top, ph, host, off_for):
    top.hold(host, "web", "pooler")
    ph["fault_start"] = time.time()
    ph["processes"] = top.kill_machine(host)
    time.sleep(off_for)
    top.restore_host(host)
    top.release(host, "web", "pooler")
    ph["fault_end"] = time.time()
    ph["recovered"] = until(lambda: top.front_up(host), 30)
    ph["detail"] = f"every process of {host} killed at once ({ph['processes']}), started again {off_for:.0f} s later"


def schedule(top, short=False, slot=180.0):
    """The phases in order: (name, function of (topology, phase)). A fault that lasts holds
    for its time or 40% of the phase's `slot` s, whichever is less."""
    hosts, replicas = top.host_names(), top.replica_names()
    hold = lambda s: min(s, 0.4 * slot)  # noqa: E731
    h = lambda i: hosts[i % len(hosts)]  # noqa: E731
    r = lambda i: replicas[i % len(replicas)]  # noqa: E731
    if short:
        return [
            ("rolling restart", rolling_restart),
            ("server killed", lambda t, p: kill_server(t, p, h(1))),
            ("replica rebuilt", lambda t, p: replica_rebuild(t, p, r(1), 10)),
            ("host cut off", lambda t, p: cut_off(t, p, h(0), 15)),
        ]
    phases = [
        ("rolling restart", rolling_restart),
        ("server killed", lambda t, p: kill_server(t, p, h(1))),
        ("pooler killed", lambda t, p: kill_pooler(t, p, h(2))),
        ("replica rebuilt", lambda t, p: replica_rebuild(t, p, r(1), hold(20))),
        ("host cut off", lambda t, p: cut_off(t, p, h(3), hold(30))),
        ("3% loss", lambda t, p: lossy_link(t, p, h(0), 3, hold(60))),
        ("50 ms link", lambda t, p: slow_link(t, p, r(0), 50, hold(60))),
        ("primary restarted", primary_restart),
        ("spike", lambda t, p: spike(t, p, min(SPIKE_LENGTH, 0.5 * slot))),
    ]
    if top.settings.fronts > 1:
        phases.append(("front's HAProxy killed", front_haproxy_killed))
        phases.append(("front killed, other reloaded", front_failover))
    phases.append(("host powered off", lambda t, p: power_off(t, p, h(1), hold(20))))
    return phases


# ---------------------------------------------------------------------------
# A run: the site, the readers and the writer, the schedule, the samples.

KNOWN_TITLES = [b"Otvoren obnovljeni most na Drini kod Zvornika", b"Sarajevski filmski festival", b"Soak vijest"]


def check_capture(path):
    """What a capture of the bridge shows in the clear: counts of SQL and of titles."""
    with open(path, "rb") as f:
        data = f.read()
    found = {"bytes": len(data), "SELECT": data.count(b"SELECT"), "INSERT": data.count(b"INSERT INTO")}
    for t in KNOWN_TITLES:
        found[t.decode()] = data.count(t)
    found["clear"] = sum(v for k, v in found.items() if k != "bytes")
    # What went by: the readers' and the fronts' TLS (443) and the poolers' and replication's (5432).
    for port in (443, 5432):
        out = run(["tcpdump", "-r", path, "-nn", "-q", f"tcp port {port}"], check=False, timeout=120)
        found[f"packets_{port}"] = len(out.stdout.splitlines())
    return found


def tally(run_dir):
    """Pages offered, failed, and the failures by (status, error)."""
    offered, failed, kinds = 0, 0, {}
    with open(os.path.join(run_dir, "requests.csv"), newline="", encoding="utf-8") as f:
        for row in csv.DictReader(f):
            offered += 1
            if row["error"] or row["status"] != "200":
                failed += 1
                key = f"{row['status']} {row['error'].split(':')[0]}".strip()
                kinds[key] = kinds.get(key, 0) + 1
    return {"offered": offered, "failed": failed, "kinds": kinds}


def front_kill_pages(run_dir, ph):
    """The pages of a front-kill phase: those in flight at the kill, those of them failed,
    the connects refused while the phase allows it (a dead HAProxy's front holding the
    address), and the other failures (asked for later on a connection the dead front held,
    say)."""
    kill, moved = ph["fault_start"], ph.get("moved") or ph["fault_start"]
    refusals_until = ph.get("refusals_allowed_until")
    in_flight = failed_in_flight = refused = failed_later = 0
    with open(os.path.join(run_dir, "requests.csv"), newline="", encoding="utf-8") as f:
        for r in csv.DictReader(f):
            intended = float(r["intended"])
            if not ph["start"] <= intended < ph["end"]:
                continue
            sent, done = float(r["sent"] or 0), float(r["done"] or 0)
            failed = bool(r["error"]) or r["status"] != "200"
            if 0 < sent <= kill and (done >= kill or done == 0):
                in_flight += 1
                failed_in_flight += failed
            elif (failed and refusals_until is not None and r["error"].startswith("connect:")
                  and kill <= done <= refusals_until):
                refused += 1
            elif failed:
                failed_later += 1
    out = {"in_flight_at_kill": in_flight, "failed_in_flight": failed_in_flight,
           "failed_not_in_flight": failed_later, "address_moved_after_s": moved - kill}
    if refusals_until is not None:
        out["refused_before_move"] = refused
    return out


class Sampler:
    """Each host's server: its resident size and descriptors every few seconds. A server
    started during the run (the rolling restart starts every one) is measured from its first
    sample SAMPLE_SETTLE s after it started, under load, to the end."""

    SAMPLE_SETTLE = 5.0

    def __init__(self, top, every=5.0):
        self.top, self.every = top, every
        self.series = {h: [] for h in top.host_names()}
        self.born = {}
        self.first = {}  # pid -> its sample when first seen, before it settled
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._loop, name="sampler", daemon=True)

    def start(self):
        self.thread.start()
        return self

    def _loop(self):
        while not self.stopping.is_set():
            self.sample()
            self.stopping.wait(self.every)

    def sample(self):
        now = time.time()
        for h in self.top.host_names():
            pid = self.top.web_pid(h)
            if pid is None:
                continue
            if pid not in self.born:
                self.born[pid] = now
                try:
                    self.first[pid] = process_sample(pid)
                except OSError:
                    pass
            if now - self.born[pid] < self.SAMPLE_SETTLE and self.series[h] and self.series[h][-1]["pid"] != pid:
                continue
            try:
                self.series[h].append(process_sample(pid))
            except OSError:
                pass

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=30)
        self.sample()
        samples = {}
        for h, rows in self.series.items():
            if not rows:
                continue
            last = rows[-1]
            mine = [r for r in rows if r["pid"] == last["pid"]]
            samples[h] = {"start": mine[0], "end": last, "born": self.first.get(last["pid"]),
                          "first_process": rows[0], "processes": len({r["pid"] for r in rows})}
        return samples, self.series


def demo_targets(top):
    out = top.shell(top.machines["primary"], f'pg_admin "{top.db_state("primary")}" -d {PG_DB} -Atc '
                                             '"SELECT id || \'/\' || slug FROM articles ORDER BY id"')
    return ["/" + line for line in out.split() if line]


def run_soak(top, run_dir, short=False, log=print, load=None, capture_seconds=8.0):
    """Starts the topology, runs readers, writer and the schedule, and leaves in run_dir:
    the generator's and writer's files, phases.json, samples.json, run.json, capture.pcap.
    Returns run.json's content. `load` is the soak_load module (readers and writer)."""
    if load is None:
        import soak_load as load  # noqa: PLC0415 - the load side lives beside this file
    os.makedirs(run_dir, exist_ok=True)
    s = top.settings
    top.start()
    log(f"site up: {len(top.host_names())} hosts, {len(top.replica_names())} replicas, "
        f"{len(top.front_names())} fronts; database link RTT {top.rtt}; CPUs {top.plan}")
    count = len(schedule(top, short))
    baseline, tail = (15.0, 10.0) if short else (min(120.0, 0.06 * s.duration), min(60.0, 0.03 * s.duration))
    slot = (s.duration - baseline - tail) / count
    lead = 5.0 if short else min(20.0, 0.15 * slot)
    if slot < 30:
        raise AssertionError(f"{s.duration} s leave {slot:.0f} s per phase: too short")
    plan = schedule(top, short, slot)
    spike_at, spike_length = None, min(SPIKE_LENGTH, 0.5 * slot)
    for i, (name, _) in enumerate(plan):
        if name == "spike":
            spike_at = baseline + i * slot + lead
    sampler = Sampler(top).start()
    writer = load.Writer(top.writer_psql(), run_dir, interval=1.0, duration=s.duration + 10)
    gen = load.Generator(f"https://{top.vip}", top.tls.ca, SITE_NAME, s.rate, s.duration, run_dir,
                         spike=(spike_at, spike_length, 10.0) if spike_at is not None else None,
                         cpus=top.plan["readers"] if top.dedicated else None,
                         command_prefix=["ip", "netns", "exec", top.machines["readers"].ns],
                         seeds=demo_targets(top))
    writer.start()
    gen.start()
    t0 = gen.t0
    phases = [{"name": "baseline", "start": t0, "end": t0 + baseline, "fault_start": None, "fault_end": None,
               "recovered": None}]
    result = {"settings": s.as_dict(), "cpus": {k: v for k, v in top.plan.items()}, "dedicated_cpus": top.dedicated,
              "link_delay_ms": LINK_DELAY, "rtt_ms": top.rtt, "t0": t0, "phases": phases}
    try:
        time.sleep(max(0.0, t0 + 3.0 - time.time()))
        pcap = os.path.join(run_dir, "capture.pcap")
        result["tcpdump"] = top.capture(pcap, capture_seconds)
        result["capture"] = check_capture(pcap)
        log(f"capture: {result['capture']}")
        for i, (name, fn) in enumerate(plan):
            start = t0 + baseline + i * slot
            time.sleep(max(0.0, start - time.time()))
            ph = {"name": name, "start": time.time(), "fault_start": None, "fault_end": None, "recovered": None}
            phases.append(ph)
            time.sleep(lead)
            log(f"{time.strftime('%H:%M:%S')} {name}")
            try:
                fn(top, ph)
            except Exception as e:  # noqa: BLE001 - the run goes on; the phase says what failed
                ph["error"] = f"{type(e).__name__}: {e}"[:2000]
                log(f"  failed: {ph['error'][:500]}")
            ph["end"] = max(time.time(), t0 + baseline + (i + 1) * slot)
            log(f"  {json.dumps({k: v for k, v in ph.items() if k not in ('steps', 'probe')}, default=str)[:600]}")
        phases.append({"name": "tail", "start": t0 + baseline + len(plan) * slot, "end": t0 + s.duration,
                       "fault_start": None, "fault_end": None, "recovered": None})
        result["generator"] = {k: v for k, v in gen.wait().items() if k != "workers"}
    finally:
        if gen.summary is None:
            gen.stop()
        writer.stop()
    # Idle kept-alive connections close (nginx after 10 s) before the end samples.
    time.sleep(15.0)
    result["samples"], result["sample_series"] = sampler.stop()
    result["restarts"] = top.events
    result["fronts"] = {}
    for f in top.live_fronts():
        try:
            result["fronts"][f] = {h: {k: row.get(k) for k in ("status", "stot", "wretr", "wredis", "eresp", "econ",
                                                              "hrsp_5xx", "chkfail")}
                                   for h, row in top.front_stats(f).items()}
        except OSError as e:
            result["fronts"][f] = str(e)
    result["tally"] = tally(run_dir)
    for ph in phases:
        if ph.get("allowed_failures") and ph.get("fault_start"):
            ph.update(front_kill_pages(run_dir, ph))
    with open(os.path.join(run_dir, "run.json"), "w", encoding="utf-8") as f:
        json.dump(result, f, indent=1, default=str)
    log(f"pages: {result['tally']}")
    return result


def report_settings(result):
    """The settings and the topology's own findings, as the report shows them at its top."""
    s = result["settings"]
    out = {"web hosts": s["hosts"], "replicas": s["replicas"], "fronts": s["fronts"],
           "rate (pages/s)": s["rate"], "duration (s)": s["duration"],
           "CPUs": ", ".join(f"{k} {','.join(map(str, v))}" for k, v in result["cpus"].items()),
           "database links": f"wirefilter {result['link_delay_ms']} ms each way; TCP connect RTT web host -> "
                             f"primary {result['rtt_ms']}"}
    cap = result.get("capture")
    if cap:
        out["capture on the bridge"] = (f"{cap['bytes']} bytes, {cap.get('packets_443')} packets on 443 and "
                                        f"{cap.get('packets_5432')} on 5432: {cap['SELECT']} 'SELECT', "
                                        f"{cap['INSERT']} 'INSERT INTO', "
                                        f"{sum(cap[t.decode()] for t in KNOWN_TITLES)} article titles in the clear")
    for ph in result["phases"]:
        if ph["name"].startswith("front killed"):
            moved = ph.get("moved")
            first = ph.get("first_new_connection_ok")
            out["front failover"] = (f"address moved {moved - ph['fault_start']:.2f} s after the kill; first new "
                                     f"connection answered {first - ph['fault_start']:.2f} s after it; "
                                     f"reload probe {ph.get('probe_reload')}" if moved and first else str(ph.get("error")))
        elif ph["name"] == "front's HAProxy killed":
            moved = ph.get("moved")
            first = ph.get("first_new_connection_ok")
            out["front's HAProxy killed"] = (
                f"address moved {moved - ph['fault_start']:.2f} s after the kill (keepalived's check of its own "
                f"HAProxy), {ph.get('refused_before_move', '?')} connects refused until then; first new connection "
                f"answered {first - ph['fault_start']:.2f} s after it; the "
                f"restarted front {'stayed a backup' if ph.get('holder_after') == ph.get('taken_by') else 'took the address back'}"
                if moved and first else str(ph.get("error")))
    out["supervisor restarts"] = len(result.get("restarts", []))
    return out


# ---------------------------------------------------------------------------
# Pages/s against the number of replicas, when the replicas are the bound: a closed loop
# (wrk, many connections, home pages only) through the front, the day made large enough
# that the database machines' one CPU each fills before the web hosts' or the front's.

def add_day_rows(top, count):
    """`count` more articles for today on the primary, of about 200 bytes each."""
    top.shell(top.machines["primary"], f'pg_admin "{top.db_state("primary")}" -d {PG_DB} -c "'
              "INSERT INTO articles (id, title, content, slug, original_url, source_id, created_at) "
              "SELECT 500000 + g, 'Dan vijest ' || g, repeat('Sadrzaj vijesti. ', 8), 'dan-vijest-' || g, "
              f"'https://izvor.example/dan/' || g, 1, now() - interval '1 second' * g FROM generate_series(1, {count}) g\"")
    top.wait_replicas()


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
                fields = f.read().rpartition(")")[2].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return total / os.sysconf("SC_CLK_TCK")


def machine_pids(top, name):
    return [int(p) for p in netns_lib.ip("netns", "pids", top.machines[name].ns, check=False).split()]


def closed_loop(top, seconds, connections):
    """wrk from the readers' machine at the site's address: pages/s answered 200."""
    out = run(top.machines["readers"].command(
        ["wrk", "-t", str(max(1, len(top.plan["readers"]))), "-c", str(connections), "-d", f"{seconds}s",
         "--timeout", "10s", "-H", f"Host: {SITE_NAME}", f"https://{top.vip}/"]), timeout=seconds + 60)
    rate, non2xx, errors = None, 0, ""
    for line in out.stdout.splitlines():
        line = line.strip()
        if line.startswith("Requests/sec:"):
            rate = float(line.split()[1])
        elif line.startswith("Non-2xx"):
            non2xx = int(line.split()[-1])
        elif line.startswith("Socket errors"):
            errors = line
    return rate, non2xx, errors


def replica_scaling(top, counts=(1, 2, 3), rounds=2, seconds=15, connections=64, log=print):
    """For each round and each number of replicas in `counts` (interleaved), the pages/s and
    the CPU each database machine and each web host used meanwhile."""
    names = top.replica_names()
    arms = []
    for rnd in range(rounds):
        order = list(counts) if rnd % 2 == 0 else list(reversed(counts))
        for n in order:
            for i, r in enumerate(names):
                want = i < n
                running = os.path.exists(os.path.join(top.db_state(r), "data", "postmaster.pid"))
                if want and not running:
                    top.shell(top.machines[r], f'as_pg "$PG_BIN/pg_ctl" -D "{top.db_state(r)}/data" '
                                               f'-l "{top.db_state(r)}/log/server.log" -w -t 60 start >/dev/null')
                elif not want and running:
                    top.stop_db(r, "fast")
            # Each host's HAProxy takes a started replica back after two checks a second apart;
            # then the poolers start afresh, so that their server connections spread over
            # the replicas up now (they would keep the old ones for server_idle_timeout).
            time.sleep(4.0)
            for h in top.host_names():
                pid = top.pooler_pid(h)
                if pid:
                    os.kill(pid, signal.SIGTERM)
                    until(lambda: not alive(pid), 10, 0.05)
                top.start_pooler(h)
            closed_loop(top, 3, connections)  # the poolers' connections spread over the replicas
            watched = {m: machine_pids(top, m) for m in names[:n] + top.host_names() + top.front_names()}
            before = {m: cpu_seconds(p) for m, p in watched.items()}
            t = time.monotonic()
            rate, non2xx, errors = closed_loop(top, seconds, connections)
            wall = time.monotonic() - t
            busy = {m: round((cpu_seconds(p) - before[m]) / wall, 2) for m, p in watched.items()}
            arm = {"round": rnd + 1, "replicas": n, "pages_per_s": rate, "non_2xx": non2xx, "errors": errors,
                   "cpu_busy": busy}
            arms.append(arm)
            log(json.dumps(arm))
    return arms
