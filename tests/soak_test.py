"""The soak run, short: two web hosts, two replicas and one front in network namespaces
(soak_topology), readers at a steady rate and the writer for about three minutes, through a
rolling restart, a server killed, a replica stopped and rebuilt, and a host cut off from
the database machines. No reader's page may fail, and a capture of the bridge must hold no
SQL and no article title in the clear. Then every replica is stopped: the readers get an
error answer within a bound, not a hang.

Two replicas, not one: with one, stopping it takes the whole read tier away, and every page
fails by design (the last test shows what readers then see).

Every process, namespace, link and file made here is removed on every path.
"""

import csv
import os
import shutil
import signal
import tempfile
import unittest

import e2e_lib as e2e
import soak_report
import soak_topology as st

RATE, DURATION = 50.0, 180.0


class ShortSoak(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise AssertionError("the soak run makes network namespaces: it must run as root")
        cls.old_term = signal.signal(signal.SIGTERM, e2e.exit_on_signal)
        cls.run_dir = tempfile.mkdtemp(prefix="web-soakrun-")
        settings = st.Settings(hosts=2, replicas=2, fronts=1, rate=RATE, duration=DURATION)
        cls.top = st.Topology(settings, e2e.Config.source_dir, e2e.Config.web)
        cls.lines = []
        try:
            cls.result = st.run_soak(cls.top, cls.run_dir, short=True, log=cls.lines.append)
            cls.failures = cls.failed_rows()
            cls.headline = soak_report.write(
                cls.run_dir, os.path.join(cls.run_dir, "soak.md"), os.path.join(cls.run_dir, "soak.png"),
                "short soak", cls.result["phases"], cls.result["samples"], st.report_settings(cls.result))
            cls.tier_gone = cls.all_replicas_down()
        except BaseException:
            cls.teardown()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.teardown()

    @classmethod
    def teardown(cls):
        try:
            cls.top.close()
        finally:
            shutil.rmtree(cls.run_dir, ignore_errors=True)
            signal.signal(signal.SIGTERM, cls.old_term)

    @classmethod
    def failed_rows(cls):
        with open(os.path.join(cls.run_dir, "requests.csv"), newline="", encoding="utf-8") as f:
            return [r for r in csv.DictReader(f) if r["error"] or r["status"] != "200"]

    @classmethod
    def all_replicas_down(cls):
        for r in cls.top.replica_names():
            cls.top.stop_db(r, "fast")
        return cls.top.probe(0.0, timeout=20.0)[0]

    def context(self):
        phases = [{k: v for k, v in p.items() if k != "steps"} for p in self.result["phases"]]
        return f"\nphases: {phases}\nlog: {self.lines}\nfirst failures: {self.failures[:10]}"

    def test_no_failed_page(self):
        tally = self.result["tally"]
        self.assertGreater(tally["offered"], 0.9 * RATE * DURATION, self.context())
        self.assertEqual(tally["failed"], 0, f"{tally}{self.context()}")
        # The report judges the same files alike.
        self.assertEqual((self.headline["offered"], self.headline["failed"]), (tally["offered"], 0), self.headline)

    def test_each_fault_ran_and_recovered(self):
        faults = [p for p in self.result["phases"] if p["name"] not in ("baseline", "tail")]
        self.assertEqual([p["name"] for p in faults],
                         ["rolling restart", "server killed", "replica rebuilt", "host cut off"])
        for p in faults:
            with self.subTest(p["name"]):
                self.assertNotIn("error", p, self.context())
                self.assertIsNotNone(p["recovered"], self.context())
        # The writer kept filling the table through all of it.
        with open(os.path.join(self.run_dir, "writes.csv"), encoding="utf-8") as f:
            oks = sum(1 for line in f.readlines()[1:] if line.split(",")[2] == "1")
        self.assertGreater(oks, 0.8 * DURATION)

    def test_no_sql_or_title_in_clear_on_the_bridge(self):
        cap = self.result["capture"]
        # Pages went by during the capture: the bytes are there, only unreadable.
        self.assertGreater(cap["bytes"], 200_000, cap)
        self.assertGreater(min(cap["packets_443"], cap["packets_5432"]), 100, cap)
        self.assertEqual(cap["clear"], 0, cap)

    def test_every_replica_down_answers_an_error_in_bounded_time(self):
        started, done, status, host = self.tier_gone
        self.assertIn(status, (500, 502, 503, 504), self.tier_gone)
        self.assertLess(done - started, 10.0, self.tier_gone)


if __name__ == "__main__":
    e2e.main()
