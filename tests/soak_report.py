"""The soak run's report: a markdown file of tables and a timeline picture, from the files
soak_load wrote into a run directory (requests.csv, homes.csv, writes.csv, generator.json).

A page is answered when its status is 200 and no error was recorded; any other is failed, by
kind: non-200 (an answer with another status), reset, connect, time-out, tls and other.
Latency percentiles are over answered pages, from each page's intended time. A fault's
transition runs from its start to the later of its end and its recovery, plus a grace of a
few seconds (the first requests after a restart open new connections); the latency targets
are judged apart inside and outside these windows. The freshness lag of a written article
is the time from its insert's answer to the first home page, through the front, listing an
id at least as high; an article that no home page ever listed counts as infinitely late.

Percentiles are nearest-rank. The picture is drawn by gnuplot (pngcairo when it has it),
in the Okabe-Ito palette.
"""

import argparse
import array
import bisect
import csv
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile

KINDS = ("non-200", "reset", "connect", "timeout", "tls", "other")
FAILED_COLUMNS = {"non-200": "non-200", "reset": "reset", "connect": "refused",
                  "timeout": "time-out", "tls": "tls", "other": "other"}

TARGET_P99_OUTSIDE = 0.050
TARGET_P99_INSIDE = 1.0
TARGET_FRESHNESS_P99 = 2.0
TARGET_RSS_GROWTH_KIB = 16 * 1024
IN_FLIGHT_SLACK = 0.1   # a kill's time stamp is taken just before the signal goes out

# Okabe-Ito
BLUE, ORANGE, SKY, GREEN, VERMILLION, PURPLE, YELLOW = (
    "#0072B2", "#E69F00", "#56B4E9", "#009E73", "#D55E00", "#CC79A7", "#F0E442")


def percentile(ordered, p):
    """Nearest-rank percentile of an ascending list; None when empty."""
    if not ordered:
        return None
    rank = max(1, math.ceil(p / 100 * len(ordered)))
    return ordered[rank - 1]


def failure_kind(status, error):
    """'' for an answered page, else one of KINDS."""
    if error:
        kind = error.split(":", 1)[0]
        return kind if kind in KINDS else "other"
    return "" if status == 200 else "non-200"


# ---------------------------------------------------------------------------
# Reading a run

class Run:
    def __init__(self, run_dir):
        self.intended = array.array("d")
        self.latency = array.array("d")
        self.failed = []  # dicts of the failed pages, in order of intended time
        self.fail_at = array.array("d")
        self.hosts = {}
        self.host_of_answer = array.array("h")
        try:
            with open(os.path.join(run_dir, "generator.json"), encoding="utf-8") as f:
                self.generator = json.load(f)
        except (OSError, ValueError):
            self.generator = {}
        spike = self.generator.get("spike") or {}
        # Pages asked for in the spike's window and in as long a window before it, and how
        # many of them were the spike's article.
        self.spike_counts = {"before": [0, 0], "during": [0, 0]}
        windows = []
        if spike.get("target") and spike.get("start") and spike.get("end"):
            length = spike["end"] - spike["start"]
            windows = [("before", spike["start"] - length, spike["start"]),
                       ("during", spike["start"], spike["end"])]
        with open(os.path.join(run_dir, "requests.csv"), newline="", encoding="utf-8") as f:
            for r in csv.DictReader(f):
                t = float(r["intended"])
                for name, start, end in windows:
                    if start <= t < end:
                        counts = self.spike_counts[name]
                        counts[0] += 1
                        counts[1] += r["target"] == spike["target"]
                status = int(r["status"] or 0)
                kind = failure_kind(status, r["error"])
                if kind:
                    r["failure"] = kind
                    r["intended"], r["done"] = t, float(r["done"])
                    r["sent"] = float(r["sent"])
                    self.failed.append(r)
                    self.fail_at.append(t)
                    continue
                self.intended.append(t)
                self.latency.append(float(r["done"]) - t)
                self.host_of_answer.append(self.hosts.setdefault(r["host"], len(self.hosts)))
        self.failed.sort(key=lambda r: r["intended"])
        self.fail_at = array.array("d", sorted(self.fail_at))
        order = sorted(range(len(self.intended)), key=self.intended.__getitem__)
        self.intended = array.array("d", (self.intended[i] for i in order))
        self.latency = array.array("d", (self.latency[i] for i in order))
        self.host_of_answer = array.array("h", (self.host_of_answer[i] for i in order))
        self.writes = read_rows(os.path.join(run_dir, "writes.csv"))
        self.homes = read_rows(os.path.join(run_dir, "homes.csv"))
        starts = [a[0] for a in (self.intended, self.fail_at) if a]
        ends = [a[-1] for a in (self.intended, self.fail_at) if a]
        self.t0 = min(starts) if starts else 0.0
        self.t1 = max(ends) if ends else 0.0
        self.freshness = self._freshness()

    def answered_between(self, start, end):
        i, j = bisect.bisect_left(self.intended, start), bisect.bisect_left(self.intended, end)
        return i, j

    def failed_between(self, start, end):
        i, j = bisect.bisect_left(self.fail_at, start), bisect.bisect_left(self.fail_at, end)
        return self.failed[i:j]

    def _freshness(self):
        """(inserted, lag or None) per article written, in order of insert."""
        homes = sorted((float(h["done"]), int(h["max_id"] or 0)) for h in self.homes)
        times = [t for t, _ in homes]
        highest = []
        top = 0
        for _, max_id in homes:
            top = max(top, max_id)
            highest.append(top)
        out = []
        for w in self.writes:
            if w["ok"] != "1":
                continue
            inserted, article_id = float(w["inserted"]), int(w["id"])
            i = bisect.bisect_left(highest, article_id)
            if i == len(highest):
                out.append((inserted, None))
            else:
                # A home page fetched after the commit but before its answer came back can list
                # the article a moment "before" the insert: that is no lag at all.
                out.append((inserted, max(0.0, times[i] - inserted)))
        out.sort(key=lambda x: x[0])
        # Only articles written while readers were fetching home pages are judged: one written
        # before the first of them would count the readers' start as lag, and one written
        # too close to the end has no later home page to appear on.
        if times:
            out = [x for x in out if x[0] >= times[0]
                   and (x[1] is not None or x[0] < times[-1] - 1.0)]
        return out


def read_rows(path):
    try:
        with open(path, newline="", encoding="utf-8") as f:
            return list(csv.DictReader(f))
    except FileNotFoundError:
        return []


def lag_percentile(lags, p):
    ordered = sorted(math.inf if v is None else v for v in lags)
    return percentile(ordered, p)


# ---------------------------------------------------------------------------
# Figures

def transitions(phases, grace):
    windows = []
    for ph in phases:
        if ph.get("fault_start") is None:
            continue
        start = ph["fault_start"]
        end = max(x for x in (start, ph.get("fault_end"), ph.get("recovered")) if x is not None)
        windows.append((start, end + grace))
    windows.sort()
    merged = []
    for s, e in windows:
        if merged and s <= merged[-1][1]:
            merged[-1] = (merged[-1][0], max(e, merged[-1][1]))
        else:
            merged.append((s, e))
    return merged


def in_windows(t, windows, starts):
    i = bisect.bisect_right(starts, t) - 1
    return i >= 0 and t < windows[i][1]


def allowed(ph, r):
    """A failed page of a front-kill phase (asked for in that phase) that had gone out
    before the kill and was still unanswered when it came. A page of an earlier phase still
    unanswered then failed of a cause of its own; a connect refused after the kill is no
    such page either: a new connection has to find the address moved. Where the phase gives
    `refusals_allowed_until` (a front whose HAProxy died holds the address until keepalived's
    check gives it up), a connect refused from the kill until then is allowed too."""
    kill = ph.get("fault_start")
    if not ph.get("allowed_failures") or kill is None:
        return False
    if 0 < r["sent"] <= kill + IN_FLIGHT_SLACK and r["done"] >= kill:
        return True
    until = ph.get("refusals_allowed_until")
    return until is not None and r["failure"] == "connect" and kill <= r["done"] <= until


def per_second(run, start, end):
    """Bins of one second from start: (t, answered, failed, p50, p99)."""
    n = max(1, int(math.ceil(end - start)))
    lat = [[] for _ in range(n)]
    failed = [0] * n
    i, j = run.answered_between(start, start + n)
    for t, l in zip(run.intended[i:j], run.latency[i:j]):
        lat[int(t - start)].append(l)
    for t in run.fail_at[bisect.bisect_left(run.fail_at, start):
                         bisect.bisect_left(run.fail_at, start + n)]:
        failed[int(t - start)] += 1
    out = []
    for k in range(n):
        ordered = sorted(lat[k])
        out.append((k, len(ordered), failed[k], percentile(ordered, 50), percentile(ordered, 99)))
    return out


def seconds_text(v, scale, digits):
    """`v` seconds times `scale`, to `digits` places; "-" for none, "never" for infinity."""
    if v is None:
        return "-"
    if v == math.inf:
        return "never"
    return f"{v * scale:.{digits}f}"


def ms(v):
    return seconds_text(v, 1000, 1)


def secs(v):
    return seconds_text(v, 1, 2)


def phase_figures(run, ph, windows, starts):
    i, j = run.answered_between(ph["start"], ph["end"])
    lat = sorted(run.latency[i:j])
    inside = sorted(l for t, l in zip(run.intended[i:j], run.latency[i:j])
                    if in_windows(t, windows, starts))
    failed = run.failed_between(ph["start"], ph["end"])
    by_kind = {k: 0 for k in KINDS}
    allowed_n = 0
    for r in failed:
        by_kind[r["failure"]] += 1
        if allowed(ph, r):
            allowed_n += 1
    fresh = [lag for t, lag in run.freshness if ph["start"] <= t < ph["end"]]
    writes_failed = sum(1 for w in run.writes
                        if w["ok"] != "1" and ph["start"] <= float(w["inserted"]) < ph["end"])
    recovered = None
    if ph.get("fault_start") is not None and ph.get("recovered") is not None:
        recovered = ph["recovered"] - ph["fault_start"]
    last_effect = None
    if ph.get("fault_start") is not None:
        # The end of the last second, from the fault on, with a failed page or a p99 over target.
        for k, n, nf, _, p99 in per_second(run, ph["fault_start"], ph["end"]):
            if nf or (p99 is not None and p99 > TARGET_P99_OUTSIDE):
                last_effect = k + 1.0
    return {"name": ph["name"], "start": ph["start"], "end": ph["end"],
            "offered": len(lat) + len(failed), "answered": len(lat), "failed": len(failed),
            "by_kind": by_kind, "allowed": allowed_n,
            "p50": percentile(lat, 50), "p99": percentile(lat, 99), "p99.9": percentile(lat, 99.9),
            "p99_transition": percentile(inside, 99), "recovered": recovered,
            "last_effect": last_effect, "fresh_p99": lag_percentile(fresh, 99) if fresh else None,
            "writes_failed": writes_failed, "fault": ph.get("fault_start") is not None}


# ---------------------------------------------------------------------------
# The report

def write(run_dir, md_path, png_path, title, phases, samples, settings, transition_grace=5.0):
    """Writes the markdown report and the timeline; returns the headline figures:
    offered, answered, failed, failed_allowed, failed_findings, p99_outside_ms,
    p99_inside_ms, freshness_p99_s, rss_fds_ok, targets (name -> met) and targets_met."""
    # What the report was made from stays with the run, so that it can be made again
    # (python3 tests/soak_report.py RUN_DIR MD PNG) without running again.
    with open(os.path.join(run_dir, "report-input.json"), "w", encoding="utf-8") as f:
        json.dump({"title": title, "phases": phases, "samples": samples, "settings": settings,
                   "transition_grace": transition_grace}, f, indent=1)
    run = Run(run_dir)
    phases = sorted(phases, key=lambda p: p["start"])
    windows = transitions(phases, transition_grace)
    starts = [w[0] for w in windows]
    figures = [phase_figures(run, ph, windows, starts) for ph in phases]

    inside, outside = [], []
    for t, l in zip(run.intended, run.latency):
        (inside if in_windows(t, windows, starts) else outside).append(l)
    inside.sort()
    outside.sort()
    everything = sorted(run.latency)
    by_kind = {k: 0 for k in KINDS}
    for r in run.failed:
        by_kind[r["failure"]] += 1
    allowed_ids = set()
    for ph in phases:
        for r in run.failed_between(ph["start"], ph["end"]):
            if allowed(ph, r):
                allowed_ids.add(id(r))
    findings = [r for r in run.failed if id(r) not in allowed_ids]
    fresh = [lag for _, lag in run.freshness]
    fresh_p99 = lag_percentile(fresh, 99) if fresh else None
    p99_out, p99_in = percentile(outside, 99), percentile(inside, 99)

    host_rows = []
    rss_fds_ok = True
    for host in sorted(samples):
        s, e = samples[host].get("start", {}), samples[host].get("end", {})
        growth = None
        ok = None
        if s.get("rss_kib") is not None and e.get("rss_kib") is not None:
            growth = e["rss_kib"] - s["rss_kib"]
        if growth is not None and s.get("fds") is not None and e.get("fds") is not None:
            ok = growth <= TARGET_RSS_GROWTH_KIB and e["fds"] <= s["fds"]
        rss_fds_ok = rss_fds_ok and bool(ok)
        host_rows.append((host, s, e, growth, ok))

    targets = {
        "zero failed pages besides those a killed front allows": not findings,
        "p99 within 50 ms outside fault transitions":
            p99_out is not None and p99_out <= TARGET_P99_OUTSIDE,
        "p99 within 1 s during fault transitions": p99_in is None or p99_in <= TARGET_P99_INSIDE,
        "freshness lag p99 within 2 s": fresh_p99 is not None and fresh_p99 <= TARGET_FRESHNESS_P99,
        "every server's RSS within 16 MiB of its start and descriptors back to their start count":
            bool(samples) and rss_fds_ok,
    }

    failed_kinds = ", ".join(f"{FAILED_COLUMNS[k]} {n}" for k, n in by_kind.items() if n)
    failed_kinds = f" ({failed_kinds})" if failed_kinds else ""
    lines = [f"# {title}", ""]
    if settings:
        lines += ["| setting | value |", "|---|---|"]
        lines += [f"| {k} | {v} |" for k, v in settings.items()]
        lines.append("")
    duration = run.t1 - run.t0
    lines += ["## Totals", "",
              "| | |", "|---|---|",
              f"| pages offered | {len(everything) + len(run.failed)} over {duration:.0f} s |",
              f"| pages answered | {len(everything)} |",
              f"| pages failed | {len(run.failed)}{failed_kinds} |",
              f"| of them allowed: in flight at a killed front or HAProxy, or refused while a dead HAProxy's "
              f"front held the address | {len(allowed_ids)} |",
              f"| latency p50 / p99 / p99.9 / max (ms) | {ms(percentile(everything, 50))} / "
              f"{ms(percentile(everything, 99))} / {ms(percentile(everything, 99.9))} / "
              f"{ms(everything[-1] if everything else None)} |",
              f"| p99 outside / during fault transitions (ms) | {ms(p99_out)} / {ms(p99_in)} |",
              f"| articles written / failed writes | "
              f"{sum(w['ok'] == '1' for w in run.writes)} / {sum(w['ok'] != '1' for w in run.writes)} |",
              f"| freshness lag p50 / p99 / max (s) | {secs(lag_percentile(fresh, 50) if fresh else None)}"
              f" / {secs(fresh_p99)} / {secs(lag_percentile(fresh, 100) if fresh else None)} |",
              ]
    gen = run.generator
    if gen.get("dispatch_lag"):
        d, snd = gen["dispatch_lag"], gen.get("send_lag", {})
        lines.append(f"| generator: sends late p99 / max (ms) | {d.get('p99_ms')} / {d.get('max_ms')}"
                     f" (on an idle connection: {snd.get('p99_ms')} / {snd.get('max_ms')}); "
                     f"{gen.get('processes')} processes, {gen.get('cpu_seconds')} CPU s |")
    spike = gen.get("spike") or {}
    if spike.get("target"):
        share = {name: (100.0 * hit / n if n else 0.0) for name, (n, hit) in run.spike_counts.items()}
        lines.append(f"| spike | {spike['target']} at {spike['factor']:g}x its share for "
                     f"{spike['end'] - spike['start']:.0f} s from {spike['start'] - run.t0:.0f} s: "
                     f"{share['during']:.1f}% of the pages asked for then, "
                     f"{share['before']:.1f}% as long before |")
    lines += ["", f"Transitions: from a fault's start to the later of its end and its recovery, "
              f"plus {transition_grace:g} s.", ""]

    lines += ["## Phases", "",
              "| # | phase | from (s) | length (s) | offered | answered | "
              + " | ".join(FAILED_COLUMNS[k] for k in KINDS)
              + " | allowed at a kill | p50 (ms) | p99 (ms) | p99.9 (ms) | p99 in transition (ms) "
              "| recovered after (s) | last effect after (s) | freshness p99 (s) | failed writes |",
              "|" + "---|" * (15 + len(KINDS))]
    for n, f in enumerate(figures, 1):
        lines.append(
            f"| {n} | {f['name']} | {f['start'] - run.t0:.0f} | {f['end'] - f['start']:.0f} | "
            f"{f['offered']} | {f['answered']} | "
            + " | ".join(str(f["by_kind"][k]) for k in KINDS)
            + f" | {f['allowed'] if f['allowed'] or phases[n - 1].get('allowed_failures') else '-'} | "
            f"{ms(f['p50'])} | {ms(f['p99'])} | {ms(f['p99.9'])} | {ms(f['p99_transition'])} | "
            f"{secs(f['recovered'])} | "
            f"{('none' if f['last_effect'] is None else secs(f['last_effect'])) if f['fault'] else '-'} | "
            f"{secs(f['fresh_p99'])} | {f['writes_failed']} |")
    lines += ["", "Recovered after: as the harness saw it (the fault's effect ended); last effect: "
              "the end of the last second from the fault's start with a failed page or a p99 over "
              "50 ms.", ""]

    lines += ["## Web hosts", "",
              "| host | pages answered | RSS start (KiB) | RSS end (KiB) | growth (KiB) | "
              "descriptors start | descriptors end | within bounds |", "|---|---|---|---|---|---|---|---|"]
    answered_by_host = {}
    for h in run.host_of_answer:
        answered_by_host[h] = answered_by_host.get(h, 0) + 1
    names = {i: name for name, i in run.hosts.items()}
    for host, s, e, growth, ok in host_rows:
        count = answered_by_host.get(run.hosts.get(host), 0)
        lines.append(f"| {host} | {count} | {s.get('rss_kib', '-')} | {e.get('rss_kib', '-')} | "
                     f"{'-' if growth is None else growth} | {s.get('fds', '-')} | {e.get('fds', '-')} | "
                     f"{'-' if ok is None else ('yes' if ok else 'no')} |")
    others = [(names[i], c) for i, c in answered_by_host.items() if names[i] not in samples]
    for name, c in sorted(others):
        lines.append(f"| {name or '(no X-Host)'} | {c} | - | - | - | - | - | - |")
    lines.append("")

    lines += ["## Targets", "", "| target | met |", "|---|---|"]
    lines += [f"| {name} | {'yes' if met else 'no'} |" for name, met in targets.items()]
    lines.append("")

    if run.failed:
        details = {}
        for r in run.failed:
            key = (r["failure"], r["error"] or f"status {r['status']}")
            details[key] = details.get(key, 0) + 1
        lines += ["## Failed pages", "", "| kind | detail | pages |", "|---|---|---|"]
        lines += [f"| {FAILED_COLUMNS[k]} | {d} | {n} |"
                  for (k, d), n in sorted(details.items(), key=lambda x: -x[1])]
        lines += ["", "The first failed pages that are findings (not allowed at a killed front):", "",
                  "| at (s) | phase | kind | detail | host | target |", "|---|---|---|---|---|---|"]
        for r in findings[:20]:
            phase = next((p["name"] for p in phases if p["start"] <= r["intended"] < p["end"]), "-")
            lines.append(f"| {r['intended'] - run.t0:.3f} | {phase} | {FAILED_COLUMNS[r['failure']]} | "
                         f"{r['error'] or 'status ' + str(r['status'])} | {r['host'] or '-'} | "
                         f"{r['target']} |")
        lines.append("")

    picture = None
    if png_path:
        try:
            picture = draw(run, phases, png_path, title)
        except RuntimeError as e:
            lines += [f"The timeline could not be drawn: {e}", ""]
    if picture:
        where = os.path.relpath(png_path, os.path.dirname(os.path.abspath(md_path)))
        lines += [f"![timeline]({where})", ""]
    with open(md_path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))

    return {"offered": len(everything) + len(run.failed), "answered": len(everything),
            "failed": len(run.failed), "failed_allowed": len(allowed_ids),
            "failed_findings": len(findings), "failed_by_kind": by_kind,
            "p99_outside_ms": None if p99_out is None else p99_out * 1000,
            "p99_inside_ms": None if p99_in is None else p99_in * 1000,
            "freshness_p99_s": fresh_p99, "rss_fds_ok": rss_fds_ok,
            "phases": figures, "targets": targets, "targets_met": all(targets.values()),
            "png": picture}


# ---------------------------------------------------------------------------
# The timeline

def draw(run, phases, png_path, title):
    """The timeline through gnuplot; the picture's path, or None without gnuplot."""
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        return None
    t0 = run.t0
    end = max([run.t1] + [p["end"] for p in phases]) - t0
    with tempfile.TemporaryDirectory(prefix="soak-report-") as tmp:
        bins = os.path.join(tmp, "seconds.dat")
        with open(bins, "w", encoding="ascii") as f:
            seconds = per_second(run, t0, t0 + end)
            most_failed = max(nf for _, _, nf, _, _ in seconds)
            # Steps are drawn from each bin's start, so the last bin is closed by a copy of it.
            closing = (len(seconds),) + seconds[-1][1:]
            for k, n, nf, p50, p99 in seconds + [closing]:
                p50, p99 = ("NaN" if v is None else f"{v * 1000:.3f}" for v in (p50, p99))
                f.write(f"{k} {k + 0.5} {n} {nf if k < len(seconds) else 0} {p50} {p99}\n")
        fresh = os.path.join(tmp, "fresh.dat")
        with open(fresh, "w", encoding="ascii") as f:
            for t, lag in run.freshness:
                if lag is not None:
                    f.write(f"{t - t0:.3f} {lag:.3f}\n")
            f.write(f"{-1e9} NaN\n")  # never empty
        terminal = "pngcairo size 1600,1150 font 'sans,11'" if has_pngcairo(gnuplot) \
            else "png size 1600,1150"
        bands = []
        for n, ph in enumerate(phases, 1):
            if ph.get("fault_start") is None:
                continue
            s = ph["fault_start"] - t0
            e = max(x for x in (ph["fault_start"], ph.get("fault_end"), ph.get("recovered"))
                    if x is not None) - t0
            e = max(e, s + end / 400)  # an instant fault still shows
            bands.append((n, s, e))
        obj = "\n".join(
            f"set object {i + 1} rect from {s:.3f}, graph 0 to {e:.3f}, graph 1 "
            f"fc rgb '{ORANGE}' fs transparent solid 0.25 noborder behind"
            for i, (_, s, e) in enumerate(bands))
        labels = "\n".join(
            f"set label {i + 1} '{n}' at {s:.3f}, graph 1.04 center font ',10' tc rgb '#333333'"
            for i, (n, s, _) in enumerate(bands))
        legend, line = [], ""
        for n, p in enumerate(phases, 1):
            if p.get("fault_start") is None:
                continue
            item = f"{n} {p['name']}"
            if line and len(line) + len(item) > 160:
                legend.append(line)
                line = ""
            line = f"{line};  {item}" if line else item
        legend = [esc(x) for x in legend + [line]]
        bottom = 0.07 + 0.018 * len(legend)
        legend = "\\n".join(legend)
        quiet = "" if most_failed else "set label 99 'no failed page' at graph 0.5, graph 0.5 center"
        script = f"""
set terminal {terminal}
set output '{png_path}'
set datafile missing 'NaN'
set multiplot layout 4,1 margins 0.07,0.97,{bottom:.3f},0.93 spacing 0,0.03 title "{esc(title)}" font ',14'
set xrange [0:{end:.3f}]
set grid ytics lc rgb '#dddddd'
set key top right opaque box lc rgb '#cccccc'
set format x ''
{obj}
{labels}
set ylabel 'pages/s'
set yrange [0:*]
set offsets 0, 0, graph 0.2, 0
plot '{bins}' using 1:3 with steps lw 1.5 lc rgb '{BLUE}' title 'answered'
unset label
set ylabel 'failed pages/s'
set logscale y
set yrange [0.5:{max(10, 2 * most_failed)}]
{quiet}
plot '{bins}' using 2:($4 > 0 ? $4 : NaN) with impulses lw 2 lc rgb '{VERMILLION}' notitle, \\
     '{bins}' using 2:($4 > 0 ? $4 : NaN) with points pt 7 ps 0.7 lc rgb '{VERMILLION}' {"title 'failed'" if most_failed else "notitle"}
unset logscale y
unset label 99
set offsets 0, 0, 0, 0
set ylabel 'latency (ms)'
set logscale y
set yrange [0.1:*]
plot '{bins}' using 1:5 with steps lw 1.5 lc rgb '{GREEN}' title 'p50', \\
     '{bins}' using 1:6 with steps lw 1.5 lc rgb '{PURPLE}' title 'p99', \\
     50 with lines dt 2 lw 1 lc rgb '#555555' title '50 ms'
unset logscale y
set format x '%g'
set xlabel 's from the first arrival' . "\\n\\n" . "{legend}"
set ylabel 'freshness lag (s)'
set yrange [0:*]
set offsets 0, 0, graph 0.2, 0
plot '{fresh}' using 1:2 with points pt 7 ps 0.6 lc rgb '{SKY}' title 'insert to home page', \\
     2 with lines dt 2 lw 1 lc rgb '#555555' title '2 s'
unset multiplot
"""
        out = subprocess.run([gnuplot], input=script, capture_output=True, text=True, timeout=120)
        if out.returncode != 0:
            raise RuntimeError(f"gnuplot failed: {out.stderr.strip()[-2000:]}")
    return png_path


def esc(text):
    return text.replace("\\", "\\\\").replace('"', '\\"')


def has_pngcairo(gnuplot):
    out = subprocess.run([gnuplot, "-e", "set terminal"], capture_output=True, text=True, timeout=30)
    return "pngcairo" in out.stdout + out.stderr


def main(argv=None):
    parser = argparse.ArgumentParser(description="Makes a soak run's report again from its "
                                     "directory (its report-input.json and load files).")
    parser.add_argument("run_dir")
    parser.add_argument("md_path")
    parser.add_argument("png_path")
    opts = parser.parse_args(argv)
    with open(os.path.join(opts.run_dir, "report-input.json"), encoding="utf-8") as f:
        given = json.load(f)
    head = write(opts.run_dir, opts.md_path, opts.png_path, given["title"], given["phases"],
                 given["samples"], given["settings"], given.get("transition_grace", 5.0))
    for name, met in head["targets"].items():
        print(f"{'met' if met else 'NOT MET'}: {name}")
    return 0 if head["targets_met"] else 1


if __name__ == "__main__":
    sys.exit(main())
