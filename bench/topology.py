"""The database side of the pages: the bench's cluster, and the arms that put poolers and
streaming replicas between build/web and it. The daemons come from scripts/lib (pg.sh,
pool.sh); this file decides where they run.

An arm is one of:
  direct              build/web and pgbench log in to PostgreSQL itself on 127.0.0.1:5432;
  pool:N              N PgBouncer processes share 127.0.0.1:5432 (so_reuseport) in front of
                      PostgreSQL on 127.0.0.1:5433;
  replicas:N:R        N such poolers in front of HAProxy over R streaming replicas;
  replicas:N:R:tuned  the same with HAProxy's `nbthread 2` and `tune.bufsize 262144`.
As on a web host of the many-host layout, the poolers and HAProxy run on the pages' CPUs,
beside build/web; only PostgreSQL runs on the database's CPUs: the primary on all of them,
each replica on a slice of its own (as on a machine of its own) when there are enough.
"""

import os
import re
import signal
import subprocess
import time

import cpuacct
import procs

PG_PORT = 5432
PRIMARY_PORT = 5433   # behind the poolers; replicas follow it, then HAProxy


def parse_arm(arm):
    """(kind, poolers, replicas, tuned) of an arm's name; Fail for a name that is none."""
    m = re.fullmatch(r"direct|pool:([1-9]\d*)|replicas:([1-9]\d*):([1-9]\d*)(:tuned)?", arm)
    if not m:
        raise procs.Fail(f'BENCH_TOPOLOGIES: "{arm}" is not direct, pool:N, replicas:N:R or replicas:N:R:tuned')
    if arm == "direct":
        return "direct", 0, 0, False
    if m.group(1):
        return "pool", int(m.group(1)), 0, False
    return "replicas", int(m.group(2)), int(m.group(3)), bool(m.group(4))


def label(arm):
    kind, n, r, tuned = parse_arm(arm)
    if kind == "direct":
        return "direct"
    poolers = f"{n} pooler{'s' if n != 1 else ''}"
    if kind == "pool":
        return poolers
    return f"{poolers}, {r} replica{'s' if r != 1 else ''}" + (", HAProxy tuned" if tuned else "")


def fill_haproxy(shipped, listen, pidfile, servers, tuned):
    """The shipped HAProxy configuration with the bench's address, pid file and replicas;
    `tuned` keeps its two threads and buffers that hold a home page's answer in a few reads,
    which the other arms leave out to show what they save."""
    out = []
    for line in shipped.splitlines():
        # user, group and chroot need root; the bench's HAProxy runs as the cluster's owner.
        if line.startswith(("    server ", "    user ", "    group ", "    chroot ")):
            continue
        if not tuned and line.startswith(("    nbthread ", "    tune.bufsize ")):
            continue
        if line.startswith("    bind "):
            line = f"    bind {listen}"
        elif line.startswith("    pidfile "):
            line = f"    pidfile {pidfile}"
        out.append(line)
    out += [f"    server replica-{i} {s} check" for i, s in enumerate(servers, 1)]
    return "\n".join(out) + "\n"


def replica_slices(cpus, replicas):
    """The database's CPUs for each of `replicas` replicas: a slice of its own when there are
    enough, as each would have its own machine; all of them, shared, when there are not."""
    if replicas <= 0:
        return []
    each = len(cpus) // replicas
    if each == 0:
        return [cpuacct.cpu_list(cpus)] * replicas
    return [cpuacct.cpu_list(cpus[i * each:(i + 1) * each]) for i in range(replicas)]


def read_pids(directory):
    pids = []
    for name in sorted(os.listdir(directory)) if os.path.isdir(directory) else []:
        if name.endswith(".pid"):
            with open(os.path.join(directory, name), encoding="ascii") as f:
                text = f.read().strip()
            if text:
                pids.append(int(text.split()[0]))
    return pids


class Cluster:
    """The bench's primary, its replicas and the processes between them and build/web."""

    def __init__(self, shell, state, db_cpus, page_cpus, root, max_replicas=0):
        self.sh = shell
        self.state = state
        self.db_cpus = db_cpus
        self.replica_cpus = replica_slices(cpuacct.parse_cpu_list(db_cpus), max_replicas)
        self.page_cpus = page_cpus
        self.root = root
        self.arm = None
        self.replicas = 0
        self.haproxy = None          # (replicas, tuned) of the HAProxy that runs
        self.auth = None
        self.pooler_pids = []

    # -- the primary ---------------------------------------------------------------------
    def primary_on(self, port):
        if self.sh("pg_port", self.state) == str(port) and self._running(self.state):
            return
        self.sh("pg_stop", self.state)
        if port != PG_PORT:
            procs.require_free_port(port)
        self.sh("pg_start", self.state, "run", port, cpus=self.db_cpus)
        self.auth = None

    def _running(self, state):
        return self.sh.ok("pg_running", state)

    def postmasters(self):
        pids = []
        for state in self.states():
            path = os.path.join(state, "data", "postmaster.pid")
            if os.path.exists(path):
                with open(path, encoding="ascii") as f:
                    pids.append(int(f.readline()))
        return pids

    def states(self):
        return [self.state] + [self.replica_state(i) for i in range(1, self.replicas + 1)]

    def replica_state(self, i):
        return os.path.join(self.state, f"replica-{i}")

    def pg_ticks(self):
        """The CPU of every PostgreSQL process, primary and replicas: each postmaster's own and
        its reaped children's (a page's backend ends with its connection), and its live
        children's (the poolers' server connections live on)."""
        ticks = 0
        for pm in self.postmasters():
            ticks += cpuacct.pid_ticks(pm, children=True)
            ticks += sum(cpuacct.pid_ticks(c) for c in cpuacct.children_of(pm))
        return ticks

    # -- replicas and HAProxy --------------------------------------------------------------
    def ensure_replicas(self, want, db):
        for i in range(self.replicas + 1, want + 1):
            state = self.replica_state(i)
            # A replica of an earlier run may follow an older primary: each run makes its own.
            self.sh("pg_stop", state)
            subprocess.run(["rm", "-rf", state], check=True)
            procs.require_free_port(PRIMARY_PORT + i)
            self.sh("pool_replica_start", self.state, state, PRIMARY_PORT + i, cpus=self.replica_cpus[i - 1])
            self.replicas = i
        states = [self.replica_state(i) for i in range(1, want + 1)]
        self.sh("pool_wait_replicas", self.state, *states)
        for state in states:
            got = self.sh("pg_admin", state, "-d", db, "-Atc",
                          "select pg_is_in_recovery()::text || ' ' || count(*) from articles")
            if not got.startswith("true "):
                raise procs.Fail(f"the replica in {state} is not a standby: {got}")
        self.auth = None

    def haproxy_dir(self):
        return os.path.join(self.state, "haproxy")

    def haproxy_address(self, replicas):
        return f"127.0.0.1:{PRIMARY_PORT + replicas + 1}"

    def start_haproxy(self, replicas, tuned):
        if self.haproxy == (replicas, tuned):
            return
        self.sh("pool_haproxy_stop", self.haproxy_dir())
        self.sh("pool_prepare_dir", self.haproxy_dir())
        listen = self.haproxy_address(replicas)
        procs.require_free_port(int(listen.rsplit(":", 1)[1]))
        with open(os.path.join(self.root, "deploy", "pgbouncer", "haproxy-replicas.cfg"), encoding="utf-8") as f:
            shipped = f.read()
        servers = [f"127.0.0.1:{PRIMARY_PORT + i}" for i in range(1, replicas + 1)]
        cfg = os.path.join(self.haproxy_dir(), "haproxy.cfg")
        with open(cfg, "w", encoding="utf-8") as f:
            f.write(fill_haproxy(shipped, listen, os.path.join(self.haproxy_dir(), "haproxy.pid"), servers, tuned))
        subprocess.run(["haproxy", "-c", "-q", "-f", cfg], check=True)
        # Started from its own directory: the postgres user may not enter the bench's.
        self.sh("as_pg", "bash", "-c", 'cd "$1" && exec haproxy -D -f "$2" -p "$3" 8>&- 9>&-', "_",
                self.haproxy_dir(), cfg, os.path.join(self.haproxy_dir(), "haproxy.pid"), cpus=self.page_cpus)
        self.sh("pool_wait_listen", listen)
        self.haproxy = (replicas, tuned)

    def haproxy_pids(self):
        return read_pids(self.haproxy_dir()) if self.haproxy else []

    # -- poolers ---------------------------------------------------------------------------
    def pooler_dir(self):
        return os.path.join(self.state, "pgbouncer")

    def start_poolers(self, count, backend):
        self.sh("pool_pgbouncer_start", self.pooler_dir(), count, f"127.0.0.1:{PG_PORT}", backend, self.state,
                cpus=self.page_cpus)
        self.pooler_pids = read_pids(self.pooler_dir())
        if len(self.pooler_pids) != count:
            raise procs.Fail(f"{count} poolers were to start, {len(self.pooler_pids)} run")

    def stop_poolers(self):
        self.sh("pool_pgbouncer_stop", self.pooler_dir())
        self.pooler_pids = []

    # -- authentication ----------------------------------------------------------------------
    def set_auth(self, method):
        """Logins over TCP under `method` (scram-sha-256 or trust) at every cluster and at
        the poolers, which without a client's SCRAM proof log in to the servers under trust."""
        if self.auth == method:
            return
        hba = ("local all all trust\nlocal replication all trust\n"
               f"host all all 127.0.0.1/32 {method}\nhost all all ::1/128 {method}\n")
        for state in self.states():
            with open(os.path.join(state, "data", "pg_hba.conf"), "w", encoding="ascii") as f:
                f.write(hba)
            self.sh("as_pg", "/usr/lib/postgresql/15/bin/pg_ctl", "-D", os.path.join(state, "data"), "reload")
        if self.pooler_pids:
            for name in os.listdir(self.pooler_dir()):
                if name.startswith("pgbouncer-") and name.endswith(".ini"):
                    path = os.path.join(self.pooler_dir(), name)
                    with open(path, encoding="utf-8") as f:
                        text = f.read()
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(re.sub(r"(?m)^auth_type = .*$", f"auth_type = {method}", text))
            for pid in self.pooler_pids:
                os.kill(pid, signal.SIGHUP)
        time.sleep(0.3)
        self.auth = method

    # -- arms --------------------------------------------------------------------------------
    def use(self, arm, db):
        if self.arm == arm:
            return
        kind, n, r, tuned = parse_arm(arm)
        self.stop_poolers()
        if kind != "replicas":
            # Its health checks would reach the replicas' CPUs in arms that do not use them.
            self.sh("pool_haproxy_stop", self.haproxy_dir())
            self.haproxy = None
        if kind == "direct":
            self.primary_on(PG_PORT)
        else:
            self.primary_on(PRIMARY_PORT)
            backend = f"127.0.0.1:{PRIMARY_PORT}"
            if kind == "replicas":
                self.ensure_replicas(r, db)
                self.start_haproxy(r, tuned)
                backend = self.haproxy_address(r)
            self.start_poolers(n, backend)
        self.arm = arm
        self.auth = None

    def stop_all(self):
        self.stop_poolers()
        self.sh("pool_haproxy_stop", self.haproxy_dir())
        self.haproxy = None
        for i in range(1, self.replicas + 1):
            self.sh("pg_stop", self.replica_state(i))
        self.replicas = 0
        self.sh("pg_stop", self.state)
        self.arm = None
