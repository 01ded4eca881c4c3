#!/usr/bin/env python3
"""The network of a cluster on this machine, the same for the cluster tests
(tests/cluster/lib/cluster.js, through the command line below) and the
benchmark's cluster row (bench/rows/cluster.py, as a module): Redis and each
service instance in a network namespace of its own, each joined by a veth
link to one bridge in the caller's namespace, from whose address the caller
reaches them (each instance binds :8081 on its own address).

Everything is named after its owner's PID: namespaces `wsse-PID-ROLE`, links
`wsPIDROLE` and the bridge `wsPIDbr` (at most 15 characters). The subnet is
10.213.X.0/24, X from the PID, so that two owners side by side in one
namespace do not share one: the bridge .1, Redis .2, the instances from .11.
What an owner that died before its own clean-up left is recognised by its
PID being gone and removed by the next one (`sweep_stale`).

    cluster_network.py make --owner PID ROLE...    prints the layout as JSON
    cluster_network.py remove --owner PID ROLE...  the namespaces (and every
                                                   process still in them), the links
    cluster_network.py sweep                       what dead owners left

The first role is Redis's, the others are the instances'. Only `ip` is
run; a failure is one line on standard error and exit status 1, with what
`make` had made removed again.
"""
import argparse
import json
import os
import re
import signal
import subprocess
import sys
import time

NAMESPACE = re.compile(r"^wsse-(\d+)-[a-z0-9]+$")
LINK = re.compile(r"^ws(\d+)[a-z][a-z0-9]*$")
LINK_LENGTH = 15  # IFNAMSIZ less the terminating NUL


class NetworkError(Exception):
    """An `ip` step failed; the message names it and says why."""


def ip(*args, check=True):
    result = subprocess.run(["ip", *args], capture_output=True, text=True)
    if check and result.returncode != 0:
        raise NetworkError(f"ip {' '.join(args)} failed: {result.stderr.strip()}")
    return result


def alive(pid):
    """Whether the process runs (a zombie, ended but not yet reaped by its
    parent, does not)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, IndexError):
        return False


def end_pids(pids, grace=5.0):
    """TERM, then KILL for each that still runs after `grace` seconds (the
    benchmark's servers end this way too)."""
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.time() + grace
    for pid in pids:
        while alive(pid) and time.time() < deadline:
            time.sleep(0.05)
        if alive(pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def namespaces():
    return [line.split(" ")[0] for line in ip("netns", "list", check=False).stdout.splitlines() if line]


def links():
    return re.findall(r"^\d+: ([^:@]+)", ip("-o", "link", "show", check=False).stdout, re.M)


def remove_namespace(name, grace):
    # Nothing of the owner's should be left in it; anything that is, is
    # ended by PID before the namespace goes.
    end_pids([int(p) for p in ip("netns", "pids", name, check=False).stdout.split()], grace)
    ip("netns", "del", name, check=False)


def sweep_stale(grace=2.0):
    """Removes the namespaces (with the processes in them) and the links of
    owners whose PID is gone."""
    for name in namespaces():
        match = NAMESPACE.match(name)
        if match and not alive(int(match.group(1))):
            remove_namespace(name, grace)
    for name in links():
        match = LINK.match(name)
        if match and not alive(int(match.group(1))):
            ip("link", "del", name, check=False)


class ClusterNetwork:
    """The names and addresses of one owner's cluster, and the steps that
    make and remove it."""

    def __init__(self, owner, roles):
        if len(roles) < 2 or len(set(roles)) != len(roles) or not all(re.fullmatch(r"[a-z][a-z0-9]*", r) for r in roles):
            raise NetworkError(f"roles {roles}: Redis's and at least one instance's, distinct, lowercase")
        self.owner, self.roles = owner, list(roles)
        self.subnet = f"10.213.{owner % 250 + 1}"
        self.bridge = f"ws{owner}br"
        self.client_address = f"{self.subnet}.1"
        octets = [2] + [11 + n for n in range(len(roles) - 1)]
        self.hosts = {role: {"namespace": f"wsse-{owner}-{role}", "link": f"ws{owner}{role}",
                             "address": f"{self.subnet}.{octet}"} for role, octet in zip(roles, octets)}
        too_long = [h["link"] for h in self.hosts.values() if len(h["link"]) > LINK_LENGTH]
        if too_long:
            raise NetworkError(f"link names longer than {LINK_LENGTH} characters: {too_long}")

    def layout(self):
        return {"subnet": self.subnet, "bridge": self.bridge, "client_address": self.client_address,
                "hosts": self.hosts}

    def make(self):
        """Makes the bridge, the namespaces and their links; on a failure
        removes what it made (not what was there before) and raises
        NetworkError."""
        made_namespaces, made_links = [], []
        try:
            ip("link", "add", self.bridge, "type", "bridge")
            made_links.append(self.bridge)
            ip("addr", "add", f"{self.client_address}/24", "dev", self.bridge)
            ip("link", "set", self.bridge, "up")
            for host in self.hosts.values():
                namespace, link = host["namespace"], host["link"]
                ip("netns", "add", namespace)
                made_namespaces.append(namespace)
                ip("link", "add", link, "type", "veth", "peer", "name", "eth0", "netns", namespace)
                made_links.append(link)
                ip("link", "set", link, "master", self.bridge, "up")
                ip("-n", namespace, "link", "set", "lo", "up")
                ip("-n", namespace, "addr", "add", f"{host['address']}/24", "dev", "eth0")
                ip("-n", namespace, "link", "set", "eth0", "up")
        except NetworkError:
            remove(made_namespaces, made_links, grace=2.0)
            raise
        return self

    def remove(self, grace=2.0):
        """Removes whatever of this cluster's network there is: every name
        carries the owner's PID, so all of it is the owner's."""
        remove([h["namespace"] for h in self.hosts.values()], [h["link"] for h in self.hosts.values()] + [self.bridge],
               grace)


def remove(namespace_names, link_names, grace):
    """Those of the namespaces (with the processes in them) and links named
    that exist."""
    present = set(namespaces())
    for name in namespace_names:
        if name in present:
            remove_namespace(name, grace)
    # Deleting a namespace removes its veth pair; the bridge is left.
    present = set(links())
    for name in link_names:
        if name in present:
            ip("link", "del", name, check=False)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("step", choices=["make", "remove", "sweep"])
    parser.add_argument("--owner", type=int, help="the PID the names carry (make, remove)")
    parser.add_argument("--grace", type=float, default=2.0,
                        help="seconds a process left in a namespace has between TERM and KILL")
    parser.add_argument("roles", nargs="*", help="Redis's role, then the instances'")
    args = parser.parse_intermixed_args()
    try:
        if args.step == "sweep":
            sweep_stale(args.grace)
            return 0
        if args.owner is None:
            parser.error(f"{args.step} needs --owner")
        network = ClusterNetwork(args.owner, args.roles)
        if args.step == "make":
            sweep_stale(args.grace)
            print(json.dumps(network.make().layout()))
        else:
            network.remove(args.grace)
        return 0
    except NetworkError as error:
        print(f"cluster_network {args.step}: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
