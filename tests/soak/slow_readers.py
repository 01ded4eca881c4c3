#!/usr/bin/env python3
"""Slow readers: clients that never read next to clients that do.

The never-reading clients have the smallest receive buffer the kernel allows,
so their streams soon block in a write. A series of posts with idle time
between them (and clear of the keep-alive ticks) must still reach every
normal client, in order; each webhook caller must be answered at once; and
the resident memory must not grow with the number of posts (nothing is
buffered per client). At the end the never-reading clients leave with a
reset while their streams are stuck in a write and a keep-alive tick is
due: every stream must still be removed and its descriptor closed.

    slow_readers.py --binary PATH [--slow 100] [--normal 1000] [--posts 40]
"""

import asyncio
import time

import soaklib
from soaklib import check, say


KEEP_ALIVE = 30.0  # the service's keep-alive period


async def clear_of_ticks(opened_from, opened_to, margin=0.5):
    """Waits while a keep-alive tick may be due on some stream: a stream that is
    writing its keep-alive comment misses what is fanned out meanwhile, as it
    should, so posts keep clear of the 30 s grid of every stream."""
    while True:
        now = time.monotonic()
        k = int((now - opened_from) // KEEP_ALIVE)
        for tick in (k, k + 1):
            start = opened_from + tick * KEEP_ALIVE - margin
            end = opened_to + tick * KEEP_ALIVE + margin
            if tick > 0 and start <= now <= end:
                await asyncio.sleep(end - now)
                break
        else:
            return


async def scenario(service, args):
    loop = asyncio.get_running_loop()
    opened_from = time.monotonic()
    slow = []
    for i in range(args.slow):
        s = await soaklib.aconnect(rcvbuf=1, local=f"127.0.1.{1 + i % 200}")
        await loop.sock_sendall(s, b"GET /events HTTP/1.1\r\nHost: slow\r\n\r\n")
        slow.append(s)
    normal = []
    for batch in range(0, args.normal, 100):
        normal += await asyncio.gather(*(soaklib.AsyncStream.open(local=f"127.0.2.{1 + (batch + i) % 200}")
                                         for i in range(min(100, args.normal - batch))))
    opened_to = time.monotonic()
    readers = [asyncio.create_task(stream.read_forever()) for stream in normal]
    await asyncio.to_thread(service.wait_total, args.slow + args.normal, 30)

    poster = await soaklib.aconnect()
    buf = b""
    latencies = []
    rss = {}
    content = "x" * args.content_bytes
    for n in range(args.posts):
        await asyncio.sleep(args.gap)
        await clear_of_ticks(opened_from, opened_to)
        started = time.monotonic()
        status, buf = await soaklib.apost_on(poster, {"status": "slow", "took": "0s", "url": "u",
                                                      "content": f"{n}:{content}"}, buf)
        latencies.append(time.monotonic() - started)
        check(status == 200, f"post {n} answered {status}")
        if n + 1 == args.warm_posts:
            await asyncio.sleep(args.gap)
            rss["warm"] = service.rss_kib()
    # Every normal client must see every post: wait for the last one.
    deadline = time.monotonic() + 30
    while any(len(stream.events) < args.posts for stream in normal) and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    rss["after"] = service.rss_kib()
    stalled = stalled_streams()

    missing = 0
    for stream in normal:
        got = [int(event.split(b'"content":"', 1)[1].split(b":", 1)[0]) for event in stream.events]
        if got != list(range(args.posts)):
            missing += 1
    check(service.alive(), "service died")
    check(soaklib.health(), "/health does not answer with slow readers attached")
    for task in readers:
        task.cancel()
    for stream in normal:
        stream.close()
    await asyncio.to_thread(service.wait_total, args.slow, 30)

    # The never-reading clients leave while their streams are stuck in a write
    # and a keep-alive tick has fallen due: every one of them must be removed.
    big = "y" * 65536
    for n in range(args.stuck_posts):
        status, buf = await soaklib.apost_on(poster, {"status": "slow", "took": "0s", "url": "u", "content": big},
                                             buf)
        check(status == 200, f"post to the stuck streams answered {status}")
    await asyncio.sleep(max(0.0, opened_to + KEEP_ALIVE + 1 - time.monotonic()))
    for s in slow:
        s.close()  # with unread data: a reset
    poster.close()
    return latencies, rss, missing, stalled


def stalled_streams():
    """Server-side connections to the never-reading clients (127.0.1.x) with unsent data."""
    return sum(1 for s in soaklib.tcp_sockets() if s.remote_ipv4[:3] == bytes([127, 0, 1]) and s.tx_queued > 0)


def main():
    args, binary = soaklib.arguments(
        slow=100, normal=1000, posts=40, warm_posts=20, gap=(0.1, "idle seconds before each post"), content_bytes=4096,
        rss_slack_mib=4.0, stuck_posts=(100, "64 KiB posts that leave the never-reading streams stuck in a write"))
    check(args.posts > args.warm_posts, "--posts must exceed --warm-posts")
    soaklib.raise_nofile()

    # Its never-reading streams stay stuck until their clients leave: the
    # service's stall limit, which would end them, is stalled_readers.py's.
    with soaklib.Service(binary, env={"WEBHOOK_SSE_STREAM_STALL_TIMEOUT": "2h"}).start() as service:
        fresh_fds = service.fd_count()
        latencies, rss, missing, stalled = asyncio.run(scenario(service, args))
        started = time.monotonic()
        service.wait_total(0, timeout=20)
        removed = time.monotonic() - started
        service.wait_descriptors(fresh_fds)
        latencies.sort()
        growth = rss["after"] - rss["warm"]
        say(f"slow readers: {args.slow} never reading, {args.normal} reading, {args.posts} posts of "
            f"{args.content_bytes} bytes, {args.gap}s apart")
        say(f"  never-reading streams stalled with unsent data in the kernel: {stalled}")
        say(f"  normal clients missing an event: {missing}")
        say(f"  webhook answer: median {latencies[len(latencies) // 2] * 1000:.1f} ms, "
            f"max {latencies[-1] * 1000:.1f} ms")
        say(f"  RSS after {args.warm_posts} posts {rss['warm'] / 1024:.1f} MiB, after {args.posts} posts "
            f"{rss['after'] / 1024:.1f} MiB ({growth / 1024:+.1f} MiB)")
        say(f"  never-reading clients left while stuck in a write past a keep-alive tick: all removed "
            f"within {removed:.1f}s")
        say(f"  last logged count {service.last_total()}; descriptors {fresh_fds} before, "
            f"{service.fd_count()} after")
        check(stalled == args.slow, f"only {stalled} of {args.slow} never-reading streams stalled")
        check(missing == 0, f"{missing} normal clients missed an event")
        check(latencies[-1] < 1.0, f"a webhook caller waited {latencies[-1]:.2f}s")
        check(growth <= args.rss_slack_mib * 1024, f"RSS grew by {growth / 1024:.1f} MiB with the posts")
        service.check_log_lines()


if __name__ == "__main__":
    soaklib.run_scenario(main)
