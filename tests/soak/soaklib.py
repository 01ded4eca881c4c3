"""Shared pieces of the bad-input, soak and fault scripts.

Everything here talks to the service binary on 127.0.0.x port 8081 only: it
starts the binary, finds out that the listening socket really is its own
(port 8081 is shared with other test runs, which may hold it for a while),
reads its log, its descriptors and its memory from /proc, and kills it by
PID. Clients are plain sockets, blocking or asyncio, standard library only.
"""

import argparse
import asyncio
import json
import multiprocessing
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time
from typing import NamedTuple

PORT = 8081
HOST = "127.0.0.1"
GREETING = b'data: {"type":"connected"}\n\n'
TOTAL_RE = re.compile(rb"SSE client (?:connected|disconnected)\. Total: (\d+)")
LOG_PREFIX_RE = re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
# What a line the service logs at most once a second adds: the count of the
# lines of its reason held back since the last one.
HELD_BACK_RE = re.compile(rb" \xe2\x80\xa6 and ([\d,]+) more in the last second$")


def count_limited(log, prefix, reason):
    """Lines of a reason the service logs at most once a second, counted in
    `log`: each line that starts with `prefix` (after the date) is one, plus
    the lines it says were held back; a line of the `reason` alone, which the
    log writer adds when no later line came, adds only those."""
    total = 0
    for line in log.splitlines():
        message = line[20:]
        held = HELD_BACK_RE.search(message)
        more = int(held.group(1).replace(b",", b"")) if held else 0
        if message.startswith(prefix):
            total += 1 + more
        elif held and message[:held.start()] == reason:
            total += more
    return total


class Failure(Exception):
    """A check of a soak or fault script did not hold."""


def check(ok, what):
    if not ok:
        raise Failure(what)


def say(*parts):
    print(*parts, flush=True)


# ---- The service process.

TCP_LISTEN = "0A"
TCP_TIME_WAIT = "06"


class TcpSocket(NamedTuple):
    state: str          # as the kernel writes it: TCP_LISTEN, TCP_TIME_WAIT, ...
    tx_queued: int      # bytes sent and not yet acknowledged
    remote_ipv4: bytes  # the last four bytes of the remote address, in network order
    inode: str


def tcp_sockets(port=PORT):
    """This network namespace's TCP sockets whose local port is `port`.

    IPv4 connections to the service's [::] socket show in /proc/net/tcp6 as
    ::ffff:a.b.c.d, whose last word the kernel writes in host byte order:
    `remote_ipv4` is a.b.c.d for both tables.
    """
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if int(fields[1].rsplit(":", 1)[1], 16) != port:
                        continue
                    remote = fields[2].rsplit(":", 1)[0]
                    found.append(TcpSocket(state=fields[3], tx_queued=int(fields[4].split(":")[0], 16),
                                           remote_ipv4=bytes.fromhex(remote[-8:])[::-1], inode=fields[9]))
        except FileNotFoundError:
            pass
    return found


def _listening_inodes(port):
    return {s.inode for s in tcp_sockets(port) if s.state == TCP_LISTEN}


def _socket_inodes(pid):
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except FileNotFoundError:
        pass
    return inodes


def port_holder_is(pid, port=PORT):
    return bool(_listening_inodes(port) & _socket_inodes(pid))


def port_in_use(port=PORT):
    return bool(_listening_inodes(port))


class Service:
    """One run of the service binary, started by us and killed by its PID."""

    def __init__(self, binary, nofile=None, wait_for_port=300, env=None):
        self.binary = binary
        self.nofile = nofile
        self.env = env  # settings on top of this process's environment
        self.wait_for_port = wait_for_port
        self.proc = None
        self.log_path = None
        self.start_attempts = 0

    def start(self, retry_busy=True):
        deadline = time.monotonic() + self.wait_for_port
        announced = False
        while True:
            if port_in_use():
                check(retry_busy and time.monotonic() < deadline, "port 8081 stayed busy")
                if not announced:
                    say("port 8081 is busy (another test run?); waiting for it")
                    announced = True
                time.sleep(1)
                continue
            if self._launch():
                return self
            check(retry_busy and time.monotonic() < deadline, "service failed to start: " + self.log_tail())
            time.sleep(1)

    def _launch(self):
        self.start_attempts += 1
        fd, self.log_path = tempfile.mkstemp(prefix="webhook-sse-soak-", suffix=".log")
        nofile = self.nofile

        def limits():
            if nofile is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        env = dict(os.environ, **self.env) if self.env else None
        self.proc = subprocess.Popen([self.binary], stdin=subprocess.DEVNULL, stdout=fd, stderr=fd,
                                     preexec_fn=limits, close_fds=True, env=env)
        os.close(fd)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False  # e.g. the port was taken between our look and its bind
            if port_holder_is(self.proc.pid):
                return True
            time.sleep(0.01)
        self.kill()
        return False

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait()

    def close(self):
        self.kill()
        if self.log_path and os.path.exists(self.log_path):
            os.unlink(self.log_path)

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        if kind is not None and self.log_path:
            # What the service said last (a sanitizer report included).
            print(f"--- service log, last lines (pid {self.pid}) ---\n{self.log_tail(40)}", file=sys.stderr)
        self.close()

    # What /proc and the log say.

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read()

    def log_tail(self, lines=5):
        try:
            return b"\n".join(self.log().splitlines()[-lines:]).decode(errors="replace")
        except (OSError, TypeError):
            return ""

    def totals(self):
        return [int(m) for m in TOTAL_RE.findall(self.log())]

    def last_total(self):
        totals = self.totals()
        return totals[-1] if totals else None

    def count(self, needle):
        return self.log().count(needle)

    def wait_for(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while True:
            if predicate():
                return
            check(self.alive(), f"service died while waiting for {what}: {self.log_tail()}")
            check(time.monotonic() < deadline, f"timed out waiting for {what}")
            time.sleep(0.02)

    def port_sockets(self):
        """States of this namespace's TCP sockets on port 8081, counted: {(state, tx queued?): n}."""
        states = {}
        for s in tcp_sockets():
            key = (s.state, s.tx_queued > 0)
            states[key] = states.get(key, 0) + 1
        return states

    def wait_total(self, total, timeout=30):
        self.wait_for(lambda: self.last_total() == total, timeout, f"logged count {total} (last: {self.last_total()})")

    def wait_descriptors(self, baseline, timeout=30, what="descriptors back to their baseline"):
        """Waits until the service holds no more descriptors than `baseline`
        (a count taken when it was fresh or warm): nothing leaked."""
        self.wait_for(lambda: self.fd_count() <= baseline, timeout, what)

    def fd_count(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def rss_kib(self):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def check_log_lines(self):
        """Every line has its date prefix: nothing split or forged a line, and no sanitizer spoke."""
        log = self.log()
        check(b"Sanitizer" not in log and b"runtime error:" not in log,
              "a sanitizer reported:\n" + log[log.find(b"==") if b"==" in log else 0:][:4000].decode(errors="replace"))
        for line in log.splitlines():
            check(LOG_PREFIX_RE.match(line) is not None, f"log line without prefix: {line[:200]!r}")


# ---- Blocking clients.

def connect(host=HOST, rcvbuf=None, timeout=10):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf is not None:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(timeout)
    s.connect((host, PORT))
    return s


def reset(s):
    """Closes with a reset instead of a clean close."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    s.close()


def read_reply(s, head=False, timeout=10):
    """One whole HTTP reply on `s` (Content-Length bodies only): (status, headers, body) or None."""
    s.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return None
        data += chunk
    head_bytes, rest = data.split(b"\r\n\r\n", 1)
    lines = head_bytes.split(b"\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        headers[name.strip().lower().decode()] = value.strip().decode(errors="replace")
    length = 0 if head else int(headers.get("content-length", "0"))
    while len(rest) < length:
        chunk = s.recv(65536)
        if not chunk:
            return None
        rest += chunk
    return status, headers, rest[:length]


def request(raw, timeout=10):
    """Sends `raw` on a fresh connection and reads one reply."""
    with connect(timeout=timeout) as s:
        s.sendall(raw)
        return read_reply(s, timeout=timeout)


def health(timeout=10):
    reply = request(b"GET /health HTTP/1.1\r\nHost: soak\r\n\r\n", timeout)
    return reply is not None and reply[0] == 200 and reply[2] == b"OK"


def webhook_request(payload, close=False):
    body = json.dumps(payload).encode()
    extra = b"Connection: close\r\n" if close else b""
    return (b"POST /webhook HTTP/1.1\r\nHost: soak\r\nContent-Type: application/json\r\n" + extra +
            b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)


def post(payload, timeout=10):
    reply = request(webhook_request(payload), timeout)
    return reply[0] if reply else None


class StreamClient:
    """A blocking /events client that parses the chunked event stream."""

    def __init__(self, host=HOST, rcvbuf=None, timeout=10):
        self.sock = connect(host, rcvbuf, timeout)
        self.sock.sendall(b"GET /events HTTP/1.1\r\nHost: soak\r\nAccept: text/event-stream\r\n\r\n")
        self.raw = b""
        self.body = b""

    def _fill(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return False
        self.sock.settimeout(remaining)
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            return False
        if not chunk:
            return False
        self.raw += chunk
        return True

    def _dechunk(self):
        while True:
            line_end = self.raw.find(b"\r\n")
            if line_end < 0:
                return
            size = int(self.raw[:line_end].split(b";")[0], 16)
            if len(self.raw) < line_end + 2 + size + 2:
                return
            self.body += self.raw[line_end + 2:line_end + 2 + size]
            self.raw = self.raw[line_end + 2 + size + 2:]

    def open(self, timeout=10):
        deadline = time.monotonic() + timeout
        while b"\r\n\r\n" not in self.raw:
            check(self._fill(deadline), "stream headers did not arrive")
        head, self.raw = self.raw.split(b"\r\n\r\n", 1)
        check(head.startswith(b"HTTP/1.1 200"), f"stream refused: {head[:100]!r}")
        check(self.next_event(timeout) == GREETING[len(b"data: "):-2], "no greeting on the stream")
        return self

    def next_event(self, timeout=10):
        """The data of the next event (keep-alive comments skipped), or None."""
        deadline = time.monotonic() + timeout
        while True:
            self._dechunk()
            while b"\n\n" in self.body:
                event, self.body = self.body.split(b"\n\n", 1)
                if event.startswith(b"data: "):
                    return event[len(b"data: "):]
            if not self._fill(deadline):
                return None

    def close(self):
        self.sock.close()


# ---- asyncio clients for the many-connection scripts.

async def aconnect(host=HOST, rcvbuf=None, local=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    if rcvbuf is not None:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    if local is not None:
        s.bind((local, 0))
    loop = asyncio.get_running_loop()
    try:
        await loop.sock_connect(s, (host, PORT))
    except BaseException:
        s.close()
        raise
    return s


async def arecv_until(s, marker, limit=1 << 20, buf=b""):
    loop = asyncio.get_running_loop()
    while marker not in buf:
        chunk = await loop.sock_recv(s, 65536)
        if not chunk:
            raise ConnectionError("closed before " + repr(marker))
        buf += chunk
        if len(buf) > limit:
            raise ConnectionError("too much data before " + repr(marker))
    return buf


async def apost_on(s, payload, buf=b""):
    """POST one webhook on an open keep-alive connection; returns (status, rest of buffer)."""
    await asyncio.get_running_loop().sock_sendall(s, webhook_request(payload))
    return await aread_reply(s, buf)


async def aread_reply(s, buf=b""):
    """Reads one reply with a Content-Length body; returns (status, rest of buffer)."""
    loop = asyncio.get_running_loop()
    buf = await arecv_until(s, b"\r\n\r\n", buf=buf)
    head, rest = buf.split(b"\r\n\r\n", 1)
    status = int(head.split(None, 2)[1])
    length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
    while len(rest) < length:
        chunk = await loop.sock_recv(s, 65536)
        if not chunk:
            raise ConnectionError("closed inside a reply")
        rest += chunk
    return status, rest[length:]


class AsyncStream:
    """An asyncio /events client that parses the chunked event stream in time
    linear in its bytes (offsets into one buffer, each consumed prefix cut
    once per read) and hands each event's data to `on_event`; by default it
    collects them in `events`. `bytes_read` counts every byte received."""

    def __init__(self, sock, on_event=None):
        self.sock = sock
        self.raw = bytearray()   # bytes not yet taken out of their chunk
        self.body = bytearray()  # chunk payloads not yet split into events
        self.events = []
        self.bytes_read = 0
        self.last_read = None    # time.monotonic() of the last byte
        self.on_event = on_event if on_event is not None else self.events.append

    @property
    def address(self):
        return self.sock.getsockname()

    @classmethod
    async def open(cls, host=HOST, rcvbuf=None, local=None, read_greeting=True, on_event=None):
        s = await aconnect(host, rcvbuf, local)
        stream = cls(s)
        loop = asyncio.get_running_loop()
        await loop.sock_sendall(s, b"GET /events HTTP/1.1\r\nHost: soak\r\n\r\n")
        if read_greeting:
            head = await arecv_until(s, b"\r\n\r\n")
            head, rest = head.split(b"\r\n\r\n", 1)
            if not head.startswith(b"HTTP/1.1 200"):
                raise ConnectionError("stream refused")
            stream.raw += rest
            stream._parse()
            while not stream.events:
                await stream.read_some()
            if stream.events[0] != GREETING[6:-2]:
                raise ConnectionError("no greeting")
            stream.events.clear()
        if on_event is not None:
            stream.on_event = on_event
        return stream

    async def read_some(self):
        chunk = await asyncio.get_running_loop().sock_recv(self.sock, 65536)
        if not chunk:
            raise ConnectionError("stream closed")
        self.bytes_read += len(chunk)
        self.last_read = time.monotonic()
        self.raw += chunk
        self._parse()

    def _parse(self):
        raw, at = self.raw, 0
        while True:
            line_end = raw.find(b"\r\n", at)
            if line_end < 0:
                break
            size = int(raw[at:line_end].split(b";")[0], 16)
            if len(raw) < line_end + 2 + size + 2:
                break
            self.body += raw[line_end + 2:line_end + 2 + size]
            at = line_end + 2 + size + 2
        del raw[:at]
        body, at = self.body, 0
        while (end := body.find(b"\n\n", at)) >= 0:
            if body.startswith(b"data: ", at):
                self.on_event(bytes(body[at + 6:end]))
            at = end + 2
        del body[:at]

    async def read_forever(self):
        try:
            while True:
                await self.read_some()
        except (ConnectionError, OSError):
            pass

    def close(self, hard=False):
        if hard:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        self.sock.close()


def _proc_address(text):
    """An address of /proc/net/tcp{,6} ("0100007F:1F90"): (ip, port); an
    IPv4-mapped IPv6 address comes back as its IPv4 address."""
    host, port = text.split(":")
    words = b"".join(bytes.fromhex(host[i:i + 8])[::-1] for i in range(0, len(host), 8))
    if len(words) == 4:
        return socket.inet_ntop(socket.AF_INET, words), int(port, 16)
    if words[:12] == bytes(10) + b"\xff\xff":
        return socket.inet_ntop(socket.AF_INET, words[12:]), int(port, 16)
    return socket.inet_ntop(socket.AF_INET6, words), int(port, 16)


def tcp_queues():
    """This namespace's TCP sockets: {(local, remote): (send queue, receive
    queue)}, each address as (ip, port); listening sockets left out."""
    queues = {}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[3] == "0A":
                    continue
                tx, rx = fields[4].split(":")
                queues[(_proc_address(fields[1]), _proc_address(fields[2]))] = (int(tx, 16), int(rx, 16))
    return queues


def metrics(port, host=HOST, timeout=10):
    """The admin port's /metrics as {sample name: value}."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(b"GET /metrics HTTP/1.0\r\nHost: soak\r\n\r\n")
        data = bytearray()
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    check(head.startswith(b"HTTP/1.") and b" 200 " in head.split(b"\r\n", 1)[0], f"/metrics answered {head[:40]!r}")
    samples = {}
    for line in body.decode().splitlines():
        if line and not line.startswith("#"):
            name, _, value = line.rpartition(" ")
            samples[name] = float(value)
    return samples


def tcp_memory_pages():
    """The pages the kernel's TCP sockets hold now, of every namespace
    (/proc/net/sockstat), and the limit where it refuses them (the third
    figure of net.ipv4.tcp_mem; None inside a network namespace, which does
    not show it)."""
    with open("/proc/net/sockstat") as f:
        used = int(re.search(r"^TCP:.* mem (\d+)", f.read(), re.M).group(1))
    try:
        with open("/proc/sys/net/ipv4/tcp_mem") as f:
            limit = int(f.read().split()[2])
    except FileNotFoundError:
        limit = None
    return used, limit


def send_memory(port=PORT):
    """The bytes the kernel holds queued for sending on this namespace's
    connections from `port` (the `w` figure of `ss -m`, summed), and how many
    connections hold any."""
    out = subprocess.run(["ss", "-tmnH", "state", "established", f"( sport = :{port} )"],
                         capture_output=True, text=True, check=True).stdout
    queued = [int(m) for m in re.findall(r"skmem:\([^)]*\bw(\d+)", out)]
    return sum(queued), sum(1 for q in queued if q > 0)


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def find_binary(argv_binary):
    if argv_binary:
        return os.path.abspath(argv_binary)
    env = os.environ.get("WEBHOOK_SSE_BINARY")
    if env:
        return os.path.abspath(env)
    sys.exit("give the service binary with --binary or WEBHOOK_SSE_BINARY")


def arguments(**options):
    """A scenario's command line: --binary (or WEBHOOK_SSE_BINARY) and one
    option for each keyword (`reader_procs` is --reader-procs), whose value
    is its default or (default, help), the option typed as its default is
    (a default of None takes text). Returns the arguments and the binary."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary")
    for name, value in options.items():
        default, help_text = value if isinstance(value, tuple) else (value, None)
        parser.add_argument("--" + name.replace("_", "-"), type=str if default is None else type(default),
                            default=default, help=help_text)
    args = parser.parse_args()
    return args, find_binary(args.binary)


# ---- Processes of a scenario's own: callers and stream readers.

class Worker:
    """`target(conn, *args)` in a process of its own, `conn` its end of a
    pipe whose other end is `link`; started at once, killed if it outlives
    the scenario. Spawned by default, so that nothing of this process (its
    service, its threads) comes along."""

    def __init__(self, target, *args, context="spawn", daemon=None):
        context = multiprocessing.get_context(context)
        self.link, theirs = context.Pipe()
        self.proc = context.Process(target=target, args=(theirs, *args), daemon=daemon)
        self.proc.start()

    def kill(self):
        if self.proc.is_alive():
            self.proc.kill()
            self.proc.join()


async def read_until_told(conn, streams, opened, answer, last):
    """In a reader process: reads every stream, sends `opened` over `conn`,
    then sends `answer(command)` for each command that comes, until it has
    answered `last`; then the streams close."""
    readers = [asyncio.create_task(stream.read_forever()) for stream in streams]
    stopped = asyncio.Event()

    def on_command():
        command = conn.recv()
        conn.send(answer(command))
        if command == last:
            stopped.set()

    conn.send(opened)
    asyncio.get_running_loop().add_reader(conn.fileno(), on_command)
    await stopped.wait()
    for task in readers:
        task.cancel()
    for stream in streams:
        stream.close()


def spread(total, procs):
    """(first, count) for each process's share of `total` streams, at most
    `procs` shares of equal size but the last."""
    share = -(-total // procs)
    return [(first, min(share, total - first)) for first in range(0, total, share)]


def ask(workers, command):
    """Sends `command` to every worker first, then reads each one's answer,
    so that they work on it at once; the answers in the workers' order."""
    for worker in workers:
        worker.link.send(command)
    return [worker.link.recv() for worker in workers]


def report_outcome(conn, coroutine, *args):
    """A worker's target: runs `coroutine(*args)` and sends ("ok", its
    result), or ("failed", the error) for the scenario to fail on."""
    try:
        conn.send(("ok", asyncio.run(coroutine(*args))))
    except BaseException as error:  # reported to the main process, which fails the run
        conn.send(("failed", repr(error)))


def outcome(worker, timeout, what):
    """The result a report_outcome worker sent within `timeout` seconds;
    fails the scenario, naming `what`, when none came or it failed."""
    check(worker.link.poll(timeout), f"{what} did not finish")
    result, value = worker.link.recv()
    worker.proc.join(30)
    check(result == "ok", f"{what} failed: {value}")
    return value


def run_scenario(main):
    """Runs a scenario's main and prints the closing 'N passed, N failed'
    line; a Failure is reported and ends the process with status 1."""
    try:
        main()
    except Failure as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        print("0 passed, 1 failed")
        sys.exit(1)
    print("1 passed, 0 failed")
