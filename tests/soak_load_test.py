"""The soak runs' reader, writer and report, each against a stand-in on 127.0.0.1: a small
asyncio HTTP server (in a thread of this process) whose pages stall, reset or hang on
request, a fake psql whose database can be down or lose an answer, and a synthetic run
directory for the report. Every port is ephemeral; nothing else of the machine is used.
"""

import asyncio
import csv
import gzip
import json
import os
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import soak_load  # noqa: E402
import soak_report  # noqa: E402

ARTICLES = [(i, f"vijest-{i}") for i in range(1, 31)]


def home_page(articles):
    items = "".join(f'<li class="card"><h2><a href="/{i}/{slug}">Vijest {i}</a></h2></li>\n'
                    for i, slug in sorted(articles, reverse=True))
    return f"<!DOCTYPE html><html><body><ol class=\"news\">{items}</ol></body></html>".encode()


class PageServer:
    """HTTP/1.1 with keep-alive on 127.0.0.1. The home page goes out gzipped and chunked
    (as nginx sends it), other pages with a length. /N/reset-* answers with a TCP reset,
    /N/hang-* never answers, and every request that arrives inside `stall` (a pair of
    time.time() values) is held until the stall's end."""

    def __init__(self, articles=ARTICLES, tls=None):
        self.articles = list(articles)
        self.tls = tls
        self.stall = None
        self.seen = 0
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(ready,), daemon=True)
        self.thread.start()
        if not ready.wait(10):
            raise AssertionError("the test server did not start")

    def _run(self, ready):
        asyncio.set_event_loop(self.loop)
        self.server = self.loop.run_until_complete(
            asyncio.start_server(self._serve, "127.0.0.1", 0, ssl=self.tls))
        self.port = self.server.sockets[0].getsockname()[1]
        ready.set()
        self.loop.run_forever()

    def url(self):
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.port}"

    async def _serve(self, reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                self.seen += 1
                target = head.split(b" ", 2)[1].decode()
                arrived = time.time()
                if self.stall and self.stall[0] <= arrived < self.stall[1]:
                    await asyncio.sleep(self.stall[1] - arrived)
                if "/reset-" in target:
                    sock = writer.get_extra_info("socket")
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    writer.transport.abort()
                    return
                if "/hang-" in target:
                    await asyncio.sleep(30)
                    return
                if target == "/":
                    body = gzip.compress(home_page(self.articles))
                    writer.write(b"HTTP/1.1 200 OK\r\nX-Host: h1\r\nContent-Encoding: gzip\r\n"
                                 b"Transfer-Encoding: chunked\r\n\r\n")
                    half = len(body) // 2
                    for part in (body[:half], body[half:]):
                        writer.write(b"%x\r\n%s\r\n" % (len(part), part))
                    writer.write(b"0\r\n\r\n")
                else:
                    body = f"<h1>{target}</h1>".encode()
                    writer.write(b"HTTP/1.1 200 OK\r\nX-Host: h2\r\nContent-Length: %d\r\n\r\n%s"
                                 % (len(body), body))
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.CancelledError):
            pass
        finally:
            writer.close()

    def close(self):
        async def shut():
            self.server.close()
            for task in asyncio.all_tasks():
                if task is not asyncio.current_task():
                    task.cancel()
        asyncio.run_coroutine_threadsafe(shut(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


def read_csv(path):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="soak-load-test-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def run_generator(self, url, rate, duration, during=None, **kw):
        gen = soak_load.Generator(url, None, "www.example.org", rate, duration, self.dir,
                                  start_delay=0.5, **kw)
        gen.start()
        self.addCleanup(lambda: gen.procs and gen.stop())
        if during:
            during(gen)
        summary = gen.wait(timeout=duration + gen.deadline + 20)
        self.assertTrue(summary["workers_ok"], summary["workers"])
        return gen, summary, read_csv(os.path.join(self.dir, "requests.csv"))


class Schedule(Scratch):
    def test_open_loop_through_a_stall(self):
        """Arrivals keep their schedule while the site stalls for a second, and each one's
        latency runs from its intended time: the reader who came at the stall's start waits
        the whole second, the one who came near its end hardly at all. That holds with
        connections to spare and with one connection per process, where the requests of the
        stall queue unsent behind the held one."""
        server = PageServer()
        self.addCleanup(server.close)
        rate, duration = 60, 3.0

        def stall(gen):
            server.stall = (gen.t0 + 1.0, gen.t0 + 2.0)

        for connections in (400, 2):
            with self.subTest(connections=connections):
                gen, summary, rows = self.run_generator(server.url(), rate, duration, during=stall,
                                                        processes=2, connections=connections)
                self.check_stall(gen, summary, rows, server.stall, rate, duration)

    def check_stall(self, gen, summary, rows, stall, rate, duration):
        self.assertEqual(len(rows), rate * duration)
        intended = [float(r["intended"]) for r in rows]
        for k, t in enumerate(intended):
            self.assertAlmostEqual(t, gen.t0 + k / rate, places=5)
        self.assertEqual([r for r in rows if r["status"] != "200" or r["error"]], [])
        start, end = stall
        for r in rows:
            t, latency = float(r["intended"]), float(r["done"]) - float(r["intended"])
            self.assertGreaterEqual(float(r["sent"]), t)
            # Bounds generous above (a busy machine answers late), tight below: a latency
            # counted from the send would fall short of the stall's remainder.
            if start + 0.1 <= t < end - 0.1:
                self.assertGreater(latency, end - t - 0.05, r)
                self.assertLess(latency, end - t + 0.4, r)
            elif t >= end + 0.5 or t < start - 0.05:
                self.assertLess(latency, 0.5, r)

        # The home pages' links are learned, and each home page's newest id is kept.
        targets = {f"/{i}/{slug}" for i, slug in ARTICLES}
        kinds = {r["kind"] for r in rows}
        self.assertEqual(kinds, {"home", "article"})
        for r in rows:
            self.assertIn(r["target"], targets | {"/"})
            self.assertEqual(r["host"], "h1" if r["kind"] == "home" else "h2")
        homes = read_csv(os.path.join(self.dir, "homes.csv"))
        self.assertEqual(len(homes), sum(r["kind"] == "home" for r in rows))
        self.assertEqual({h["max_id"] for h in homes}, {"30"})

    def test_spike_pushes_one_article_in_every_process(self):
        server = PageServer()
        self.addCleanup(server.close)
        seeds = [f"/{i}/{slug}" for i, slug in ARTICLES]
        gen, summary, rows = self.run_generator(
            server.url(), 200, 2.0, processes=2, seeds=seeds, home_share=0.0,
            spike=(1.0, 1.0, 10), spike_rank=9)
        chosen = [w["spike"]["target"] for w in summary["workers"]]
        self.assertEqual(chosen, [chosen[0]] * 2)
        self.assertEqual(chosen[0], "/21/vijest-21")  # the tenth newest
        t_spike = gen.t0 + 1.0
        before = [r for r in rows if float(r["intended"]) < t_spike]
        during = [r for r in rows if float(r["intended"]) >= t_spike]
        share = lambda rs: sum(r["target"] == chosen[0] for r in rs) / len(rs)  # noqa: E731
        # Zipf over 30 articles gives the tenth newest about 2.5%; ten times that share,
        # renormalised, is about 20%.
        self.assertLess(share(before), 0.08)
        self.assertGreater(share(during), 0.12)


class Failures(Scratch):
    def test_reset_hang_and_success_side_by_side(self):
        server = PageServer()
        self.addCleanup(server.close)
        seeds = ["/3/reset-me", "/2/hang-me", "/1/fine"]
        _, summary, rows = self.run_generator(server.url(), 40, 1.0, seeds=seeds,
                                              home_share=0.0, deadline=0.5)
        by_target = {}
        for r in rows:
            by_target.setdefault(r["target"], set()).add(
                (r["status"], soak_load.error_kind(r["error"])))
        self.assertEqual(by_target["/1/fine"], {("200", "")})
        self.assertEqual(by_target["/3/reset-me"], {("0", "reset")})
        self.assertEqual(by_target["/2/hang-me"], {("0", "timeout")})
        # A hung page holds its connection to the deadline; the pages after it go out on
        # other connections meanwhile.
        for r in rows:
            latency = float(r["done"]) - float(r["intended"])
            if r["error"].startswith("timeout"):
                self.assertGreaterEqual(latency, 0.5)
                self.assertLess(latency, 1.0)
            elif r["target"] == "/1/fine":
                self.assertLess(latency, 0.4)

    def test_stop_records_every_arrival_so_far(self):
        """stop() ends a long run at once; the pages still unanswered are kept as stopped."""
        server = PageServer()
        self.addCleanup(server.close)
        gen = soak_load.Generator(server.url(), None, "www.example.org", 20, 600, self.dir,
                                  start_delay=0.5, seeds=["/1/hang-me"], home_share=0.0)
        gen.start()
        self.addCleanup(lambda: gen.procs and gen.stop())
        time.sleep(1.5)
        began = time.monotonic()
        summary = gen.stop()
        self.assertLess(time.monotonic() - began, 10)
        self.assertTrue(summary["workers_ok"], summary["workers"])
        rows = read_csv(os.path.join(self.dir, "requests.csv"))
        self.assertEqual(len(rows), summary["workers"][0]["scheduled"])
        self.assertGreater(len(rows), 10)
        self.assertEqual({r["error"] for r in rows}, {"other:stopped"})

    def test_refused_connect(self):
        _, summary, rows = self.run_generator(f"http://127.0.0.1:{free_port()}", 20, 0.5,
                                              seeds=["/1/a"])
        self.assertEqual(len(rows), 10)
        self.assertEqual({(r["status"], r["error"], r["sent"]) for r in rows},
                         {("0", "connect:refused", "0.000000")})

    def test_tls_verified_against_the_given_authority(self):
        """The reader checks the site's certificate for the server name against ca_file: the
        right authority gives pages, another one gives failed pages of kind tls."""
        if not shutil.which("openssl"):
            self.skipTest("openssl is not installed")
        certs = {}
        for name in ("site", "other"):
            key, crt = os.path.join(self.dir, name + ".key"), os.path.join(self.dir, name + ".crt")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                            "-subj", "/CN=www.example.org", "-addext",
                            "subjectAltName=DNS:www.example.org", "-keyout", key, "-out", crt],
                           check=True, capture_output=True, timeout=60)
            certs[name] = (crt, key)
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(*certs["site"])
        server = PageServer(tls=ctx)
        self.addCleanup(server.close)
        for ca, expect in ((certs["site"][0], ("200", "")), (certs["other"][0], ("0", "tls"))):
            gen = soak_load.Generator(server.url(), ca, "www.example.org", 20, 0.5, self.dir,
                                      start_delay=0.5, seeds=["/1/a"], home_share=0.0)
            gen.start()
            gen.wait(timeout=20)
            rows = read_csv(os.path.join(self.dir, "requests.csv"))
            self.assertEqual({(r["status"], soak_load.error_kind(r["error"])) for r in rows},
                             {expect}, ca)


FAKE_PSQL = r'''
import json, os, sys, time
state = sys.argv[1]
def load():
    with open(os.path.join(state, "db.json")) as f:
        return json.load(f)
if os.path.exists(os.path.join(state, "down")):
    sys.stderr.write('psql: error: connection to server at "db" failed: Connection refused\n')
    sys.exit(2)
for line in sys.stdin:
    if os.path.exists(os.path.join(state, "down")):
        sys.stderr.write("psql:<stdin>:1: error: connection to server was lost\n")
        sys.exit(2)
    db = load()
    if line.startswith("SELECT 1;"):
        print(1, flush=True)
    elif line.startswith("SELECT coalesce"):
        print(max(db["ids"] + [0]) + 1, flush=True)
    elif line.startswith("SELECT string_agg"):
        wanted = line.split("IN (")[1].split(")")[0].split(",")
        print(",".join(w for w in wanted if int(w) in db["ids"]), flush=True)
    elif line.startswith("INSERT"):
        article_id = int(line.split("VALUES (")[1].split(",")[0])
        db["ids"].append(article_id)
        with open(os.path.join(state, "db.json"), "w") as f:
            json.dump(db, f)
        if os.path.exists(os.path.join(state, "lose")):
            os.remove(os.path.join(state, "lose"))
            time.sleep(30)
        print(article_id, flush=True)
'''


class WriterTest(Scratch):
    def test_inserts_survive_a_down_primary_and_a_lost_answer(self):
        """One insert per tick with a fresh id; while the database is down each tick is a
        failure with psql's complaint; an insert whose answer was lost (psql hung after the
        commit) is found by the next session and counted as written."""
        state = os.path.join(self.dir, "db")
        os.mkdir(state)
        with open(os.path.join(state, "db.json"), "w") as f:
            json.dump({"ids": [41, 40]}, f)
        fake = os.path.join(self.dir, "psql.py")
        with open(fake, "w") as f:
            f.write(FAKE_PSQL)
        writer = soak_load.Writer([sys.executable, fake, state], self.dir, interval=0.1,
                                  timeout=0.4)
        writer.start()
        self.addCleanup(lambda: writer.proc.poll() is None and writer.stop())
        time.sleep(0.6)
        open(os.path.join(state, "lose"), "w").close()
        time.sleep(0.8)
        open(os.path.join(state, "down"), "w").close()
        time.sleep(0.5)
        os.remove(os.path.join(state, "down"))
        time.sleep(0.6)
        self.assertEqual(writer.stop(), 0)
        rows = read_csv(os.path.join(self.dir, "writes.csv"))
        ok = [r for r in rows if r["ok"] == "1"]
        failed = [r for r in rows if r["ok"] == "0"]
        with open(os.path.join(state, "db.json")) as f:
            stored = json.load(f)["ids"]
        self.assertEqual(sorted(int(r["id"]) for r in ok), sorted(stored)[2:])
        self.assertEqual(min(int(r["id"]) for r in rows), 42)
        self.assertEqual(len({r["id"] for r in rows}), len(rows))
        lost = [r for r in ok if r["error"]]
        self.assertEqual(len(lost), 1, rows)
        self.assertIn("answer lost", lost[0]["error"])
        self.assertTrue(failed, rows)
        self.assertTrue(all("Connection refused" in r["error"] or "was lost" in r["error"]
                            for r in failed), failed)
        # Writes resumed after the database came back.
        last_failure = max(float(r["inserted"]) for r in failed)
        self.assertTrue(any(float(r["inserted"]) > last_failure for r in ok))


class Report(Scratch):
    """A synthetic run of 12 s at 100 pages/s with known failures and latencies."""

    T0 = 1_700_000_000.0

    def make_run(self):
        t0 = self.T0
        rows = []
        for k in range(1200):
            t = t0 + k / 100
            rel = t - t0
            latency, status, error, sent = 0.002, 200, "", f"{t + 0.0005:.6f}"
            if rel < 5 and k % 50 == 7:
                latency = 0.040                   # 10 of phase A's 500
            if 6 <= rel < 7:
                latency = 0.300                   # the fault of phase B
                if k in (601, 611, 621):
                    status, error = 0, "reset:ECONNRESET"
                elif k in (631, 641):
                    status, error, latency = 0, "timeout:no answer", 10.0
                elif k == 651:
                    status = 500
            if k in (1094, 1095):                 # in flight at the kill at 11.0
                status, error, latency = 0, "reset:closed mid-answer", 0.08
            if k in (1105, 1150):                 # new connections after it: findings
                status, error, latency, sent = 0, "connect:refused", 0.001, "0.000000"
            rows.append((f"{t:.6f}", sent, f"{t + latency:.6f}", status, error,
                         "home" if k % 4 == 0 else "article", 1000, "h1" if k % 2 else "h2",
                         "/" if k % 4 == 0 else "/1/a"))
        with open(os.path.join(self.dir, "requests.csv"), "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(soak_load.REQUEST_COLUMNS)
            w.writerows(rows)
        # An article a second, at .1; home pages every 0.25 s list what was written 0.3 s
        # before: a lag of 0.4 s for each (the first home page at .5 after the insert).
        with open(os.path.join(self.dir, "writes.csv"), "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(soak_load.WRITE_COLUMNS)
            w.writerow((99, f"{t0 - 1.0:.6f}", 1, ""))  # before the readers came: not judged
            for k in range(12):
                w.writerow((100 + k, f"{t0 + k + 0.1:.6f}", 1, ""))
            w.writerow((112, f"{t0 + 11.5:.6f}", 0, "psql: connection refused"))
        with open(os.path.join(self.dir, "homes.csv"), "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(soak_load.HOME_COLUMNS)
            for q in range(48):
                t = t0 + q * 0.25
                seen = [100 + k for k in range(12) if t0 + k + 0.1 <= t - 0.3]
                w.writerow((f"{t:.6f}", max(seen, default=99), "h1"))
        phases = [
            {"name": "steady", "start": t0, "end": t0 + 5, "fault_start": None,
             "fault_end": None, "recovered": None},
            {"name": "server killed", "start": t0 + 5, "end": t0 + 10, "fault_start": t0 + 6,
             "fault_end": t0 + 7, "recovered": t0 + 7.5},
            {"name": "front killed", "start": t0 + 10, "end": t0 + 12, "fault_start": t0 + 11,
             "fault_end": t0 + 11, "recovered": t0 + 11.2,
             "allowed_failures": "in-flight at killed front"},
        ]
        samples = {"h1": {"start": {"rss_kib": 20000, "fds": 12}, "end": {"rss_kib": 30000, "fds": 12}},
                   "h2": {"start": {"rss_kib": 20000, "fds": 12}, "end": {"rss_kib": 41000, "fds": 13}}}
        return phases, samples

    def test_tables_and_headline(self):
        phases, samples = self.make_run()
        md, png = os.path.join(self.dir, "soak.md"), os.path.join(self.dir, "soak.png")
        head = soak_report.write(self.dir, md, png, "Synthetic run", phases, samples,
                                 {"rate": "100/s"}, transition_grace=1.0)
        steady, killed, front = head["phases"]
        self.assertEqual((steady["offered"], steady["failed"]), (500, 0))
        self.assertAlmostEqual(steady["p50"], 0.002, places=5)
        self.assertAlmostEqual(steady["p99"], 0.040, places=5)
        self.assertEqual(killed["offered"], 500)
        self.assertEqual(killed["answered"], 494)
        self.assertEqual({k: v for k, v in killed["by_kind"].items() if v},
                         {"reset": 3, "timeout": 2, "non-200": 1})
        self.assertAlmostEqual(killed["p99"], 0.300, places=5)  # 94 of 494 at 300 ms
        self.assertAlmostEqual(killed["p50"], 0.002, places=5)
        self.assertAlmostEqual(killed["recovered"], 1.5)
        self.assertAlmostEqual(killed["last_effect"], 1.0)
        self.assertEqual((front["failed"], front["allowed"]), (4, 2))
        self.assertEqual((head["failed"], head["failed_allowed"], head["failed_findings"]), (10, 2, 8))
        # Outside the transitions ([6, 8.5) and [11, 12.2)) only 2 ms pages and phase A's
        # ten 40 ms ones (over 1% of the 848 there) remain.
        self.assertAlmostEqual(head["p99_outside_ms"], 40.0, places=2)
        self.assertAlmostEqual(head["p99_inside_ms"], 300.0, places=2)
        self.assertAlmostEqual(head["freshness_p99_s"], 0.4, places=3)
        self.assertFalse(head["rss_fds_ok"])
        self.assertEqual(head["targets"], {
            "zero failed pages besides those a killed front allows": False,
            "p99 within 50 ms outside fault transitions": True,
            "p99 within 1 s during fault transitions": True,
            "freshness lag p99 within 2 s": True,
            "every server's RSS within 16 MiB of its start and descriptors back to their start count":
                False})
        self.assertFalse(head["targets_met"])

        with open(md, encoding="utf-8") as f:
            text = f.read()
        row = next(l for l in text.splitlines() if l.startswith("| 2 | server killed |"))
        cells = [c.strip() for c in row.strip("|").split("|")]
        self.assertEqual(cells[4:12], ["500", "494", "1", "3", "0", "2", "0", "0"])
        self.assertIn("| h2 | 598 | 20000 | 41000 | 21000 | 12 | 13 | no |", text)
        self.assertIn("| refused | connect:refused | 2 |", text)
        if shutil.which("gnuplot"):
            with open(png, "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
            self.assertIn("](soak.png)", text)

        # A run without a failed page has nothing to draw on the failures' log scale.
        path = os.path.join(self.dir, "requests.csv")
        rows = [r for r in read_csv(path) if r["status"] == "200" and not r["error"]]
        with open(path, "w", newline="") as f:
            w = csv.DictWriter(f, soak_load.REQUEST_COLUMNS)
            w.writeheader()
            w.writerows(rows)
        os.remove(png)
        head = soak_report.write(self.dir, md, png, "Clean run", phases, samples, {})
        self.assertEqual(head["failed"], 0)
        if shutil.which("gnuplot"):
            self.assertEqual(head["png"], png)

    def test_refusals_while_a_dead_haproxy_held_the_address(self):
        # The front's HAProxy died at 11.0 and keepalived gave the address up at 11.08: the
        # connect refused at 11.05 is the check's cost, the one at 11.5 a finding.
        phases, samples = self.make_run()
        phases[2]["refusals_allowed_until"] = self.T0 + 11.08
        head = soak_report.write(self.dir, os.path.join(self.dir, "soak.md"), None, "HAProxy killed", phases,
                                 samples, {})
        front = head["phases"][2]
        self.assertEqual((front["failed"], front["allowed"]), (4, 3))
        self.assertEqual((head["failed"], head["failed_allowed"], head["failed_findings"]), (10, 3, 7))


if __name__ == "__main__":
    unittest.main(verbosity=2)
