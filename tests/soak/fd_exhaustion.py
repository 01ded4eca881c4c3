#!/usr/bin/env python3
"""Descriptor exhaustion: the service under a low open-file limit.

The service runs with RLIMIT_NOFILE 256 (as under `ulimit -n 256`) and gets
400 stream connections. Once its descriptors run out it must log
"http: Accept error: ...; retrying in ..." with a pause that starts at 5ms,
doubles and stops at 1s; keep serving what it holds (a health probe and a
webhook on connections opened before, an event reaching every held stream);
and, once clients leave, accept the waiting connections and new ones again.

    fd_exhaustion.py --binary PATH [--limit 256] [--streams 400]
"""

import argparse
import asyncio
import re
import time

import soaklib
from soaklib import check, say

PAUSE_RE = re.compile(rb"http: Accept error: accept tcp \[::\]:8081: accept4: ([^;]*); retrying in (\d+)(ms|s)\n")


def pauses(log):
    found = []
    for reason, value, unit in PAUSE_RE.findall(log):
        found.append((reason.decode(), int(value) * (1000 if unit == b"s" else 1)))
    return found


def growing(sequence):
    """Pauses from one run of failures: 5, 10, 20, ... 640, 1000, 1000, ..."""
    expected = 5
    for value in sequence:
        if value != expected:
            return False
        expected = min(expected * 2, 1000)
    return True


async def open_stream(index):
    """Connects and asks for a stream; returns the socket and its task reading the greeting."""
    s = await soaklib.aconnect(local=f"127.0.3.{1 + index % 200}")
    await asyncio.get_running_loop().sock_sendall(s, b"GET /events HTTP/1.1\r\nHost: nofile\r\n\r\n")
    stream = soaklib.AsyncStream(s)
    task = asyncio.create_task(greeted(stream))
    return stream, task


async def greeted(stream):
    head = await soaklib.arecv_until(stream.sock, b"\r\n\r\n")
    stream.raw += head.split(b"\r\n\r\n", 1)[1]
    stream._parse()
    while not stream.events:
        await stream.read_some()
    stream.events.clear()
    return stream


async def scenario(service, args):
    loop = asyncio.get_running_loop()
    # Opened before the limit is reached, and used while it is.
    probe = await soaklib.aconnect()
    poster = await soaklib.aconnect()
    status, probe_buf = await probe_health(probe, b"")
    check(status == 200, "no /health before the flood")

    opened = [await open_stream(i) for i in range(args.streams)]
    await asyncio.sleep(args.hold)
    held = [stream for stream, task in opened if task.done() and not task.exception()]
    waiting = [(stream, task) for stream, task in opened if not task.done()]
    log = service.log()
    seen = pauses(log)
    say(f"  {len(held)} streams served, {len(waiting)} waiting; {len(seen)} accept errors logged "
        f"(pauses {', '.join(str(p) + 'ms' for _, p in seen[:12])}{' ...' if len(seen) > 12 else ''})")
    check(len(held) < args.streams, "the limit was never reached")
    check(len(held) > 0, "no stream was served at all")
    check(len(seen) >= 10, f"only {len(seen)} accept errors logged")
    check(all(reason == "too many open files" for reason, _ in seen), f"accept errors: {seen[:3]}")
    check(growing([p for _, p in seen]), f"pauses do not start at 5ms and double to 1s: {seen[:12]}")

    # Still serving what it holds.
    status, probe_buf = await probe_health(probe, probe_buf)
    check(status == 200, "/health on a held connection failed while descriptors ran out")
    readers = [asyncio.create_task(stream.read_some()) for stream in held]
    status, _ = await soaklib.apost_on(poster, {"status": "nofile", "took": "0s", "url": "u", "content": "held"})
    check(status == 200, f"webhook on a held connection answered {status}")
    done, pending = await asyncio.wait(readers, timeout=10)
    got = sum(1 for stream in held if any(b'"content":"held"' in event for event in stream.events))
    for task in pending:
        task.cancel()
    say(f"  while out of descriptors: /health OK, webhook 200, event reached {got} of {len(held)} held streams")
    check(got == len(held), f"event reached only {got} of {len(held)} held streams")

    # Clients leave: the waiting connections get served, and new ones too.
    leaving = held[:args.leave]
    for stream in leaving:
        stream.close()
    started = time.monotonic()
    results = await asyncio.wait_for(asyncio.gather(*(task for _, task in waiting), return_exceptions=True), 15)
    recovered = time.monotonic() - started
    failures = [r for r in results if isinstance(r, BaseException)]
    check(not failures, f"{len(failures)} waiting streams failed: {failures[:1]}")
    say(f"  {len(leaving)} clients left: the {len(waiting)} waiting streams were served within {recovered:.2f}s")
    check(await asyncio.to_thread(soaklib.health), "a new connection is not served after clients left")
    open_now = args.streams - len(leaving)
    await asyncio.to_thread(service.wait_total, open_now, 15)

    for stream, _ in opened:
        stream.close()
    probe.close()
    poster.close()


async def probe_health(sock, buf):
    loop = asyncio.get_running_loop()
    await loop.sock_sendall(sock, b"GET /health HTTP/1.1\r\nHost: nofile\r\n\r\n")
    buf = await soaklib.arecv_until(sock, b"OK", buf=buf)
    head, rest = buf.split(b"\r\n\r\n", 1)
    return int(head.split()[1]), rest[2:]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary")
    parser.add_argument("--limit", type=int, default=256)
    parser.add_argument("--streams", type=int, default=400)
    parser.add_argument("--leave", type=int, default=200)
    parser.add_argument("--hold", type=float, default=3.0, help="seconds out of descriptors")
    args = parser.parse_args()
    binary = soaklib.find_binary(args.binary)
    soaklib.raise_nofile()

    with soaklib.Service(binary, nofile=args.limit).start() as service:
        fresh_fds = service.fd_count()
        say(f"descriptor exhaustion: limit {args.limit}, {args.streams} streams, {fresh_fds} descriptors at start")
        asyncio.run(scenario(service, args))
        service.wait_total(0, timeout=30)
        check(soaklib.health(), "/health does not answer at the end")
        service.wait_for(lambda: service.fd_count() <= fresh_fds, 30, "descriptors back to their baseline")
        say(f"  last logged count 0; descriptors {fresh_fds} at start, {service.fd_count()} at the end")
        service.check_log_lines()
    print("1 passed, 0 failed")


if __name__ == "__main__":
    soaklib.run_scenario(main)
