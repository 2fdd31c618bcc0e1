"""The soak run, short: two web hosts, two replicas and one front in network namespaces
(soak_topology), readers at a steady rate and the writer for about three minutes, through a
rolling restart, a server killed, a replica stopped and rebuilt, and a host cut off from
the database machines. No reader's page may fail, and a capture of the bridge must hold no
SQL and no article title in the clear. Then every replica is stopped: the readers get an
error answer within a bound, not a hang.

Two replicas, not one: with one, stopping it takes the whole read tier away, and every page
fails by design (the last test shows what readers then see).

FrontHaproxyKilled, apart: two fronts sharing the address by keepalived over one web host and
one replica; the HAProxy of the front holding the address dies while its keepalived runs on.

Every process, namespace, link and file made here is removed on every path.
"""

import csv
import os
import shutil
import signal
import tempfile
import time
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


class FrontHaproxyKilled(unittest.TestCase):
    """keepalived on each front tracks that front's own HAProxy: killed on the front holding
    the address, the address moves to the other front, whose pages are answered; started
    again, its front stays a backup and the address stays where it went."""

    DEAD_FOR = 6.0

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise AssertionError("the fronts' test makes network namespaces: it must run as root")
        cls.old_term = signal.signal(signal.SIGTERM, e2e.exit_on_signal)
        # Links without delay: the fronts are what is tried here, not the database's path.
        cls.top = st.Topology(st.Settings(hosts=1, replicas=1, fronts=2), e2e.Config.source_dir, e2e.Config.web,
                              delayed_links=False)
        try:
            cls.top.start()
        except BaseException:
            signal.signal(signal.SIGTERM, cls.old_term)
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.top.close()
        finally:
            signal.signal(signal.SIGTERM, cls.old_term)

    def context(self, ph):
        logs = "\n".join(f"--- {f} keepalived\n{self.top.children[f + '.keepalived'].tail(1500)}"
                         for f in self.top.front_names())
        failed = [r for r in ph.get("probe", []) if r[2] != 200]
        return (f"\nphase: { {k: v for k, v in ph.items() if k != 'probe'} }\n"
                f"probe's failed pages (of {len(ph.get('probe', []))}): {failed[:10]}\n{logs}")

    # What keepalived says when it runs a configuration other than the one written: a check it
    # refused or dropped leaves the address on a front whatever its HAProxy does.
    REFUSALS = ("WARNING", "Unsafe permissions", "Disabling track script", "not found, ignoring", "is not used",
                "SECURITY VIOLATION", "- removing")

    def test_keepalived_takes_the_check(self):
        for f in self.top.front_names():
            with self.subTest(f):
                log = self.top.children[f"{f}.keepalived"].tail(100_000)
                self.assertIn("VRRP_Script(haproxy) succeeded", log)
                self.assertEqual([line for line in log.splitlines() if any(r in line for r in self.REFUSALS)], [])

    def test_address_leaves_the_front_whose_haproxy_died(self):
        top = self.top
        victim = top.vip_holder()
        self.assertIsNotNone(victim)
        ph = {"name": "front's HAProxy killed", "start": time.time()}
        try:
            st.front_haproxy_killed(top, ph, dead_for=self.DEAD_FOR)
        except AssertionError as e:
            self.fail(f"{e}{self.context(ph)}")
        other = ph["taken_by"]
        self.assertNotEqual(other, victim)
        # The victim's keepalived ran on and gave the address up: it did not merely die.
        self.assertEqual(ph["state_while_dead"], "FAULT", self.context(ph))
        self.assertTrue(top.children[f"{victim}.keepalived"].running(), self.context(ph))
        # With the address moved, every new connection is answered by the other front's
        # HAProxy (the probe ran until the victim's was started again).
        settled = [r for r in ph["probe"] if r[0] >= ph["moved"] + 0.5]
        self.assertGreater(len(settled), 10, self.context(ph))
        self.assertEqual([r for r in settled if r[2] != 200], [], self.context(ph))
        # Started again, the victim is a backup and stays one (nopreempt): after many adverts
        # the address is where it went, and answers.
        self.assertEqual(top.vrrp_state(victim), "BACKUP", self.context(ph))
        rows = top.probe(3.0, timeout=2.0)
        self.assertEqual(top.vip_holder(), other, self.context(ph))
        self.assertEqual([r for r in rows if r[2] != 200], [], rows)
        self.assertEqual(top.vrrp_state(victim), "BACKUP", self.context(ph))


if __name__ == "__main__":
    e2e.main()
