"""Network namespaces that stand in for hosts: one bridge in the root namespace, each
namespace joined to it by a veth pair and given one address of the bridge's /24.

Every name and the subnet come from a slot: a lock file this run holds while its network
exists, so parallel runs never share a name or an address. A run that died without tearing
down (killed by a time-out, say) leaves its slot's lock free; the next run removes what that
slot left before anything else. Only the namespaces made here, and the processes inside
them, are ever stopped or removed.
"""

import fcntl
import ipaddress
import os
import shutil
import signal
import subprocess
import time

PREFIX = "wbn"         # names: wbn<slot>-<host> (namespaces), wbn<slot>b (bridge), wbn<slot>v<n> (veths)
SLOTS = 200
# Slot n has 198.18.n.0/24, the bridge .1: inside 198.18.0.0/15, the block set aside for
# benchmarking networks (RFC 2544), which no real network routes.
SUBNET_BASE = "198.18"


def ip(*args, check=True, timeout=30):
    out = subprocess.run(["ip", *args], capture_output=True, text=True, timeout=timeout)
    if check and out.returncode != 0:
        raise AssertionError(f"ip {' '.join(args)} failed: {out.stderr.strip()}")
    return out.stdout


def _lock_path(slot):
    return os.path.join(_temp_dir(), f"web-netns-{slot}.lock")


def _try_lock(slot):
    """The slot's lock file, locked, or None when another run holds it (or another user owns
    a file of that name that we may not open)."""
    try:
        fd = os.open(_lock_path(slot), os.O_RDWR | os.O_CREAT, 0o644)
    except PermissionError:
        return None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return fd
    except BlockingIOError:
        os.close(fd)
        return None


def _running(pid):
    """Whether `pid` exists and is not a zombie waiting for its parent."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as f:
            return f.read().rpartition(")")[2].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


def _stop_pids(pids, wait=10):
    """TERM, then KILL what is still there after `wait` seconds."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + wait
        while pids and time.monotonic() < deadline:
            pids = [p for p in pids if _running(p)]
            time.sleep(0.05)
        if not pids:
            return


def _temp_dir():
    return os.environ.get("TMPDIR") or "/tmp"


def _scratch_of(fd):
    """The scratch directory a run wrote into its slot's lock file, if that file and the
    directory are this user's own and the directory lies directly in the temporary folder."""
    os.lseek(fd, 0, os.SEEK_SET)
    path = os.read(fd, 4096).decode("utf-8", "replace").strip()
    if not path or os.fstat(fd).st_uid != os.geteuid():
        return None
    if os.path.dirname(path) != _temp_dir() or not os.path.basename(path).startswith("web-"):
        return None
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    return path if st.st_uid == os.geteuid() and not os.path.islink(path) else None


def slot_names(slot):
    """The namespaces and the root namespace's links of `slot` that exist now."""
    namespaces = [line.split()[0] for line in ip("netns", "list").splitlines() if line.strip()]
    links = [line.split(":")[1].strip().split("@")[0] for line in ip("-o", "link", "show").splitlines()]
    return ([n for n in namespaces if n.startswith(f"{PREFIX}{slot}-")],
            [n for n in links if n == f"{PREFIX}{slot}b" or n.startswith((f"{PREFIX}{slot}v", f"{PREFIX}{slot}i"))])


def _remove_slot(slot, fd):
    """Removes the namespaces, links and scratch directory of `slot`, whose lock `fd` holds."""
    namespaces, links = slot_names(slot)
    for name in namespaces:
        _stop_pids([int(p) for p in ip("netns", "pids", name, check=False).split()])
        ip("netns", "delete", name, check=False)
    for name in links:
        ip("link", "delete", name, check=False)
    scratch = _scratch_of(fd)
    if scratch:
        shutil.rmtree(scratch, ignore_errors=True)
    os.ftruncate(fd, 0)


def _subnet_in_use(net):
    """Whether an address or a route of the root namespace other than the default overlaps
    `net`."""
    for line in ip("-4", "-o", "addr", "show").splitlines() + ip("-4", "route", "show").splitlines():
        for word in line.split():
            try:
                other = ipaddress.ip_network(word, strict=False)
            except ValueError:
                continue
            if other.prefixlen > 0 and other.overlaps(net):
                return True
    return False


def sweep_dead_runs():
    """Removes what runs that died left behind: slots with a lock file nobody holds."""
    for slot in range(SLOTS):
        if not os.path.exists(_lock_path(slot)):
            continue
        fd = _try_lock(slot)
        if fd is not None:
            try:
                _remove_slot(slot, fd)
            finally:
                os.close(fd)


class Network:
    """A bridge and the namespaces on it. Use as a context manager, or call close().
    `scratch`, a directory of the caller's in the temporary folder, is removed with the
    network when a later run finds this one dead."""

    def __init__(self, scratch=None):
        sweep_dead_runs()
        self.slot = None
        self.fd = None
        for slot in range(SLOTS):
            net = ipaddress.ip_network(f"{SUBNET_BASE}.{slot}.0/24")
            fd = _try_lock(slot)
            if fd is None:
                continue
            if _subnet_in_use(net):
                os.close(fd)
                continue
            self.slot, self.fd, self.net = slot, fd, net
            os.ftruncate(fd, 0)
            if scratch:
                os.write(fd, os.path.abspath(scratch).encode())
            break
        if self.slot is None:
            raise AssertionError(f"no free slot among {SLOTS} for a test network")
        self.bridge = f"{PREFIX}{self.slot}b"
        self.namespaces = []
        try:
            ip("link", "add", self.bridge, "type", "bridge")
            ip("addr", "add", f"{self.address(1)}/24", "dev", self.bridge)
            ip("link", "set", self.bridge, "up")
        except BaseException:
            self.close()
            raise

    def address(self, host):
        return str(self.net.network_address + host)

    def namespace(self, name):
        """The full name of this network's namespace `name`."""
        return f"{PREFIX}{self.slot}-{name}"

    def add(self, name, host):
        """A namespace `name` (a short word) with address .`host` on the bridge and its own
        loopback; returns the namespace's full name."""
        ns = self.namespace(name)
        outer, inner = f"{PREFIX}{self.slot}v{host}", f"{PREFIX}{self.slot}i{host}"
        ip("netns", "add", ns)
        self.namespaces.append(ns)
        ip("link", "add", outer, "type", "veth", "peer", "name", inner)
        ip("link", "set", inner, "netns", ns)
        ip("link", "set", outer, "master", self.bridge, "up")
        ip("-n", ns, "addr", "add", f"{self.address(host)}/24", "dev", inner)
        ip("-n", ns, "link", "set", inner, "up")
        ip("-n", ns, "link", "set", "lo", "up")
        return ns

    @staticmethod
    def command(ns, argv):
        """argv run inside namespace `ns` (ip netns exec replaces itself by the program, so a
        process started with it has the program's own pid)."""
        return ["ip", "netns", "exec", ns, *argv]

    def close(self):
        """Stops every process left in the namespaces, removes them and the bridge, and
        gives the slot back."""
        if self.fd is None:
            return
        try:
            _remove_slot(self.slot, self.fd)
        finally:
            os.close(self.fd)
            self.fd = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
