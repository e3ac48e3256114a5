"""pytest helpers shared by the Python client and Ansible tests: real servers on temporary sockets."""

from __future__ import annotations

import os
import subprocess
import sys
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("TIDEWIRE_BUILD", ROOT / "build" / "dev"))
SERVER_BINARY = BUILD / "src" / "bin" / "server" / "tidewire"

sys.path[:0] = [str(ROOT / "src" / "client" / "python"), str(ROOT / "tests" / "support")]

from servers import Server, free_port  # noqa: E402

__all__ = ["ROOT", "SERVER_BINARY", "Server", "free_port"]


@pytest.fixture(scope="session")
def tls_certs(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A directory with a CA, a server certificate for localhost and a client certificate for alice,
    made as the README makes them; expired.pem/.key from that CA, and other/ with a CA of its own."""
    certs = tmp_path_factory.mktemp("certs")
    (certs / "other").mkdir()
    support = ROOT / "tests" / "support"
    for command in [[support / "make-tls-certs", certs, "localhost", "alice"],
                    [support / "make-expired-cert", certs],
                    [support / "make-tls-certs", certs / "other", "localhost", "mallory"]]:
        subprocess.run([str(part) for part in command], check=True, capture_output=True)
    return certs


@pytest.fixture
def start_server(tmp_path: Path) -> Iterator[Callable[[str], Server]]:
    """Starts servers on URLs ({dir} is a fresh directory), as the packaged unit would with
    as_unit=True, and stops them all after the test."""
    servers: list[Server] = []

    def start(url: str, as_unit: bool = False) -> Server:
        url = url.replace("{dir}", str(tmp_path))
        try:
            server = Server(SERVER_BINARY.resolve(), url, tmp_path / f"server-{len(servers)}.log", as_unit)
        except RuntimeError as error:
            pytest.fail(str(error))
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()


@pytest.fixture
def server_url(start_server: Callable[[str], Server]) -> str:
    """The URL of one fresh server on a Unix socket."""
    return start_server("unix://{dir}/s.sock").url
