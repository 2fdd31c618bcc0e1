"""CPU time from /proc: the busy time of a set of CPUs, and the processes' own CPU time that
should explain it."""

import os

# A share of an arm's busy CPU time beyond what its measured processes account for: past
# this, something else ran on the arm's CPUs (another program, or kernel work charged to no
# process) and its figures are not the arm's alone.
UNEXPLAINED_LIMIT = 0.15

TICK = os.sysconf("SC_CLK_TCK")


def parse_cpu_list(text):
    """CPU numbers of a list as taskset and sysfs write it ("0-3,8")."""
    cpus = []
    for part in text.replace(" ", "").split(","):
        if not part:
            continue
        if "-" in part:
            lo, hi = part.split("-", 1)
            cpus.extend(range(int(lo), int(hi) + 1))
        else:
            cpus.append(int(part))
    return cpus


def cpu_list(cpus):
    return ",".join(str(c) for c in cpus)


def parse_proc_stat(text):
    """Per CPU number: (busy, total) jiffies. Busy is user, nice, system, irq and softirq;
    idle, iowait and steal (time the hypervisor gave to another guest) are not this CPU's work."""
    out = {}
    for line in text.splitlines():
        if not line.startswith("cpu") or line.startswith("cpu "):
            continue
        name, *fields = line.split()
        user, nice, system, idle, iowait, irq, softirq, steal = (int(f) for f in fields[:8])
        out[int(name[3:])] = (user + nice + system + irq + softirq,
                              user + nice + system + idle + iowait + irq + softirq + steal)
    return out


def read_proc_stat():
    with open("/proc/stat", encoding="ascii") as f:
        return parse_proc_stat(f.read())


def busy_between(before, after, cpus):
    """Busy jiffies and the busy share of `cpus` between two parse_proc_stat samples."""
    busy = sum(after[c][0] - before[c][0] for c in cpus)
    total = sum(after[c][1] - before[c][1] for c in cpus)
    return busy, (busy / total if total > 0 else 0.0)


def parse_pid_stat(text, children=False):
    """User + system jiffies of a process from its /proc/PID/stat line; with `children`, also
    those of its children it has waited for (a backend that ended counts to its postmaster)."""
    rest = text.rpartition(")")[2].split()
    # rest[0] is the state; utime, stime, cutime, cstime follow at these places.
    ticks = int(rest[11]) + int(rest[12])
    if children:
        ticks += int(rest[13]) + int(rest[14])
    return ticks


def pid_ticks(pid, children=False):
    """parse_pid_stat of a live process; 0 when it has gone."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as f:
            return parse_pid_stat(f.read(), children)
    except (FileNotFoundError, ProcessLookupError):
        return 0


def children_of(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children", encoding="ascii") as f:
            return [int(p) for p in f.read().split()]
    except FileNotFoundError:
        return []


def unexplained(busy_ticks, measured_ticks):
    """The share of `busy_ticks` that `measured_ticks` leave unexplained (0 when the
    processes explain all of it, or more: the two clocks are sampled at slightly different
    moments)."""
    if busy_ticks <= 0:
        return 0.0
    return max(busy_ticks - measured_ticks, 0) / busy_ticks


def least_busy(before, after, allowed):
    """`allowed` ordered from the least busy CPU between the two samples to the busiest."""
    def share(c):
        total = after[c][1] - before[c][1]
        return (after[c][0] - before[c][0]) / total if total > 0 else 0.0
    return sorted(allowed, key=lambda c: (share(c), c))


def rss_kib(pid, field="VmRSS"):
    """VmRSS (or VmHWM, the peak) of a process in KiB; None when it has gone."""
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except FileNotFoundError:
        pass
    return None
