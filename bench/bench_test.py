"""The bench's pure parts: statistics, CPU accounting, the statements, the report's tables
and the configuration it fills in. No server, no database."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cpuacct  # noqa: E402
import loads  # noqa: E402
import report  # noqa: E402
import statements  # noqa: E402
import stats  # noqa: E402
import topology  # noqa: E402


class Statistics(unittest.TestCase):
    def test_summary_is_the_median_and_the_range_of_the_rounds_measured(self):
        s = stats.Summary([1041.5, None, 998.0, 1100.2])
        self.assertEqual((s.n, s.median, s.low, s.high), (3, 1041.5, 998.0, 1100.2))
        self.assertAlmostEqual(s.spread(), (1100.2 - 998.0) / 1041.5)
        self.assertFalse(stats.Summary([None]))
        self.assertEqual(report.med_range(stats.Summary([]), 1), "-")
        self.assertEqual(report.med_range(stats.Summary([5.0]), 1), "5.0")
        self.assertEqual(report.med_range(s, 0), "1042 (998-1100)")

    def test_percentiles_are_latencies_that_were_seen(self):
        values = list(range(1, 101))  # 1..100
        cases = [
            ("a hundred values", values, (50, 90, 99, 100), [50, 90, 99, 100]),
            ("one value is every percentile", [7.5], (50, 99), [7.5, 7.5]),
            ("p99 of ten is the largest", list(range(10)), (50, 99), [4, 9]),
            ("none", [], (50,), [None]),
            ("order does not matter", [3, 1, 2], (50,), [2]),
        ]
        for name, data, qs, want in cases:
            with self.subTest(name):
                self.assertEqual(stats.percentiles(data, qs), want)

    def test_scram_bound(self):
        # One client: the server's extra SCRAM work adds to each transaction's 10 ms.
        self.assertAlmostEqual(stats.scram_bound(1, 100.0, 5.0, 6.0), 1000 / 11)
        # More clients share the server's CPUs: the rate falls by the CPU per login's ratio.
        self.assertAlmostEqual(stats.scram_bound(64, 1000.0, 5.0, 6.0), 1000 * 5 / 6)
        # Less SCRAM work than under trust leaves the ceiling where it is.
        self.assertAlmostEqual(stats.scram_bound(64, 1000.0, 5.0, 4.0), 1000.0)
        self.assertIsNone(stats.scram_bound(64, None, 5.0, 6.0))


class CpuAccounting(unittest.TestCase):
    STAT = ("cpu  100 0 0 0 0 0 0 0 0 0\n"
            "cpu0 10 1 5 100 7 2 3 50 0 0\n"
            "cpu1 0 0 0 10 0 0 0 0 0 0\n"
            "intr 1 2 3\n")

    def test_busy_counts_user_nice_system_irq_softirq_not_idle_iowait_or_steal(self):
        got = cpuacct.parse_proc_stat(self.STAT)
        self.assertEqual(got[0], (10 + 1 + 5 + 2 + 3, 10 + 1 + 5 + 100 + 7 + 2 + 3 + 50))
        self.assertEqual(got[1], (0, 10))
        self.assertNotIn("", got)

    def test_busy_between_sums_only_the_cpus_asked(self):
        before = {0: (100, 1000), 1: (0, 1000), 2: (0, 1000)}
        after = {0: (300, 1400), 1: (400, 1400), 2: (900, 1400)}
        self.assertEqual(cpuacct.busy_between(before, after, [0, 1]), (600, 0.75))
        self.assertEqual(cpuacct.least_busy(before, after, [2, 1, 0]), [0, 1, 2])

    def test_pid_stat_with_spaces_and_parentheses_in_the_name(self):
        # Fields after the name: state, then utime and stime at 12 and 13, cutime and cstime after.
        rest = ["S"] + ["0"] * 10 + ["40", "2", "300", "5"] + ["0"] * 30
        line = "4242 (we) ird (name)) " + " ".join(rest)
        self.assertEqual(cpuacct.parse_pid_stat(line), 42)
        self.assertEqual(cpuacct.parse_pid_stat(line, children=True), 347)

    def test_unexplained_share_and_its_flag(self):
        self.assertAlmostEqual(cpuacct.unexplained(1000, 800), 0.2)
        self.assertEqual(cpuacct.unexplained(1000, 1100), 0.0)  # sampled a moment apart
        self.assertEqual(cpuacct.unexplained(0, 5), 0.0)
        self.assertEqual(report.flagged(0.2, cpuacct.UNEXPLAINED_LIMIT), "**20% !**")
        self.assertEqual(report.flagged(0.15, cpuacct.UNEXPLAINED_LIMIT), "15%")
        self.assertEqual(report.flagged(None, cpuacct.UNEXPLAINED_LIMIT), "-")

    def test_cpu_lists(self):
        self.assertEqual(cpuacct.parse_cpu_list("0-2,5, 7-8"), [0, 1, 2, 5, 7, 8])
        self.assertEqual(cpuacct.cpu_list([3, 1]), "3,1")


class Statements(unittest.TestCase):
    CPP = '''
constexpr std::string_view kArticlesForDayQuery = R"(
  select id, title from articles
  where created_at > $1 and created_at < $2 order by id desc;
)";
constexpr std::string_view kOther = R"(select $10, $1)";
'''

    def test_statements_come_from_the_source_as_one_line(self):
        got = statements.parse(self.CPP)
        self.assertEqual(got["kArticlesForDayQuery"],
                         "select id, title from articles where created_at > $1 and created_at < $2 order by id desc;")

    def test_bind_quotes_each_parameter_by_its_whole_number(self):
        params = [f"p{i}" for i in range(1, 11)]
        params[0] = "it's"
        self.assertEqual(statements.bind(statements.parse(self.CPP)["kOther"], params), "select 'p10', 'it''s'")
        with self.assertRaises(ValueError):
            statements.bind("select $3", ["a", "b"])

    def test_the_programs_statements_are_found(self):
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        got = statements.load(root)
        self.assertIn("$2", got["home"])
        self.assertIn("from articles", got["article"])


class Report(unittest.TestCase):
    def test_table(self):
        self.assertEqual(report.table(["a", "b"], [["x", 1]]), "| a | b |\n|---|---:|\n| x | 1 |")
        with self.assertRaises(ValueError):
            report.table(["a", "b"], [["only one"]])

    def test_numbers(self):
        self.assertEqual(report.num(None), "-")
        self.assertEqual(report.num(2.25, 0), "2")
        self.assertEqual(report.num(0.3456, 3), "0.346")


class Loads(unittest.TestCase):
    def test_wrk_result_line(self):
        o = loads.parse_wrk("Running 5s test\nRESULT 5.002 5000 3 1 1.500 2.000 9.250\n")
        self.assertAlmostEqual(o.rate, 5000 / 5.002)
        self.assertEqual((o.bad, o.errors, o.p50, o.p99), (3, 1, 1.5, 9.25))

    def test_pgbench_counts_and_intervals(self):
        out = ("number of transactions actually processed: 120\nnumber of failed transactions: 2 (1.6%)\n"
               "number of transactions actually processed: 80\nclient 0 aborted in command 0\n")
        self.assertEqual(loads.pgbench_counts(out), (200, 3))
        ends = loads.parse_pgbench_log("0 1 900 0 100 500000\n0 2 800 0 100 510000\n0 3 700 0 101 10000\n")
        got = loads.intervals_ms(ends)
        self.assertAlmostEqual(got[0], 10.0)
        self.assertAlmostEqual(got[1], 500.0)


class Topology(unittest.TestCase):
    SHIPPED = ("global\n    user haproxy\n    chroot /var/lib/haproxy\n    pidfile /run/haproxy-replicas.pid\n    maxconn 4096\n"
               "    nbthread 2\n    tune.bufsize 262144\n\n"
               "listen replicas\n    bind 127.0.0.1:5440\n    server replica-1 127.0.0.1:5434 check\n")

    def test_arms(self):
        cases = [("direct", ("direct", 0, 0, False), "direct"),
                 ("pool:1", ("pool", 1, 0, False), "1 pooler"),
                 ("replicas:4:2", ("replicas", 4, 2, False), "4 poolers, 2 replicas"),
                 ("replicas:2:1:tuned", ("replicas", 2, 1, True), "2 poolers, 1 replica, HAProxy tuned")]
        for arm, parsed, label in cases:
            with self.subTest(arm):
                self.assertEqual(topology.parse_arm(arm), parsed)
                self.assertEqual(topology.label(arm), label)
        for bad in ("pool:0", "replicas:4", "pool:2:tuned", "direct:1"):
            with self.subTest(bad), self.assertRaises(SystemExit):
                topology.parse_arm(bad)

    def test_replicas_get_cpus_of_their_own_when_there_are_enough(self):
        self.assertEqual(topology.replica_slices([1, 2, 3, 4, 5], 2), ["1,2", "3,4"])
        self.assertEqual(topology.replica_slices([1, 2], 3), ["1,2", "1,2", "1,2"])
        self.assertEqual(topology.replica_slices([1, 2], 0), [])

    def test_filled_haproxy_copy(self):
        got = topology.fill_haproxy(self.SHIPPED, "127.0.0.1:5436", "/s/h.pid", ["127.0.0.1:5434", "127.0.0.1:5435"], True)
        self.assertEqual(got, "global\n    pidfile /s/h.pid\n    maxconn 4096\n    nbthread 2\n    tune.bufsize 262144\n\n"
                              "listen replicas\n    bind 127.0.0.1:5436\n"
                              "    server replica-1 127.0.0.1:5434 check\n    server replica-2 127.0.0.1:5435 check\n")
        plain = topology.fill_haproxy(self.SHIPPED, "127.0.0.1:5436", "/s/h.pid", ["127.0.0.1:5434"], False)
        self.assertNotIn("nbthread", plain)


if __name__ == "__main__":
    unittest.main(verbosity=2)
