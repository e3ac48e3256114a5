"""pytest helpers shared by the Python client and Ansible tests: real servers on temporary sockets."""

from __future__ import annotations

import os
import pwd
import subprocess
import sys
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("TIDEWIRE_BUILD", ROOT / "build" / "dev"))
SERVER_BINARY = BUILD / "src" / "bin" / "server" / "tidewire"

sys.path[:0] = [str(ROOT / "src" / "client" / "python"), str(ROOT / "tests" / "support")]

from scripted_server import Reply, ScriptedServer  # noqa: E402
from servers import Server, free_port  # noqa: E402

__all__ = ["ROOT", "SERVER_BINARY", "ScriptedServer", "Server", "free_port"]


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
    as_unit=True, with more command-line options if given, and stops them all after the test."""
    servers: list[Server] = []

    def start(url: str, as_unit: bool = False, options: tuple[str, ...] = ()) -> Server:
        url = url.replace("{dir}", str(tmp_path))
        try:
            server = Server(SERVER_BINARY.resolve(), url, tmp_path / f"server-{len(servers)}.log", as_unit,
                            options=options)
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


@pytest.fixture
def scripted_server(tmp_path: Path) -> Iterator[Callable[[Reply], ScriptedServer]]:
    """Starts stand-in servers on Unix sockets in a fresh directory, each answering every
    command with reply(command), and stops them all after the test."""
    servers: list[ScriptedServer] = []

    def start(reply: Reply) -> ScriptedServer:
        server = ScriptedServer(tmp_path / f"scripted-{len(servers)}.sock", reply)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.close()


def _remove_account(name: str, home_too: bool) -> None:
    subprocess.run(["userdel", *(["--remove"] if home_too else []), name], capture_output=True)
    subprocess.run(["groupdel", name], capture_output=True)  # left when userdel found no user
    Path(f"/etc/sudoers.d/{name}").unlink(missing_ok=True)


@pytest.fixture
def make_account() -> Iterator[Callable[..., pwd.struct_passwd]]:
    """Creates throwaway accounts (a user with a group of its name; needs root) and removes them
    after the test, also when it failed. make_account(name, password=..., sudo=True) sets a
    password and a sudoers rule that asks for it; home=PATH names a home that is not created.
    Names start with tw-test-: an account of that name left by a run that was killed is removed first."""
    if os.geteuid() != 0:
        pytest.skip("throwaway accounts need root")
    made: list[tuple[str, bool]] = []

    def make(name: str, password: str | None = None, sudo: bool = False, home: str | None = None) -> pwd.struct_passwd:
        assert name.startswith("tw-test-"), "only accounts the tests own are removed"
        _remove_account(name, home_too=home is None)
        made.append((name, home is None))
        where = ["--home-dir", home, "--no-create-home"] if home else ["--create-home"]
        subprocess.run(["useradd", "--user-group", "--shell", "/bin/sh", *where, name], check=True, capture_output=True)
        if password is not None:
            subprocess.run(["chpasswd"], input=f"{name}:{password}\n", text=True, check=True, capture_output=True)
        if sudo:
            rule = Path(f"/etc/sudoers.d/{name}")
            rule.write_text(f"{name} ALL=(ALL:ALL) ALL\n")
            rule.chmod(0o440)
        return pwd.getpwnam(name)

    yield make
    for name, home_too in reversed(made):
        _remove_account(name, home_too)
