"""Readers and a writer for the soak runs: an open-loop page generator and an article writer.

Generator: arrivals are evenly spaced at the given rate (arrival k is due at start + k/rate),
not Poisson: the schedule is then the same in every run, and a gap or a pile-up in the
answers comes from the site, never from the dice. Each request's latency is counted from its
intended time, so a stall of the site shows as the whole wait of every reader who arrived
during it, even when the generator could not send yet (no free connection, a TLS handshake
in progress). The generator never waits for an answer before sending the next request: a
request whose time has come takes an idle keep-alive connection or opens a new one, up to a
cap, and is a failed `timeout` when its deadline passes unanswered. It never retries: the
fronts retry, the generator is the reader.

Popularity: Zipf-like (weight 1/rank) over the newest known articles, rank 0 the highest
id; the articles are the seeds given plus every link a home page lists. The spike pushes
one article (the spike_rank-th newest when it is chosen) to `factor` times its share.

The generator's own lateness is in generator.json: sends leave about 0.6 ms after their
intended time at the median, because the event loop's timers wake to the millisecond.

The work runs in worker processes (`python3 -m soak_load worker CONFIG`, started through
an optional command prefix such as `ip netns exec NS`), each an asyncio loop taking every
n-th arrival; the caller's process only starts them and merges their files.

Files in out_dir:
  requests.csv   intended,sent,done,status,error,kind,bytes,host,target   (one row per arrival)
  homes.csv      done,max_id,host     (every home page answered 200: the newest id it lists)
  generator.json the generator's own lateness (dispatch, send on an idle connection, event
                 loop), CPU time and connection counts, per worker and over all
  writes.csv     id,inserted,ok,error (the writer)

`error` is '' or a kind (reset, timeout, connect, tls, other), optionally followed by ':'
and a short detail. `sent` is 0 for a request that never went out.

Only the Python standard library is used.
"""

import argparse
import array
import asyncio
import bisect
import collections
import csv
import errno
import gc
import heapq
import html
import json
import math
import os
import random
import re
import resource
import select
import signal
import ssl
import subprocess
import sys
import time
import urllib.parse
import zlib

REQUEST_COLUMNS = ["intended", "sent", "done", "status", "error", "kind", "bytes", "host", "target"]
HOME_COLUMNS = ["done", "max_id", "host"]
WRITE_COLUMNS = ["id", "inserted", "ok", "error"]
ERROR_KINDS = ("reset", "timeout", "connect", "tls", "other")

# The home page lists today's articles by id, newest first: the first links carry the
# newest id, and a long day's tail of old links need not be decoded for it.
LINK = re.compile(rb'href="/(\d+)/([^"/?#\s]+)"')
HOME_DECODE_LIMIT = 256 * 1024
MAX_HEAD = 64 * 1024

HERE = os.path.dirname(os.path.abspath(__file__))


def error_kind(error):
    """The kind part of an `error` cell: '' for a success."""
    return error.split(":", 1)[0]


def percentiles(values, points=(50, 99, 99.9)):
    """Nearest-rank percentiles of a sequence; None for each when it is empty."""
    ordered = sorted(values)
    out = {}
    for p in points:
        if not ordered:
            out[p] = None
            continue
        rank = max(1, math.ceil(p / 100 * len(ordered)))
        out[p] = ordered[rank - 1]
    return out


def classify(exc):
    """The `error` cell of a failed connect or a connection lost mid-answer."""
    if isinstance(exc, ssl.SSLCertVerificationError):
        return "tls:" + (exc.verify_message or "certificate")[:60]
    if isinstance(exc, ssl.SSLError):
        return "tls:" + (exc.reason or str(exc))[:60]
    if isinstance(exc, ConnectionRefusedError):
        return "connect:refused"
    if isinstance(exc, (ConnectionResetError, BrokenPipeError, ConnectionAbortedError)):
        return "reset:" + (errno.errorcode.get(exc.errno, "") or type(exc).__name__)
    if isinstance(exc, (asyncio.TimeoutError, TimeoutError)):
        return "timeout:connect"
    if isinstance(exc, OSError) and exc.errno in (errno.EHOSTUNREACH, errno.ENETUNREACH,
                                                 errno.EADDRNOTAVAIL, errno.ETIMEDOUT):
        return "connect:" + errno.errorcode[exc.errno]
    return "other:" + (type(exc).__name__ + " " + str(exc))[:60].replace("\n", " ")


# ---------------------------------------------------------------------------
# Popularity

class Popularity:
    """Zipf-like choice over the newest known articles: rank r (0 = highest id) is chosen
    with weight 1/(r+1)**exponent, among the `window` newest."""

    def __init__(self, rng, window=500, exponent=1.0):
        self.rng = rng
        self.window = window
        self.targets = {}
        self.ranked = []  # negated ids, ascending: newest first
        self.cumulative = []
        total = 0.0
        for r in range(window):
            total += 1.0 / (r + 1) ** exponent
            self.cumulative.append(total)

    def learn(self, article_id, target):
        if article_id in self.targets:
            return False
        self.targets[article_id] = target
        bisect.insort(self.ranked, -article_id)
        return True

    def __len__(self):
        return len(self.ranked)

    def share(self, rank):
        n = min(len(self.ranked), self.window)
        if rank >= n:
            return 0.0
        prev = self.cumulative[rank - 1] if rank else 0.0
        return (self.cumulative[rank] - prev) / self.cumulative[n - 1]

    def at(self, rank):
        """(id, target) of the article at a rank, clipped to the known ones."""
        article_id = -self.ranked[min(rank, len(self.ranked) - 1)]
        return article_id, self.targets[article_id]

    def pick(self):
        n = min(len(self.ranked), self.window)
        if n == 0:
            return None
        u = self.rng.random() * self.cumulative[n - 1]
        rank = min(bisect.bisect_left(self.cumulative, u, 0, n), n - 1)
        return self.targets[-self.ranked[rank]]


def parse_seed(target):
    m = re.fullmatch(r"/(\d+)/[^/?#\s]+", target)
    if not m:
        raise ValueError(f"a seed article is /ID/SLUG, not {target!r}")
    return int(m.group(1)), target


# ---------------------------------------------------------------------------
# One connection: HTTP/1.1, one request at a time

class Request:
    __slots__ = ("k", "intended", "kind", "target", "sent", "conn", "timer", "done", "reused")

    def __init__(self, k, intended, kind, target):
        self.k, self.intended, self.kind, self.target = k, intended, kind, target
        self.sent = 0.0
        self.conn = None
        self.timer = None
        self.done = False
        self.reused = False


HEAD, LENGTH, CHUNK_SIZE, CHUNK_DATA, CHUNK_END, TRAILER, UNTIL_CLOSE = range(7)


class Connection(asyncio.Protocol):
    def __init__(self, worker):
        self.worker = worker
        self.transport = None
        self.req = None
        self.pooled = False
        self.idle_since = 0.0
        self.closed = False
        self._reset_parser()

    def _reset_parser(self):
        self.buf = bytearray()
        self.state = HEAD
        self.status = 0
        self.host = ""
        self.gzip = False
        self.close_after = False
        self.left = 0
        self.nbytes = 0
        self.got_any = False
        self.body = None

    def connection_made(self, transport):
        self.transport = transport
        self.worker.conns.add(self)

    def send(self, req):
        self.req = req
        req.conn = self
        req.reused = self.pooled
        self._reset_parser()
        if req.kind == "home":
            self.body = bytearray()
        req.sent = self.worker.now()
        self.transport.write(self.worker.request_bytes(req.target))

    def data_received(self, data):
        if self.req is None:
            # Bytes nobody asked for: the connection is no longer trustworthy.
            self.transport.abort()
            return
        self.got_any = True
        self.buf += data
        try:
            self._parse()
        except ValueError as e:
            req = self.req
            self.req = None
            self.transport.abort()
            self.worker.finish(req, self.status, "other:" + str(e)[:60], self.nbytes, self.host)

    def _parse(self):
        while self.req is not None:
            buf = self.buf
            if self.state == HEAD:
                end = buf.find(b"\r\n\r\n")
                if end < 0:
                    if len(buf) > MAX_HEAD:
                        raise ValueError("answer head too long")
                    return
                self._head(bytes(buf[:end]))
                del buf[:end + 4]
            elif self.state == LENGTH:
                n = min(self.left, len(buf))
                self._body(buf, n)
                self.left -= n
                if self.left == 0:
                    self._complete()
                return
            elif self.state == UNTIL_CLOSE:
                self._body(buf, len(buf))
                return
            elif self.state == CHUNK_SIZE:
                end = buf.find(b"\r\n")
                if end < 0:
                    if len(buf) > 1024:
                        raise ValueError("chunk size line too long")
                    return
                size = int(bytes(buf[:end]).split(b";", 1)[0].strip() or b"x", 16)
                del buf[:end + 2]
                if size == 0:
                    self.state = TRAILER
                else:
                    self.left = size
                    self.state = CHUNK_DATA
            elif self.state == CHUNK_DATA:
                n = min(self.left, len(buf))
                self._body(buf, n)
                self.left -= n
                if self.left:
                    return
                self.state = CHUNK_END
            elif self.state == CHUNK_END:
                if len(buf) < 2:
                    return
                if buf[:2] != b"\r\n":
                    raise ValueError("chunk not followed by CRLF")
                del buf[:2]
                self.state = CHUNK_SIZE
            elif self.state == TRAILER:
                end = buf.find(b"\r\n")
                if end < 0:
                    return
                del buf[:end + 2]
                if end == 0:
                    self._complete()

    def _head(self, head):
        lines = head.split(b"\r\n")
        parts = lines[0].split(b" ", 2)
        if len(parts) < 2 or not parts[0].startswith(b"HTTP/1."):
            raise ValueError("not an HTTP/1.x answer")
        self.status = int(parts[1])
        length = None
        chunked = False
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            name = name.strip().lower()
            value = value.strip()
            if name == b"content-length":
                length = int(value)
            elif name == b"transfer-encoding":
                chunked = b"chunked" in value.lower()
            elif name == b"connection":
                self.close_after = b"close" in value.lower()
            elif name == b"x-host":
                self.host = value.decode("latin-1")
            elif name == b"content-encoding":
                self.gzip = b"gzip" in value.lower()
        if parts[0] == b"HTTP/1.0":
            self.close_after = True
        if 100 <= self.status < 200:
            self.status = 0
            return  # an interim answer: the real head follows
        if self.status in (204, 304):
            self.state = LENGTH
            self.left = 0
            self._complete()
        elif chunked:
            self.state = CHUNK_SIZE
        elif length is not None:
            self.state = LENGTH
            self.left = length
            if length == 0:
                self._complete()
        else:
            self.state = UNTIL_CLOSE
            self.close_after = True

    def _body(self, buf, n):
        if n == 0:
            return
        self.nbytes += n
        if self.body is not None:
            self.body += buf[:n]
        del buf[:n]

    def _complete(self):
        req = self.req
        self.req = None
        body = self.body
        self.body = None
        worker = self.worker
        worker.finish(req, self.status, "", self.nbytes, self.host, body, self.gzip)
        if self.close_after or worker.stopping:
            self.transport.close()
        else:
            worker.release(self)

    def eof_received(self):
        return False  # close our side too

    def connection_lost(self, exc):
        self.closed = True
        req = self.req
        self.req = None
        worker = self.worker
        if req is not None:
            if exc is None and self.state == UNTIL_CLOSE:
                worker.finish(req, self.status, "", self.nbytes, self.host, self.body, self.gzip)
            else:
                if exc is not None:
                    error = classify(exc)
                elif self.got_any:
                    error = "reset:closed mid-answer"
                else:
                    error = "reset:closed before answer"
                if req.reused and not self.got_any:
                    error += " on a kept connection"
                worker.finish(req, self.status, error, self.nbytes, self.host)
        worker.conns.discard(self)
        worker.pump()


# ---------------------------------------------------------------------------
# The worker process

class Worker:
    def __init__(self, cfg):
        self.cfg = cfg
        url = urllib.parse.urlsplit(cfg["base_url"])
        if url.scheme not in ("http", "https") or not url.hostname:
            raise ValueError(f"base_url is http(s)://ADDRESS[:PORT], not {cfg['base_url']!r}")
        self.address = url.hostname
        self.port = url.port or (443 if url.scheme == "https" else 80)
        self.tls = None
        if url.scheme == "https":
            self.tls = ssl.create_default_context(cafile=cfg.get("ca_file"))
        self.server_name = cfg.get("server_name") or url.hostname
        headers = f"Host: {self.server_name}\r\nUser-Agent: soak-reader/1\r\nAccept: text/html\r\n"
        if cfg.get("gzip", True):
            headers += "Accept-Encoding: gzip\r\n"
        self.head_tail = (headers + "\r\n").encode("latin-1")
        self.rate = float(cfg["rate"])
        self.index, self.count = cfg["index"], cfg["count"]
        self.t0 = float(cfg["t0"])
        self.duration = float(cfg["duration"])
        self.deadline = float(cfg.get("deadline", 10.0))
        self.cap = max(1, int(cfg.get("connections", 128)))
        self.idle_close = float(cfg.get("idle_close", 1.0))
        # Handshakes cost many times a request: an unbounded burst of them after a hiccup
        # starves the loop and feeds itself.
        self.connect_limit = max(1, int(cfg.get("connect_limit", 16)))
        self.home_share = float(cfg.get("home_share", 0.3))
        self.rng = random.Random(f"{cfg.get('seed', 0)}/{self.index}")
        self.popularity = Popularity(self.rng, cfg.get("window", 500), cfg.get("exponent", 1.0))
        for target in cfg.get("seeds", ()):
            self.popularity.learn(*parse_seed(target))
        spike = cfg.get("spike")
        self.spike = None
        if spike:
            start, length, factor = spike[:3]
            self.spike = {"start": float(start), "end": float(start) + float(length),
                          "factor": float(factor), "rank": int(cfg.get("spike_rank", 9)),
                          "id": None, "target": None, "q": 0.0}
        self.out = cfg["out"]
        self.idle = []           # most recently used last
        self.waiting = collections.deque()
        self.conns = set()       # connections made and not yet lost
        self.opening = 0         # connects in progress
        self.live = set()        # requests not finished yet
        self.stopping = False
        self.stats = {"scheduled": 0, "opened": 0, "open_failed": 0, "max_open": 0,
                      "max_inflight": 0, "max_waiting": 0, "idle_closed": 0}
        self.dispatch_lag = array.array("d")
        self.send_lag = array.array("d")
        self.loop_lag = array.array("d")
        self.last_learn = 0.0

    def now(self):
        return self.loop.time() + self.offset

    def request_bytes(self, target):
        return b"GET " + target.encode("latin-1") + b" HTTP/1.1\r\n" + self.head_tail

    # -- choosing pages

    def choose(self, intended):
        if self.rng.random() < self.home_share or not len(self.popularity):
            return "home", "/"
        spike = self.spike
        if spike and spike["start"] <= intended < spike["end"]:
            if spike["target"] is None:
                self._choose_spike()
            if self.rng.random() < spike["q"]:
                return "article", spike["target"]
        return "article", self.popularity.pick()

    def _choose_spike(self):
        """The spike's article: the first worker's choice, made a second before the spike
        and left in a file for the others, so that every process pushes the same one."""
        spike = self.spike
        shared = os.path.join(os.path.dirname(self.out["requests"]), "spike.json")
        chosen = None
        if self.index != 0:
            try:
                with open(shared, encoding="utf-8") as f:
                    chosen = json.load(f)
            except (OSError, ValueError):
                chosen = None
        if chosen is None:
            article_id, target = self.popularity.at(spike["rank"])
            chosen = {"id": article_id, "target": target}
            if self.index == 0:
                tmp = shared + ".tmp"
                with open(tmp, "w", encoding="utf-8") as f:
                    json.dump(chosen, f)
                os.replace(tmp, shared)
        self.popularity.learn(chosen["id"], chosen["target"])
        rank = bisect.bisect_left(self.popularity.ranked, -chosen["id"])
        p = self.popularity.share(rank) or 1.0 / self.popularity.window
        extra = p * (spike["factor"] - 1)
        spike["q"] = extra / (1 + extra)
        spike["id"], spike["target"] = chosen["id"], chosen["target"]
        spike["share"] = p

    # -- requests

    def dispatch(self, k, intended):
        kind, target = self.choose(intended)
        req = Request(k, intended, kind, target)
        self.live.add(req)
        self.stats["max_inflight"] = max(self.stats["max_inflight"], len(self.live))
        req.timer = self.loop.call_at(intended + self.deadline - self.offset, self.expire, req)
        self.waiting.append(req)
        self.pump()
        if req.sent:  # it went out at once, on an idle connection
            self.send_lag.append(req.sent - intended)
        self.stats["max_waiting"] = max(self.stats["max_waiting"], len(self.waiting))

    def pump(self):
        """Gives waiting requests idle connections, or new ones while under the cap."""
        waiting = self.waiting
        while waiting:
            if waiting[0].done:
                waiting.popleft()
                continue
            if self.idle:
                conn = self.idle.pop()
                if conn.closed:
                    continue
                conn.send(waiting.popleft())
            elif (len(self.conns) + self.opening < self.cap
                  and self.opening < self.connect_limit and not self.stopping):
                self.opening += 1
                self.stats["max_open"] = max(self.stats["max_open"], len(self.conns) + self.opening)
                self.loop.create_task(self.connect(waiting.popleft()))
            else:
                return

    async def connect(self, req):
        remaining = max(0.001, req.intended + self.deadline - self.now())
        conn = None
        try:
            _, conn = await asyncio.wait_for(self.loop.create_connection(
                lambda: Connection(self), self.address, self.port, ssl=self.tls,
                server_hostname=self.server_name if self.tls else None), remaining)
        except Exception as exc:  # every failure of a connect is a reader's failed page
            self.opening -= 1
            self.stats["open_failed"] += 1
            if not req.done:
                self.finish(req, 0, classify(exc), 0, "")
            self.pump()
            return
        self.opening -= 1
        self.stats["opened"] += 1
        if req.done or self.stopping:
            self.release(conn)
        elif conn.closed:
            self.finish(req, 0, "reset:closed right after the connect", 0, "")
        else:
            conn.send(req)

    def expire(self, req):
        if req.done:
            return
        conn = req.conn
        if conn is not None and conn.req is req:
            conn.req = None
            conn.transport.abort()
            error = "timeout:answer" if conn.got_any else "timeout:no answer"
            self.finish(req, conn.status, error, conn.nbytes, conn.host)
        else:
            self.finish(req, 0, "timeout:not sent" if not req.sent else "timeout:no answer", 0, "")

    def release(self, conn):
        if conn.closed:
            return
        if self.stopping:
            conn.transport.close()
            return
        conn.idle_since = self.loop.time()
        conn.pooled = True
        self.idle.append(conn)
        self.pump()

    def reap_idle(self):
        """Closes connections idle longer than idle_close: the reader lets them go before
        a front's keep-alive time-out can race a new request on them."""
        limit = self.loop.time() - self.idle_close
        keep = []
        for conn in self.idle:
            if conn.closed:
                continue
            if conn.idle_since < limit:
                self.stats["idle_closed"] += 1
                conn.transport.close()
            else:
                keep.append(conn)
        self.idle[:] = keep

    def finish(self, req, status, error, nbytes, host, body=None, gzipped=False):
        if req.done:
            return
        req.done = True
        if req.timer is not None:
            req.timer.cancel()
        self.live.discard(req)
        done = self.now()
        heapq.heappush(self.finished, (req.intended, (
            f"{req.intended:.6f}", f"{req.sent:.6f}", f"{done:.6f}", status, error, req.kind,
            nbytes, host, req.target)))
        if body is not None and status == 200 and not error:
            self.home(done, body, gzipped, host)

    def home(self, done, body, gzipped, host):
        try:
            if gzipped:
                text = zlib.decompressobj(16 + zlib.MAX_WBITS).decompress(body, HOME_DECODE_LIMIT)
            else:
                text = bytes(body[:HOME_DECODE_LIMIT])
        except zlib.error:
            return
        max_id = 0
        learn = done - self.last_learn >= 0.5
        if learn:
            self.last_learn = done
        for i, m in enumerate(LINK.finditer(text)):
            article_id = int(m.group(1))
            max_id = max(max_id, article_id)
            if learn:
                target = "/" + m.group(1).decode() + "/" + html.unescape(m.group(2).decode("latin-1"))
                self.popularity.learn(article_id, target)
            elif i >= 8:
                break
        self.homes.writerow((f"{done:.6f}", max_id, host))

    # -- the run

    async def monitor(self):
        """The loop's own lateness every 10 ms, and the idle reaper."""
        step = 0.01
        next_at = self.loop.time() + step
        ticks = 0
        while not self.stopping:
            await asyncio.sleep(max(0.0, next_at - self.loop.time()))
            now = self.loop.time()
            self.loop_lag.append(max(0.0, now - next_at))
            next_at = max(next_at + step, now)
            ticks += 1
            if ticks % 10 == 0:
                self.reap_idle()
                spike = self.spike
                if (spike and self.index == 0 and spike["target"] is None and len(self.popularity)
                        and self.now() >= spike["start"] - 1.0):
                    self._choose_spike()
            if ticks % 100 == 0:
                self.files_flush()

    def files_flush(self, everything=False):
        """Writes the finished rows in order of intended time: a request due before the
        cut-off has had its deadline pass, so none that sorts before them is missing."""
        cutoff = math.inf if everything else self.now() - self.deadline - 2.0
        finished = self.finished
        while finished and finished[0][0] < cutoff:
            self.requests.writerow(heapq.heappop(finished)[1])
        for f in self.files:
            f.flush()

    async def prewarm(self, n):
        async def one():
            try:
                _, conn = await asyncio.wait_for(self.loop.create_connection(
                    lambda: Connection(self), self.address, self.port, ssl=self.tls,
                    server_hostname=self.server_name if self.tls else None),
                    max(0.1, self.t0 - self.now()))
            except Exception:
                return
            finally:
                self.opening -= 1
            self.stats["opened"] += 1
            self.release(conn)
        n = min(n, self.cap)
        self.opening += n
        await asyncio.gather(*(one() for _ in range(n)))

    async def run(self):
        self.loop = asyncio.get_running_loop()
        self.offset = time.time() - self.loop.time()
        for sig in (signal.SIGTERM, signal.SIGINT):
            self.loop.add_signal_handler(sig, self.stop)
        self.files = [open(self.out["requests"], "w", newline="", encoding="utf-8"),
                      open(self.out["homes"], "w", newline="", encoding="utf-8")]
        self.requests = csv.writer(self.files[0])
        self.finished = []  # (intended, row), a heap
        self.homes = csv.writer(self.files[1])
        monitor = self.loop.create_task(self.monitor())
        await self.prewarm(int(self.cfg.get("prewarm", 2)))
        for conn in self.idle:
            conn.idle_since = self.t0 - self.offset  # not reaped before the first arrival
        # The modules' objects are kept out of every later collection: a full one over them
        # stalls the loop for milliseconds, several times a minute at a few hundred pages/s.
        gc.collect()
        gc.freeze()
        total = int(math.ceil(self.rate * self.duration - 1e-9))
        k = self.index
        started_cpu = resource.getrusage(resource.RUSAGE_SELF)
        while k < total and not self.stopping:
            due = self.t0 + k / self.rate
            wait = due - self.now()
            if wait > 0:
                await asyncio.sleep(min(wait, 0.1))
                continue
            now = self.now()
            while k < total and self.t0 + k / self.rate <= now:
                due = self.t0 + k / self.rate
                self.dispatch_lag.append(now - due)
                self.stats["scheduled"] += 1
                self.dispatch(k, due)
                k += self.count
        # Every request left has a deadline: wait for them, then give up on any straggler.
        drain_until = self.loop.time() + (1.0 if self.stopping else self.deadline + 1.0)
        while self.live and self.loop.time() < drain_until:
            await asyncio.sleep(0.02)
        self.stopping = True
        for req in list(self.live):
            self.finish(req, 0, "other:stopped", 0, "")
        for conn in list(self.idle):
            conn.transport.close()
        monitor.cancel()
        ended_cpu = resource.getrusage(resource.RUSAGE_SELF)
        self.files_flush(everything=True)
        for f in self.files:
            f.close()
        self.write_stats(started_cpu, ended_cpu)

    def stop(self):
        self.stopping = True

    def write_stats(self, cpu0, cpu1):
        stats = dict(self.stats)
        stats["index"] = self.index
        stats["rate"] = self.rate / self.count
        stats["cpu_seconds"] = round((cpu1.ru_utime - cpu0.ru_utime) + (cpu1.ru_stime - cpu0.ru_stime), 3)
        stats["duration"] = self.duration
        if self.spike:
            stats["spike"] = {k: self.spike.get(k) for k in ("start", "end", "factor", "id", "target", "share")}
        with open(self.out["stats"], "w", encoding="utf-8") as f:
            json.dump(stats, f)
        for name in ("dispatch_lag", "send_lag", "loop_lag"):
            with open(self.out[name], "wb") as f:
                getattr(self, name).tofile(f)


def lag_summary(values):
    p = percentiles(values, (50, 99, 99.9))
    ms = lambda v: None if v is None else round(v * 1000, 3)  # noqa: E731
    return {"count": len(values), "p50_ms": ms(p[50]), "p99_ms": ms(p[99]),
            "p99.9_ms": ms(p[99.9]), "max_ms": ms(max(values) if values else None),
            "over_5ms": sum(1 for v in values if v > 0.005)}


# ---------------------------------------------------------------------------
# The caller's side

def _python_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = HERE + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    return env


class Generator:
    """Open-loop readers against base_url; see the module's comment.

    rate          pages per second in all (arrivals evenly spaced)
    duration      seconds of arrivals; the run ends at most `deadline` + 1 s after
    spike         (start, length, factor): from start (a time.time() value, or seconds after
                  the first arrival when below 1e9) for length seconds one article (the
                  spike_rank-th newest known then) gets factor times its share
    connections   cap of open connections over all processes
    processes     worker processes (default: one per `per_process` pages/s)
    cpus          CPU numbers the workers are confined to
    command_prefix  argv put before the worker's command (e.g. ip netns exec NS)
    seeds         article targets (/ID/SLUG) known from the start, besides the home pages' links
    home_share    the part of arrivals that ask for the home page
    deadline      seconds after its intended time a request counts as a failed `timeout`
    idle_close    seconds a kept connection may sit idle before the reader closes it; the
                  fronts' keep-alive time-out must be longer, or a request can race its close
    connect_limit connects in progress per process at once (requests beyond wait, their
                  latency still counted from their intended time)
    """

    def __init__(self, base_url, ca_file, server_name, rate, duration, out_dir, spike=None, seed=0,
                 connections=256, cpus=None, command_prefix=(), processes=None, seeds=(),
                 home_share=0.3, deadline=10.0, start_delay=2.0, per_process=250,
                 idle_close=1.0, gzip=True, prewarm=2, spike_rank=9, connect_limit=16):
        if rate <= 0 or duration <= 0:
            raise ValueError("rate and duration must be positive")
        if processes is None:
            processes = max(1, math.ceil(rate / per_process))
        self.processes = processes
        for target in seeds:
            parse_seed(target)
        self.out_dir = out_dir
        self.command_prefix = list(command_prefix)
        self.cpus = sorted(cpus) if cpus else None
        self.deadline = deadline
        self.start_delay = start_delay
        self.cfg = {"base_url": base_url, "ca_file": ca_file, "server_name": server_name,
                    "rate": float(rate), "duration": float(duration), "seed": seed,
                    "connections": max(1, connections // processes), "seeds": list(seeds),
                    "home_share": home_share, "deadline": deadline, "idle_close": idle_close,
                    "gzip": gzip, "prewarm": prewarm, "spike_rank": spike_rank, "cpus": self.cpus,
                    "connect_limit": connect_limit}
        self.spike = spike
        self.procs = []
        self.t0 = None
        self.summary = None

    def _paths(self, i):
        d = os.path.join(self.out_dir, "workers")
        return {"requests": os.path.join(d, f"requests-{i}.csv"),
                "homes": os.path.join(d, f"homes-{i}.csv"),
                "stats": os.path.join(d, f"stats-{i}.json"),
                "dispatch_lag": os.path.join(d, f"dispatch-lag-{i}.bin"),
                "send_lag": os.path.join(d, f"send-lag-{i}.bin"),
                "loop_lag": os.path.join(d, f"loop-lag-{i}.bin"),
                "config": os.path.join(d, f"config-{i}.json"),
                "log": os.path.join(d, f"worker-{i}.log")}

    def start(self):
        if self.procs:
            raise RuntimeError("the generator is started already")
        os.makedirs(os.path.join(self.out_dir, "workers"), exist_ok=True)
        try:
            os.remove(os.path.join(self.out_dir, "workers", "spike.json"))
        except FileNotFoundError:
            pass
        self.t0 = time.time() + self.start_delay
        cfg = dict(self.cfg, t0=self.t0, count=self.processes)
        if self.spike:
            start, length, factor = self.spike
            if start < 1e9:
                start += self.t0
            cfg["spike"] = [start, length, factor]
        for i in range(self.processes):
            paths = self._paths(i)
            with open(paths["config"], "w", encoding="utf-8") as f:
                json.dump(dict(cfg, index=i, out=paths), f)
            with open(paths["log"], "wb") as log:
                argv = self.command_prefix + [sys.executable, "-m", "soak_load", "worker",
                                              paths["config"]]
                self.procs.append(subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log,
                                                   stderr=subprocess.STDOUT, env=_python_env()))
        return self

    def end_time(self):
        """When every worker is due to have exited."""
        return self.t0 + self.cfg["duration"] + self.deadline + 1.0

    def wait(self, timeout=None):
        """Waits for the workers (bounded: a worker still running well past its end is
        killed), merges their files and returns the summary written to generator.json."""
        if self.summary is not None:
            return self.summary
        limit = self.end_time() + 30.0 if timeout is None else time.time() + timeout
        for proc in self.procs:
            try:
                proc.wait(timeout=max(0.1, limit - time.time()))
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=10)
        self.summary = self._merge()
        return self.summary

    def stop(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
        return self.wait(timeout=15.0)

    def _merge(self):
        """Each worker's files are in time order: they are merged as streams, so a long run
        never sits in memory whole."""
        workers = []
        lags = {"dispatch_lag": array.array("d"), "send_lag": array.array("d"),
                "loop_lag": array.array("d")}
        for i, proc in enumerate(self.procs):
            paths = self._paths(i)
            stats = {"index": i, "exit": proc.returncode}
            try:
                with open(paths["stats"], encoding="utf-8") as f:
                    stats.update(json.load(f))
            except (OSError, ValueError):
                with open(paths["log"], encoding="utf-8", errors="replace") as f:
                    stats["log_tail"] = f.read()[-2000:]
            for name, values in lags.items():
                try:
                    with open(paths[name], "rb") as f:
                        mine = array.array("d")
                        mine.frombytes(f.read())
                except OSError:
                    mine = array.array("d")
                stats[name] = lag_summary(mine)
                values.extend(mine)
            workers.append(stats)
        counts = {}
        for name, columns in (("requests", REQUEST_COLUMNS), ("homes", HOME_COLUMNS)):
            files = []
            try:
                for i in range(len(self.procs)):
                    try:
                        files.append(open(self._paths(i)[name], newline="", encoding="utf-8"))
                    except FileNotFoundError:
                        pass
                with open(os.path.join(self.out_dir, name + ".csv"), "w", newline="",
                          encoding="utf-8") as f:
                    w = csv.writer(f)
                    w.writerow(columns)
                    n = failed = 0
                    for row in heapq.merge(*(csv.reader(x) for x in files),
                                           key=lambda r: float(r[0])):
                        w.writerow(row)
                        n += 1
                        if name == "requests" and (row[4] or row[3] != "200"):
                            failed += 1
                    counts[name] = (n, failed)
            finally:
                for x in files:
                    x.close()
        summary = {"t0": self.t0, "rate": self.cfg["rate"], "duration": self.cfg["duration"],
                   "processes": self.processes, "cpus": self.cpus,
                   "connections_cap": self.cfg["connections"] * self.processes,
                   "arrivals": counts["requests"][0], "failed": counts["requests"][1],
                   "cpu_seconds": round(sum(w.get("cpu_seconds", 0) for w in workers), 3),
                   "workers_ok": all(w["exit"] == 0 and "scheduled" in w for w in workers)}
        for name, values in lags.items():
            summary[name] = lag_summary(values)
        spikes = [w["spike"] for w in workers if w.get("spike")]
        if spikes:
            summary["spike"] = spikes[0]
        summary["workers"] = workers
        with open(os.path.join(self.out_dir, "generator.json"), "w", encoding="utf-8") as f:
            json.dump(summary, f, indent=1)
        return summary


# ---------------------------------------------------------------------------
# The writer

PSQL_OPTIONS = ["-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1"]


def article_sql(article_id):
    slug = f"soak-vijest-{article_id}"
    return ("INSERT INTO articles (id, title, content, slug, original_url, source_id, created_at) "
            f"VALUES ({article_id}, 'Soak vijest {article_id}', "
            f"'Vijest broj {article_id}, upisana tokom probe opterecenja.', '{slug}', "
            f"'https://izvor.example/soak/{article_id}', 1, now()) RETURNING id;\n")


class _Psql:
    """One psql session fed statements on its standard input; it exits at the first error
    (ON_ERROR_STOP) or a lost connection, and a new one is started for the next insert."""

    def __init__(self, argv, env):
        self.proc = subprocess.Popen(argv + PSQL_OPTIONS, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.out = b""

    def query(self, sql, timeout):
        """The first line psql answers, or raises RuntimeError with its complaint."""
        try:
            self.proc.stdin.write(sql.encode())
            self.proc.stdin.flush()
        except (BrokenPipeError, OSError):
            raise RuntimeError(self._complaint())
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.out:
            left = deadline - time.monotonic()
            if left <= 0:
                self.kill()
                raise TimeoutError("no answer from psql")
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 4096)
                if not chunk:
                    raise RuntimeError(self._complaint())
                self.out += chunk
        line, _, self.out = self.out.partition(b"\n")
        return line.decode(errors="replace").strip()

    def _complaint(self):
        try:
            self.proc.wait(timeout=5)
            err = self.proc.stderr.read().decode(errors="replace")
        except (subprocess.TimeoutExpired, OSError):
            self.kill()
            err = ""
        lines = [l.strip() for l in err.splitlines() if l.strip()]
        text = " ".join(lines[:2]) or f"psql exited with {self.proc.returncode}"
        return text[:120]

    def alive(self):
        return self.proc.poll() is None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=5)
        except (OSError, subprocess.TimeoutExpired):
            self.kill()


def run_writer(cfg):
    """The writer's loop: one insert per tick of the interval, each with a fresh id."""
    interval = max(0.05, float(cfg.get("interval", 1.0)))
    timeout = float(cfg.get("timeout", 5.0))
    end = time.time() + min(float(cfg.get("duration") or cfg["max_duration"]), cfg["max_duration"])
    env = dict(os.environ)
    env.setdefault("PGCONNECT_TIMEOUT", str(max(2, int(timeout))))
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(1))
    next_id = cfg.get("id_base")
    pending = []  # (id, attempted): outcome unknown, settled by the next working session
    session = None
    out = open(cfg["out"], "w", newline="", encoding="utf-8")
    rows = csv.writer(out)
    rows.writerow(WRITE_COLUMNS)
    tick = time.time()

    def fail(article_id, when, error):
        rows.writerow((article_id, f"{when:.6f}", 0, error))

    while not stopping and time.time() < end:
        fresh = session is None or not session.alive()
        if fresh:
            session = _Psql(cfg["psql_argv"], env)
        try:
            if fresh:
                # A session that cannot answer this never reached the server: the insert
                # below is then known not to have happened, rather than of unknown outcome.
                session.query("SELECT 1;\n", timeout)
            if next_id is None:
                next_id = int(session.query("SELECT coalesce(max(id), 0) + 1 FROM articles;\n",
                                            timeout))
            if pending:
                ids = ",".join(str(i) for i, _, _ in pending)
                found = session.query(f"SELECT string_agg(id::text, ',') FROM articles "
                                      f"WHERE id IN ({ids});\n", timeout)
                there = {int(x) for x in found.split(",") if x}
                for article_id, when, error in pending:
                    if article_id in there:
                        rows.writerow((article_id, f"{when:.6f}", 1, "answer lost: " + error))
                    else:
                        fail(article_id, when, error)
                pending = []
            article_id = next_id
            next_id += 1
            attempted = time.time()
            try:
                answer = session.query(article_sql(article_id), timeout)
            except TimeoutError as e:
                pending.append((article_id, attempted, f"timeout: {e}"))
            except RuntimeError as e:
                # The connection was lost with the statement: asked again later.
                pending.append((article_id, attempted, str(e)))
            else:
                if answer == str(article_id):
                    rows.writerow((article_id, f"{time.time():.6f}", 1, ""))
                else:
                    fail(article_id, attempted, f"unexpected answer {answer[:60]}")
        except (TimeoutError, RuntimeError, ValueError) as e:
            # The session failed before this tick's insert: that insert never happened.
            if next_id is not None:
                fail(next_id, time.time(), str(e)[:120])
                next_id += 1
            else:
                fail(0, time.time(), str(e)[:120])
            session.kill()
        out.flush()
        tick += interval
        now = time.time()
        if tick < now:
            tick = now + interval - (now - tick) % interval  # missed ticks are not made up
        while not stopping and time.time() < tick:
            time.sleep(min(0.05, max(0.0, tick - time.time())))
    for article_id, when, error in pending:
        fail(article_id, when, error + " (outcome unknown)")
    if session is not None:
        session.close()
    out.close()


class Writer:
    """Inserts one article on the primary every `interval` s through psql (psql_argv: the
    command and its connection options; the writer adds -X -q -A -t -v ON_ERROR_STOP=1)
    into out_dir/writes.csv, until stop() or `duration` s (never more than max_duration)."""

    def __init__(self, psql_argv, out_dir, interval=1.0, duration=None, timeout=5.0,
                 id_base=None, max_duration=4 * 3600.0):
        self.cfg = {"psql_argv": list(psql_argv), "interval": interval, "duration": duration,
                    "timeout": timeout, "id_base": id_base, "max_duration": max_duration,
                    "out": os.path.join(out_dir, "writes.csv")}
        self.out_dir = out_dir
        self.proc = None

    def start(self):
        os.makedirs(self.out_dir, exist_ok=True)
        path = os.path.join(self.out_dir, "writer-config.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(self.cfg, f)
        self.log = os.path.join(self.out_dir, "writer.log")
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen([sys.executable, "-m", "soak_load", "writer", path],
                                         stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT, env=_python_env())
        return self

    def wait(self, timeout=None):
        limit = timeout if timeout is not None else (
            (self.cfg["duration"] or self.cfg["max_duration"]) + 60)
        try:
            return self.proc.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait(timeout=10)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        return self.wait(timeout=self.cfg["timeout"] * 3 + 10)


# ---------------------------------------------------------------------------

def main(argv=None):
    parser = argparse.ArgumentParser(prog="soak_load")
    parser.add_argument("role", choices=("worker", "writer"))
    parser.add_argument("config")
    opts = parser.parse_args(argv)
    with open(opts.config, encoding="utf-8") as f:
        cfg = json.load(f)
    if opts.role == "writer":
        run_writer(cfg)
        return 0
    if cfg.get("cpus"):
        os.sched_setaffinity(0, cfg["cpus"])
    asyncio.run(Worker(cfg).run())
    return 0


if __name__ == "__main__":
    sys.exit(main())
