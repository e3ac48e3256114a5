#!/usr/bin/python3
"""What the Python client's transport costs an Ansible worker: imports, the first tls command, the next ones.

Usage: bench/tls_connect_bench.py [SERVER_BINARY] [--processes N]
Starts one server on tls://127.0.0.1 (certificates from tests/support/make-tls-certs)
and N fresh interpreters one after another, each as an Ansible worker would
be: Ansible's executor already imported, then the tidewire package imported,
then three `true` commands run. Each measures its own CPU time (user+sys)
and wall time per step. Once as shipped (each process loads its context and
pays a full handshake), once through the session helper (TIDEWIRE_TLS_PERSIST),
whose own CPU is read from /proc and spread over the commands it relayed.
Medians of N.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "support"))

from servers import Server, free_port  # noqa: E402

WORKER = r"""
import json, resource, sys, time
import ansible.executor.task_executor, ansible.plugins.connection  # what a worker has before it
def clock():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime, time.perf_counter()
marks = [clock()]
sys.path.insert(0, sys.argv[2])
import tidewire
marks.append(clock())
for _ in range(3):
    assert tidewire.run(sys.argv[1], "true").code == 0
    marks.append(clock())
print(json.dumps([[b[0] - a[0], b[1] - a[1]] for a, b in zip(marks, marks[1:])]))
"""
STEPS = ("import tidewire", "1st command", "2nd command", "3rd command")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("server", nargs="?", type=Path, default=ROOT / "build/release/src/bin/server/tidewire")
    parser.add_argument("--processes", type=int, default=30)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="tw-connect-bench-") as directory:
        work = Path(directory)
        subprocess.run([str(ROOT / "tests/support/make-tls-certs"), str(work), "localhost", "worker"], check=True,
                       capture_output=True)
        port = free_port()
        server = Server(args.server, f"tls://127.0.0.1:{port}?cert={work}/server.pem&key={work}/server.key"
                        f"&ca={work}/ca.pem", work / "server.log", level=2)
        url = f"tls://localhost:{port}?cert={work}/client.pem&key={work}/client.key&ca={work}/ca.pem"
        results = {}
        try:
            for label, extra in (("as shipped", {}), ("session helper", {
                    "TIDEWIRE_TLS_PERSIST": "60", "TIDEWIRE_TLS_PERSIST_DIR": str(work / "persist")})):
                env = {k: v for k, v in os.environ.items() if not k.startswith("TIDEWIRE_TLS_PERSIST")}
                env.update(extra)
                rows = []
                for _ in range(args.processes + 1):
                    done = subprocess.run(["/usr/bin/python3", "-c", WORKER, url, str(ROOT / "src/client/python")],
                                          env=env, capture_output=True, text=True)
                    if done.returncode != 0:
                        raise SystemExit(f"a worker failed: {done.stderr}")
                    rows.append(json.loads(done.stdout))
                results[label] = rows[1:]  # the first started the helper
                if extra:
                    results[label + " cpu"] = helper_cpu(work / "persist")
        finally:
            server.stop()
            stop_helper(work / "persist")
        log = (work / "server.log").read_text()
    n = args.processes
    print(f"Python client over tls, {n} fresh worker processes each (Ansible's executor imported first), medians")
    print(f"{'step':16} | {'as shipped CPU ms':>17} | {'wall ms':>8} | {'helper CPU ms':>13} | {'wall ms':>8}")
    for i, step in enumerate(STEPS):
        cells = []
        for label in ("as shipped", "session helper"):
            cpu = statistics.median(r[i][0] for r in results[label]) * 1000
            wall = statistics.median(r[i][1] for r in results[label]) * 1000
            cells.append(f"{cpu:{17 if label == 'as shipped' else 13}.1f} | {wall:8.1f}")
        print(f"{step:16} | " + " | ".join(cells))
    commands = 3 * (n + 1)
    print(f"session helper's own CPU: {results['session helper cpu'] * 1000 / commands:.2f} ms per command relayed "
          f"({commands} commands)")
    print(f"server log: resumed=false {log.count('resumed=false')}, resumed=true {log.count('resumed=true')}")
    load = os.getloadavg()
    print(f"{os.cpu_count()} CPUs, load average {load[0]:.2f}")


def helper_cpu(directory: Path) -> float:
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                if b"_tidewire_helper" in (entry / "cmdline").read_bytes() and \
                        str(directory).encode() in (entry / "cmdline").read_bytes():
                    fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
                    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
            except OSError:
                continue
    return float("nan")


def stop_helper(directory: Path) -> None:
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                if b"_tidewire_helper" in (entry / "cmdline").read_bytes() and \
                        str(directory).encode() in (entry / "cmdline").read_bytes():
                    os.kill(int(entry.name), 15)
            except OSError:
                continue
    time.sleep(0.1)


if __name__ == "__main__":
    main()
