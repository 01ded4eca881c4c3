"""topics: our service with WEBHOOK_SSE_TOPICS=1 (the `topics` column)
against topics off (`ours`), under the fan-out workload. One post to one
topic read by 1 % of the streams (stream i reads t<i % 100>) against a
post to as many streams with topics off; and every stream on the one
topic posted to against topics off with as many streams."""
from harness.report import RatioRow, Row
from harness.servers import OurServer
from rows import fanout

TOPICS = 100


def sizes(args):
    """The streams of the wide runs, and the readers of the posted topic."""
    wide = max(args.fanout_streams) if args.smoke else 10_000
    return wide, max(1, wide // TOPICS)


def rows(args):
    wide, readers = sizes(args)
    spread = f"topics spread {wide:,}"
    on = lambda workload: (workload, wide, "topics")
    rows = []
    for workload, text in ((spread, f"topics: {readers:,} readers of one topic among {wide:,} streams on {TOPICS}"),
                           ("topics one", f"topics: {wide:,} streams on the one topic")):
        rows += [Row(workload, wide, f"{text}, fan-out p99", "p99_us", "ms", 1e-3, subject="topics"),
                 Row(workload, wide, f"{text}, delivered fraction", "delivered_fraction", "", 1, better="higher",
                     subject="topics", goal_text="= 1.0"),
                 Row(workload, wide, f"{text}, server CPU per delivery", "cpu_per_op_us", "µs", subject="topics")]
    rows += [Row("topics off", readers, f"topics off: {readers:,} streams, fan-out p99", "p99_us", "ms", 1e-3),
             Row("topics off", readers, f"topics off: {readers:,} streams, server CPU per delivery", "cpu_per_op_us",
                 "µs"),
             Row("topics off", wide, f"topics off: {wide:,} streams, fan-out p99", "p99_us", "ms", 1e-3),
             Row("topics off", wide, f"topics off: {wide:,} streams, server CPU per delivery", "cpu_per_op_us", "µs")]
    for key, unit, scale, name in (("p99_us", "ms", 1e-3, "fan-out p99"), ("cpu_per_op_us", "µs", 1, "CPU per delivery")):
        rows.append(RatioRow(f"topics: {name}, {readers:,} readers among {wide:,} ÷ {readers:,} streams with topics off",
                             key, unit, scale, on(spread), [("topics off", readers, "ours")], 1.5, "≤ 1.5×"))
        rows.append(RatioRow(f"topics: {name}, {wide:,} on one topic ÷ {wide:,} streams with topics off", key, unit,
                             scale, on("topics one"), [("topics off", wide, "ours")], 1.1, "≤ 1.1×"))
    return rows


def run(bench):
    if bench.args.servers and "ours" not in bench.args.servers:
        return
    wide, readers = sizes(bench.args)
    with_topics = lambda: OurServer(bench.server_binary, bench.workdir, bench.profiler, "topics", "ours, topics",
                                    {"WEBHOOK_SSE_TOPICS": "1"})
    bench.each_server(f"topics spread {wide:,}", wide, [with_topics],
                      lambda server: fanout.measure(bench, server, wide, ["--topics", TOPICS]))
    bench.each_server("topics one", wide, [with_topics], lambda server: fanout.measure(bench, server, wide, ["--topics", 1]))
    for streams in (readers, wide):
        bench.each_server("topics off", streams, [bench.ours], lambda server, n=streams: fanout.measure(bench, server, n))
