"""pytest helpers shared by the Python client and Ansible tests: real servers on temporary sockets."""

from __future__ import annotations

import os
import signal
import socket
import subprocess
import sys
import time
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("TIDEWIRE_BUILD", ROOT / "build" / "dev"))
SERVER_BINARY = BUILD / "src" / "bin" / "server" / "tidewire"

sys.path.insert(0, str(ROOT / "src" / "client" / "python"))


def free_port() -> int:
    """A TCP port on 127.0.0.1 that was free a moment ago."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _connectable(url: str) -> bool:
    if url.startswith("unix:"):
        # The server binds the path as the URL serializes it: a blank is %20.
        family, address = socket.AF_UNIX, url.split("//", 1)[-1].replace(" ", "%20")
    else:
        host, port = url.split("//", 1)[1].rsplit(":", 1)
        family, address = socket.AF_INET, (host, int(port))
    with socket.socket(family) as probe:
        try:
            probe.connect(address)
            return True
        except OSError:
            return False


class Server:
    """The real server binary listening on `url`; stop() always ends it (SIGINT, then SIGKILL)."""

    def __init__(self, url: str, log: Path) -> None:
        if not SERVER_BINARY.exists():
            pytest.fail(f"no server binary at {SERVER_BINARY}: build it first (make test does)")
        self.url = url
        self.log = log
        with open(log, "wb") as out:
            self.process = subprocess.Popen([str(SERVER_BINARY), url, "-l", "1"], stdout=out,
                                            stderr=subprocess.STDOUT, env={**os.environ, "NO_COLOR": "1"})
        deadline = time.monotonic() + 10
        while not _connectable(url):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                pytest.fail(f"the server on {url} did not start: {log.read_text(errors='replace')}")
            time.sleep(0.01)

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=2)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


@pytest.fixture
def start_server(tmp_path: Path) -> Iterator[Callable[[str], Server]]:
    """Starts servers on URLs ({dir} is a fresh directory) and stops them all after the test."""
    servers: list[Server] = []

    def start(url: str) -> Server:
        url = url.replace("{dir}", str(tmp_path))
        server = Server(url, tmp_path / f"server-{len(servers)}.log")
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()


@pytest.fixture
def server_url(start_server: Callable[[str], Server]) -> str:
    """The URL of one fresh server on a Unix socket."""
    return start_server("unix://{dir}/s.sock").url
