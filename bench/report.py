"""Markdown for the bench's report: numbers as the tables show them, and the tables."""


def num(value, digits=1):
    """A figure, or "-" when it was not measured."""
    if value is None:
        return "-"
    if digits == 0:
        return f"{value:.0f}"
    return f"{value:.{digits}f}"


def med(summary, digits=1):
    return num(summary.median if summary else None, digits)


def med_range(summary, digits=1):
    """The median with the rounds' range after it: "1041.5 (998.0-1100.2)"; the median alone
    when there was one round."""
    if not summary:
        return "-"
    if summary.n == 1:
        return num(summary.median, digits)
    return f"{num(summary.median, digits)} ({num(summary.low, digits)}-{num(summary.high, digits)})"


def pct(share):
    return "-" if share is None else f"{100 * share:.0f}%"


def flagged(share, limit):
    """The unexplained share, marked when it passes the limit."""
    if share is None:
        return "-"
    return f"**{pct(share)} !**" if share > limit else pct(share)


def table(header, rows, align=None):
    """A Markdown table. `align` holds "l" or "r" per column; by default the first column is
    left-aligned and the rest right-aligned."""
    if align is None:
        align = ["l"] + ["r"] * (len(header) - 1)
    rule = ["---" if a == "l" else "---:" for a in align]
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join(rule) + "|"]
    for row in rows:
        if len(row) != len(header):
            raise ValueError(f"a row of {len(row)} cells in a table of {len(header)} columns: {row}")
        lines.append("| " + " | ".join(str(c) for c in row) + " |")
    return "\n".join(lines)


def mib(kib):
    return None if kib is None else kib / 1024
