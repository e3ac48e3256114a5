"""The Python client over tls:// against the real server: round trips, streaming, and whom it refuses."""

from __future__ import annotations

import os
import socket
import ssl
import threading
import urllib.parse
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest

import tidewire
from conftest import SERVER_BINARY, Server, free_port

RANDOM = os.urandom(5 * 1024 * 1024 + 7)


def url_of(port: int, certs: Path, cert: str = "client.pem", key: str = "client.key", ca: str = "ca.pem",
           host: str = "localhost", query: str = "") -> str:
    return f"tls://{host}:{port}?cert={certs / cert}&key={certs / key}&ca={certs / ca}{query}"


@pytest.fixture(scope="module")
def tls_server(tls_certs: Path, tmp_path_factory: pytest.TempPathFactory) -> Iterator[tuple[Server, int]]:
    """One server on tls://127.0.0.1 with the certificate for localhost, logging every connection."""
    port = free_port()
    server = Server(SERVER_BINARY.resolve(), url_of(port, tls_certs, "server.pem", "server.key", host="127.0.0.1"),
                    tmp_path_factory.mktemp("tls") / "server.log", level=2)
    try:
        yield server, port
    finally:
        server.stop()


@pytest.fixture
def tls_url(tls_server: tuple[Server, int], tls_certs: Path, monkeypatch: pytest.MonkeyPatch) -> str:
    for variable in ("TIDEWIRE_TLS_CERT", "TIDEWIRE_TLS_KEY", "TIDEWIRE_TLS_CA"):
        monkeypatch.delenv(variable, raising=False)
    return url_of(tls_server[1], tls_certs)


@pytest.fixture(params=["tcp", "tls"])
def transport(request: pytest.FixtureRequest) -> str:
    return request.param


@pytest.fixture
def transport_url(transport: str, start_server: Callable[[str], Server], tls_url: str) -> str:
    """A server's URL over `transport`: the same end rules must hold through TLS as without it."""
    return tls_url if transport == "tls" else start_server(f"tcp://127.0.0.1:{free_port()}").url


BIG_INPUTS = [
    ("bytes", lambda: bytes(20 * 1024 * 1024)),
    ("iterator", lambda: (bytes(64 * 1024) for _ in range(320))),
]


@pytest.mark.parametrize("name,make_input", BIG_INPUTS, ids=[row[0] for row in BIG_INPUTS])
def test_command_that_stops_reading_its_input_still_gives_its_code(transport_url: str, name: str,
                                                                   make_input: Callable[[], object]) -> None:
    """The command is gone with most of 20 MiB unsent: the client's sends then fail,
    and the reply the server sent before hanging up is still read."""
    assert tidewire.run(transport_url, "head -c 10 >/dev/null; exit 3", input=make_input()).code == 3


class HangingUpServer:
    """Over tcp or tls: accepts one connection, reads the start of the command, then
    closes it with the rest unread and no reply, so the client's sends fail."""

    def __init__(self, transport: str, certs: Path) -> None:
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen()
        self._listener.settimeout(10)  # a client that never connects fails the test, not the run
        port = self._listener.getsockname()[1]
        self._context = None
        self.url = f"tcp://127.0.0.1:{port}"
        if transport == "tls":
            self._context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._context.load_cert_chain(certs / "server.pem", certs / "server.key")
            self.url = url_of(port, certs)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        try:
            connection = self._listener.accept()[0]
            connection.settimeout(10)
            if self._context is not None:
                connection = self._context.wrap_socket(connection, server_side=True)
            with connection:
                connection.recv(4096)
        except OSError:
            pass
        finally:
            self._listener.close()

    def join(self) -> None:
        self._thread.join(15)


def test_server_that_hangs_up_during_the_input_is_connection_failed(transport: str, tls_certs: Path,
                                                                    monkeypatch: pytest.MonkeyPatch) -> None:
    for variable in ("TIDEWIRE_TLS_CERT", "TIDEWIRE_TLS_KEY", "TIDEWIRE_TLS_CA"):
        monkeypatch.delenv(variable, raising=False)
    server = HangingUpServer(transport, tls_certs)
    with pytest.raises(tidewire.ConnectionFailed) as failure:
        tidewire.run(server.url, "cat", input=bytes(20 * 1024 * 1024))
    server.join()
    assert not isinstance(failure.value, tidewire.ConnectError)


def test_five_megabytes_round_trip_byte_exact_with_both_outputs_and_the_code(tls_url: str) -> None:
    result = tidewire.run(tls_url, "cat; echo to-stderr >&2; exit 4", input=RANDOM)
    assert result.code == 4
    assert len(result.stdout) == len(RANDOM)
    assert result.stdout == RANDOM
    assert result.stderr == b"to-stderr\n"


def test_exit_codes_and_a_killed_command(tls_url: str) -> None:
    assert [tidewire.run(tls_url, f"exit {code}").code for code in (0, 1, 255)] == [0, 1, 255]
    with pytest.raises(tidewire.AbnormalExit) as killed:
        tidewire.run(tls_url, "echo partial; kill -9 $$")
    assert killed.value.stdout == b"partial\n"


def test_output_arrives_while_input_still_flows(tls_url: str) -> None:
    """16 MiB through cat: more than the buffers on the way hold, so a client that
    sent everything before reading would stall."""
    piece = bytes(64 * 1024)
    total = 256
    taken = 0

    def pieces() -> Iterator[bytes]:
        nonlocal taken
        for _ in range(total):
            taken += 1
            yield piece

    received = 0
    taken_at_first_output = None
    with tidewire.stream(tls_url, "cat", input=pieces()) as exchange:
        for chunk in exchange:
            if chunk.data and taken_at_first_output is None:
                taken_at_first_output = taken
            received += len(chunk.data)
    assert exchange.code == 0
    assert received == total * len(piece)
    assert taken_at_first_output is not None and taken_at_first_output < total // 2


@pytest.mark.parametrize("receive_size", [256 * 1024, 5], ids=["usual reads", "reads smaller than a record"])
def test_each_echo_comes_back_before_the_next_input(tls_url: str, monkeypatch: pytest.MonkeyPatch,
                                                    receive_size: int) -> None:
    """The source gives its next line only once cat's echo of the last one came back.
    With reads of 5 octets most of each record stays decrypted in the TLS layer,
    where the socket shows nothing: a client that waited on the socket for it
    would wait for ever, and the source gives up."""
    monkeypatch.setattr(tidewire.client, "_RECEIVE_SIZE", receive_size)
    ticks = [f"tick {n}\n".encode() for n in range(4)]
    echoes = [threading.Event() for _ in ticks]
    gave_up: list[int] = []

    def source() -> Iterator[bytes]:
        for n, tick in enumerate(ticks):
            if n and not echoes[n - 1].wait(3):
                gave_up.append(n - 1)
                return
            yield tick

    output = b""
    with tidewire.stream(tls_url, "cat", input=source()) as exchange:
        for chunk in exchange:
            output += chunk.data
            for n, tick in enumerate(ticks):
                if tick in output:
                    echoes[n].set()
    assert gave_up == []
    assert output == b"".join(ticks)
    assert exchange.code == 0


# The server refuses the client's certificate: the alert's text, as the library gives it.
REFUSED = [
    ("certificate of another CA", "other/client.pem", "other/client.key", "tlsv1 alert unknown ca"),
    ("expired certificate", "expired.pem", "expired.key", "sslv3 alert certificate expired"),
    ("server certificate, not for client authentication", "server.pem", "server.key",
     "sslv3 alert unsupported certificate"),
]
# The client refuses the server.
MISMATCHED = [
    ("address not in the certificate", "127.0.0.1", "", "ca.pem",
     "certificate verify failed: IP address mismatch, certificate is not valid for '127.0.0.1'."),
    ("name not in the certificate", "localhost", "&name=other.example", "ca.pem",
     "certificate verify failed: Hostname mismatch, certificate is not valid for 'other.example'."),
    ("server of another CA", "localhost", "", "other/ca.pem",
     "certificate verify failed: self-signed certificate in certificate chain"),
]


@pytest.mark.parametrize("name,url_args,reason",
                         [(row[0], {"cert": row[1], "key": row[2]}, row[3]) for row in REFUSED]
                         + [(row[0], {"host": row[1], "query": row[2], "ca": row[3]}, row[4]) for row in MISMATCHED],
                         ids=[row[0] for row in REFUSED + MISMATCHED])
def test_refused_handshake_is_a_connect_error_and_runs_nothing(tls_server: tuple[Server, int], tls_certs: Path,
                                                                tmp_path: Path, name: str, url_args: dict,
                                                                reason: str) -> None:
    url = url_of(tls_server[1], tls_certs, **url_args)
    marker = tmp_path / "marker"
    with pytest.raises(tidewire.ConnectError) as failure:
        tidewire.run(url, f"touch {marker}")
    assert failure.value.reason == f"TLS handshake failed: {reason}"
    assert str(failure.value) == f"cannot connect to {url}: TLS handshake failed: {reason}"
    assert failure.value.errno is None
    assert not marker.exists()
    assert f"touch {marker}" not in tls_server[0].log.read_text()


def test_a_client_without_a_certificate_is_refused_before_any_command(tls_server: tuple[Server, int],
                                                                      tls_certs: Path, tmp_path: Path) -> None:
    """The standard library's own client, which the tidewire client never is: with TLS 1.3
    its handshake ends before the server has seen that there is no certificate."""
    from tidewire import codec

    marker = tmp_path / "marker"
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.load_verify_locations(tls_certs / "ca.pem")
    with context.wrap_socket(socket.create_connection(("127.0.0.1", tls_server[1]), timeout=10),
                             server_hostname="localhost") as tls:
        tls.sendall(codec.encode_frame(codec.Command(f"touch {marker}", None)))
        with pytest.raises(ssl.SSLError, match="certificate required"):
            tls.recv(4096)
    assert not marker.exists()
    assert f"touch {marker}" not in tls_server[0].log.read_text()


def test_files_from_the_query_or_the_environment(tls_server: tuple[Server, int], tls_certs: Path, tmp_path: Path,
                                                 monkeypatch: pytest.MonkeyPatch) -> None:
    port = tls_server[1]
    spaced = tmp_path / "my client.pem"
    spaced.write_bytes((tls_certs / "client.pem").read_bytes())
    cert, key, ca = (str(tls_certs / name) for name in ("client.pem", "client.key", "ca.pem"))
    rows = [
        ("percent-encoded file name",
         f"tls://localhost:{port}?cert={urllib.parse.quote(str(spaced))}&key={key}&ca={ca}", {}),
        ("name apart from the host", f"tls://127.0.0.1:{port}?name=localhost&cert={cert}&key={key}&ca={ca}", {}),
        ("query before the environment", f"tls://localhost:{port}?ca={ca}",
         {"TIDEWIRE_TLS_CERT": cert, "TIDEWIRE_TLS_KEY": key, "TIDEWIRE_TLS_CA": str(tls_certs / "other/ca.pem")}),
        ("all from the environment", f"tls://localhost:{port}",
         {"TIDEWIRE_TLS_CERT": cert, "TIDEWIRE_TLS_KEY": key, "TIDEWIRE_TLS_CA": ca}),
    ]
    for name, url, environment in rows:
        for variable in ("TIDEWIRE_TLS_CERT", "TIDEWIRE_TLS_KEY", "TIDEWIRE_TLS_CA"):
            monkeypatch.delenv(variable, raising=False)
        for variable, value in environment.items():
            monkeypatch.setenv(variable, value)
        assert tidewire.run(url, "echo reached").stdout == b"reached\n", name


SETTINGS = [
    ("no certificate", "?key={dir}/client.key&ca={dir}/ca.pem",
     "the socket URL names no cert (query cert= or TIDEWIRE_TLS_CERT)"),
    ("no CA", "?cert={dir}/client.pem&key={dir}/client.key", "the socket URL names no ca (query ca= or TIDEWIRE_TLS_CA)"),
    ("unknown key", "?cert={dir}/client.pem&key={dir}/client.key&ca={dir}/ca.pem&verify=no",
     "unknown key 'verify' in the socket URL's query (expected cert, key, ca or name)"),
    ("repeated key", "?ca={dir}/ca.pem&ca={dir}/ca.pem", "the socket URL's query names ca twice"),
    ("empty name", "?cert={dir}/client.pem&key={dir}/client.key&ca={dir}/ca.pem&name=",
     "the socket URL's name is empty"),
    ("unreadable certificate", "?cert={dir}/none.pem&key={dir}/client.key&ca={dir}/ca.pem",
     "cannot load the client certificate {dir}/none.pem: No such file or directory (os error 2)"),
    ("key of another certificate", "?cert={dir}/client.pem&key={dir}/server.key&ca={dir}/ca.pem",
     "cannot load the client key {dir}/server.key: key values mismatch"),
    ("not a CA bundle", "?cert={dir}/client.pem&key={dir}/client.key&ca={dir}/client.key",
     "cannot load the CA {dir}/client.key: no certificate or crl found"),
]


@pytest.mark.parametrize("name,query,reason", SETTINGS, ids=[row[0] for row in SETTINGS])
def test_bad_settings_are_connect_errors_before_connecting(tls_certs: Path, monkeypatch: pytest.MonkeyPatch,
                                                           name: str, query: str, reason: str) -> None:
    for variable in ("TIDEWIRE_TLS_CERT", "TIDEWIRE_TLS_KEY", "TIDEWIRE_TLS_CA"):
        monkeypatch.delenv(variable, raising=False)
    url = f"tls://localhost:{free_port()}" + query.replace("{dir}", str(tls_certs))
    with pytest.raises(tidewire.ConnectError) as failure:
        tidewire.run(url, "true")
    assert failure.value.reason == reason.replace("{dir}", str(tls_certs))


def test_a_reconnecting_client_resumes_its_session(tls_server: tuple[Server, int], tls_certs: Path,
                                                   tmp_path: Path) -> None:
    # Files of their own: a context nobody has connected with yet.
    for name in ("client.pem", "client.key"):
        (tmp_path / name).write_bytes((tls_certs / name).read_bytes())
    url = url_of(tls_server[1], tmp_path, ca=str(tls_certs / "ca.pem"))
    for n in range(3):
        assert tidewire.run(url, f"echo resumed-{n}-{tmp_path.name}").code == 0
    log = tls_server[0].log.read_text().splitlines()
    resumed = []
    for n in range(3):
        (at,) = [i for i, line in enumerate(log) if f"echo resumed-{n}-{tmp_path.name}" in line]
        # The connection's authentication comes before its command.
        (authenticated,) = [line for line in log[:at] if "TLS client authenticated" in line][-1:]
        resumed.append(authenticated.endswith("resumed=true"))
    assert resumed == [False, True, True]
