#!/usr/bin/env python3
"""Restart: SIGKILL, then start again at once, with connections in TIME_WAIT.

Each cycle leaves connections of port 8081 in TIME_WAIT (replies with
"Connection: close", which the server closes first) and streams open, kills
the service with SIGKILL and starts it again straight away: the first start
must bind (no "address already in use"), and the new instance must serve a
health probe and a stream. The old instance's streams must see their
connection end.

    restart.py --binary PATH [--cycles 3]
"""

import time

import soaklib
from soaklib import check, say


def time_wait_count(port=soaklib.PORT):
    return sum(1 for s in soaklib.tcp_sockets(port) if s.state == soaklib.TCP_TIME_WAIT)


def main():
    args, binary = soaklib.arguments(cycles=3, closes=(200, "server-closed connections per cycle"), streams=20)

    service = soaklib.Service(binary).start()
    try:
        binds = []
        for cycle in range(args.cycles):
            for _ in range(args.closes):
                reply = soaklib.request(b"GET /health HTTP/1.1\r\nHost: restart\r\nConnection: close\r\n\r\n")
                check(reply is not None and reply[0] == 200, "health probe failed before the kill")
            streams = [soaklib.StreamClient().open() for _ in range(args.streams)]
            service.wait_total(args.streams)
            waiting = time_wait_count()
            check(waiting > 0, "no connection of port 8081 in TIME_WAIT")

            service.check_log_lines()
            service.close()  # SIGKILL, then its log file goes
            killed = time.monotonic()
            service = soaklib.Service(binary)
            service.start(retry_busy=False)
            bound = time.monotonic() - killed
            binds.append(bound)
            check(service.start_attempts == 1, "the restart did not bind at its first attempt")
            check(b"address already in use" not in service.log(), "restart logged a bind failure")

            ended = sum(1 for stream in streams if stream.next_event(timeout=5) is None)
            for stream in streams:
                stream.close()
            check(ended == args.streams, f"only {ended} of {args.streams} old streams saw their end")
            check(soaklib.health(), "the restarted service does not answer /health")
            fresh = soaklib.StreamClient().open()
            check(soaklib.post({"status": "restart", "took": "0s", "url": "u", "content": f"cycle {cycle}"}) == 200,
                  "webhook refused after the restart")
            event = fresh.next_event()
            check(event is not None and f"cycle {cycle}".encode() in event, "stream after the restart got nothing")
            fresh.close()
            say(f"  cycle {cycle + 1}: {waiting} connections of :8081 in TIME_WAIT, {args.streams} streams open; "
                f"killed and bound again in {bound * 1000:.0f} ms")
        service.check_log_lines()
        say(f"restart: {args.cycles} SIGKILL restarts, each bound at its first attempt "
            f"(slowest {max(binds) * 1000:.0f} ms from kill to listening)")
    finally:
        service.close()


if __name__ == "__main__":
    soaklib.run_scenario(main)
