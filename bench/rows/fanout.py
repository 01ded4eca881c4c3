"""fan-out: one event at a time to every open stream, latency from the POST
to each stream's read of it."""
from harness.common import client_cores
from harness.report import Row


def rows(args):
    found = []
    for n in args.fanout_streams:
        big = n == max(args.fanout_streams)
        for quantile in ("p50", "p99", "max"):
            goal = 0.5 if big and quantile != "max" else None
            found.append(Row("fanout", n, f"fan-out {quantile}, {n:,} streams", f"{quantile}_us", "ms", 1e-3,
                             goal=goal, goal_text="≤ 0.5×" if goal else ""))
        found.append(Row("fanout", n, f"fan-out delivered fraction, {n:,} streams", "delivered_fraction", "", 1,
                         better="higher", goal_text="= 1.0" if big else ""))
        found.append(Row("fanout", n, f"fan-out server CPU per delivery, {n:,} streams", "cpu_per_op_us", "µs"))
    return found


def run(bench):
    for streams in bench.args.fanout_streams:
        bench.each_server("fanout", streams, bench.servers, lambda server: measure(bench, server, streams))


def measure(bench, server, streams, extra=()):
    """One fan-out run against `server` (also the cluster's, the replay
    row's and, with `extra` load client options, the topics row's)."""
    events = bench.args.fanout_events
    # Each client process reads its streams one after another, which
    # adds to the latency of the last ones: keep them to about 500
    # per process, with at most half the cores for the client.
    procs = max(1, min(-(-streams // 500), client_cores() // 2))
    return bench.loadclient("fanout", server, ["--streams", streams, "--procs", procs, "--events", events,
                                               "--pause-ms", 50, "--event-timeout-ms", 3000,
                                               "--settle-ms", bench.args.settle_ms, *extra], 120 + events * 4)
