"""The servers a workload runs against: ours, nginx (with nchan or plain)
and the floor, each one process started by the harness and stopped by its
PID."""
import os
import subprocess
import tempfile
import time

from harness.common import (FLOOR_PORT, NCHAN_MODULE, OUR_PORT, HarnessError, alive, children_of, http_get, log,
                            port_in_use, server_prefix, stop_pids, thread_count)


class Server:
    """One server process started by the harness, stopped by its PID."""

    def __init__(self, key, label, port, workdir):
        self.key, self.label, self.port, self.workdir = key, label, port, workdir
        self.process = None
        self.workers = []

    @property
    def pid(self):
        return self.process.pid

    def first_to_stop(self):
        return []

    def target_options(self):
        """How the load client reaches this server and whose CPU it reads."""
        return ["--port", self.port, "--server-pid", self.pid]

    def threads(self):
        return thread_count(self.pid)

    def wait_healthy(self, timeout=10.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.process.poll() is not None:
                return False
            reply = http_get(self.port, "/health", timeout=0.5)
            if reply and reply[0] == 200 and reply[1] == b"OK":
                return self.process.poll() is None
            time.sleep(0.05)
        return False

    def stop(self):
        if self.process is None:
            return
        stop_pids(self.first_to_stop())
        stop_pids([self.process.pid])
        self.process.wait(timeout=10)
        stop_pids([w for w in self.workers if alive(w)])  # workers outliving their master
        self.process = None



class OurServer(Server):
    """Our service; `env` adds to the harness's environment (the replay row's
    second server is the same binary with WEBHOOK_SSE_REPLAY set)."""

    def __init__(self, binary, workdir, profiler=None, key="ours", label="ours", env=None):
        super().__init__(key, label, OUR_PORT, workdir)
        self.binary, self.profiler, self.env = binary, profiler, env

    def start(self):
        # Port 8081 is fixed and other test runs may hold it for a moment.
        for _ in range(30):
            if not port_in_use(OUR_PORT):
                with open(os.path.join(self.workdir, "ours.log"), "ab") as logfile:
                    command = server_prefix() + (self.profiler.wrap(self.binary) if self.profiler else [self.binary])
                    self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=logfile,
                                                    stdin=subprocess.DEVNULL, cwd=self.workdir,
                                                    env=dict(os.environ, **self.env) if self.env else None)
                if self.wait_healthy(timeout=60 if self.profiler else 10):
                    self.workers = children_of(self.pid)
                    return
                code = self.process.poll()
                self.stop()
                log(f"the service did not answer /health (exit status {code}); log ends with: {self.log_tail()}")
            time.sleep(1.0)
        raise HarnessError("port 8081 stayed busy or the service did not start")

    def log_tail(self):
        with open(os.path.join(self.workdir, "ours.log"), "rb") as logfile:
            return logfile.read()[-300:].decode(errors="replace").strip().replace("\n", " | ")

    def first_to_stop(self):
        # Under perf the service is perf's child: end it first so that perf
        # writes its data and exits by itself.
        return self.workers if self.profiler and self.profiler.tool == "perf" else []


class FloorServer(Server):
    """bench/floor/floor_server: one thread with its own epoll per CPU it may
    use, nothing but the wire work of a relay."""

    def __init__(self, binary, workdir):
        super().__init__("floor", "floor", FLOOR_PORT, workdir)
        self.binary = binary

    def start(self):
        if port_in_use(self.port):
            raise HarnessError(f"port {self.port} is in use")
        with open(os.path.join(self.workdir, "floor.log"), "ab") as logfile:
            self.process = subprocess.Popen(server_prefix() + [self.binary, "--port", str(self.port)],
                                            stdout=subprocess.DEVNULL, stderr=logfile, stdin=subprocess.DEVNULL)
        if not self.wait_healthy():
            self.stop()
            raise HarnessError("the floor server did not start")


class NginxServer(Server):
    """nginx under a private prefix: the nchan peer, or plain nginx."""

    def __init__(self, key, label, port, workdir, workers, nchan):
        super().__init__(key, label, port, workdir)
        self.worker_count, self.nchan = workers, nchan

    def config(self, prefix):
        if self.nchan:
            module = f"load_module {NCHAN_MODULE};\n"
            # Unbuffered messages still live in nchan's shared memory until
            # they time out; the default 32 MB runs out within seconds of
            # intake and turns publishes into 500s.
            memory = "  nchan_max_reserved_memory 1024m;\n  nchan_message_timeout 10s;\n"
            # One channel; no stored messages, so delivery is at most once
            # to the subscribers present when a message is published.
            locations = """
    location = /webhook { nchan_publisher http; nchan_channel_id relay; nchan_message_buffer_length 0; }
    location = /events { nchan_subscriber eventsource; nchan_channel_id relay; }
    location = /health { default_type text/plain; return 200 "OK"; }"""
        else:
            module = memory = ""
            locations = """
    location / { default_type text/plain; return 200 "OK"; }"""
        return f"""{module}worker_processes {self.worker_count};
worker_rlimit_nofile 20000;
daemon off;
master_process on;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections 65535; }}  # nchan needs slots beyond its sockets
http {{
  access_log off;
{memory}  client_body_temp_path {prefix}/body;
  proxy_temp_path {prefix}/proxy;
  fastcgi_temp_path {prefix}/fastcgi;
  uwsgi_temp_path {prefix}/uwsgi;
  scgi_temp_path {prefix}/scgi;
  keepalive_requests 1000000;
  server {{
    listen 127.0.0.1:{self.port} backlog=4096;{locations}
  }}
}}
"""

    def start(self):
        if port_in_use(self.port):
            raise HarnessError(f"port {self.port} is in use")
        prefix = tempfile.mkdtemp(prefix=f"{self.key}-", dir=self.workdir)
        conf = os.path.join(prefix, "nginx.conf")
        with open(conf, "w") as out:
            out.write(self.config(prefix))
        with open(os.path.join(prefix, "stderr.log"), "ab") as logfile:
            self.process = subprocess.Popen(server_prefix() + ["nginx", "-p", prefix, "-c", conf], stdout=subprocess.DEVNULL,
                                            stderr=logfile, stdin=subprocess.DEVNULL)
        if not self.wait_healthy():
            self.stop()
            raise HarnessError(f"{self.label} did not start; see {prefix}")
        deadline = time.time() + 5
        while len(children_of(self.pid)) < self.worker_count and time.time() < deadline:
            time.sleep(0.05)
        self.workers = children_of(self.pid)

