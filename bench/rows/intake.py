"""intake: wrk on POST /webhook and GET /health with no stream open, only
2xx replies counted; plain nginx answers both on `/`."""
import os
import subprocess

from harness.common import CPUS, WEBHOOK_BODY, HarnessError, client_prefix, log, process_cpu
from harness.report import Row


def rows(args):
    found = []
    # The intake goals: on a few CPUs (--cpus) webhooks at 1.5x nchan's rate
    # with a tail no more than 1.5x its own; on all CPUs at 4x its rate.
    post_goal = 1.5 if CPUS.server else 4.0
    for c in args.intake_connections:
        found.append(Row("intake POST /webhook", c, f"POST /webhook req/s, {c} conns", "rps", "/s", better="higher",
                         goal=post_goal, goal_text=f"≥ {post_goal:g}×"))
        found.append(Row("intake POST /webhook", c, f"POST /webhook p50, {c} conns", "p50_us", "ms", 1e-3))
        found.append(Row("intake POST /webhook", c, f"POST /webhook p99, {c} conns", "p99_us", "ms", 1e-3,
                         goal=1.5, goal_text="≤ 1.5×"))
        found.append(Row("intake POST /webhook", c, f"POST /webhook server CPU per request, {c} conns",
                         "cpu_per_op_us", "µs"))
        plain = f"plain {CPUS.server_cores}w"
        found.append(Row("intake GET /health", c, f"GET /health req/s, {c} conns", "rps", "/s", better="higher",
                         goal=1.1, against="plainN", goal_text=f"≥ 1.1× {plain}"))
        found.append(Row("intake GET /health", c, f"GET /health p50, {c} conns", "p50_us", "ms", 1e-3,
                         against="plainN"))
        found.append(Row("intake GET /health", c, f"GET /health p99, {c} conns", "p99_us", "ms", 1e-3,
                         goal=1.2, against="plainN", goal_text=f"≤ 1.2× {plain}"))
        found.append(Row("intake GET /health", c, f"GET /health server CPU per request, {c} conns", "cpu_per_op_us",
                         "µs", against="plainN"))
    return found


def run(bench):
    if not bench.wrk_available:
        log("wrk is not installed: intake rows skipped")
        return
    script = os.path.join(bench.workdir, "post.lua")
    with open(script, "w") as out:
        out.write('wrk.method = "POST"\n'
                  f"wrk.body = '{WEBHOOK_BODY}'\n"
                  'wrk.headers["Content-Type"] = "application/json"\n')
    for connections in bench.args.intake_connections:
        bench.each_server("intake POST /webhook", connections, bench.servers,
                          lambda server: wrk(bench, server, "/webhook", connections, script))
        if bench.peer_available:
            bench.each_server("intake POST /webhook", connections, bench.plain,
                              lambda server: wrk(bench, server, "/", connections, script))
        bench.each_server("intake GET /health", connections, bench.servers,
                          lambda server: wrk(bench, server, "/health", connections, None))
        if bench.peer_available:
            bench.each_server("intake GET /health", connections, bench.plain,
                              lambda server: wrk(bench, server, "/", connections, None))


def wrk(bench, server, path, connections, script):
    threads = max(1, min(connections, bench.args.wrk_threads))
    command = client_prefix() + ["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{bench.args.intake_seconds}s",
               "--latency", "--timeout", "5s"]
    if script:
        command += ["-s", script]
    command.append(f"http://127.0.0.1:{server.port}{path}")
    cpu_before = process_cpu(server.pid)
    start = os.times()
    result = subprocess.run(command, capture_output=True, text=True, timeout=bench.args.intake_seconds + 60)
    end = os.times()
    if result.returncode != 0:
        raise HarnessError(f"wrk failed: {result.stderr[-1000:]}")
    figures = parse_wrk(result.stdout)
    figures["server_cpu_s"] = process_cpu(server.pid) - cpu_before
    # wrk's own CPU against the cores it had: near `threads` means wrk was the limit.
    figures["client_cpu_s"] = (end.children_user - start.children_user) + (end.children_system - start.children_system)
    figures["client_busiest_core"] = figures["client_cpu_s"] / bench.args.intake_seconds / threads
    figures["wrk_threads"] = threads
    return figures


def parse_wrk(text):
    figures = {"rps": 0.0, "p50_us": None, "p99_us": None, "requests": 0, "non_2xx": 0, "socket_errors": 0}
    in_distribution = False
    for line in text.splitlines():
        words = line.split()
        if line.startswith("Requests/sec:"):
            figures["rps"] = float(words[1])
        elif "Latency Distribution" in line:
            in_distribution = True
        elif in_distribution and words and words[0] in ("50%", "99%"):
            figures[f"p{words[0][:-1]}_us"] = wrk_duration_us(words[1])
        elif "requests in" in line:
            figures["requests"] = int(words[0])
        elif line.strip().startswith("Non-2xx"):
            figures["non_2xx"] = int(words[-1])
        elif line.strip().startswith("Socket errors"):
            figures["socket_errors"] = sum(int(w.strip(",")) for w in words if w.strip(",").isdigit())
    # Only successful replies count.
    if figures["requests"]:
        figures["rps"] *= max(0, figures["requests"] - figures["non_2xx"]) / figures["requests"]
    return figures


def wrk_duration_us(text):
    for unit, scale in (("us", 1.0), ("ms", 1e3), ("s", 1e6), ("m", 60e6)):
        if text.endswith(unit):
            return float(text[: -len(unit)]) * scale
    return float(text)
