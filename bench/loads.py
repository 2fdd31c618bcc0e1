"""The loads the bench applies: wrk against a server, one-client pgbench -C processes as a
ceiling, the store's own load program, and the big day's page fetchers."""

import glob
import os
import subprocess
import threading
import time

import procs
import stats

HERE = os.path.dirname(os.path.abspath(__file__))


class Outcome:
    """One run of a load: pages (or requests, transactions) counted and their latencies."""

    def __init__(self, seconds, good, bad=0, errors=0, p50=None, p90=None, p99=None):
        self.seconds = seconds
        self.good = good
        self.bad = bad
        self.errors = errors
        self.p50, self.p90, self.p99 = p50, p90, p99

    @property
    def rate(self):
        return self.good / self.seconds if self.seconds > 0 else None


def parse_wrk(text):
    """wrk's output with count.lua as its script: the RESULT line, or for a plain run its
    "Requests/sec" (all answers count)."""
    for line in text.splitlines():
        if line.startswith("RESULT "):
            seconds, good, bad, errors, p50, p90, p99 = line.split()[1:8]
            return Outcome(float(seconds), int(good), int(bad), int(errors), float(p50), float(p90), float(p99))
    raise procs.Fail(f"wrk printed no result:\n{text[-2000:]}")


def wrk(url, cpus, threads, connections, seconds, mark=None, headers=(), log=None):
    cmd = ["taskset", "-c", cpus, "wrk", f"-t{min(threads, connections)}", f"-c{connections}",
           f"-d{seconds}s", "--timeout", "10s", "-s", os.path.join(HERE, "count.lua")]
    for h in headers:
        cmd += ["-H", h]
    env = dict(os.environ)
    if mark:
        env["BENCH_MARK"] = mark
    else:
        env.pop("BENCH_MARK", None)
    out = subprocess.run(cmd + [url], capture_output=True, text=True, env=env, timeout=seconds + 60)
    if log:
        log.write(f"$ {' '.join(cmd)} {url}\n{out.stdout}{out.stderr}\n")
    return parse_wrk(out.stdout)


def parse_pgbench_log(text):
    """End times (in seconds) of the transactions of one pgbench -l log."""
    ends = []
    for line in text.splitlines():
        f = line.split()
        if len(f) >= 6:
            ends.append(int(f[4]) + int(f[5]) / 1e6)
    return ends


def intervals_ms(ends):
    """The time from one transaction's end to the next one's: the new connection and login
    count, as they do in a page's time (pgbench's own latency leaves them out)."""
    return [(b - a) * 1000 for a, b in zip(ends, ends[1:])]


def pgbench_counts(text):
    done = failed = 0
    for line in text.splitlines():
        if line.startswith("number of transactions actually processed:"):
            done += int(line.split(":")[1].split()[0].split("/")[0])
        elif line.startswith("number of failed transactions:"):
            failed += int(line.split(":")[1].split()[0])
        elif " aborted " in line:
            failed += 1
    return done, failed


def ceiling(sql_file, clients, cpus, seconds, conn, workdir, log=None):
    """`clients` one-client `pgbench -C -M extended` processes (one multi-threaded pgbench
    contends on OpenSSL's locks during SCRAM logins) running the statement in `sql_file`.
    `conn` gives host, port, user, db and the password file."""
    os.makedirs(workdir, exist_ok=True)
    env = dict(os.environ, PGPASSFILE=conn["pgpass"])
    running = []
    for i in range(clients):
        out = open(os.path.join(workdir, f"out.{i}"), "w+")
        cmd = ["taskset", "-c", cpus, "pgbench", "-n", "-C", "-M", "extended", "-c", "1", "-j", "1",
               "-T", str(seconds), "-f", sql_file, "-l", f"--log-prefix=tx.{i}",
               "-h", conn["host"], "-p", str(conn["port"]), "-U", conn["user"], conn["db"]]
        running.append((subprocess.Popen(cmd, cwd=workdir, env=env, stdout=out, stderr=subprocess.STDOUT), out))
    texts = []
    deadline = time.monotonic() + seconds + 120
    for p, out in running:
        try:
            p.wait(max(deadline - time.monotonic(), 1))
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        out.seek(0)
        texts.append(out.read())
        out.close()
    text = "\n".join(texts)
    if log:
        log.write(text)
    done, failed = pgbench_counts(text)
    latencies = []
    for path in glob.glob(os.path.join(workdir, "tx.*")):
        with open(path, encoding="ascii") as f:
            latencies += intervals_ms(parse_pgbench_log(f.read()))
    p50, p90, p99 = stats.percentiles(latencies)
    return Outcome(float(seconds), done, failed, 0, p50, p90, p99)


def parse_store(text):
    """bench_store_load's line: RESULT calls/s good bad 0 p50 p90 p99 cpu user (cpu and user
    in ms per call)."""
    for line in text.splitlines():
        if line.startswith("RESULT "):
            f = line.split()[1:]
            rate, good = float(f[0]), int(f[1])
            o = Outcome(good / rate if rate > 0 else 0.0, good, int(f[2]), int(f[3]),
                        float(f[4]), float(f[5]), float(f[6]))
            o.cpu_ms, o.user_ms = float(f[7]), float(f[8])
            return o
    raise procs.Fail(f"bench_store_load printed no result:\n{text[-2000:]}")


def fetch_burst(port, path, mark, clients, pages_each, timeout=300):
    """`clients` threads each fetching `pages_each` pages one after another: the latencies in
    seconds, the last body's size, the answers that were not the page, and the wall time."""
    latencies, sizes, bad = [], [], []
    lock = threading.Lock()

    def client():
        for _ in range(pages_each):
            try:
                seconds, size, ok = procs.get_page(port, path, mark, timeout)
            except OSError:
                seconds, size, ok = None, 0, False
            with lock:
                if ok:
                    latencies.append(seconds)
                    sizes.append(size)
                else:
                    bad.append(1)

    threads = [threading.Thread(target=client) for _ in range(clients)]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
    return latencies, (max(sizes) if sizes else None), len(bad), time.monotonic() - t0
