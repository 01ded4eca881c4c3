"""burst: posts at a fixed rate over keep-alive connections to streams that
read them all."""
from harness.report import Row


def rows(args):
    b = args.burst_streams
    return [
        Row("burst", b, f"burst deliveries/s, {b:,} streams", "deliveries_per_s", "/s", better="higher"),
        Row("burst", b, "burst delivered fraction", "delivered_fraction", "", better="higher", goal_text="≥ 0.99"),
        Row("burst", b, "burst server CPU per million deliveries (= µs per delivery)", "server_cpu_s_per_million", "s",
            goal=0.5, goal_text="≤ 0.5×"),
        Row("burst", b, "burst posts/s achieved", "post_rate", "/s", better="higher"),
    ]


def run(bench):
    bench.each_server("burst", bench.args.burst_streams, bench.servers, lambda server: measure(bench, server))


def measure(bench, server):
    """One burst run against `server` (also the replay row's)."""
    a = bench.args
    return bench.loadclient("burst", server, ["--streams", a.burst_streams, "--rate", a.burst_rate, "--seconds",
                                              a.burst_seconds, "--posters", a.burst_posters, "--procs", a.burst_procs,
                                              "--drain-ms", 2000, "--settle-ms", a.settle_ms], 120 + a.burst_seconds)
