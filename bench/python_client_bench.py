#!/usr/bin/python3
"""MB/s of the Python client through `cat` on a real server: 100 MB of zeros and of random octets;
and the input latency: how long a chunk takes from its production to its echo.

Usage: bench/python_client_bench.py [SERVER_BINARY] [--size MB] [--lines N]
Each payload goes in as Stdin while its echo comes back as Stdout, checked
octet by octet; the figure is payload octets (10^6 a MB) over wall time.
For the latency, a generator produces one short line every 4 ms, as a pipe
or a program producing input over time would, and the time from each line's
production (its yield) to its echo coming out of the iteration is taken.
"""

from __future__ import annotations

import argparse
import math
import os
import resource
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "src" / "client" / "python"), str(ROOT / "tests" / "support")]

import tidewire  # noqa: E402
from servers import Server  # noqa: E402


def through_cat(url: str, payload: bytes) -> tuple[float, float]:
    """Wall and CPU seconds of one round trip; fails when the echo differs."""
    expected = memoryview(payload)
    at = 0
    cpu = time.process_time()
    start = time.perf_counter()
    with tidewire.stream(url, "cat", input=payload) as exchange:
        for chunk in exchange:
            if chunk.stream == "stdout":
                if expected[at:at + len(chunk.data)] != chunk.data:
                    raise SystemExit(f"output differs from the input near octet {at}")
                at += len(chunk.data)
    wall = time.perf_counter() - start
    if exchange.code != 0 or at != len(payload):
        raise SystemExit(f"cat ended with {exchange.code} after {at} of {len(payload)} octets")
    return wall, time.process_time() - cpu


def input_latency(url: str, lines: int, interval: float = 0.004) -> list[float]:
    """Seconds from each line's production to its echo through cat."""
    produced: list[float] = []

    def source():
        for n in range(lines):
            time.sleep(interval)
            produced.append(time.perf_counter())
            yield b"%08d\n" % n

    echoed: list[float] = []
    pending = b""
    with tidewire.stream(url, "cat", input=source()) as exchange:
        for chunk in exchange:
            now = time.perf_counter()
            pending += chunk.data
            complete = pending.count(b"\n")
            echoed += [now] * complete
            pending = pending[pending.rfind(b"\n") + 1:]
    if exchange.code != 0 or len(echoed) != lines:
        raise SystemExit(f"cat ended with {exchange.code} after {len(echoed)} of {lines} lines")
    return [back - out for out, back in zip(produced, echoed)]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("server", nargs="?", type=Path, default=ROOT / "build/release/src/bin/server/tidewire")
    parser.add_argument("--size", type=int, default=100, help="MB per payload (default 100)")
    parser.add_argument("--lines", type=int, default=500, help="lines for the input latency (default 500)")
    args = parser.parse_args()
    size = args.size * 1_000_000
    payloads = {"zeros": bytes(size), "random": os.urandom(size)}
    with tempfile.TemporaryDirectory(prefix="tw-pybench-") as directory:
        server = Server(args.server, f"unix://{directory}/s.sock", Path(directory) / "server.log")
        try:
            print(f"Python client, {args.size} MB through `cat` (Stdin in, Stdout back, checked), "
                  f"server {args.server}")
            print(f"{'payload':8} | {'MB/s':>7} | {'wall s':>7} | {'client CPU s':>12}")
            for name, payload in payloads.items():
                wall, cpu = through_cat(server.url, payload)
                print(f"{name:8} | {size / wall / 1e6:7.1f} | {wall:7.2f} | {cpu:12.2f}")
            latencies = sorted(input_latency(server.url, args.lines))
            p99 = latencies[math.ceil(len(latencies) * 0.99) - 1]  # nearest rank
            print(f"input latency, {args.lines} lines 4 ms apart through `cat`, production to echo: "
                  f"median {statistics.median(latencies) * 1e3:.2f} ms, p99 {p99 * 1e3:.2f} ms")
        finally:
            server.stop()
    load = os.getloadavg()
    print(f"{os.cpu_count()} CPUs, load average {load[0]:.2f}; client peak RSS "
          f"{resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024} MiB")


if __name__ == "__main__":
    main()
