#!/usr/bin/env python3
"""Held connections: thousands of clients that hold a connection and never
finish a request, next to honest clients.

Four kinds, in equal numbers, from several client processes: a head sent one
byte a second and never ended, a connection that sends nothing, a webhook
whose 1,000,000-byte body comes one byte a second, and a persistent
connection left idle after one reply. While they are held, a prober asks
/health on a fresh connection every 20 ms and one stream stays open. Checks:
every held connection is closed by the service within its deadline plus one
tick of the deadline queue (and not before it), nothing is written to any of
them, the admin port counts each close under its reason, every probe is
answered 200, the stream is never closed and gets an event posted at the
end, and the service's descriptors return to where they were.

    held_connections.py --binary PATH [--connections 10000] [--header-timeout 5]
                        [--body-timeout 6] [--idle-timeout 7] [--procs 4]
"""

import asyncio
import multiprocessing
import socket
import statistics
import threading
import time

import soaklib
from soaklib import check, say

ADMIN_PORT = 9094
KINDS = ("slow_head", "silent", "slow_body", "idle")
DRIP = 1.0  # seconds between the bytes of a slow head or body


async def hold(kind, local, started):
    """Holds one connection as `kind`: (kind, clock start, close time, bytes received), times monotonic."""
    loop = asyncio.get_running_loop()
    s = await soaklib.aconnect(local=local)
    received = 0
    drips = kind in ("slow_head", "slow_body")
    try:
        if kind == "slow_head":
            await loop.sock_sendall(s, b"GET /health HTTP/1.1\r\nHost: soak\r\nX-Slow: ")
        elif kind == "slow_body":
            await loop.sock_sendall(s, b"POST /webhook HTTP/1.1\r\nHost: soak\r\nContent-Type: application/json\r\n"
                                       b"Content-Length: 1000000\r\n\r\n{")
        elif kind == "idle":
            await loop.sock_sendall(s, b"GET /health HTTP/1.1\r\nHost: soak\r\n\r\n")
            status, rest = await soaklib.aread_reply(s)
            check(status == 200 and not rest, f"the idle connection's request got {status}")
        start = time.monotonic()
        started.set()
        while True:
            try:
                data = await asyncio.wait_for(loop.sock_recv(s, 4096), DRIP if drips else None)
            except asyncio.TimeoutError:
                try:
                    await loop.sock_sendall(s, b"a")
                except OSError:
                    pass  # closed meanwhile: the read says so
                continue
            except OSError:
                break  # reset
            if not data:
                break
            received += len(data)
        return kind, start, time.monotonic(), received
    finally:
        s.close()


async def hold_all(index, count, ramp):
    """`count` connections of this process, the kinds in turn, opened in batches."""
    tasks = []
    for n in range(count):
        kind = KINDS[(index + n) % len(KINDS)]
        local = f"127.0.4.{1 + (index * count + n) % 250}"
        started = asyncio.Event()
        tasks.append(asyncio.create_task(hold(kind, local, started)))
        if n % ramp == ramp - 1:
            await asyncio.sleep(0.05)
    return await asyncio.gather(*tasks, return_exceptions=True)


def worker(index, count, ramp, results):
    soaklib.raise_nofile()
    held = asyncio.run(hold_all(index, count, ramp))
    results.put([h if isinstance(h, tuple) else repr(h) for h in held])


class Prober(threading.Thread):
    """GET /health on a fresh connection every 20 ms until stopped: each latency, and any failure."""

    def __init__(self):
        super().__init__(daemon=True)
        self.latencies = []
        self.times = []  # when each answered probe began
        self.failures = []
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.wait(0.02):
            began = time.monotonic()
            try:
                ok = soaklib.health(timeout=5)
            except OSError as error:
                ok = False
                self.failures.append(repr(error))
            if ok:
                self.latencies.append(time.monotonic() - began)
                self.times.append(began)
            elif not self.failures:
                self.failures.append("not 200 OK")


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def closes_by_reason():
    with socket.create_connection((soaklib.HOST, ADMIN_PORT), timeout=10) as s:
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: soak\r\n\r\n")
        reply = soaklib.read_reply(s)
    check(reply is not None and reply[0] == 200, "no /metrics from the admin port")
    counts = {}
    for line in reply[2].decode().splitlines():
        if line.startswith("webhook_sse_connections_closed_total{"):
            name, value = line.rsplit(" ", 1)
            counts[name.split('"')[1]] = int(float(value))
    return counts


def main():
    args, binary = soaklib.arguments(
        connections=10000, procs=4, ramp=(250, "connections a process opens per 50 ms"), header_timeout=5.0,
        body_timeout=6.0, idle_timeout=7.0,
        client_slack=(0.5, "seconds the clients may take to see a close, on top of the service's tick"))
    soaklib.raise_nofile()
    deadline = {"slow_head": args.header_timeout, "silent": args.header_timeout, "slow_body": args.body_timeout,
                "idle": args.idle_timeout}
    # The service looks at its deadlines every second, or every quarter of the shortest timeout.
    tick = min(1.0, min(deadline.values()) / 4)
    env = {"WEBHOOK_SSE_HEADER_TIMEOUT": f"{int(args.header_timeout * 1000)}ms",
           "WEBHOOK_SSE_BODY_TIMEOUT": f"{int(args.body_timeout * 1000)}ms",
           "WEBHOOK_SSE_IDLE_TIMEOUT": f"{int(args.idle_timeout * 1000)}ms",
           "WEBHOOK_SSE_ADMIN_LISTEN": f"127.0.0.1:{ADMIN_PORT}"}

    with soaklib.Service(binary, env=env).start() as service:
        fresh_fds = service.fd_count()
        say(f"held connections: {args.connections} from {args.procs} processes, kinds {', '.join(KINDS)}; "
            f"deadlines {deadline['slow_head']:g}s head, {deadline['slow_body']:g}s body, {deadline['idle']:g}s idle, "
            f"tick {tick:g}s; {fresh_fds} descriptors at start")
        stream = soaklib.StreamClient().open()
        # The same probes first with nothing held, to set the figures beside.
        quiet = Prober()
        quiet.start()
        time.sleep(3)
        quiet.stopping.set()
        quiet.join(10)
        check(not quiet.failures and quiet.latencies, f"/health failed with nothing held: {quiet.failures[:3]}")
        prober = Prober()
        prober.start()
        results = multiprocessing.Queue()
        per_proc = args.connections // args.procs
        procs = [multiprocessing.Process(target=worker, args=(i, per_proc, args.ramp, results))
                 for i in range(args.procs)]
        began = time.monotonic()
        for proc in procs:
            proc.start()
        held, peak_fds = [], 0
        while len(held) < len(procs):
            try:
                held.append(results.get(timeout=0.5))
            except Exception:  # queue.Empty: look at the service meanwhile
                peak_fds = max(peak_fds, service.fd_count())
                check(time.monotonic() - began < 240, "the held connections did not all end within 240 s")
        for proc in procs:
            proc.join(10)
        prober.stopping.set()
        prober.join(10)
        took = time.monotonic() - began

        outcomes = [h for chunk in held for h in chunk]
        errors = [h for h in outcomes if not isinstance(h, (tuple, list))]
        check(not errors, f"{len(errors)} held connections failed: {errors[:3]}")
        say(f"  {len(outcomes)} connections held, {peak_fds} service descriptors at the peak, all closed by "
            f"{took:.1f}s")
        for kind in KINDS:
            afters = [close - start for k, start, close, _ in outcomes if k == kind]
            wrote = sum(received for k, _, _, received in outcomes if k == kind)
            say(f"  {kind}: {len(afters)} closed {min(afters):.2f}s to {max(afters):.2f}s after their clock "
                f"started (deadline {deadline[kind]:g}s, bound {deadline[kind] + tick + args.client_slack:g}s); "
                f"{wrote} bytes written to them")
            check(min(afters) >= deadline[kind] - 0.1, f"{kind}: a connection closed before its deadline")
            check(max(afters) <= deadline[kind] + tick + args.client_slack,
                  f"{kind}: a connection closed {max(afters):.2f}s after its clock started")
            check(wrote == 0, f"{kind}: the service wrote to held connections")
        counts = closes_by_reason()
        expected = {"header_timeout": sum(1 for k, *_ in outcomes if k in ("slow_head", "silent")),
                    "body_timeout": sum(1 for k, *_ in outcomes if k == "slow_body"),
                    "idle": sum(1 for k, *_ in outcomes if k == "idle"), "reply_timeout": 0, "memory": 0}
        say(f"  closes counted: {counts}")
        check(counts == expected, f"closes counted {counts}, expected {expected}")

        lat = prober.latencies
        check(not prober.failures, f"/health failed meanwhile: {prober.failures[:3]}")
        check(len(lat) > 100, f"only {len(lat)} probes answered")
        opened_by = max(start for _, start, _, _ in outcomes)
        held_only = [l for l, t in zip(lat, prober.times) if t > opened_by]
        for when, figures in (("with nothing held", quiet.latencies), ("meanwhile", lat),
                              ("once all were open (held, then closed)", held_only)):
            if not figures:
                continue
            say(f"  /health {when}: {len(figures)} probes, p50 {statistics.median(figures) * 1000:.1f} ms, "
                f"p99 {percentile(figures, 0.99) * 1000:.1f} ms, max {max(figures) * 1000:.1f} ms, all 200")

        status = soaklib.post({"status": "held", "took": "0s", "url": "u", "content": "after the held"})
        check(status == 200, f"the last webhook got {status}")
        event = stream.next_event(10)
        check(event is not None and b'"content":"after the held"' in event, "the stream did not get the last event")
        slowest = sorted(zip(lat, prober.times), reverse=True)[:5]
        say("  slowest probes: " + ", ".join(f"{l * 1000:.1f} ms at {t - began:.1f}s" for l, t in slowest) +
            f" (connections opened by {max(start for _, start, _, _ in outcomes) - began:.1f}s; closes from "
            f"{min(close for _, _, close, _ in outcomes) - began:.1f}s to {max(close for _, _, close, _ in outcomes) - began:.1f}s)")
        say("  the stream stayed open throughout and got the last event")
        stream.close()
        service.wait_total(0, timeout=30)
        service.wait_descriptors(fresh_fds)
        say(f"  descriptors {fresh_fds} at start, {service.fd_count()} at the end")
        service.check_log_lines()


if __name__ == "__main__":
    soaklib.run_scenario(main)
