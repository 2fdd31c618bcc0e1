"""The report's figures, one per question, drawn by gnuplot's cairo terminal (which draws
dash types; the plain png terminal draws every line solid)."""

import os
import shutil
import subprocess

import reference
import stats
import topology

# Okabe and Ito's palette, which readers with any common colour-vision deficiency can tell
# apart; yellow is left out, too pale on white.
PALETTE = ["#0072B2", "#D55E00", "#009E73", "#CC79A7", "#E69F00", "#56B4E9", "#000000"]

COMMON = """set datafile missing "-"
set key top left inside Left reverse samplen 4 spacing 1.1 font ",10" opaque box lc rgb "#bbbbbb"
set grid lc rgb "#dddddd"
set border lc rgb "#444444"
set tics font ",10"
set title font ",12"
"""


# Bytes of one big-day row as the table holds it: the content and the other columns.
ROW_BYTES = 2160


def rounds_text(rounds):
    return f"median of {rounds} round{'s' if rounds != 1 else ''}, bars the range"


def names(bench, base):
    """The figures a run draws: (file name beside the report, alternative text)."""
    stem, ext = os.path.splitext(os.path.basename(base))
    out = []
    if any(k[0] == "page" for k in bench.results):
        out.append((f"{stem}{ext}", "pages per second against concurrent clients: build/web and its pgbench ceilings"))
    if any(k[0] == "topo" for k in bench.results):
        out.append((f"{stem}-topologies{ext}", "the topologies: pages per second and CPU per page for each arm"))
    if any(k[0] == "bigday" for k in bench.results):
        out.append((f"{stem}-bigday{ext}", "a big day: time per page and resident memory against the day's rows"))
    return out


def cell(v):
    return "-" if v is None else f"{v:.6g}"


def write(path, rows):
    with open(path, "w", encoding="ascii") as f:
        for row in rows:
            f.write(" ".join(cell(v) if not isinstance(v, str) else v for v in row) + "\n")


def series(file, x, y, lo, hi, title, colour, dash, point):
    """A line of medians with the rounds' range as error bars."""
    return (f'"{file}" using {x}:{y}:{lo}:{hi} with yerrorlines lw 2 dt {dash} pt {point} ps 0.9 '
            f'lc rgb "{colour}" title "{title}"')


def pages_plot(bench, path, work):
    s = bench.s
    data = os.path.join(work, "pages.dat")
    rows = []
    kinds = [("ours", "scram-sha-256"), ("ours", "trust"), ("pgb", "scram-sha-256"), ("pgb", "trust")]
    for c in s.clients:
        row = [c]
        for page in ("home", "article"):
            for who, auth in kinds:
                m = bench.summary(("page", page, who, auth, c), "rate")
                row += [m.median, m.low, m.high]
        rows.append(row)
    write(data, rows)
    titles = ["build/web, scram-sha-256", "build/web, trust", "pgbench -C, scram-sha-256 (dashed)",
              "pgbench -C, trust: the ceiling (dashed)"]
    dashes = [1, 1, 2, 2]
    colours = [PALETTE[0], PALETTE[2], PALETTE[1], PALETTE[3]]
    panels = []
    for i, page in enumerate(("home", "article")):
        lines = []
        for j in range(4):
            col = 2 + 12 * i + 3 * j
            lines.append(series(data, 1, col, col + 1, col + 2, titles[j], colours[j], dashes[j], 7 if j < 2 else 6))
        panels.append(f'set title "{page} page, PostgreSQL direct"\nplot ' + ", \\\n  ".join(lines))
    xtics = ", ".join(str(c) for c in s.clients)
    return f"""set terminal pngcairo size 1400,620 enhanced font "sans,11"
set output "{path}"
{COMMON}
set logscale x 2
set xtics ({xtics})
set xrange [{min(s.clients) * 0.8}:{max(s.clients) * 1.25}]
set yrange [0:*]
# Room above the lines for the key.
set offsets 0, 0, graph 0.3, 0
set xlabel "concurrent clients"
set ylabel "pages (transactions) per second"
set multiplot layout 1,2 title "build/web against pgbench -C ceilings: {rounds_text(s.rounds)}" font ",13"
{panels[0]}
{panels[1]}
unset multiplot
"""


def topo_plot(bench, path, work):
    s = bench.s
    data = os.path.join(work, "topo.dat")
    fields = [("ours", "rate"), ("ceil", "rate"), ("ours", "pg_ms"), ("ours", "web_side_ms")]
    rows = []
    for c in s.topo_clients:
        row = [c]
        for arm in s.arms:
            for page in ("home", "article"):
                for what, field in fields:
                    key = ("topo", arm, page, c, what)
                    if field == "web_side_ms":
                        vals = [sum(r.get(f) or 0 for f in ("web_ms", "pool_ms", "haproxy_ms"))
                                for r in bench.results.get(key, [])]
                        m = stats.Summary(vals)
                    else:
                        m = bench.summary(key, field)
                    row += [m.median, m.low, m.high]
        rows.append(row)
    write(data, rows)
    per_arm = 2 * len(fields) * 3

    def col(a, page, f):
        return 2 + a * per_arm + (0 if page == "home" else len(fields) * 3) + 3 * f

    panels = []
    for page in ("home", "article"):
        lines = []
        for a, arm in enumerate(s.arms):
            c = col(a, page, 0)
            lines.append(series(data, 1, c, c + 1, c + 2, topology.label(arm), PALETTE[a % len(PALETTE)], 1, 7))
            c = col(a, page, 1)
            lines.append(series(data, 1, c, c + 1, c + 2, f"{topology.label(arm)}: ceiling (dashed)",
                                PALETTE[a % len(PALETTE)], 2, 6))
        panels.append(f'set title "{page} page: build/web (solid) and pgbench -C ceiling (dashed)"\n'
                      'set ylabel "pages (transactions) per second"\nset yrange [0:*]\nplot ' + ", \\\n  ".join(lines))
    lines = []
    for a, arm in enumerate(s.arms):
        c = col(a, "home", 2)
        lines.append(series(data, 1, c, c + 1, c + 2, f"{topology.label(arm)}: PostgreSQL", PALETTE[a % len(PALETTE)], 1, 7))
        c = col(a, "home", 3)
        lines.append(series(data, 1, c, c + 1, c + 2, f"{topology.label(arm)}: web side (dashed)",
                            PALETTE[a % len(PALETTE)], 2, 6))
    panels.append('set title "home page: CPU per page, database side (solid) and web side (dashed)"\n'
                  'set ylabel "CPU ms per page (log scale)"\nset logscale y 10\nset yrange [*:*]\nplot ' + ", \\\n  ".join(lines))
    xtics = ", ".join(str(c) for c in s.topo_clients)
    return f"""set terminal pngcairo size 1500,1500 enhanced font "sans,11"
set output "{path}"
{COMMON}
set logscale x 2
set xtics ({xtics})
set xrange [{min(s.topo_clients) * 0.8}:{max(s.topo_clients) * 1.25}]
set xlabel "concurrent clients"
set key outside right top vertical
set multiplot layout 3,1 title "the topologies: {rounds_text(s.rounds)}" font ",13"
{panels[0]}
{panels[1]}
{panels[2]}
unset multiplot
"""


def bigday_plot(bench, path, work):
    s = bench.s
    data = os.path.join(work, "bigday.dat")
    figures = [(1, "ms"), (1, "first_peak"), (1, "peak"), (1, "after"), (8, "ms"), (8, "peak"), (8, "after")]
    col = {}
    rows = []
    for n in s.bigday:
        row = [n]
        for c, field in figures:
            scale = 1 if field == "ms" else 1 / 1024
            vals = [r[field] * scale if r.get(field) is not None else None
                    for r in bench.results.get(("bigday", n, c), [])]
            m = stats.Summary(vals)
            col[(c, field)] = len(row) + 1
            row += [m.median, m.low, m.high]
        ref = reference.REFERENCE_BIGDAY.get(n)
        col["ref_ms"], col["ref_rss"], col["target"] = len(row) + 1, len(row) + 2, len(row) + 3
        # The target for one page: 1.5 x the rows' bytes + the page + 16 MiB.
        page = bench.summary(("bigday", n, 1), "bytes").median or 0
        row += [ref[1] if ref else None, ref[2] if ref else None, (1.5 * n * ROW_BYTES + page) / 2 ** 20 + 16]
        rows.append(row)
    write(data, rows)

    def line(c, field, title, colour, dash, point):
        k = col[(c, field)]
        return series(data, 1, k, k + 1, k + 2, title, colour, dash, point)

    return f"""set terminal pngcairo size 1400,700 enhanced font "sans,11"
set output "{path}"
{COMMON}
set logscale xy 10
set xlabel "rows of about 2 KB today"
set xtics ({', '.join(f'"{n:,}" {n}' for n in s.bigday)})
set xrange [{min(s.bigday) * 0.7}:{max(s.bigday) * 1.4}]
set multiplot layout 1,2 title "a big day's home page: {rounds_text(s.rounds)}" font ",13"
set title "time per page"
set ylabel "ms (median page)"
plot {line(1, "ms", "build/web, 1 client", PALETTE[0], 1, 7)}, \\
  {line(8, "ms", "build/web, 8 concurrent", PALETTE[1], 1, 5)}, \\
  "{data}" using 1:{col["ref_ms"]} with linespoints lw 2 dt 2 pt 6 lc rgb "{PALETTE[6]}" title "reference implementation, 1 client, measured earlier (dashed)"
set title "resident memory"
set ylabel "MiB"
plot {line(1, "first_peak", "peak after the first page", PALETTE[2], 1, 9)}, \\
  {line(1, "peak", "peak, 13 pages one after another", PALETTE[0], 1, 7)}, \\
  {line(1, "after", "1 s after the 13 pages (dashed)", PALETTE[0], 2, 6)}, \\
  {line(8, "peak", "peak, 8 concurrent", PALETTE[1], 1, 5)}, \\
  {line(8, "after", "1 s after the 8 concurrent (dashed)", PALETTE[1], 2, 4)}, \\
  "{data}" using 1:{col["ref_rss"]} with linespoints lw 2 dt 2 pt 6 lc rgb "{PALETTE[6]}" title "reference, after 13 pages (dashed)", \\
  "{data}" using 1:{col["target"]} with lines lw 3 dt 3 lc rgb "{PALETTE[3]}" title "target for one page: 1.5 x rows + page + 16 MiB (dotted)"
unset multiplot
"""


def plots(bench, base, work):
    """Draws each figure of `names` next to `base`; returns the paths written."""
    if shutil.which("gnuplot") is None:
        print("warning: gnuplot is missing; no plots")
        return []
    d = os.path.dirname(base)
    os.makedirs(d, exist_ok=True)
    makers = {"": pages_plot, "-topologies": topo_plot, "-bigday": bigday_plot}
    stem, ext = os.path.splitext(os.path.basename(base))
    written = []
    for name, _ in names(bench, base):
        suffix = name[len(stem):-len(ext)]
        path = os.path.join(d, name)
        script = makers[suffix](bench, path, work)
        out = subprocess.run(["gnuplot"], input=script, capture_output=True, text=True)
        if out.returncode != 0:
            print(f"warning: gnuplot failed for {name}: {out.stderr.strip()[-2000:]}")
            continue
        written.append(path)
    return written
