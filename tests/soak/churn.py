#!/usr/bin/env python3
"""Churn: many stream connects and disconnects, many at once, with broadcasts.

Connections are opened from several client processes at once; each opens
/events and then leaves in one of four ways: a clean close after the greeting
(sometimes after an event), a reset after the greeting, a close before the
greeting can have been read, or a reset in the middle of the request line.
A poster broadcasts all the while. Afterwards the last logged count must be
0, every logged connect must have its disconnect, the descriptors must be
back to their baseline and the resident memory close to the warm baseline.

    churn.py --binary PATH [--connections N] [--concurrency C]
"""

import asyncio
import multiprocessing
import random
import socket
import threading
import time

import soaklib
from soaklib import check, say

SOURCES = [f"127.0.0.{i}" for i in range(1, 17)]  # spreads the client ports


async def one_connection(rng, local, counts):
    mode = rng.random()
    try:
        if mode < 0.05:  # reset inside the request line
            s = await soaklib.aconnect(local=local)
            await asyncio.get_running_loop().sock_sendall(s, b"GET /eve")
            soaklib.reset(s)
            counts["cut in request"] += 1
            return
        if mode < 0.15:  # gone before the greeting could be read
            s = await soaklib.aconnect(local=local)
            await asyncio.get_running_loop().sock_sendall(s, b"GET /events HTTP/1.1\r\nHost: churn\r\n\r\n")
            s.close()
            counts["closed at once"] += 1
            return
        stream = await soaklib.AsyncStream.open(local=local)
        if mode < 0.40:
            stream.close(hard=True)
            counts["reset after greeting"] += 1
            return
        if rng.random() < 0.3:  # stay for an event (or a short while)
            try:
                await asyncio.wait_for(stream.read_some(), timeout=0.05)
            except asyncio.TimeoutError:
                pass
        stream.close()
        counts["clean close"] += 1
    except (ConnectionError, OSError) as error:
        counts["client errors"] += 1
        counts.setdefault("first error", repr(error))


async def churn_worker(total, concurrency, seed):
    soaklib.raise_nofile()
    rng = random.Random(seed)
    counts = {"clean close": 0, "reset after greeting": 0, "closed at once": 0, "cut in request": 0,
              "client errors": 0}
    next_index = 0

    async def lane():
        nonlocal next_index
        while next_index < total:
            index = next_index
            next_index += 1
            await one_connection(random.Random(rng.getrandbits(64)), SOURCES[index % len(SOURCES)], counts)

    await asyncio.gather(*(lane() for _ in range(concurrency)))
    return counts


def run_worker(job):
    total, concurrency, seed = job
    return asyncio.run(churn_worker(total, concurrency, seed))


class Poster(threading.Thread):
    """Broadcasts on one keep-alive connection until stopped."""

    def __init__(self, interval):
        super().__init__(daemon=True)
        self.interval = interval
        self.stop = threading.Event()
        self.sent = 0
        self.refused = 0
        self.error = None

    def run(self):
        try:
            s = soaklib.connect()
            while not self.stop.is_set():
                s.sendall(soaklib.webhook_request({"status": "churn", "took": "0s", "url": "u",
                                                   "content": f"broadcast {self.sent}"}))
                reply = soaklib.read_reply(s)
                if reply is None or reply[0] != 200:
                    self.refused += 1
                self.sent += 1
                self.stop.wait(self.interval)
            s.close()
        except OSError as error:
            self.error = error


def churn(total, concurrency, procs, seed):
    per = [total // procs + (1 if i < total % procs else 0) for i in range(procs)]
    jobs = [(n, max(1, concurrency // procs), seed + i) for i, n in enumerate(per)]
    with multiprocessing.get_context("fork").Pool(procs) as pool:
        results = pool.map(run_worker, jobs)
    merged = {}
    for result in results:
        for key, value in result.items():
            if key == "first error":
                merged.setdefault(key, value)
            else:
                merged[key] = merged.get(key, 0) + value
    return merged


def main():
    args, binary = soaklib.arguments(
        connections=10000, concurrency=400, procs=4,
        warmup=(0, "default: a tenth of --connections, 2000 at most"), post_interval=0.005, rss_slack_mib=8.0, seed=11)
    warmup = args.warmup or max(100, min(2000, args.connections // 10))

    with soaklib.Service(binary).start() as service:
        fresh_fds = service.fd_count()
        churn(warmup, args.concurrency, args.procs, args.seed + 1000)
        service.wait_total(0, timeout=60)
        service.wait_for(lambda: service.fd_count() <= fresh_fds, 30, "descriptors back after the warm-up")
        warm_rss = service.rss_kib()
        warm_fds = service.fd_count()
        connects_before = service.count(b"New SSE client connected.")

        poster = Poster(args.post_interval)
        poster.start()
        started = time.monotonic()
        counts = churn(args.connections, args.concurrency, args.procs, args.seed)
        elapsed = time.monotonic() - started
        poster.stop.set()
        poster.join(30)

        service.wait_total(0, timeout=120)
        drained = time.monotonic() - started - elapsed
        service.wait_for(lambda: service.fd_count() <= warm_fds, 60,
                         f"descriptors back to {warm_fds} (now {service.fd_count()})")
        settled = time.monotonic() - started - elapsed
        time.sleep(1)
        after_rss = service.rss_kib()
        after_fds = service.fd_count()
        connects = service.count(b"New SSE client connected.") - connects_before
        disconnects_total = service.count(b"SSE client disconnected.")
        connects_total = service.count(b"New SSE client connected.")

        say(f"churn: {args.connections} connections in {elapsed:.1f}s "
            f"({args.connections / elapsed:.0f}/s, {args.concurrency} at once from {args.procs} processes)")
        for key, value in counts.items():
            say(f"  {key}: {value}")
        say(f"  stream clients registered: {connects}; broadcasts: {poster.sent} ({poster.refused} refused)")
        say(f"  last logged count: {service.last_total()} ({drained:.1f}s after the last client left;"
            f" descriptors back after {settled:.1f}s)")
        say(f"  descriptors: fresh {fresh_fds}, warm {warm_fds}, after {after_fds}")
        say(f"  RSS: warm {warm_rss / 1024:.1f} MiB, after {after_rss / 1024:.1f} MiB "
            f"({(after_rss - warm_rss) / 1024:+.1f} MiB)")

        check(poster.error is None, f"poster failed: {poster.error}")
        check(poster.refused == 0, f"{poster.refused} broadcasts not answered 200")
        check(counts["client errors"] == 0, f"{counts['client errors']} client errors: {counts.get('first error')}")
        check(connects_total == disconnects_total,
              f"{connects_total} connects logged but {disconnects_total} disconnects")
        check(after_fds <= warm_fds, f"descriptors {after_fds} after, {warm_fds} before")
        check(after_rss - warm_rss <= args.rss_slack_mib * 1024,
              f"RSS grew by {(after_rss - warm_rss) / 1024:.1f} MiB")
        check(soaklib.health(), "/health does not answer after the churn")
        service.check_log_lines()


if __name__ == "__main__":
    soaklib.run_scenario(main)
