#!/usr/bin/env python3
"""Queue pressure: many posts at once to many stream clients.

Many callers post at once, half of them pipelining all their posts in one
write, while many streams read, so that posts arrive much faster than the
broker fans them out: its queue fills and callers have to wait. Every caller
must get its 200 within the time bound (nothing deadlocks); every stream must
see each caller's events in the order they were posted (the queue keeps its
order); and once the readers are done, a last post must reach every stream
that was idle when it was fanned out (the broker still runs, its queue is
drained, and no stream stays busy after its reader has caught up).

The client must never be the slow side, or a stalled client would look like a
stalled service: the callers run in a process of their own, the stream
readers in processes of their own (each an asyncio loop over its share of the
streams), and the event parser is linear in the bytes. "The readers are done"
is measured, not waited for: no stream read a byte for --quiet seconds, and
every stream's socket is empty on both ends (nothing unsent on the service's
side, nothing unread on the client's). A stream whose write is still going out
when the last post is fanned out skips that post by design (events pass a busy
stream by), so the last post's check counts only the streams idle just before
it; since the readers are done, that should be all of them, and the script
says how many were not.

    queue_pressure.py --binary PATH [--streams 1000] [--callers 100] [--posts 20]
                      [--reader-procs 4]
"""

import asyncio
import re
import time

import soaklib
from soaklib import check, say

EVENT_RE = re.compile(rb'^\{"content":"([^"]*)",.*"url":"([^"]*)"\}$')
MARKER_URL = b"last"


# ---- Callers, in a process of their own.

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


async def all_callers(callers, posts, deadline):
    latencies = []
    started = time.monotonic()
    await asyncio.wait_for(asyncio.gather(*(caller(i, posts, latencies) for i in range(callers))), timeout=deadline)
    return latencies, time.monotonic() - started


# ---- Stream readers, in processes of their own.

class Tally:
    """What one stream received: event count, order faults, the posts seen, the last post."""

    def __init__(self):
        self.delivered = 0
        self.out_of_order = 0
        self.seen = set()
        self.last = {}
        self.got_marker = False

    def __call__(self, data):
        match = EVENT_RE.match(data)
        if match is None:
            self.out_of_order += 1  # not an event of this run: counted as a fault
            return
        content, url = match.groups()
        if url == MARKER_URL:
            self.got_marker = True
            return
        self.delivered += 1
        n = int(content)
        self.seen.add((url, n))
        if self.last.get(url, -1) >= n:
            self.out_of_order += 1
        self.last[url] = n


async def read_streams(conn, first, count):
    streams = []
    for batch in range(first, first + count, 100):
        streams += await asyncio.gather(*(soaklib.AsyncStream.open(local=f"127.0.4.{1 + i % 200}", on_event=Tally())
                                          for i in range(batch, min(batch + 100, first + count))))

    def answer(command):
        if command == "status":
            return {stream.address: (stream.bytes_read, stream.last_read, stream.on_event.got_marker)
                    for stream in streams}
        tallies = [stream.on_event for stream in streams]  # "report", the last
        return (sum(t.delivered for t in tallies), sum(t.out_of_order for t in tallies),
                set().union(*(t.seen for t in tallies)))

    await soaklib.read_until_told(conn, streams, [stream.address for stream in streams], answer, "report")


def readers_process(conn, first, count):
    asyncio.run(read_streams(conn, first, count))


class Readers:
    """The reader processes, asked over a pipe each."""

    def __init__(self, streams, procs):
        shares = soaklib.spread(streams, procs)
        self.workers = [soaklib.Worker(readers_process, first, count) for first, count in shares]
        self.addresses = []
        for worker in self.workers:
            check(worker.link.poll(120), "a reader process did not open its streams")
            self.addresses += worker.link.recv()

    def status(self):
        merged = {}
        for answer in soaklib.ask(self.workers, "status"):
            merged.update(answer)
        return merged

    def report(self):
        delivered, out_of_order, seen = 0, 0, set()
        for d, o, s in soaklib.ask(self.workers, "report"):
            delivered, out_of_order, seen = delivered + d, out_of_order + o, seen | s
        for worker in self.workers:
            worker.proc.join(30)
        return delivered, out_of_order, seen

    def kill(self):
        for worker in self.workers:
            worker.kill()


# ---- The service's side of each stream, from the kernel's socket tables.

def stream_queues(addresses):
    """Per stream (the client's address): (unsent on the service's side, unread on the client's)."""
    table = soaklib.tcp_queues()
    service = {remote: tx for (local, remote), (tx, _) in table.items() if local[1] == soaklib.PORT}
    client = {local: rx for (local, remote), (_, rx) in table.items() if remote[1] == soaklib.PORT}
    return {address: (service.get(address, 0), client.get(address, 0)) for address in addresses}


def wait_readers_done(readers, quiet, timeout):
    """Waits until no stream has read for `quiet` seconds and every stream's
    socket is empty at both ends. Returns (seconds waited, sorted per stream:
    the seconds from its last read until both ends were seen empty, and its
    queues when last seen not empty), or fails naming what was left."""
    started = time.monotonic()
    idle_since = {}
    last_busy = {}  # per stream, its queues when last seen not empty
    while True:
        now = time.monotonic()
        status = readers.status()
        queues = stream_queues(readers.addresses)
        for address, (unsent, unread) in queues.items():
            if unsent or unread:
                idle_since.pop(address, None)
                last_busy[address] = (unsent, unread)
            else:
                idle_since.setdefault(address, now)
        last_read = max((read for _, read, _ in status.values() if read is not None), default=started)
        if now - last_read >= quiet and len(idle_since) == len(queues):
            # A stream already empty when the watch began counts 0.
            lags = sorted((max(0.0, idle_since[a] - (read or started)) if a in last_busy else 0.0,
                           last_busy.get(a, (0, 0))) for a, (_, read, _) in status.items())
            return now - started, lags
        if now - started > timeout:
            busy = sum(1 for u, r in queues.values() if u or r)
            unsent = sum(1 for u, _ in queues.values() if u)
            unread = sum(1 for _, r in queues.values() if r)
            check(False, f"readers not done after {timeout:.0f}s: {busy} streams not empty "
                         f"({unsent} with unsent bytes at the service, {unread} with unread bytes at the client), "
                         f"last read {now - last_read:.1f}s ago")
        time.sleep(0.1)


def main():
    args, binary = soaklib.arguments(
        streams=1000, callers=100, posts=(20, "posts per caller, back to back"), reader_procs=4, deadline=120.0,
        quiet=(1.0, "seconds without a read for the readers to be done"))
    soaklib.raise_nofile()
    with soaklib.Service(binary).start() as service:
        fresh_fds = service.fd_count()
        readers = Readers(args.streams, args.reader_procs)
        try:
            service.wait_total(args.streams, 30)
            callers = soaklib.Worker(soaklib.report_outcome, all_callers, args.callers, args.posts, args.deadline)
            latencies, elapsed = soaklib.outcome(callers, args.deadline + 30, "the callers")

            drained, lags = wait_readers_done(readers, args.quiet, 120)
            idle = {address for address, (unsent, unread) in stream_queues(readers.addresses).items()
                    if not unsent and not unread}
            marker = {"status": "queue", "took": "0s", "url": MARKER_URL.decode(), "content": "drained"}
            check(soaklib.post(marker) == 200, "the last post failed")
            deadline = time.monotonic() + 10
            while True:
                got = {address for address, (_, _, marked) in readers.status().items() if marked}
                if idle <= got or time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            delivered, out_of_order, seen = readers.report()
        finally:
            readers.kill()

        total = args.callers * args.posts
        latencies.sort()
        slowest, (unsent, unread) = lags[-1]
        late = [busy for lag, busy in lags if lag > 1.0]
        # Held by the kernel: unsent at the service while nothing waited to
        # be read at the client (the peer's window), not a slow reader.
        held = sum(1 for u, r in late if u and not r)
        say(f"queue pressure: {args.callers} callers x {args.posts} posts = {total} posts at once, "
            f"{args.streams} streams ({args.reader_procs} reader processes, callers in their own)")
        say(f"  all {len(latencies)} answered 200 in {elapsed:.1f}s ({total / elapsed:.0f} posts/s); answer "
            f"median {latencies[len(latencies) // 2] * 1000:.1f} ms, p99 "
            f"{latencies[int(len(latencies) * 0.99)] * 1000:.1f} ms, max {latencies[-1] * 1000:.1f} ms")
        say(f"  events delivered {delivered} ({delivered / args.streams:.1f} per stream); posts seen by at least "
            f"one stream {len(seen)} of {total}; out of order {out_of_order}")
        say(f"  readers done {drained:.1f}s after the last answer; from a stream's last read to both ends of its "
            f"socket seen empty: median {lags[len(lags) // 2][0] * 1000:.0f} ms, max {slowest * 1000:.0f} ms "
            f"(last seen with {unsent} bytes unsent at the service, {unread} unread at the client); "
            f"{len(late)} streams over 1 s, {held} of them with bytes unsent and none unread")
        say(f"  last post: {len(idle)} of {args.streams} streams idle before it, reached {len(idle & got)} of them "
            f"({len(got - idle)} of the others)")
        check(len(latencies) == total, f"only {len(latencies)} of {total} posts answered")
        check(service.count(b"Received webhook: status=queue") == total + 1, "log misses accepted webhooks")
        check(out_of_order == 0, f"{out_of_order} events out of their callers' order")
        check(idle <= got, f"the last post missed {len(idle - got)} of the {len(idle)} idle streams")
        service.wait_total(0, timeout=60)
        service.wait_descriptors(fresh_fds)
        service.check_log_lines()


if __name__ == "__main__":
    soaklib.run_scenario(main)
