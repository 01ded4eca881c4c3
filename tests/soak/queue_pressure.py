#!/usr/bin/env python3
"""Queue pressure: many posts at once to many stream clients.

Many callers post at once, half of them pipelining all their posts in one
write, while many streams read, so that posts arrive much faster than the
broker fans them out: its queue fills and callers have to wait. Every caller must
get its 200, within the time bound (nothing deadlocks); every client must
see each caller's events in the order they were posted (the queue keeps its
order); and afterwards a last post, after an idle moment, must reach every
client (the broker is still running and its queue drained).

    queue_pressure.py --binary PATH [--streams 1000] [--callers 100] [--posts 20]
"""

import argparse
import asyncio
import json
import time

import soaklib
from soaklib import check, say


async def caller(index, posts, latencies):
    """Even callers send all their posts in one write (pipelined), odd ones one after another."""
    loop = asyncio.get_running_loop()
    s = await soaklib.aconnect(local=f"127.0.5.{1 + index % 200}")
    buf = b""
    payloads = [{"status": "queue", "took": "0s", "url": f"{index}", "content": f"{n}"} for n in range(posts)]
    try:
        if index % 2 == 0:
            started = time.monotonic()
            await loop.sock_sendall(s, b"".join(soaklib.webhook_request(p) for p in payloads))
            for n in range(posts):
                status, buf = await soaklib.aread_reply(s, buf)
                latencies.append(time.monotonic() - started)
                check(status == 200, f"caller {index} post {n} answered {status}")
            return
        for n, payload in enumerate(payloads):
            started = time.monotonic()
            status, buf = await soaklib.apost_on(s, payload, buf)
            latencies.append(time.monotonic() - started)
            check(status == 200, f"caller {index} post {n} answered {status}")
    finally:
        s.close()


async def scenario(service, args):
    streams = []
    for batch in range(0, args.streams, 100):
        streams += await asyncio.gather(*(soaklib.AsyncStream.open(local=f"127.0.4.{1 + (batch + i) % 200}")
                                          for i in range(min(100, args.streams - batch))))
    readers = [asyncio.create_task(stream.read_forever()) for stream in streams]
    await asyncio.to_thread(service.wait_total, args.streams, 30)

    latencies = []
    started = time.monotonic()
    await asyncio.wait_for(asyncio.gather(*(caller(i, args.posts, latencies) for i in range(args.callers))),
                           timeout=args.deadline)
    elapsed = time.monotonic() - started

    await asyncio.sleep(0.5)
    marker = {"status": "queue", "took": "0s", "url": "last", "content": "drained"}
    check(await asyncio.to_thread(soaklib.post, marker) == 200, "the last post failed")
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and not all(
            stream.events and b'"content":"drained"' in stream.events[-1] for stream in streams):
        await asyncio.sleep(0.05)

    out_of_order = 0
    delivered = 0
    seen = set()
    for stream in streams:
        last = {}
        for event in stream.events:
            fields = json.loads(event)
            if fields["url"] == "last":
                continue
            delivered += 1
            key = (fields["url"], int(fields["content"]))
            seen.add(key)
            if last.get(key[0], -1) >= key[1]:
                out_of_order += 1
            last[key[0]] = key[1]
    got_marker = sum(1 for stream in streams if stream.events and b'"content":"drained"' in stream.events[-1])
    for task in readers:
        task.cancel()
    for stream in streams:
        stream.close()
    return latencies, elapsed, delivered, len(seen), out_of_order, got_marker


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary")
    parser.add_argument("--streams", type=int, default=1000)
    parser.add_argument("--callers", type=int, default=100)
    parser.add_argument("--posts", type=int, default=20, help="posts per caller, back to back")
    parser.add_argument("--deadline", type=float, default=120)
    args = parser.parse_args()
    binary = soaklib.find_binary(args.binary)
    soaklib.raise_nofile()

    with soaklib.Service(binary).start() as service:
        fresh_fds = service.fd_count()
        latencies, elapsed, delivered, distinct, out_of_order, got_marker = asyncio.run(scenario(service, args))
        total = args.callers * args.posts
        latencies.sort()
        say(f"queue pressure: {args.callers} callers x {args.posts} posts = {total} posts at once, "
            f"{args.streams} streams")
        say(f"  all {len(latencies)} answered 200 in {elapsed:.1f}s ({total / elapsed:.0f} posts/s); answer "
            f"median {latencies[len(latencies) // 2] * 1000:.1f} ms, p99 "
            f"{latencies[int(len(latencies) * 0.99)] * 1000:.1f} ms, max {latencies[-1] * 1000:.1f} ms")
        say(f"  events delivered {delivered} ({delivered / args.streams:.1f} per stream); posts seen by at least "
            f"one stream {distinct} of {total}; out of order {out_of_order}")
        say(f"  last post after the burst reached {got_marker} of {args.streams} streams")
        check(len(latencies) == total, f"only {len(latencies)} of {total} posts answered")
        check(service.count(b"Received webhook: status=queue") == total + 1, "log misses accepted webhooks")
        check(out_of_order == 0, f"{out_of_order} events out of their callers' order")
        check(got_marker == args.streams, f"the last post reached only {got_marker} of {args.streams} streams")
        service.wait_total(0, timeout=60)
        service.wait_for(lambda: service.fd_count() <= fresh_fds, 30, "descriptors back to their baseline")
        service.check_log_lines()
    print("1 passed, 0 failed")


if __name__ == "__main__":
    soaklib.run_scenario(main)
