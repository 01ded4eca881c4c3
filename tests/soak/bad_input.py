#!/usr/bin/env python3
"""Bad input against the running binary.

Thousands of malformed requests (garbage, bad request lines, heads without
one Host or with a folded line, bad chunk sizes, lying Content-Length,
headers over the limit, bodies far beyond the bound, connections cut
half-way) from many threads at once, while one stream
client stays connected. Each reply that should come is checked; afterwards
the service must answer /health, deliver a posted event to the stream
client, log the right client count, count each failed body read exactly once
(a line a second, the others counted in the next) and log each failed decode
once, and hold no more descriptors than before the flood.

    bad_input.py --binary PATH [--rounds N]
"""

import concurrent.futures
import random
import socket
import time

import soaklib
from soaklib import check, say

MiB = 1024 * 1024
BODY_READ_ERROR = b"Error reading webhook body: "
BODY_READ_REASON = b"Error reading webhook body"  # logged at most once a second, with the count of the rest


# Generous: a sanitizer build on a loaded machine is many times slower, and a
# real hang still shows as a timeout.
TIMEOUT = 30


def exchange(raw, half_close=True, timeout=TIMEOUT):
    """Sends raw bytes and returns everything the server sends until it closes."""
    with soaklib.connect(timeout=timeout) as s:
        try:
            s.sendall(raw)
            if half_close:
                s.shutdown(socket.SHUT_WR)
        except (BrokenPipeError, ConnectionResetError):
            pass
        data = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        except ConnectionResetError:
            pass
        return data


def statuses(data):
    """The status codes of the replies in `data`, in order, and whether the last closes."""
    found = []
    while data.startswith(b"HTTP/1."):
        head, sep, rest = data.partition(b"\r\n\r\n")
        check(sep, f"reply cut inside its header: {data[:200]!r}")
        lines = head.split(b"\r\n")
        found.append(int(lines[0].split()[1]))
        length = 0
        for line in lines[1:]:
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":", 1)[1])
        check(len(rest) >= length, f"reply body cut short: {data[:200]!r}")
        data = rest[length:]
    check(data == b"", f"bytes that are not a reply: {data[:200]!r}")
    return found


def expect(raw, wanted, **kw):
    got = statuses(exchange(raw, **kw))
    check(got == wanted, f"replies {got}, wanted {wanted}, for {raw[:120]!r}")


def webhook_head(extra):
    return b"POST /webhook HTTP/1.1\r\nHost: bad\r\n" + extra + b"\r\n"


# ---- The cases. Each returns how many failed body reads it makes the
# webhook handler log: a number, or None when that is not certain (a reset
# can reach the server before the request does), or PARSE_ERROR for one
# body that is read and fails to decode.

PARSE_ERROR = "parse error"

def garbage(rng):
    raw = bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 3000)))
    if rng.random() < 0.5:
        raw += b"\r\n\r\n"
    got = statuses(exchange(raw))
    check(all(status in (400, 505) for status in got) and len(got) <= 1, f"garbage got {got}")
    return 0


BAD_REQUEST_LINES = [
    # (request line, status)
    (b"GET", 400),
    (b"GET /", 400),
    (b"GET / HTTP/1.1 extra", 400),
    (b"GET  / HTTP/1.1", 400),
    (b"G\x01T / HTTP/1.1", 400),
    (b"GET /\x7f HTTP/1.1", 400),
    (b"GET / HTTP/1.", 400),
    (b"GET / HTTP/11", 400),
    (b"GET / FTP/1.1", 400),
    (b" / HTTP/1.1", 400),
    (b"GET / HTTP/1.1\x00", 400),
    (b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 400),
    # Versions other than 1.0 and 1.1: refused, as malformed or unsupported.
    (b"GET /health HTTP/2.0", (400, 505)),
    (b"GET /health HTTP/0.9", (400, 505)),
    (b"GET /health HTTP/1.2", (400, 505)),
    (b"GET /%zz HTTP/1.1", 400),
    (b"GET health HTTP/1.1", 400),
]


def bad_request_line(rng):
    line, wanted = rng.choice(BAD_REQUEST_LINES)
    got = statuses(exchange(line + b"\r\nHost: bad\r\n\r\n"))
    check(len(got) == 1 and got[0] in (wanted if isinstance(wanted, tuple) else (wanted,)),
          f"replies {got}, wanted {wanted}, for {line!r}")
    return 0


BAD_HEADS = [
    # (head, the replies to it and to a GET /health after it on the same
    # connection): Host exactly once under HTTP/1.1, at most once under 1.0,
    # and no field folded onto the next line.
    (b"GET /health HTTP/1.1\r\n", [400]),
    (b"POST /webhook HTTP/1.1\r\nContent-Length: 2\r\n", [400]),
    (b"GET /health HTTP/1.1\r\nHost: bad\r\nHost: bad\r\n", [400]),
    (b"GET /health HTTP/1.1\r\nHost: a\r\nAccept: */*\r\nhost: b\r\n", [400]),
    (b"GET /health HTTP/1.0\r\nHost: a\r\nHost: b\r\n", [400]),
    (b"GET /health HTTP/1.1\r\nHost: bad\r\nX-A: a\r\n b\r\n", [400]),
    (b"GET /health HTTP/1.1\r\nHost: bad\r\nX-A: a\r\n\tb\r\n", [400]),
    (b"GET /health HTTP/1.1\r\nHost: bad\r\n x\r\n", [400]),
    (b"POST /webhook HTTP/1.1\r\nHost: bad\r\nAuthorization: Bearer\r\n s\r\nContent-Length: 2\r\n", [400]),
    (b"GET /health HTTP/1.0\r\n", [200]),
    (b"GET /health HTTP/1.1\r\nHost: bad\r\n", [200, 200]),
]


def bad_head(rng):
    head, wanted = rng.choice(BAD_HEADS)
    expect(head + b"\r\n" + b"GET /health HTTP/1.1\r\nHost: bad\r\n\r\n", wanted)
    return 0


BAD_CHUNKS = [
    b"zz\r\n{}\r\n0\r\n\r\n",
    b"-1\r\n{}\r\n0\r\n\r\n",
    b"1ffffffffffffffff\r\n{}\r\n0\r\n\r\n",
    b"\r\n{}\r\n0\r\n\r\n",
    b"0x2\r\n{}\r\n0\r\n\r\n",
    b"2\r\n{}}}\r\n0\r\n\r\n",       # more data than the size says
    b"4\r\n{}\r\n0\r\n\r\n",          # less data than the size says
    b"2\r\n{}0\r\n\r\n",              # CRLF after the data missing
    b"ffffff\r\n{}",                  # huge chunk, then the client stops
    b"2;\x01\r\n{}\r\n0\r\n\r\n",     # control character in an extension
]


def bad_chunk(rng):
    body = rng.choice(BAD_CHUNKS)
    expect(webhook_head(b"Transfer-Encoding: chunked\r\n") + body, [400])
    return 1


def lying_length(rng):
    kind = rng.randrange(6)
    if kind == 5:  # beside Transfer-Encoding the length is disregarded, and the
        # connection closes after the reply: the rest is never a request
        expect(webhook_head(b"Content-Length: 4\r\nTransfer-Encoding: chunked\r\n") + b"4\r\nnull\r\n0\r\n\r\n"
               + b"GET /health HTTP/1.1\r\nHost: bad\r\n\r\n", [200])
        return 0
    if kind == 0:  # declares more than it sends, then half-closes
        expect(webhook_head(b"Content-Length: 100\r\n") + b'{"status":"x"}', [400])
        return 1
    if kind == 1:  # declares more, then resets
        with soaklib.connect(timeout=TIMEOUT) as s:
            s.sendall(webhook_head(b"Content-Length: 1000\r\n") + b'{"status":')
            soaklib.reset(s)
        return None
    if kind == 2:  # not a number, or negative, or two different values
        extra = rng.choice([b"Content-Length: abc\r\n", b"Content-Length: -1\r\n",
                            b"Content-Length: 4\r\nContent-Length: 5\r\n", b"Content-Length: 1 2\r\n",
                            b"Content-Length : 4\r\n", b"Content-Length: +4\r\n",
                            b"Transfer-Encoding: identity\r\n", b"Transfer-Encoding: chunked, gzip\r\n"])
        expect(webhook_head(extra) + b"null0\r\n\r\n", [400])
        return 0
    if kind == 3:  # declares less: the rest is read as the next request
        expect(webhook_head(b"Content-Length: 4\r\n") + b"nullGARBAGE\r\n\r\n", [200, 400])
        return 0
    # declares zero and sends a body: an empty body fails to decode, and
    # what follows is read as the next request
    expect(webhook_head(b"Content-Length: 0\r\n") + b'{"status":"x"}\r\n\r\n', [400, 400])
    return PARSE_ERROR


def header_over_limit(rng):
    if rng.random() < 0.5:
        header = b"X-Big: " + b"a" * (MiB + 8192) + b"\r\n"
    else:
        header = b"".join(b"X-F%d: %s\r\n" % (i, b"b" * 1000) for i in range(1100))
    expect(b"GET /health HTTP/1.1\r\nHost: bad\r\n" + header + b"\r\n", [431])
    return 0


def header_at_limit(rng):
    # Just under 1 MiB of header is still served.
    header = b"X-Big: " + b"a" * (MiB - 100) + b"\r\n"
    expect(b"GET /health HTTP/1.1\r\nHost: bad\r\n" + header + b"\r\n", [200])
    return 0


def body_beyond_bound(rng):
    kind = rng.randrange(3)
    if kind == 0:  # declared far beyond the bound: refused unread
        expect(webhook_head(b"Content-Length: %d\r\n" % (100 * MiB)) + b"x" * 65536, [400])
        return 1
    if kind == 1:  # chunked, really sent, past the bound
        chunk = b"%x\r\n%s\r\n" % (256 * 1024, b"y" * 256 * 1024)
        expect(webhook_head(b"Transfer-Encoding: chunked\r\n") + chunk * 12, [400])
        return 1
    # an unread body on another route: the reply comes, the connection closes
    expect(b"POST /health HTTP/1.1\r\nHost: bad\r\nContent-Length: %d\r\n\r\n" % (10 * MiB) + b"z" * (2 * MiB),
           [200])
    return 0


def cut_half_way(rng):
    whole = soaklib.webhook_request({"status": "cut", "took": "1s", "url": "u", "content": "c" * 200})
    kind = rng.randrange(3)
    if kind == 0:  # somewhere in the header, then reset
        with soaklib.connect(timeout=TIMEOUT) as s:
            s.sendall(whole[:rng.randrange(1, whole.index(b"\r\n\r\n"))])
            soaklib.reset(s)
        return 0
    if kind == 1:  # inside the body, then a clean close
        head_end = whole.index(b"\r\n\r\n") + 4
        expect(whole[:rng.randrange(head_end, len(whole))], [400])
        return 1
    # a stream request, cut at once
    with soaklib.connect(timeout=TIMEOUT) as s:
        s.sendall(b"GET /events HTTP/1.1\r\nHost: bad\r\n\r\n")
        if rng.random() < 0.5:
            soaklib.reset(s)
    return 0


CASES = [  # (name, function, count in one round)
    ("garbage bytes", garbage, 400),
    ("bad request lines", bad_request_line, 600),
    ("bad heads", bad_head, 300),
    ("bad chunk sizes", bad_chunk, 400),
    ("lying Content-Length", lying_length, 500),
    ("headers over the limit", header_over_limit, 12),
    ("headers just under the limit", header_at_limit, 4),
    ("bodies beyond the bound", body_beyond_bound, 24),
    ("connections cut half-way", cut_half_way, 600),
]


def main():
    args, binary = soaklib.arguments(rounds=1, seed=4, deadline=(600.0, "seconds for the whole flood"),
                                     workers=(24, "connections at once"))
    rng = random.Random(args.seed)

    with soaklib.Service(binary).start() as service:
        stream = soaklib.StreamClient().open()
        service.wait_total(1)
        check(soaklib.health(), "no /health before the flood")
        baseline_fds = service.fd_count()

        jobs = []
        for _ in range(args.rounds):
            for name, function, count in CASES:
                jobs += [(name, function, random.Random(rng.getrandbits(64))) for _ in range(count)]
        rng.shuffle(jobs)

        sent = {name: 0 for name, _, _ in CASES}
        expected_read_errors = 0
        uncertain = 0
        expected_parse_errors = 0
        started = time.monotonic()
        slowest = {name: 0.0 for name, _, _ in CASES}

        def timed(function, case_rng):
            begun = time.monotonic()
            result = function(case_rng)
            return result, time.monotonic() - begun

        with concurrent.futures.ThreadPoolExecutor(max_workers=args.workers) as pool:
            futures = {pool.submit(timed, function, case_rng): name for name, function, case_rng in jobs}
            for future in concurrent.futures.as_completed(futures, timeout=args.deadline):
                logged, took = future.result()
                name = futures[future]
                sent[name] += 1
                slowest[name] = max(slowest[name], took)
                if logged is None:
                    uncertain += 1
                elif logged is PARSE_ERROR:
                    expected_parse_errors += 1
                else:
                    expected_read_errors += logged
        elapsed = time.monotonic() - started
        total = sum(sent.values())
        say(f"bad input: {total} malformed requests in {elapsed:.1f}s")
        for name, count in sent.items():
            say(f"  {name}: {count} (slowest {slowest[name]:.2f}s)")

        check(service.alive(), "service died under bad input")
        check(soaklib.health(), "/health does not answer after the flood")
        check(soaklib.post({"status": "after", "took": "0s", "url": "u", "content": "still here"}) == 200,
              "webhook refused after the flood")
        # The flood's valid bodies ("null") were broadcast too: skip those.
        deadline = time.monotonic() + 10
        event = b""
        while event is not None and b'"content":"still here"' not in event:
            event = stream.next_event(timeout=max(0.1, deadline - time.monotonic()))
        check(event is not None, "the stream client did not get the event posted after the flood")
        service.wait_total(1)
        # The last second's count comes about a second after its last line.
        def read_errors_logged():
            return soaklib.count_limited(service.log(), BODY_READ_ERROR, BODY_READ_REASON)
        deadline = time.monotonic() + 5
        while read_errors_logged() < expected_read_errors and time.monotonic() < deadline:
            time.sleep(0.1)
        read_errors = read_errors_logged()
        check(expected_read_errors <= read_errors <= expected_read_errors + uncertain,
              f"{read_errors} failed body reads logged, expected {expected_read_errors}"
              f" (+ up to {uncertain} uncertain)")
        parse_errors = service.count(b"Error parsing webhook JSON: ")
        check(parse_errors == expected_parse_errors,
              f"{parse_errors} failed decodes logged, expected {expected_parse_errors}")
        service.wait_for(lambda: service.fd_count() <= baseline_fds, 15,
                         f"descriptors back to {baseline_fds} (now {service.fd_count()})")
        service.check_log_lines()
        stream.close()
        service.wait_total(0)
        say(f"bad input: service alive, /health OK, event delivered, last logged count 0, "
            f"{read_errors} failed body reads logged, descriptors {baseline_fds} before and "
            f"{service.fd_count()} after")


if __name__ == "__main__":
    soaklib.run_scenario(main)
