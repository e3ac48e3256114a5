"""The TLS session helper (TIDEWIRE_TLS_PERSIST) against the real server: resumption across processes,
exchanges and failures passed through unchanged, its private directory, its idle end."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time
from collections.abc import Iterator
from pathlib import Path

import pytest

import tidewire
from conftest import ROOT, SERVER_BINARY, Server, free_port


@pytest.fixture(scope="module")
def tls_server(tls_certs: Path, tmp_path_factory: pytest.TempPathFactory) -> Iterator[tuple[Server, int]]:
    port = free_port()
    server = Server(SERVER_BINARY.resolve(), f"tls://127.0.0.1:{port}?cert={tls_certs}/server.pem"
                    f"&key={tls_certs}/server.key&ca={tls_certs}/ca.pem", tmp_path_factory.mktemp("tls") / "server.log",
                    level=2)
    try:
        yield server, port
    finally:
        server.stop()


def helpers_in(directory: Path) -> list[int]:
    pids = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                cmdline = (entry / "cmdline").read_bytes()
            except OSError:
                continue
            if b"_tidewire_helper" in cmdline and str(directory).encode() in cmdline:
                pids.append(int(entry.name))
    return pids


@pytest.fixture
def persist(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[Path]:
    """The helper switched on for this process and its children, in a directory of the test's own."""
    directory = tmp_path / "persist"
    for variable in ("TIDEWIRE_TLS_CERT", "TIDEWIRE_TLS_KEY", "TIDEWIRE_TLS_CA"):
        monkeypatch.delenv(variable, raising=False)
    monkeypatch.setenv("TIDEWIRE_TLS_PERSIST", "30")
    monkeypatch.setenv("TIDEWIRE_TLS_PERSIST_DIR", str(directory))
    yield directory
    for pid in helpers_in(directory):
        os.kill(pid, signal.SIGKILL)


def url_of(port: int, certs: Path, ca: str = "ca.pem") -> str:
    return f"tls://localhost:{port}?cert={certs}/client.pem&key={certs}/client.key&ca={certs}/{ca}"


def resumed_flags(log: Path, markers: list[str]) -> list[bool]:
    """For each command marker, whether its connection's handshake resumed a session."""
    lines = log.read_text().splitlines()
    flags = []
    for marker in markers:
        (at,) = [i for i, line in enumerate(lines) if marker in line]
        authenticated = [line for line in lines[:at] if "TLS client authenticated" in line][-1]
        flags.append(authenticated.endswith("resumed=true"))
    return flags


@pytest.mark.parametrize("helper,expected", [(True, [False, True, True]), (False, [False, False, False])],
                         ids=["through the helper", "each process on its own"])
def test_fresh_processes_resume_the_session_only_through_the_helper(
        helper: bool, expected: list[bool], tls_server: tuple[Server, int], tls_certs: Path, persist: Path,
        tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    # Files of their own: no session from another test to resume.
    for name in ("client.pem", "client.key"):
        (tmp_path / name).write_bytes((tls_certs / name).read_bytes())
    url = f"tls://localhost:{tls_server[1]}?cert={tmp_path}/client.pem&key={tmp_path}/client.key&ca={tls_certs}/ca.pem"
    if not helper:
        monkeypatch.delenv("TIDEWIRE_TLS_PERSIST")
    markers = [f"marker-{n}-{tmp_path.name}-{helper}" for n in range(3)]
    for marker in markers:
        # A process each, as Ansible runs each task in a worker of its own.
        subprocess.run([sys.executable, "-c", "import sys, tidewire; "
                        "sys.exit(tidewire.run(sys.argv[1], sys.argv[2]).code)", url, f"echo {marker}"],
                       env={**os.environ, "PYTHONPATH": str(ROOT / "src" / "client" / "python")}, check=True,
                       timeout=30)
    assert resumed_flags(tls_server[0].log, markers) == expected
    assert bool(helpers_in(persist)) == helper


def test_exchanges_pass_through_unchanged(tls_server: tuple[Server, int], tls_certs: Path, persist: Path) -> None:
    url = url_of(tls_server[1], tls_certs)
    data = os.urandom(3 * 1024 * 1024 + 5)
    result = tidewire.run(url, "cat; echo to-stderr >&2; exit 7", input=data)
    assert (result.code, result.stdout, result.stderr) == (7, data, b"to-stderr\n")
    with tidewire.stream(url, "head -c 5; sleep 0.2; echo late", input=iter([b"abc", b"defgh"])) as exchange:
        assert b"".join(chunk.data for chunk in exchange if chunk.stream == "stdout") == b"abcdelate\n"
    assert exchange.code == 0
    assert helpers_in(persist)


FAILURES = [
    ("nothing listening", lambda port, certs: url_of(free_port(), certs)),
    ("a CA that is not the server's", lambda port, certs: url_of(port, certs, "other/ca.pem")),
    ("a missing client key", lambda port, certs: url_of(port, certs).replace("client.key", "missing.key")),
]


@pytest.mark.parametrize("name,make_url", FAILURES, ids=[row[0] for row in FAILURES])
def test_a_failure_has_the_reason_of_a_direct_connection(name: str, make_url, tls_server: tuple[Server, int],
                                                         tls_certs: Path, persist: Path,
                                                         monkeypatch: pytest.MonkeyPatch) -> None:
    url = make_url(tls_server[1], tls_certs)
    with pytest.raises(tidewire.ConnectError) as through_helper:
        tidewire.run(url, "true")
    monkeypatch.delenv("TIDEWIRE_TLS_PERSIST")
    with pytest.raises(tidewire.ConnectError) as direct:
        tidewire.run(url, "true")
    assert (str(through_helper.value), through_helper.value.errno) == (str(direct.value), direct.value.errno)


def test_a_directory_others_may_enter_is_refused(tls_server: tuple[Server, int], tls_certs: Path,
                                                  persist: Path) -> None:
    persist.mkdir(mode=0o755)
    persist.chmod(0o755)
    with pytest.raises(tidewire.ConnectError) as failure:
        tidewire.run(url_of(tls_server[1], tls_certs), "true")
    assert failure.value.reason == (f"the TLS session helper's directory {persist} is not private "
                                    "(it must be a directory of this user's with mode 0700)")
    assert not helpers_in(persist)


def test_the_helper_ends_once_idle_and_a_new_one_starts(tls_server: tuple[Server, int], tls_certs: Path,
                                                        persist: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("TIDEWIRE_TLS_PERSIST", "0.5")
    url = url_of(tls_server[1], tls_certs)
    assert tidewire.run(url, "true").code == 0
    (first,) = helpers_in(persist)
    assert oct((persist / "helper.sock").stat().st_mode & 0o777) == "0o600"
    deadline = time.monotonic() + 10
    while helpers_in(persist) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not helpers_in(persist)
    assert not (persist / "helper.sock").exists()
    assert tidewire.run(url, "true").code == 0
    (second,) = helpers_in(persist)
    assert second != first
