#!/usr/bin/env python3
"""Stalled readers: many clients that open a stream and never read, beside a
few that do, while large events are posted one after the other.

Each never-reading client's stream soon has a write waiting on a full
socket. The reading streams must still get (nearly) every event, as fast as
in the same run without the stalled ones: a stalled stream holds no more
than its bounded send buffer, and once its client has taken no byte for the
stall limit the service ends it with a reset (counted in /metrics as
webhook_sse_streams_stalled_total) and frees the buffer. The run is made
twice on a fresh service each time, without and then with the stalled
clients, and the figures of both are printed: delivered fraction, latency
from the post to the reader's read (p50, p99), webhook answers, stalled
streams ended and when, and the kernel's TCP memory (/proc/net/sockstat,
which counts every namespace of the machine).

    stalled_readers.py --binary PATH [--stalled 2000] [--readers 20] [--posts 1000]
                       [--content-bytes 100000] [--stall-timeout 60s]

The readers run in processes of their own (--reader-procs), so that the
client is not the slow side, and parse in time linear in their bytes.
"""

import asyncio
import re
import time

import soaklib
from soaklib import check, say

ADMIN_PORT = 9091
INDEX_RE = re.compile(rb'"content":"(\d+):')


def quantile(values, q):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


# ---- The reading clients, in processes of their own.

async def read_streams(count, posts, conn):
    """Opens `count` streams, says "ready", and reads until every stream has
    had `posts` events or the parent says stop; sends back, per stream, the
    (post index, time read) of each event."""
    got = [[] for _ in range(count)]

    def collector(i):
        def on_event(data):
            match = INDEX_RE.search(data, 0, 64)
            if match:
                got[i].append((int(match.group(1)), time.monotonic()))
        return on_event

    streams = []
    for i in range(count):
        streams.append(await soaklib.AsyncStream.open(local=f"127.0.2.{1 + i % 200}", on_event=collector(i)))
    tasks = [asyncio.create_task(stream.read_forever()) for stream in streams]
    conn.send("ready")
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    loop.add_reader(conn.fileno(), stop.set)
    while not stop.is_set() and any(len(g) < posts for g in got):
        try:
            await asyncio.wait_for(stop.wait(), 0.05)
        except asyncio.TimeoutError:
            pass
    loop.remove_reader(conn.fileno())
    for task in tasks:
        task.cancel()
    for stream in streams:
        stream.close()
    conn.send(got)


def reader_process(conn, count, posts):
    asyncio.run(read_streams(count, posts, conn))


class Readers:
    """`total` reading streams spread over `procs` processes."""

    def __init__(self, total, procs, posts):
        counts = [total // procs + (1 if p < total % procs else 0) for p in range(procs)]
        self.workers = [soaklib.Worker(reader_process, count, posts, context="fork", daemon=True)
                        for count in counts if count]

    def wait_ready(self, timeout=60):
        for worker in self.workers:
            check(worker.link.poll(timeout), "a reader process did not open its streams")
            check(worker.link.recv() == "ready", "a reader process failed")

    def finish(self, drain):
        """Waits up to `drain` seconds for every stream to have every event,
        then stops the readers; returns every stream's events."""
        deadline = time.monotonic() + drain
        results = []
        for worker in self.workers:
            if not worker.link.poll(max(0.0, deadline - time.monotonic())):
                worker.link.send("stop")
            check(worker.link.poll(30), "a reader process did not answer")
            results += worker.link.recv()
        for worker in self.workers:
            worker.proc.join(10)
            if worker.proc.is_alive():
                worker.proc.kill()
        return results


# ---- One run.

async def open_stalled(count):
    loop = asyncio.get_running_loop()
    stalled = []
    for i in range(count):
        s = await soaklib.aconnect(rcvbuf=1, local=f"127.0.1.{1 + i % 200}")
        await loop.sock_sendall(s, b"GET /events HTTP/1.1\r\nHost: stalled\r\n\r\n")
        stalled.append(s)
    return stalled


async def post_all(args, sent, answers, memory):
    poster = await soaklib.aconnect()
    buf = b""
    content = "x" * args.content_bytes
    for n in range(args.posts):
        await asyncio.sleep(args.gap)
        started = time.monotonic()
        sent.append(started)
        status, buf = await soaklib.apost_on(poster, {"status": "stalled", "took": "0s", "url": "u",
                                                      "content": f"{n}:{content}"}, buf)
        answers.append(time.monotonic() - started)
        check(status == 200, f"post {n} answered {status}")
        if n % 50 == 0:
            memory.append((soaklib.tcp_memory_pages()[0], soaklib.send_memory()[0]))
    poster.close()


def one_run(binary, args, stalled_count):
    env = {"WEBHOOK_SSE_ADMIN_LISTEN": f"127.0.0.1:{ADMIN_PORT}"}
    if args.stall_timeout:
        env["WEBHOOK_SSE_STREAM_STALL_TIMEOUT"] = args.stall_timeout
    figures = {"stalled": stalled_count}
    with soaklib.Service(binary, env=env).start() as service:
        stalled = asyncio.run(open_stalled(stalled_count)) if stalled_count else []
        if stalled_count:
            service.wait_total(stalled_count, 60)
        readers = Readers(args.readers, args.reader_procs, args.posts)
        readers.wait_ready()
        service.wait_total(stalled_count + args.readers, 60)

        sent, answers, memory = [], [], []
        first_post = time.monotonic()
        asyncio.run(post_all(args, sent, answers, memory))
        results = readers.finish(args.drain)

        latencies = [at - sent[index] for events in results for index, at in events]
        in_order = sum(1 for events in results if [i for i, _ in events] == sorted({i for i, _ in events}))
        figures.update(
            delivered=len(latencies) / (args.readers * args.posts),
            lowest=min(len(events) for events in results) / args.posts,
            in_order=in_order,
            p50=quantile(latencies, 0.5), p99=quantile(latencies, 0.99),
            answer_p99=quantile(answers, 0.99), answer_max=max(answers),
            memory_posts=max(m[0] for m in memory), queued_posts=max(m[1] for m in memory))

        if stalled_count:
            # Each stalled stream's write has waited since the first post at the latest.
            bound = args.stall_seconds + 30 + 30
            deadline = first_post + bound
            ended = 0
            while time.monotonic() < deadline:
                ended = soaklib.metrics(ADMIN_PORT).get("webhook_sse_streams_stalled_total", 0)
                if ended >= stalled_count:
                    break
                check(service.alive(), "service died")
                time.sleep(0.5)
            figures.update(ended=int(ended), ended_after=time.monotonic() - first_post,
                           queued_ended=soaklib.send_memory())
            service.wait_total(0, 30)  # the readers have left too
            resets = 0
            for s in stalled:
                s.setblocking(True)
                s.settimeout(1)
                try:
                    while s.recv(65536):
                        pass
                except ConnectionResetError:
                    resets += 1
                except OSError:
                    pass
                s.close()
            figures["resets"] = resets
        figures["memory_after"] = soaklib.tcp_memory_pages()[0]
        check(service.alive(), "service died")
        service.check_log_lines()
    return figures


def report(name, f, limit):
    say(f"{name}: {f['stalled']} stalled, delivered {f['delivered'] * 100:.2f} % (lowest stream "
        f"{f['lowest'] * 100:.1f} %, {f['in_order']} streams in order), latency p50 {f['p50'] * 1000:.1f} ms, "
        f"p99 {f['p99'] * 1000:.1f} ms; webhook answer p99 {f['answer_p99'] * 1000:.1f} ms, "
        f"max {f['answer_max'] * 1000:.1f} ms")
    share = f" ({f['memory_posts'] * 100 / limit:.1f} % of tcp_mem's {limit})" if limit else ""
    say(f"  kernel send queues of the service's connections: {f['queued_posts'] / 2**20:.1f} MiB at most "
        f"while posting; TCP memory of the whole machine: {f['memory_posts']} pages at most while posting"
        f"{share}, {f['memory_after']} after")
    if f["stalled"]:
        say(f"  stalled streams ended (webhook_sse_streams_stalled_total): {f['ended']} of {f['stalled']}, "
            f"all within {f['ended_after']:.1f} s of the first post; {f['resets']} clients saw a reset; then "
            f"{f['queued_ended'][0] / 2**20:.1f} MiB queued on {f['queued_ended'][1]} connections")


def main():
    args, binary = soaklib.arguments(
        stalled=2000, readers=20, reader_procs=4, posts=1000, content_bytes=100_000,
        gap=(0.02, "seconds before each post"), drain=(10.0, "seconds the readers have after the last post"),
        stall_timeout=(None, "WEBHOOK_SSE_STREAM_STALL_TIMEOUT (unset: the service's 60s)"), min_delivered=0.99)
    args.stall_seconds = 60.0
    if args.stall_timeout:
        duration = re.fullmatch(r"(\d+)(ms|s|m)", args.stall_timeout)
        check(duration is not None, "--stall-timeout: as 30s, 500ms or 2m")
        args.stall_seconds = int(duration.group(1)) * {"ms": 0.001, "s": 1, "m": 60}[duration.group(2)]
    soaklib.raise_nofile()
    limit = soaklib.tcp_memory_pages()[1]

    base = one_run(binary, args, 0)
    report("without stalled readers", base, limit)
    loaded = one_run(binary, args, args.stalled)
    report("with stalled readers", loaded, limit)

    check(base["delivered"] >= args.min_delivered,
          f"without stalled readers only {base['delivered'] * 100:.2f} % delivered: the readers are the slow side")
    check(loaded["delivered"] >= args.min_delivered,
          f"with stalled readers only {loaded['delivered'] * 100:.2f} % delivered")
    check(loaded["p99"] <= 2 * base["p99"],
          f"p99 {loaded['p99'] * 1000:.1f} ms with stalled readers, over twice {base['p99'] * 1000:.1f} ms")
    check(loaded["ended"] == args.stalled, f"{loaded['ended']} of {args.stalled} stalled streams ended")
    check(loaded["resets"] == args.stalled, f"{loaded['resets']} of {args.stalled} stalled clients saw a reset")


if __name__ == "__main__":
    soaklib.run_scenario(main)
