"""What every part of the harness shares: the fixed ports and sizes, the
CPUs the servers and the load clients run on, the log, and the processes
it starts and reads (/proc)."""
import os
import socket
import statistics
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The cluster tests' network module, whose way of ending processes the
# servers share (bench depends on the tests' library, never the other way).
sys.path.insert(0, os.path.join(REPO, "tests", "cluster", "lib"))
from cluster_network import alive, end_pids as stop_pids  # noqa: E402,F401 (the harness's own names for them)
# The shell steps the scripts share: package installation, the private network.
SHARED_STEPS = os.path.join(REPO, "scripts", "lib.sh")
OUR_PORT = 8081  # fixed in the service
PEER_PORT = 8082
PLAIN_PORT = 8083
FLOOR_PORT = 8084
CLUSTER_SIZE = 3
# The replay row's window: WEBHOOK_SSE_REPLAY for the service with replay on.
REPLAY_WINDOW = 10000
NCHAN_MODULE = "/usr/lib/nginx/modules/ngx_nchan_module.so"
CORES = os.cpu_count() or 1
WEBHOOK_BODY = '{"status":"success","took":"12ms","url":"https://ci.example.org/job/1","content":"intake"}'


class Cpus:
    """The CPUs the servers run on and how many (all by default; --cpus
    narrows them, and the load clients then run on the others). Set once
    from the command line, or from an earlier report's CPU mode."""

    def __init__(self):
        self.server, self.client, self.server_cores = None, None, CORES

    def narrow(self, server, client):
        self.server, self.client, self.server_cores = server, client, len(server)


CPUS = Cpus()


def server_prefix():
    return ["taskset", "-c", ",".join(map(str, CPUS.server))] if CPUS.server else []


def client_prefix():
    return ["taskset", "-c", ",".join(map(str, CPUS.client))] if CPUS.client else []


def client_cores():
    return len(CPUS.client) if CPUS.client else CORES


def in_private_network():
    return os.environ.get("RELAY_PRIVATE_NETWORK") == "1"


class HarnessError(Exception):
    """The harness itself could not do its job (as opposed to a slow server)."""


def log(message):
    print(f"[bench {time.strftime('%H:%M:%S')}] {message}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------- processes

def http_get(port, path, timeout=1.0, host="127.0.0.1"):
    """Status and body of one GET, or None when nothing answers."""
    try:
        with socket.create_connection((host, port), timeout=timeout) as conn:
            conn.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
            data = b""
            while chunk := conn.recv(65536):
                data += chunk
    except OSError:
        return None
    head, _, body = data.partition(b"\r\n\r\n")
    try:
        return int(head.split()[1]), body
    except (IndexError, ValueError):
        return None


def port_in_use(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    if int(stat.read().rsplit(")", 1)[1].split()[1]) == pid:
                        found.append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    return found


def over_family(pid, read, total=0):
    """`read(each)` summed over the process and its children (nginx's
    workers); one that ended meanwhile counts nothing."""
    for each in [pid] + children_of(pid):
        try:
            total += read(each)
        except (OSError, IndexError, ValueError):
            pass
    return total


def thread_count(pid):
    """Threads of the server process and its children."""
    return over_family(pid, lambda each: len(os.listdir(f"/proc/{each}/task")))


def own_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def process_cpu(pid):
    """CPU seconds (user and system) of the process and its children."""
    return over_family(pid, own_cpu_seconds, 0.0)


def load_average():
    with open("/proc/loadavg") as loadavg:
        return ", ".join(loadavg.read().split()[:3])


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None

