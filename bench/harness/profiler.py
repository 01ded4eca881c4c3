"""--profile: our server wrapped in perf or callgrind, and what the
report says of each profile."""
import os
import subprocess
import sys

from harness.common import REPO
from harness.report import derived


class Profiler:
    """Wraps our server in perf (sampling on the CPU clock, since hardware
    counters are not always there) or callgrind, one output file per run."""

    def __init__(self, tool, out_dir, stamp):
        self.tool, self.out_dir, self.stamp, self.runs = tool, out_dir, stamp, []

    def wrap(self, binary):
        out = os.path.join(self.out_dir, f"profile-{self.stamp}-{len(self.runs) + 1}.{self.tool}")
        self.runs.append(out)
        if self.tool == "perf":
            return ["perf", "record", "-q", "-e", "cpu-clock", "-F", "1999", "-g", "-o", out, "--", binary]
        return ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", "--separate-threads=no", binary]

    def summarize(self, labels, raw):
        texts = []
        for label, data, figures in zip(labels, self.runs, raw):
            if self.tool == "perf":
                command = ["perf", "report", "--stdio", "--no-children", "-i", data, "--sort", "symbol",
                           "--percent-limit", "0.7", "-g", "none"]
            else:
                command = ["callgrind_annotate", "--inclusive=yes", data]
            report = subprocess.run(command, capture_output=True, text=True).stdout
            summary = os.path.splitext(data)[0] + ".txt"
            with open(summary, "w") as out:
                out.write(report)
            texts.append(f"## {label}\n\n{summary}\n")
            if self.tool == "perf":
                # Cost classes, scaled by the run's server CPU per delivery
                # (fan-out) or per request (intake).
                per_op = derived(dict(figures)).get("cpu_per_op_us")
                groups = subprocess.run([sys.executable, os.path.join(REPO, "bench", "perf_groups.py"), data]
                                        + ([f"{per_op:.3f}"] if per_op else []), capture_output=True, text=True)
                unit = "delivery" if figures.get("deliveries") else "request"
                texts.append(f"Server CPU per {unit}: {per_op:.2f} µs (under perf)\n" if per_op else "")
                texts.append(groups.stdout if groups.returncode == 0 else f"perf_groups failed: {groups.stderr[-500:]}\n")
        return texts
