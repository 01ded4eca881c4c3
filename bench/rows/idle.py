"""idle: the server's user-space RSS per open stream that got its first
event."""
from harness.report import Row


def rows(args):
    return [Row("idle", n, f"user-space RSS per idle stream, {n:,} streams", "rss_per_stream_bytes", "KB", 1 / 1024,
                goal=0.2, goal_text="≤ 0.2×") for n in args.idle_streams]


def run(bench):
    for streams in bench.args.idle_streams:
        bench.each_server("idle", streams, bench.servers, lambda server: bench.loadclient(
            "idle", server, ["--streams", streams, "--settle-ms", bench.args.settle_ms], 300))
