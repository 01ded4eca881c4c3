#!/usr/bin/env python3
"""Unread log: standard error a pipe that nobody reads, under webhook load.

The service's standard error is a pipe this script does not read for
--unread seconds, as a terminal paused with Ctrl-S or a `| tee` on a full
disk would leave it, while callers post webhooks at --rate posts/s and
streams read. Throughout, every post must be answered 200 and /health must
answer (the script reports its slowest answer); the process must not exit
(no loop may wait for the log, so the broker's stall watchdog has no cause).
Then the pipe is read again: the log must say how many lines it dropped,
exactly as many as webhook_sse_log_lines_dropped_total on the admin port,
every accepted post must be either a logged line or one of those dropped,
every line must be whole, each stream must have received every event, and a
SIGTERM must still end the service cleanly with its last line written.

The callers run in a process of their own, the stream readers in processes
of their own (each an asyncio loop over its share, the parser linear in its
bytes), so that neither is the slow side.

    unread_log.py --binary PATH [--unread 10] [--rate 3000] [--streams 8]
"""

import array
import asyncio
import fcntl
import os
import re
import signal
import socket
import subprocess
import termios
import threading
import time

import soaklib
from soaklib import check, say

ADMIN_PORT = 9090
URL_PAD = "u" * 200  # long lines fill the log's 4 MiB buffer sooner
DROP_NOTE_RE = re.compile(rb"log: (\d+) lines dropped while standard error was not read$")


class UnreadLogService:
    """The service with its standard error a pipe read only once asked; killed by PID."""

    def __init__(self, binary):
        env = dict(os.environ, WEBHOOK_SSE_ADMIN_LISTEN=f"127.0.0.1:{ADMIN_PORT}")
        check(not soaklib.port_in_use(), "port 8081 is busy")
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen([binary], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=write_end,
                                     env=env, close_fds=True)
        os.close(write_end)
        self.pipe = read_end
        self.log = bytearray()
        self.reader = None
        deadline = time.monotonic() + 30
        while not soaklib.port_holder_is(self.proc.pid):
            check(self.proc.poll() is None, "the service exited at start")
            check(time.monotonic() < deadline, "the service did not listen")
            time.sleep(0.01)

    def pipe_bytes(self):
        """Bytes in the pipe, not yet read."""
        buf = array.array("i", [0])
        fcntl.ioctl(self.pipe, termios.FIONREAD, buf)
        return buf[0]

    def start_reading(self):
        def drain():
            while True:
                chunk = os.read(self.pipe, 1 << 16)
                if not chunk:
                    return
                self.log += chunk
        self.reader = threading.Thread(target=drain, daemon=True)
        self.reader.start()

    def alive(self):
        return self.proc.poll() is None

    def kill(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


def http_get(port, path, timeout):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: soak\r\nConnection: close\r\n\r\n".encode())
        data = bytearray()
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    return int(head.split()[1]), body


def metrics():
    return soaklib.metrics(ADMIN_PORT)


# ---- Callers, in a process of their own.

async def caller(index, connections, rate, stop_at, tally):
    loop = asyncio.get_running_loop()
    s = await soaklib.aconnect(local=f"127.0.6.{1 + index % 200}")
    buf = b""
    interval = connections / rate
    due = time.monotonic()
    n = 0
    try:
        while time.monotonic() < stop_at:
            payload = {"status": "unread", "took": "1s", "url": f"https://ci.example/{URL_PAD}/{index}/{n}",
                       "content": f"{index}-{n}"}
            status, buf = await soaklib.apost_on(s, payload, buf)
            tally[status] = tally.get(status, 0) + 1
            n += 1
            due += interval
            delay = due - time.monotonic()
            if delay > 0:
                await asyncio.sleep(delay)
    finally:
        s.close()


async def all_callers(connections, rate, seconds):
    tally = {}
    stop_at = time.monotonic() + seconds
    await asyncio.gather(*(caller(i, connections, rate, stop_at, tally) for i in range(connections)))
    return tally


# ---- Stream readers, in processes of their own.

class Count:
    def __init__(self):
        self.events = 0

    def __call__(self, data):
        if b'"status":"unread"' in data:
            self.events += 1


async def read_streams(conn, count):
    streams = [await soaklib.AsyncStream.open(local=f"127.0.7.{1 + i}", on_event=Count()) for i in range(count)]
    # "count" and, the last, "stop" are answered alike: each stream's count.
    await soaklib.read_until_told(conn, streams, "open", lambda _: [stream.on_event.events for stream in streams],
                                  "stop")


def readers_process(conn, count):
    asyncio.run(read_streams(conn, count))


# ---- /health, probed throughout from a thread.

class HealthProbe:
    def __init__(self, every=0.05):
        self.every = every
        self.answers = 0
        self.failures = []
        self.slowest = 0.0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop.wait(self.every):
            started = time.monotonic()
            try:
                status, body = http_get(soaklib.PORT, "/health", 5)
                ok = status == 200 and body == b"OK"
            except OSError as error:
                ok, status = False, repr(error)
            took = time.monotonic() - started
            self.slowest = max(self.slowest, took)
            if ok:
                self.answers += 1
            else:
                self.failures.append(status)


def main():
    args, binary = soaklib.arguments(
        unread=(10.0, "seconds standard error is not read, under load"),
        rate=(3000.0, "posts per second, all callers together"), connections=32, streams=8, reader_procs=2)
    soaklib.raise_nofile()

    service = UnreadLogService(binary)
    readers = []
    try:
        for _, count in soaklib.spread(args.streams, args.reader_procs):
            readers.append(soaklib.Worker(readers_process, count))
        for reader in readers:
            check(reader.link.poll(60) and reader.link.recv() == "open", "a reader process did not open its streams")
        deadline = time.monotonic() + 30
        while metrics().get("webhook_sse_streams_open") != args.streams:
            check(time.monotonic() < deadline, "the streams did not all open")
            time.sleep(0.05)

        probe = HealthProbe()
        probe.thread.start()
        started = time.monotonic()
        callers = soaklib.Worker(soaklib.report_outcome, all_callers, args.connections, args.rate, args.unread)
        tally = soaklib.outcome(callers, args.unread + 60, "the callers")
        loaded = time.monotonic() - started
        check(service.alive(), f"the service exited with status {service.proc.returncode} while its log was not read")
        unread_figures = metrics()
        dropped_unread = unread_figures.get("webhook_sse_log_lines_dropped_total", 0)
        in_pipe = service.pipe_bytes()

        # Read at last; one more post goes through after it.
        service.start_reading()
        check(soaklib.post({"status": "unread", "took": "0s", "url": "last", "content": "after"}) == 200,
              "the post after the drain failed")
        answered = tally.get(200, 0) + 1
        deadline = time.monotonic() + 30
        while True:
            counts = sum(soaklib.ask(readers, "count"), [])
            if min(counts) >= answered or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        deadline = time.monotonic() + 10
        while DROP_NOTE_RE.search(bytes(service.log)) is None and time.monotonic() < deadline:
            time.sleep(0.05)
        probe.stop.set()
        probe.thread.join(10)
        figures = metrics()
        check(service.alive(), "the service exited after its log was read again")

        # A clean stop: its last line is written.
        soaklib.ask(readers, "stop")
        os.kill(service.proc.pid, signal.SIGTERM)
        status = service.proc.wait(15)
        service.reader.join(10)
    finally:
        for reader in readers:
            reader.kill()
        service.kill()

    log = bytes(service.log)
    lines = log.splitlines()
    notes = [int(m.group(1)) for m in map(DROP_NOTE_RE.search, lines) if m]
    received = log.count(b"Received webhook: status=unread,")
    dropped = int(figures.get("webhook_sse_log_lines_dropped_total", 0))
    say(f"unread log: {args.unread:.0f} s unread under {args.rate:.0f} posts/s over {args.connections} connections, "
        f"{args.streams} streams")
    say(f"  posts: {sum(tally.values())} sent in {loaded:.1f}s, answers {dict(sorted(tally.items()))}, "
        f"then 1 after the drain")
    say(f"  /health: {probe.answers} answered OK, {len(probe.failures)} failed, slowest {probe.slowest * 1000:.0f} ms")
    say(f"  events per stream: min {min(counts)}, max {max(counts)} of {answered}; "
        f"skipped busy {int(figures.get('webhook_sse_deliveries_skipped_busy_total', 0))}")
    say(f"  log: {dropped_unread:.0f} lines dropped by the end of the unread time ({in_pipe} bytes waiting in the pipe), "
        f"{dropped} in all; {len(notes)} note(s) saying {sum(notes)}; {received} accepted posts logged; "
        f"exit status {status} after SIGTERM")
    check(set(tally) == {200}, f"posts not answered 200: {tally}")
    check(not probe.failures, f"/health failed {len(probe.failures)} times: {probe.failures[:5]}")
    check(dropped_unread > 0, "no line was dropped: the unread time or the rate is too small to fill the buffer")
    check(notes and sum(notes) == dropped, f"the log says {sum(notes)} lines dropped, the metric {dropped}")
    check(received + dropped == answered, f"{received} accepted posts logged and {dropped} dropped, of {answered}")
    check(min(counts) == answered, f"a stream missed events: {counts} of {answered}")
    check(b"broker: work waiting" not in log, "the stall watchdog fired")
    for line in lines:
        check(soaklib.LOG_PREFIX_RE.match(line) is not None, f"log line without prefix: {line[:200]!r}")
    check(status == 0 and lines and lines[-1].endswith(b"Shutdown complete"),
          f"the stop: status {status}, last line {lines[-1][:200] if lines else b''!r}")


if __name__ == "__main__":
    soaklib.run_scenario(main)
