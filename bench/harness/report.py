"""The report: one table of medians with ours ÷ peer and ours ÷ floor,
and, in the Markdown file, the plot of fan-out latency, the checks on each
run, each row's own sections and the raw figures."""
import datetime
import json
import math
import os
import shutil
import subprocess

from harness.common import CLUSTER_SIZE, CORES, CPUS, REPLAY_WINDOW, load_average, median


class Row:
    def __init__(self, workload, point, metric, key, unit, scale=1.0, better="lower", goal=None,
                 against="nchan", goal_text="", subject="ours"):
        self.workload, self.point, self.metric, self.key = workload, point, metric, key
        self.unit, self.scale, self.better = unit, scale, better
        self.goal, self.against, self.goal_text = goal, against, goal_text
        self.subject = subject  # whose figure is set against the peer's


class DifferenceRow:
    """One figure of one run set less the same figure of another: the
    difference in the first one's column."""

    def __init__(self, metric, key, unit, scale, minuend, subtrahend):
        self.metric, self.key, self.unit, self.scale = metric, key, unit, scale
        self.minuend, self.subtrahend = minuend, subtrahend


class RatioRow:
    """One figure of one run set against another's, of other workloads or
    stream counts: the two in their servers' columns, their ratio in the
    ratio column. `denominators` are tried in turn, the first found used.
    With `paired`, the two were run alternating, one pair per repetition:
    the median of the pairs' own ratios is shown beside the ratio of the
    medians (which alone decides the verdict), since a shared machine's load
    drifts between repetitions more than within a pair."""

    def __init__(self, metric, key, unit, scale, numerator, denominators, goal, goal_text, paired=False):
        self.metric, self.key, self.unit, self.scale = metric, key, unit, scale
        self.numerator, self.denominators = numerator, denominators
        self.goal, self.goal_text, self.paired = goal, goal_text, paired


def derived(figures):
    if figures.get("mode") == "burst" and figures.get("posting_s"):
        figures["post_rate"] = figures["posts"] / figures["posting_s"]
    if figures.get("mode") == "resume" and figures.get("resumed"):
        figures["resume_faults"] = figures["gaps"] + figures["duplicates"]
    operations = figures.get("deliveries") or figures.get("requests")
    if operations and "server_cpu_s" in figures:
        figures["cpu_per_op_us"] = figures["server_cpu_s"] / operations * 1e6
    return figures


def fmt(value, unit):
    if value is None:
        return "–"
    if unit == "":
        return f"{value:.4f}"
    if unit in ("streams", "events"):
        return f"{value:,.0f}"
    if abs(value) >= 1000:
        return f"{value:,.0f}"
    if abs(value) >= 10:
        return f"{value:.1f}"
    return f"{value:.2f}"

class Report:
    def __init__(self, bench, args, table_rows, sections):
        """`table_rows(args)` lists the table's rows; `sections`, the
        functions that give the rows' own parts of the Markdown report
        (each a list of lines, empty when it has nothing to show)."""
        self.bench, self.args, self.table_rows, self.sections = bench, args, table_rows, sections
        self.columns = [("ours", "ours"), ("replay", f"ours, replay {REPLAY_WINDOW:,}"), ("topics", "ours, topics"), ("cluster", f"cluster {CLUSTER_SIZE}× ours"), ("floor", "floor"), ("nchan1", "nchan 1w"),
                        ("nchanN", f"nchan {CPUS.server_cores}w"), ("plain1", "plain 1w"), ("plainN", f"plain {CPUS.server_cores}w")]

    def value(self, row, server, workload=None, point=None):
        runs = self.bench.results.get((workload or row.workload, point or row.point, server), [])
        values = [derived(dict(r)).get(row.key) for r in runs]
        value = median(values)
        return None if value is None else value * row.scale

    def difference_row(self, row, used):
        """The cells of a DifferenceRow, or None when one of its figures is missing."""
        first = self.value(row, row.minuend[2], *row.minuend[:2])
        second = self.value(row, row.subtrahend[2], *row.subtrahend[:2])
        if first is None or second is None:
            return None
        shown = {row.minuend[2]: first - second}
        return [row.metric, row.unit] + [fmt(shown.get(key), row.unit) for key, _ in used] + ["–", "–", "", ""]

    def ratio_row(self, row, used):
        """The cells of a RatioRow, or None when one of its figures is missing."""
        numerator = self.value(row, row.numerator[2], *row.numerator[:2])
        found = [d for d in row.denominators if self.bench.results.get(d)]
        if numerator is None or not found:
            return None
        denominator = self.value(row, found[0][2], *found[0][:2])
        if not denominator:
            return None
        shown = {row.numerator[2]: numerator, found[0][2]: denominator}
        ratio = numerator / denominator
        verdict = "" if self.args.smoke else "met" if ratio <= row.goal else "not met"
        shown_ratio = f"{ratio:.2f}×"
        paired = self.paired_ratio(row, row.numerator, found[0]) if row.paired else None
        if paired is not None:
            shown_ratio += f" (paired {paired:.2f}×)"
        return ([row.metric, row.unit] + [fmt(shown.get(key), row.unit) for key, _ in used] +
                [shown_ratio, "–", row.goal_text, verdict])

    def paired_ratio(self, row, numerator, denominator):
        """The median over repetitions of each repetition's own ratio (the
        runs of one key are stored in repetition order)."""
        ratios = []
        for top, bottom in zip(self.bench.results.get(numerator, []), self.bench.results.get(denominator, [])):
            a, b = derived(dict(top)).get(row.key), derived(dict(bottom)).get(row.key)
            if a is not None and b:
                ratios.append(a / b)
        return median(ratios)

    def ratio(self, row):
        ours = self.value(row, row.subject)
        if row.against == "plainN":
            peer = self.value(row, "plainN")
        else:
            peers = [v for v in (self.value(row, "nchan1"), self.value(row, "nchanN")) if v is not None]
            peer = (max(peers) if row.better == "higher" else min(peers)) if peers else None
        if ours is None or not peer:
            return None
        return ours / peer

    def floor_ratio(self, row):
        ours, floor = self.value(row, row.subject), self.value(row, "floor")
        return ours / floor if ours is not None and floor else None

    def verdict(self, row, ratio):
        if self.args.smoke:
            return ""
        ours = self.value(row, row.subject)
        if row.goal_text == "= 1.0":
            return "met" if ours is not None and ours >= 0.9995 else "not met"
        if row.goal_text == "≥ 0.99":
            return "met" if ours is not None and ours >= 0.99 else "not met"
        if row.goal is None or ratio is None:
            return ""
        met = ratio <= row.goal if row.better == "lower" else ratio >= row.goal
        return "met" if met else "not met"

    def table(self):
        used = [c for c in self.columns if any((k[2] == c[0]) for k in self.bench.results)]
        head = ["figure", "unit"] + [label for _, label in used] + ["ours ÷ peer", "ours ÷ floor", "goal", ""]
        lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        for row in self.table_rows(self.args):
            if isinstance(row, (RatioRow, DifferenceRow)):
                cells = self.ratio_row(row, used) if isinstance(row, RatioRow) else self.difference_row(row, used)
                if cells:
                    lines.append("| " + " | ".join(cells) + " |")
                continue
            if not any(k[0] == row.workload and k[1] == row.point for k in self.bench.results):
                continue
            ratio = self.ratio(row)
            cells = [row.metric, row.unit] + [fmt(self.value(row, key), row.unit) for key, _ in used]
            floor = self.floor_ratio(row)
            cells += [f"{ratio:.2f}×" if ratio is not None else "–", f"{floor:.2f}×" if floor is not None else "–",
                      row.goal_text, self.verdict(row, ratio)]
            lines.append("| " + " | ".join(cells) + " |")
        return "\n".join(lines)

    def checks(self):
        """What says whether a figure is the server's: streams that never
        got their greeting, failed posts, how busy the busiest client process
        (or wrk thread) was, as a share of one core, and how long events
        waited inside the client, from its epoll_wait's return to its read
        (part of the latency that is the client's, not the server's)."""
        lines = ["| run | server | streams greeted / failed | failed posts or non-2xx | busiest client core "
                 "| client delay p50 / p99 (ms) | server threads | load average (1 min) at start / end "
                 "| server CPUs' time not the server's |", "|---|---|---|---|---|---|---|---|---|"]
        for r in self.bench.raw:
            greeted = f"{r['greeted']:,} / {r['failed']:,}" if "greeted" in r else "–"
            if len(r.get("greeted_per_target", [])) > 1:
                greeted += " (" + " / ".join(f"{n:,}" for n in r["greeted_per_target"]) + " per instance)"
            errors = r.get("post_errors", 0) + r.get("fill_post_errors", 0) + r.get("non_2xx", 0) + r.get("socket_errors", 0)
            delay = (f"{r['client_delay_p50_us'] / 1000:.2f} / {r['client_delay_p99_us'] / 1000:.2f}"
                     if "client_delay_p99_us" in r else "–")
            lines.append(f"| {r['workload']} {r['point']} | {r['server']} | {greeted} | {errors:,} | "
                         f"{r.get('client_busiest_core', 0):.2f} | {delay} | {r.get('server_threads', '–')} | "
                         f"{load_cell(r)} | {others_cell(r)} |")
        return "\n".join(lines)

    def fanout_series(self):
        series = {}
        for n in self.args.fanout_streams:
            for key in ("ours", "floor", "nchan1", "nchanN"):
                runs = self.bench.results.get(("fanout", n, key))
                if runs:
                    series.setdefault(key, []).append(
                        (n, *(median([r[q] for r in runs]) / 1000 for q in ("p50_us", "p99_us", "max_us"))))
        return series

    def plot(self, png_path):
        series = self.fanout_series()
        if not series:
            return None
        if shutil.which("gnuplot"):
            data = os.path.join(self.bench.workdir, "fanout.dat")
            plots = []
            with open(data, "w") as out:
                for index, (key, points) in enumerate(series.items()):
                    out.write(f"# {key}\n" + "".join(f"{n} {p50} {p99} {mx}\n" for n, p50, p99, mx in points) + "\n\n")
                    label = dict(self.columns)[key]
                    plots += [f"'{data}' index {index} using 1:2 with linespoints title '{label} p50'",
                              f"'{data}' index {index} using 1:3 with linespoints title '{label} p99'",
                              f"'{data}' index {index} using 1:4 with points title '{label} max'"]
            script = (f"set terminal pngcairo size 800,480\nset output '{png_path}'\n"
                      "set logscale xy\nset xrange [500:20000]\nset xlabel 'open streams'\nset ylabel 'latency, POST to receipt (ms)'\n"
                      "set key outside right\nset grid\nset title 'Fan-out of one event'\n"
                      "plot " + ", ".join(plots) + "\n")
            if subprocess.run(["gnuplot"], input=script, text=True, capture_output=True).returncode == 0:
                return f"![fan-out latency]({os.path.basename(png_path)})"
        return self.ascii_plot(series)

    def ascii_plot(self, series):
        """Without gnuplot: one line per server and stream count on a log
        axis from 0.1 ms to 1 s, with 5 at p50, 9 at p99 and x at the max."""
        width, low, high = 64, math.log10(0.1), math.log10(1000)

        def column(ms):
            return max(0, min(width - 1, round((math.log10(max(ms, 0.1)) - low) / (high - low) * (width - 1))))

        axis, labels = [" "] * width, [" "] * (width + 8)
        for label_ms, text in ((0.1, "0.1 ms"), (1, "1 ms"), (10, "10 ms"), (100, "100 ms"), (1000, "1 s")):
            axis[column(label_ms)] = "|"
            labels[column(label_ms):column(label_ms) + len(text)] = text
        lines = ["```", f"{'':>21} {''.join(axis)}", f"{'':>21} {''.join(labels).rstrip()}"]
        for key, points in series.items():
            for n, p50, p99, most in points:
                row = ["."] * width
                for mark, ms in (("x", most), ("9", p99), ("5", p50)):
                    row[column(ms)] = mark
                lines.append(f"{dict(self.columns)[key]:>12} {n:>8,} {''.join(row)}")
        lines += ["5 = p50, 9 = p99, x = max", "```"]
        return "\n".join(lines)

    def markdown(self, png_path, command, facts=None):
        facts = facts or [f"- run: `{command}`", f"- date: {datetime.datetime.now().isoformat(timespec='seconds')}",
                          f"- service at commit {self.args.revision}",
                          f"- machine: {CORES} cores, {machine_memory()}, kernel {os.uname().release}, "
                          f"{nginx_version()}", f"- CPUs: {cpu_mode()}",
                          f"- load average (1, 5, 15 min) at start: {self.args.load_start}, at end: {load_average()}"]
        parts = [f"# Relay benchmark against nchan{' (smoke)' if self.args.smoke else ''}", "", *facts,
                 f"- repetitions: {max(map(len, self.bench.results.values()), default=0)}, each server started fresh for each workload and repetition; "
                 "medians shown; ours ÷ peer is over the better of nchan's two worker counts, and over plain nginx "
                 f"with one worker per server CPU for GET /health req/s; ours ÷ floor is over bench/floor/floor_server "
                 "(one epoll thread per server CPU, no JSON, no log, no timers: the least a relay can do)", "",
                 self.table(), ""]
        plot = self.plot(png_path)
        if plot:
            parts += ["## Fan-out latency against stream count", "", plot, ""]
        parts += ["## Checks on each run", "", self.checks(), ""]
        for section in self.sections:
            parts += section(self)
        parts += ["## Raw figures", "", "```json"] + [json.dumps(r, sort_keys=True) for r in self.bench.raw] + ["```", ""]
        return "\n".join(parts)


def load_cell(figures):
    loads = figures.get("load_average")
    return " / ".join(load.split(",")[0] for load in loads) if loads else "–"


def others_cell(figures):
    share = figures.get("server_cpus_others_share")
    return "–" if share is None else f"{share:.0%}"


def cpu_mode():
    if not CPUS.server:
        return f"servers and load clients share all {CORES} CPUs"
    return (f"servers under `taskset -c {','.join(map(str, CPUS.server))}` ({len(CPUS.server)} CPUs; nchan and plain "
            f"nginx with 1 and {len(CPUS.server)} workers, the floor with one thread per CPU, ours sees the mask), "
            f"load clients under `taskset -c {','.join(map(str, CPUS.client))}`")


def machine_memory():
    with open("/proc/meminfo") as meminfo:
        kib = int(meminfo.readline().split()[1])
    return f"{kib / 1024 / 1024:.0f} GiB"


def nginx_version():
    if not shutil.which("nginx"):
        return "nginx absent"
    text = subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.strip()
    return text.replace("nginx version: ", "")

