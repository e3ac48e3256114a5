#!/usr/bin/python3
"""The same playbook of 20 `command` tasks on three hosts, over tidewire and over SSH, in one run.

Usage: bench/ansible_bench.py [SERVER_BINARY] [--rounds N] [--tasks N]
tidewire: three servers (two Unix sockets, one TCP port on 127.0.0.1).
SSH: Debian's sshd started here on three loopback ports with a throwaway
host key, client key and configuration; pipelining on, ControlPersist on
(one master connection per host, kept between runs), so each task costs an
ssh client process and a multiplexed session, which is SSH tuned for speed.
The same play with the local connection (no transport at all) runs in the
same rounds as the floor that no connection plugin can beat. Every play runs
once to warm up, then in rounds of rotating order; the ratio is SSH's
median wall time over tidewire's.
"""

from __future__ import annotations

import argparse
import os
import pwd
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "support"))

from servers import Server, Sshd, bench_ansible_env, free_port, install_collection  # noqa: E402

COLLECTION = ROOT / "src" / "client" / "ansible"


def playbook(work: Path, tasks: int) -> Path:
    path = work / "play.yml"
    lines = ["- hosts: all", "  gather_facts: false", "  tasks:"]
    for n in range(tasks):
        lines += [f"    - name: command {n + 1}", f"      ansible.builtin.command: echo {n + 1}"]
    path.write_text("\n".join(lines) + "\n")
    return path


def run_play(inventory: Path, play: Path, env: dict[str, str]) -> float:
    start = time.perf_counter()
    done = subprocess.run(["ansible-playbook", "-i", str(inventory), str(play)], env=env, capture_output=True,
                          text=True)
    elapsed = time.perf_counter() - start
    if done.returncode != 0 or "failed=0" not in done.stdout or "unreachable=0" not in done.stdout:
        raise SystemExit(f"the play failed ({inventory.name}):\n{done.stdout}\n{done.stderr}")
    return elapsed


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("server", nargs="?", type=Path, default=ROOT / "build/release/src/bin/server/tidewire")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--tasks", type=int, default=20)
    args = parser.parse_args()
    user = pwd.getpwuid(os.getuid()).pw_name

    with tempfile.TemporaryDirectory(prefix="tw-ansible-bench-") as directory:
        work = Path(directory)
        collections = install_collection(COLLECTION, work / "collection")
        play = playbook(work, args.tasks)
        servers: list[Server] = []
        sshd = None
        try:
            # With a service's clean environment: modules run in the daemon's, not this shell's.
            servers = [Server(args.server, url, work / f"server-{i}.log", as_unit=True) for i, url in enumerate(
                [f"unix://{work}/one.sock", f"unix://{work}/two.sock", f"tcp://127.0.0.1:{free_port()}"])]
            ssh_ports = [free_port() for _ in range(3)]
            sshd = Sshd(work / "ssh", ssh_ports, stock_home=True)

            common = ["ansible_python_interpreter=/usr/bin/python3"]
            (work / "tidewire.ini").write_text(
                "[fleet]\n" + "".join(f"tw{i} ansible_host={server.url}\n" for i, server in enumerate(servers))
                + "[fleet:vars]\nansible_connection=tidewire.remote.tidewire\n" + "\n".join(common) + "\n")
            (work / "ssh.ini").write_text(
                "[fleet]\n" + "".join(f"ssh{i} ansible_host=127.0.0.1 ansible_port={port}\n"
                                      for i, port in enumerate(ssh_ports))
                + f"[fleet:vars]\nansible_connection=ssh\nansible_user={user}\n"
                + f"ansible_ssh_private_key_file={sshd.key}\n" + "\n".join(common) + "\n")
            (work / "local.ini").write_text(
                "[fleet]\n" + "".join(f"local{i}\n" for i in range(3))
                + "[fleet:vars]\nansible_connection=local\n" + "\n".join(common) + "\n")
            env = bench_ansible_env(work, collections, 3)
            inventories = {"tidewire": work / "tidewire.ini", "ssh": work / "ssh.ini", "local": work / "local.ini"}
            times: dict[str, list[float]] = {name: [] for name in inventories}
            for inventory in inventories.values():
                run_play(inventory, play, env)  # warm-up: caches, and SSH's master connections
            for round_number in range(args.rounds):
                names = list(inventories)
                order = names[round_number % len(names):] + names[:round_number % len(names)]
                for name in order:
                    times[name].append(run_play(inventories[name], play, env))
        finally:
            for server in servers:
                server.stop()
            if sshd:
                sshd.stop(work / "cp")

    medians = {name: statistics.median(values) for name, values in times.items()}
    print(f"ansible-playbook, {args.tasks} `command` tasks on 3 hosts, {args.rounds} rounds after a warm-up")
    print(f"{'transport':9} | {'median s':>8} | {'per task s':>10} | runs")
    for name, values in times.items():
        print(f"{name:9} | {medians[name]:8.2f} | {medians[name] / args.tasks:10.3f} | "
              + " ".join(f"{v:.2f}" for v in values))
    print(f"ratio (SSH / tidewire): {medians['ssh'] / medians['tidewire']:.2f}x; "
          f"no transport at all (local) would be {medians['ssh'] / medians['local']:.2f}x")
    load = os.getloadavg()
    print(f"{os.cpu_count()} CPUs, load average {load[0]:.2f}")


if __name__ == "__main__":
    main()
