"""cluster: the fan-out workload against CLUSTER_SIZE instances of our
service joined by Redis, each in a network namespace of its own, beside
nchan on all cores holding as many streams and beside one instance holding
one instance's share."""
import atexit
import os
import resource
import socket
import subprocess
import time

from harness.common import (CLUSTER_SIZE, CPUS, OUR_PORT, PEER_PORT, HarnessError, http_get, in_private_network,
                            log, process_cpu, server_prefix, stop_pids, thread_count)
from harness.report import RatioRow, Row
from harness.servers import NginxServer
from rows import fanout
# The cluster's network is the cluster tests' own (on the path from
# harness.common).
from cluster_network import ClusterNetwork, NetworkError, sweep_stale  # noqa: E402

REDIS_PORT = 6379
# Open files for each cluster instance: 10,000 streams and more.
INSTANCE_NOFILE = 65536


def rows(args):
    found = []
    per = args.cluster_streams
    total = per * CLUSTER_SIZE
    spread = f"{total:,} streams ({CLUSTER_SIZE} × {per:,})"
    for quantile in ("p50", "p99", "max"):
        found.append(Row("cluster", total, f"cluster fan-out {quantile}, {spread}", f"{quantile}_us", "ms", 1e-3,
                         subject="cluster"))
    found += [
        Row("cluster", total, f"cluster fan-out delivered fraction, {spread}", "delivered_fraction", "", 1,
            better="higher", subject="cluster"),
        Row("cluster", total, f"cluster fan-out server CPU per delivery (instances; nchan: all workers), {spread}",
            "cpu_per_op_us", "µs", subject="cluster"),
        # Over the whole run, which includes connecting and Redis's own
        # timer, so a figure per event would overstate what a PUBLISH costs.
        Row("cluster", total, "cluster Redis CPU over the whole run (connecting included)", "redis_cpu_s", "s",
            subject="cluster"),
        RatioRow(f"cluster p99 at {total:,} ÷ one instance's p99 at {per:,} (ours column)", "p99_us", "ms", 1e-3,
                 ("cluster", total, "cluster"), [("cluster", per, "ours"), ("fanout", per, "ours")], 1.2, "≤ 1.2×"),
        RatioRow(f"cluster p99 ÷ nchan {CPUS.server_cores}w p99, both at {total:,}", "p99_us", "ms", 1e-3,
                 ("cluster", total, "cluster"), [("cluster", total, "nchanN")], 0.8, "≤ 0.8×"),
    ]
    return found


def run(bench):
    """The fan-out workload against CLUSTER_SIZE instances joined by
    Redis, the streams spread evenly over them and the posts going to
    them in turn, beside nchan on all cores holding as many streams, and
    beside one instance holding one instance's share (the fan-out run of
    this harness run at that size when there is one)."""
    if not in_private_network():
        log("cluster: needs the harness's private network namespace (not with --shared-net): skipped")
        return
    if not os.access("/usr/bin/redis-server", os.X_OK):
        log("cluster: /usr/bin/redis-server is not installed: skipped")
        return
    a = bench.args
    per, total = a.cluster_streams, a.cluster_streams * CLUSTER_SIZE
    ours = not a.servers or "ours" in a.servers
    servers = [lambda: Cluster(bench.server_binary, bench.workdir, per)] if ours else []
    if bench.peer_available and (not a.servers or "nchanN" in a.servers):
        servers.append(lambda: NginxServer("nchanN", f"nchan {CPUS.server_cores}w", PEER_PORT, bench.workdir,
                                           CPUS.server_cores, True))
    bench.each_server("cluster", total, servers, lambda server: measure(bench, server, total))
    if ours and ("fanout", per, "ours") not in bench.results:
        bench.each_server("cluster", per, [bench.ours], lambda server: fanout.measure(bench, server, per))


def measure(bench, server, streams):
    if not isinstance(server, Cluster):
        return fanout.measure(bench, server, streams)
    redis_before, instances_before = server.cpu()
    figures = fanout.measure(bench, server, streams)
    redis_after, instances_after = server.cpu()
    # Over the whole run, connecting included (Redis has nothing to do
    # then): the instances' CPU over the events alone is server_cpu_s.
    figures["redis_cpu_s"] = redis_after - redis_before
    figures["instance_cpu_s"] = [round(b - a, 3) for a, b in zip(instances_before, instances_after)]
    figures["instance_nofile"] = [open_file_limit(p.pid) for p in server.instances]
    return figures


def sections(report):
    """The report's part of this row: the cluster runs' own checks."""
    shown = checks(report)
    if not shown:
        return []
    return [f"## Cluster runs ({CLUSTER_SIZE} instances and Redis, each in a network namespace of its own, "
            "on a bridge to the load client)", "", shown, ""]


def checks(report):
    """Per cluster run: the CPU of each instance and of Redis over the
    whole run (connecting included), and each instance's open-file limit."""
    runs = [r for r in report.bench.raw if "redis_cpu_s" in r]
    if not runs:
        return ""
    lines = ["| run | streams per instance | instance CPU s (whole run) | Redis CPU s (whole run) "
             "| instance open-file limit |", "|---|---|---|---|---|"]
    for r in runs:
        lines.append(f"| {r['workload']} {r['point']} | {' / '.join(f'{n:,}' for n in r.get('greeted_per_target', []))} "
                     f"| {' / '.join(f'{c:.2f}' for c in r['instance_cpu_s'])} | {r['redis_cpu_s']:.3f} "
                     f"| {' / '.join(str(n) for n in r['instance_nofile'])} |")
    return "\n".join(lines)


# ---------------------------------------------------------------- the cluster

LIVE_CLUSTERS = set()


def raise_nofile():
    """In the child before exec: as many open files as INSTANCE_NOFILE, or
    the hard limit where this process may not raise it (no CAP_SYS_RESOURCE)."""
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (INSTANCE_NOFILE, INSTANCE_NOFILE))
    except (ValueError, OSError):
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def open_file_limit(pid):
    try:
        with open(f"/proc/{pid}/limits") as limits:
            for line in limits:
                if line.startswith("Max open files"):
                    return int(line.split()[3])
    except (OSError, ValueError, IndexError):
        pass
    return None


class Cluster:
    """Redis and CLUSTER_SIZE instances of our service, each in a network
    namespace of its own (each instance binds :8081 there), on a bridge in
    the harness's namespace, which also holds the load client: it reaches the
    instances through the bridge, from the bridge's address (the network of
    tests/cluster/lib/cluster_network.py). Everything is
    made at start and removed at stop, also when the start fails; every
    process is stopped by its PID."""

    key, label = "cluster", f"cluster {CLUSTER_SIZE}× ours"

    def __init__(self, binary, workdir, streams_per_instance):
        self.binary, self.workdir, self.streams_per_instance = binary, workdir, streams_per_instance
        # The network the cluster tests build too (tests/cluster/lib).
        self.network = ClusterNetwork(os.getpid(), ["redis"] + [f"i{n + 1}" for n in range(CLUSTER_SIZE)])
        self.client_address = self.network.client_address
        self.address = {role: host["address"] for role, host in self.network.hosts.items()}
        self.redis_address = self.address["redis"]
        self.redis, self.instances = None, []
        self.port = OUR_PORT

    @property
    def pid(self):
        return self.instances[0].pid

    def instance_addresses(self):
        return [self.address[f"i{n + 1}"] for n in range(CLUSTER_SIZE)]

    def target_options(self):
        # One source address: 10,000 streams per instance stay well within
        # the ephemeral port range of one (source, target) pair.
        return ["--host", ",".join(self.instance_addresses()), "--port", OUR_PORT,
                "--server-pid", ",".join(str(p.pid) for p in self.instances),
                "--source", self.client_address, "--sources", 1]

    def threads(self):
        return sum(thread_count(p.pid) for p in self.instances)

    def cpu(self):
        """CPU seconds so far: Redis's and each instance's."""
        return self.redis_cpu(), [process_cpu(p.pid) for p in self.instances]

    def redis_cpu(self):
        """Redis's own count (getrusage, to the µs; /proc counts in 10 ms
        ticks, too coarse for a few PUBLISHes), from INFO cpu."""
        try:
            with socket.create_connection((self.redis_address, REDIS_PORT), timeout=2) as conn:
                conn.sendall(b"INFO cpu\r\n")
                data = b""
                while b"used_cpu_user:" not in data or not data.endswith(b"\r\n"):
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
            fields = dict(line.split(":", 1) for line in data.decode().splitlines() if ":" in line)
            return float(fields["used_cpu_sys"]) + float(fields["used_cpu_user"])
        except (OSError, KeyError, ValueError) as error:
            raise HarnessError(f"redis INFO cpu failed: {error}") from error

    def start(self):
        LIVE_CLUSTERS.add(self)
        try:
            sweep_stale()
            self.network.make()
            self.start_redis()
            for n in range(CLUSTER_SIZE):
                self.start_instance(f"i{n + 1}")
        except NetworkError as error:
            self.stop()
            raise HarnessError(str(error)) from error
        except BaseException:
            self.stop()
            raise

    def namespace(self, role):
        return self.network.hosts[role]["namespace"]

    def spawn(self, role, command, env=None):
        with open(os.path.join(self.workdir, f"cluster-{role}.log"), "ab") as logfile:
            return subprocess.Popen(server_prefix() + ["ip", "netns", "exec", self.namespace(role), *command],
                                    stdout=logfile, stderr=logfile, stdin=subprocess.DEVNULL, cwd=self.workdir,
                                    env=env, preexec_fn=raise_nofile)

    def log_text(self, role):
        try:
            with open(os.path.join(self.workdir, f"cluster-{role}.log"), "rb") as logfile:
                return logfile.read().decode(errors="replace")
        except OSError:
            return ""

    def start_redis(self):
        folder = os.path.join(self.workdir, "redis")
        os.makedirs(folder, exist_ok=True)
        self.redis = self.spawn("redis", ["/usr/bin/redis-server", "--bind", self.redis_address, "--port",
                                          str(REDIS_PORT), "--save", "", "--appendonly", "no",
                                          "--protected-mode", "no", "--dir", folder])
        deadline = time.time() + 10
        while time.time() < deadline:
            if self.redis.poll() is not None:
                break
            try:
                with socket.create_connection((self.redis_address, REDIS_PORT), timeout=0.5) as conn:
                    conn.sendall(b"PING\r\n")
                    if conn.recv(64).startswith(b"+PONG"):
                        return
            except OSError:
                pass
            time.sleep(0.05)
        raise HarnessError(f"redis did not start: {self.log_text('redis')[-300:]}")

    def start_instance(self, role):
        env = dict(os.environ, WEBHOOK_SSE_REDIS_URL=f"redis://{self.redis_address}:{REDIS_PORT}")
        process = self.spawn(role, [self.binary], env=env)
        self.instances.append(process)
        limit = open_file_limit(process.pid)
        if limit is not None and limit < self.streams_per_instance + 1000:
            raise HarnessError(f"instance {role} may open only {limit} files, too few for "
                               f"{self.streams_per_instance:,} streams")
        address = self.address[role]
        deadline = time.time() + 10
        while time.time() < deadline and process.poll() is None:
            reply = http_get(OUR_PORT, "/health", timeout=0.5, host=address)
            # Events posted at another instance reach this one only once it
            # listens on the channel.
            if reply and reply[0] == 200 and "Redis backplane: subscribed to" in self.log_text(role):
                return
            time.sleep(0.05)
        raise HarnessError(f"instance {role} at {address} did not become ready (exit status {process.poll()}); "
                           f"log ends with: {self.log_text(role)[-300:]}")

    def stop(self):
        stop_pids([p.pid for p in self.instances])
        if self.redis:
            stop_pids([self.redis.pid])
        for process in self.instances + ([self.redis] if self.redis else []):
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        self.instances, self.redis = [], None
        self.network.remove()
        LIVE_CLUSTERS.discard(self)


def stop_live_clusters():
    for cluster in list(LIVE_CLUSTERS):
        cluster.stop()


atexit.register(stop_live_clusters)
