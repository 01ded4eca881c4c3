"""replay: our service with replay off (the `ours` column) and on
(`replay`, WEBHOOK_SSE_REPLAY=REPLAY_WINDOW), alternating in one run:
fan-out and burst as in their rows, the ratios replay ÷ off, and the resume
workload."""
from harness.common import REPLAY_WINDOW, client_cores
from harness.report import DifferenceRow, RatioRow, Row, load_cell
from rows import burst, fanout


def rows(args):
    n, b, r = args.replay_fanout_streams, args.burst_streams, args.resume_streams
    on = lambda workload, point: (workload, point, "replay")
    off = lambda workload, point: (workload, point, "ours")
    rows = [Row("replay fanout", n, f"replay: fan-out {q}, {n:,} streams", f"{q}_us", "ms", 1e-3)
            for q in ("p50", "p99", "max")]
    rows += [
        Row("replay fanout", n, f"replay: fan-out delivered fraction, {n:,} streams", "delivered_fraction", "", 1,
            better="higher"),
        Row("replay fanout", n, f"replay: fan-out server CPU per delivery, {n:,} streams", "cpu_per_op_us", "µs"),
        RatioRow(f"replay: fan-out p99 at {n:,} streams, replay ÷ off (replay column ÷ ours)", "p99_us", "ms", 1e-3,
                 on("replay fanout", n), [off("replay fanout", n)], 1.2, "≤ 1.2×", paired=True),
        Row("replay burst", b, f"replay: burst deliveries/s, {b:,} streams", "deliveries_per_s", "/s", better="higher"),
        Row("replay burst", b, "replay: burst delivered fraction", "delivered_fraction", "", better="higher"),
        Row("replay burst", b, "replay: burst server CPU per million deliveries (= µs per delivery)",
            "server_cpu_s_per_million", "s"),
        RatioRow("replay: burst server CPU per delivery, replay ÷ off (replay column ÷ ours)",
                 "server_cpu_s_per_million", "s", 1, on("replay burst", b), [off("replay burst", b)], 1.2, "≤ 1.2×",
                 paired=True),
        Row("replay resume", r, f"replay: RSS growth per event posted, {args.resume_fill:,} posted with no stream but "
            "one", "rss_growth_per_event_bytes", "B"),
        DifferenceRow("replay: memory per retained event (RSS growth per event, replay − off)",
                      "rss_growth_per_event_bytes", "B", 1, on("replay resume", r), off("replay resume", r)),
        Row("replay resume", r, f"resume: {r:,} streams opened at once, each from {args.resume_back:,} events back: "
            "time until every one has all of them", "resume_s", "ms", 1e3),
        Row("replay resume", r, "resume: server CPU over it (connecting and greetings included)", "server_cpu_s", "s"),
        Row("replay resume", r, "resume: server CPU per event written (connecting included)", "cpu_per_op_us", "µs"),
        Row("replay resume", r, "resume: streams that got every event in order, once", "complete_streams", "streams",
            better="higher"),
        Row("replay resume", r, "resume: events out of turn (gaps, repeats)", "resume_faults", "events"),
    ]
    return rows


def run(bench):
    """Our service with replay off and with a window of REPLAY_WINDOW,
    alternating, under the fan-out and burst workloads; then the resume
    workload: the window filled, and streams opened at once each naming
    an id some events back (with replay off only the fill is measured,
    the memory baseline)."""
    if bench.args.servers and "ours" not in bench.args.servers:
        return
    a, both = bench.args, [bench.ours, bench.ours_replay]
    n = a.replay_fanout_streams
    bench.each_server("replay fanout", n, both, lambda server: fanout.measure(bench, server, n))
    bench.each_server("replay burst", a.burst_streams, both, lambda server: burst.measure(bench, server))
    bench.each_server("replay resume", a.resume_streams, both, lambda server: resume(bench, server))


def resume(bench, server):
    a = bench.args
    procs = max(1, min(-(-a.resume_streams // 250), client_cores() // 2))
    return bench.loadclient("resume", server, ["--streams", a.resume_streams, "--procs", procs, "--fill",
                                               a.resume_fill, "--back", a.resume_back, "--connect-batch",
                                               a.resume_streams, "--settle-ms", min(a.settle_ms, 500),
                                               "--resume-timeout-ms", 60000], 180)


def sections(report):
    """The report's parts of this row: each repetition's pair, and the
    resume runs."""
    parts = []
    shown = pairs(report)
    if shown:
        parts += [f"## Replay off and on, repetition by repetition (run alternating; off = `ours`, on = "
                  f"WEBHOOK_SSE_REPLAY={REPLAY_WINDOW})", "", shown, ""]
    resumed = resume_checks(report)
    if resumed:
        parts += [f"## Resume runs (the window filled one event at a time, then streams opened at once, each "
                  f"naming an id {report.args.resume_back:,} events back)", "", resumed, ""]
    return parts


def pairs(report):
    """Per repetition of the replay row: fan-out p99 and burst CPU per
    delivery with replay off and on, their ratio, and the load average
    (1 min) at the start of each of the two runs."""
    lines = ["| repetition | fan-out p99 off / on (ms) | ratio | burst CPU per delivery off / on (µs) | ratio "
             "| load at the runs' starts (fan-out; burst) |", "|---|---|---|---|---|---|"]
    fanout = [report.bench.results.get((w, report.args.replay_fanout_streams, k), [])
              for w, k in (("replay fanout", "ours"), ("replay fanout", "replay"))]
    burst = [report.bench.results.get((w, report.args.burst_streams, k), [])
             for w, k in (("replay burst", "ours"), ("replay burst", "replay"))]
    for index, (f_off, f_on, b_off, b_on) in enumerate(zip(*fanout, *burst)):
        p_off, p_on = f_off["p99_us"] / 1000, f_on["p99_us"] / 1000
        c_off, c_on = b_off["server_cpu_s_per_million"], b_on["server_cpu_s_per_million"]
        start = lambda r: r["load_average"][0].split(",")[0] if "load_average" in r else "–"
        loads = f"{start(f_off)} / {start(f_on)}; {start(b_off)} / {start(b_on)}"
        lines.append(f"| {index + 1} | {p_off:.1f} / {p_on:.1f} | {p_on / p_off:.2f}× | {c_off:.2f} / {c_on:.2f} "
                     f"| {c_on / c_off if c_off else 0:.2f}× | {loads} |")
    return "\n".join(lines) if len(lines) > 2 else ""


def resume_checks(report):
    """Per resume run: the fill (posts accepted, the probe's last event,
    resident memory empty and full) and, with replay on, the id named and
    what the resuming streams got."""
    runs = [r for r in report.bench.raw if r.get("mode") == "resume"]
    if not runs:
        return ""
    lines = ["| server | posts accepted / fill | probe's last event | RSS empty → full (KB) | id named | streams "
             "greeted / complete | deliveries | gaps / repeats / reordered | resume (ms) | server CPU (s) "
             "| busiest client core | load average (1 min) at start / end |", "|" + "---|" * 12]
    for r in runs:
        resumed = r.get("resumed")
        seconds = r.get("resume_s")  # none unless every stream got every event
        took = "not all complete" if seconds is None else f"{seconds * 1000:.1f}"
        lines.append(
            f"| {r['server']} | {r['fill_posts_accepted']:,} / {r['fill']:,} | {r['probe_last_seq']:,} "
            f"| {r['rss_empty_bytes'] / 1024:,.0f} → {r['rss_full_bytes'] / 1024:,.0f} | {r['resume_id'] or 'none'} | "
            + (f"{r['greeted']:,} / {r['complete_streams']:,} | {r['deliveries']:,} | "
               f"{r['gaps']:,} / {r['duplicates']:,} / {r['out_of_order']:,} | {took} "
               f"| {r['server_cpu_s']:.2f} | {r['client_busiest_core']:.2f}" if resumed else
               "– | – | – | – | – | –") + f" | {load_cell(r)} |")
    return "\n".join(lines)
