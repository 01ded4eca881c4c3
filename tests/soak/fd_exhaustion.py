#!/usr/bin/env python3
"""Descriptor exhaustion: the service under a low open-file limit.

The service runs with RLIMIT_NOFILE 512 (as under `ulimit -n 512`). Streams
are asked for one after another: once fewer descriptors than the reserve
(the larger of 256 and 2 % of the limit) are left, each new one is refused
at once with 503, so that streams never use the descriptors up. Then 400
plain connections (a /health each, kept alive) use up the rest: the service
must log "http: Accept error: ...; retrying in ..." with a pause that starts
at 5ms, doubles and stops at 1s; keep serving what it holds (a health probe
and a webhook on connections opened before, an event reaching every held
stream); and, once clients leave, accept the waiting connections and new
ones again.

    fd_exhaustion.py --binary PATH [--limit 512] [--streams 400] [--flood 400]
"""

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


def reserve_for(limit):
    return max(256, limit // 50)


async def ask_stream(index):
    """A stream, greeted; or the status and body of its refusal."""
    s = await soaklib.aconnect(local=f"127.0.3.{1 + index % 200}")
    await asyncio.get_running_loop().sock_sendall(s, b"GET /events HTTP/1.1\r\nHost: nofile\r\n\r\n")
    buf = await soaklib.arecv_until(s, b"\r\n\r\n")
    if buf.startswith(b"HTTP/1.1 200"):
        stream = soaklib.AsyncStream(s)
        stream.raw += buf.split(b"\r\n\r\n", 1)[1]
        stream._parse()
        while not stream.events:
            await stream.read_some()
        stream.events.clear()
        return stream
    status, _ = await soaklib.aread_reply(s, buf)
    body = buf.split(b"\r\n\r\n", 1)[1]
    s.close()
    return status, body


async def flood(index):
    """Connects and asks /health; returns the socket and its task waiting for the answer."""
    s = await soaklib.aconnect(local=f"127.0.3.{1 + index % 200}")
    await asyncio.get_running_loop().sock_sendall(s, b"GET /health HTTP/1.1\r\nHost: nofile\r\n\r\n")

    async def answered():
        status, _ = await soaklib.aread_reply(s)
        check(status == 200, f"a flooding connection got {status}")
        return s

    return s, asyncio.create_task(answered())


async def scenario(service, args):
    # Opened before the limit is reached, and used while it is.
    probe = await soaklib.aconnect()
    poster = await soaklib.aconnect()
    status, probe_buf = await probe_health(probe, b"")
    check(status == 200, "no /health before the flood")

    held, refusal = [], None
    while refusal is None and len(held) < args.streams:
        outcome = await ask_stream(len(held))
        if isinstance(outcome, tuple):
            refusal, at_refusal = outcome, service.fd_count()
        else:
            held.append(outcome)
    check(refusal is not None, f"{len(held)} streams and none refused")
    reserve = reserve_for(args.limit)
    say(f"  {len(held)} streams served, then refused with {refusal[0]} {refusal[1]!r} at {at_refusal} "
        f"descriptors (limit {args.limit}, reserve {reserve})")
    check(held, "no stream was served at all")
    check(refusal == (503, b"Service unavailable\n"), f"the refused stream got {refusal}")
    check(abs(at_refusal - (args.limit - reserve)) <= 5, f"refused at {at_refusal} descriptors open")
    more = [await ask_stream(i) for i in range(5)]
    check(all(isinstance(m, tuple) and m[0] == 503 for m in more), "a stream was served past the reserve")

    opened = [await flood(i) for i in range(args.flood)]
    await asyncio.sleep(args.hold)
    served = [(s, task) for s, task in opened if task.done() and not task.exception()]
    waiting = [(s, task) for s, task in opened if not task.done()]
    seen = pauses(service.log())
    say(f"  then {len(served)} of {args.flood} plain connections served, {len(waiting)} waiting; {len(seen)} accept "
        f"errors logged (pauses {', '.join(str(p) + 'ms' for _, p in seen[:12])}{' ...' if len(seen) > 12 else ''})")
    check(waiting, "the limit was never reached")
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
    leaving = served[:args.leave]
    for s, _ in leaving:
        s.close()
    started = time.monotonic()
    results = await asyncio.wait_for(asyncio.gather(*(task for _, task in waiting), return_exceptions=True), 15)
    recovered = time.monotonic() - started
    failures = [r for r in results if isinstance(r, BaseException)]
    check(not failures, f"{len(failures)} waiting connections failed: {failures[:1]}")
    say(f"  {len(leaving)} clients left: the {len(waiting)} waiting connections were served within {recovered:.2f}s")
    check(await asyncio.to_thread(soaklib.health), "a new connection is not served after clients left")

    for s, _ in opened:
        s.close()
    for stream in held:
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
    args, binary = soaklib.arguments(limit=512, streams=(400, "at most this many asked for"), flood=400, leave=200,
                                     hold=(3.0, "seconds out of descriptors"))
    soaklib.raise_nofile()

    with soaklib.Service(binary, nofile=args.limit).start() as service:
        fresh_fds = service.fd_count()
        say(f"descriptor exhaustion: limit {args.limit}, {fresh_fds} descriptors at start")
        asyncio.run(scenario(service, args))
        service.wait_total(0, timeout=30)
        check(soaklib.health(), "/health does not answer at the end")
        service.wait_descriptors(fresh_fds)
        say(f"  last logged count 0; descriptors {fresh_fds} at start, {service.fd_count()} at the end")
        service.check_log_lines()


if __name__ == "__main__":
    soaklib.run_scenario(main)
