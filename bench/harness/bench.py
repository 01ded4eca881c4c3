"""A run of the harness: the servers of each workload, started fresh for
each repetition, and the figures the load client reports of them."""
import json
import os
import shutil
import subprocess
import time

from harness.common import (CPUS, NCHAN_MODULE, PEER_PORT, PLAIN_PORT, REPLAY_WINDOW, HarnessError, client_prefix,
                            load_average, log, process_cpu)
from harness.servers import FloorServer, NginxServer, OurServer, Server


class Bench:
    def __init__(self, args, server_binary, client_binary, workdir, profiler=None, floor_binary=""):
        self.args, self.client, self.workdir, self.profiler = args, client_binary, workdir, profiler
        self.server_binary = server_binary
        self.peer_available = shutil.which("nginx") is not None and os.path.exists(NCHAN_MODULE)
        self.wrk_available = shutil.which("wrk") is not None
        self.ours = lambda: OurServer(server_binary, workdir, profiler)
        self.ours_replay = lambda: OurServer(server_binary, workdir, profiler, "replay", f"ours, replay {REPLAY_WINDOW:,}",
                                             {"WEBHOOK_SSE_REPLAY": str(REPLAY_WINDOW)})
        self.servers = [self.ours]
        if self.peer_available:
            self.servers += [lambda: NginxServer("nchan1", "nchan 1w", PEER_PORT, workdir, 1, True),
                             lambda: NginxServer("nchanN", f"nchan {CPUS.server_cores}w", PEER_PORT, workdir,
                                                 CPUS.server_cores, True)]
        self.servers.append(lambda: FloorServer(floor_binary, workdir))
        self.plain = [lambda: NginxServer("plain1", "plain nginx 1w", PLAIN_PORT, workdir, 1, False),
                      lambda: NginxServer("plainN", f"plain nginx {CPUS.server_cores}w", PLAIN_PORT, workdir,
                                          CPUS.server_cores, False)]
        if args.servers:
            keep = lambda makers: [m for m in makers if m().key in args.servers]
            self.servers, self.plain = keep(self.servers), keep(self.plain)
        self.results = {}  # (workload, point, server key) -> list of figure dicts
        self.raw = []
        self.run_labels = []

    def each_server(self, workload, point, servers, measure):
        if not servers:
            return
        """Runs `measure(server)` against every server, repetition by
        repetition, rotating the order so that no server always goes first."""
        for rep in range(self.args.repeat):
            order = servers[rep % len(servers):] + servers[:rep % len(servers)]
            for make in order:
                server = make()
                self.run_labels.append(f"{workload} {point}: {server.label}")
                log(f"{workload} {point}: {server.label} (run {rep + 1}/{self.args.repeat})")
                server.start()
                load = load_average()  # the machine may be shared: each figure with its load
                shared = SharedCpus(server)
                try:
                    figures = measure(server)
                    figures["server_threads"] = server.threads()
                    figures["load_average"] = [load, load_average()]
                    figures.update(shared.figures())
                finally:
                    server.stop()
                self.results.setdefault((workload, point, server.key), []).append(figures)
                self.raw.append({"workload": workload, "point": point, "server": server.key, **figures})

    def loadclient(self, mode, server, options, time_limit):
        command = client_prefix() + [self.client, mode] + [str(o) for o in server.target_options()] + [
                   "--max-seconds", str(int(time_limit))] + [str(o) for o in options]
        try:
            result = subprocess.run(command, capture_output=True, text=True, timeout=time_limit + 30)
        except subprocess.TimeoutExpired as expired:
            raise HarnessError(f"loadclient overran its limit: {' '.join(command)}") from expired
        lines = [line for line in result.stdout.splitlines() if line.startswith("{")]
        if result.returncode != 0 or not lines:
            raise HarnessError(f"loadclient failed ({result.returncode}): {' '.join(command)}\n{result.stderr[-2000:]}")
        figures = json.loads(lines[-1])
        if "error" in figures:
            raise HarnessError(f"loadclient: {figures['error']}")
        return figures


def cpus_busy_seconds(cpus):
    """Time the given CPUs spent on anything (all but idle and iowait), from
    /proc/stat."""
    ticks = 0
    with open("/proc/stat") as stat:
        for line in stat:
            name, *fields = line.split()
            if name[:3] == "cpu" and name[3:].isdigit() and int(name[3:]) in cpus:
                values = [int(v) for v in fields[:8]]  # user nice system idle iowait irq softirq steal
                ticks += sum(values) - values[3] - values[4]
    return ticks / os.sysconf("SC_CLK_TCK")


class SharedCpus:
    """With --cpus: how much of the server CPUs' time over a run went to
    anything but the server's own process (other work on a shared machine,
    interrupts, the kernel's network processing not charged to the server),
    as a share of their capacity. Not for the cluster (several processes)."""

    def __init__(self, server):
        self.server = server if CPUS.server and isinstance(server, Server) else None
        if self.server:
            self.start, self.busy, self.own = time.time(), cpus_busy_seconds(CPUS.server), process_cpu(server.pid)

    def figures(self):
        if not self.server:
            return {}
        wall = time.time() - self.start
        others = (cpus_busy_seconds(CPUS.server) - self.busy) - (process_cpu(self.server.pid) - self.own)
        return {"server_cpus_others_share": max(0.0, others) / (wall * len(CPUS.server)) if wall > 0 else 0.0}
