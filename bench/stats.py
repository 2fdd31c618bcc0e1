"""Medians, spreads and percentiles of the bench's repeated measurements."""

import statistics


class Summary:
    """The median of a figure's rounds and how far they spread."""

    def __init__(self, values):
        self.values = [v for v in values if v is not None]
        self.n = len(self.values)
        if self.n:
            self.median = statistics.median(self.values)
            self.low = min(self.values)
            self.high = max(self.values)
        else:
            self.median = self.low = self.high = None

    def __bool__(self):
        return self.n > 0

    def iqr(self):
        """The lower and upper quartiles; with fewer than four values, the extremes."""
        if self.n < 4:
            return self.low, self.high
        q = statistics.quantiles(self.values, n=4, method="inclusive")
        return q[0], q[2]

    def spread(self):
        """(high - low) / median: how much the rounds disagree, as a share of the median."""
        if not self.n or not self.median:
            return None
        return (self.high - self.low) / self.median


def percentiles(values, qs=(50, 90, 99)):
    """Nearest-rank percentiles of `values` (the rank rounded up), one per q in `qs`; None for
    each when there are no values. Nearest rank keeps every figure a latency that was seen."""
    ordered = sorted(values)
    if not ordered:
        return [None for _ in qs]
    out = []
    for q in qs:
        rank = -(-q * len(ordered) // 100)  # ceiling without floats
        out.append(ordered[min(max(rank, 1), len(ordered)) - 1])
    return out


def ratio(a, b):
    if a is None or b is None or b <= 0:
        return None
    return a / b


def scram_bound(clients, ceiling_rate, ceiling_pg_ms, scram_pg_ms):
    """The rate the trust ceiling leaves once the database server does its own SCRAM work for
    every login: with one client that work adds to each transaction's time; with more, the
    server's CPUs are what the logins share, so the rate falls by the ratio of CPU per login."""
    if None in (ceiling_rate, ceiling_pg_ms, scram_pg_ms) or min(ceiling_rate, ceiling_pg_ms, scram_pg_ms) <= 0:
        return None
    extra = max(scram_pg_ms - ceiling_pg_ms, 0.0)
    if clients == 1:
        return 1000.0 / (1000.0 / ceiling_rate + extra)
    return ceiling_rate * ceiling_pg_ms / (ceiling_pg_ms + extra)
