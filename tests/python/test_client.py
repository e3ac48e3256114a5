"""The Python client against the real server: binary round trips, streaming, exit codes and failures."""

from __future__ import annotations

import errno
import grp
import io
import os
import pwd
import re
import select
import socket
import threading
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import BinaryIO

import pytest

import tidewire
from tidewire import codec
from conftest import Server, free_port

RANDOM = os.urandom(5 * 1024 * 1024 + 7)


def chunks_of(data: bytes, size: int) -> Iterator[bytes]:
    for at in range(0, len(data), size):
        yield data[at:at + size]


# The same octets through `cat` from every kind of input the client takes.
INPUTS: list[tuple[str, Callable[[], object]]] = [
    ("bytes", lambda: RANDOM),
    ("memoryview", lambda: memoryview(bytearray(RANDOM))),
    ("file object", lambda: io.BytesIO(RANDOM)),
    ("iterator of odd-sized pieces", lambda: chunks_of(RANDOM, 100_003)),
]


@pytest.mark.parametrize("name,make_input", INPUTS, ids=[row[0] for row in INPUTS])
def test_binary_input_round_trips_through_cat(server_url: str, name: str, make_input: Callable[[], object]) -> None:
    result = tidewire.run(server_url, "cat", input=make_input())
    assert result.code == 0
    assert len(result.stdout) == len(RANDOM)
    assert result.stdout == RANDOM
    assert result.stderr == b""


def test_output_streams_and_codes_come_back_apart(server_url: str) -> None:
    result = tidewire.run(server_url, "printf 'o\\000\\377'; printf e >&2; exit 3")
    assert result == tidewire.Result(3, b"o\x00\xff", b"e")


def test_account_is_sent_with_the_command(server_url: str) -> None:
    # The test server runs as whoever runs the tests: its own account is always allowed.
    user = pwd.getpwuid(os.getuid()).pw_name
    group = grp.getgrgid(os.getgid()).gr_name
    assert tidewire.run(server_url, "id -un", account=f"{user}:{group}").stdout == f"{user}\n".encode()


def test_output_arrives_while_input_still_flows(server_url: str) -> None:
    """cat answers the first pieces while most of the input is still unsent: a
    client that sent everything before reading would stall, as 16 MiB is more
    than the socket and pipe buffers on the way hold."""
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
    with tidewire.stream(server_url, "cat", input=pieces()) as exchange:
        for chunk in exchange:
            if chunk.stream == "stdout" and chunk.data and taken_at_first_output is None:
                taken_at_first_output = taken
            received += len(chunk.data)
    assert exchange.code == 0
    assert received == total * len(piece)
    assert taken_at_first_output is not None and taken_at_first_output < total // 2


def generator_source(ticks: list[bytes], echoed: Callable[[int], bool]) -> Iterator[bytes]:
    for n, tick in enumerate(ticks):
        if n and not echoed(n - 1):
            return
        yield tick


def pipe_source(ticks: list[bytes], echoed: Callable[[int], bool]) -> BinaryIO:
    read_end, write_end = os.pipe()

    def write() -> None:
        with open(write_end, "wb", buffering=0) as pipe:
            for n, tick in enumerate(ticks):
                if n and not echoed(n - 1):
                    return
                pipe.write(tick)

    threading.Thread(target=write, daemon=True).start()
    return open(read_end, "rb")


@pytest.mark.parametrize("make_source", [generator_source, pipe_source], ids=["generator", "pipe"])
def test_each_input_chunk_is_sent_as_soon_as_it_is_read(server_url: str, make_source) -> None:
    """The source produces its next line only once the echo of the last one came back
    through cat (or gives up after a few seconds): input held back until more is
    read, or output not read while the source waits, would make it give up."""
    ticks = [f"tick {n}\n".encode() for n in range(4)]
    echoes = [threading.Event() for _ in ticks]
    gave_up: list[int] = []

    def echoed(n: int) -> bool:
        if not echoes[n].wait(3):
            gave_up.append(n)
            return False
        return True

    output = b""
    with tidewire.stream(server_url, "cat", input=make_source(ticks, echoed)) as exchange:
        for chunk in exchange:
            output += chunk.data
            for n, tick in enumerate(ticks):
                if tick in output:
                    echoes[n].set()
    assert gave_up == []
    assert output == b"".join(ticks)
    assert exchange.code == 0


def test_chunks_come_in_order_with_end_markers(server_url: str) -> None:
    with tidewire.stream(server_url, "echo out; echo err >&2") as exchange:
        chunks = list(exchange)
    assert b"".join(c.data for c in chunks if c.stream == "stdout") == b"out\n"
    assert b"".join(c.data for c in chunks if c.stream == "stderr") == b"err\n"
    # Each output ends with an empty chunk, and nothing of that stream follows it.
    for stream in ("stdout", "stderr"):
        mine = [c for c in chunks if c.stream == stream]
        assert mine[-1].data == b"" and all(c.data for c in mine[:-1])
    assert exchange.code == 0


def failing_read() -> Iterator[bytes]:
    yield b"first"
    raise OSError(5, "Input/output error")


# Every way a caller can get the arguments or the input wrong.
@pytest.mark.parametrize("name,call,error,text", [
    ("command not UTF-8", lambda url: tidewire.run(url, "cat caf\udce9"), tidewire.EncodeError,
     "the command is not valid UTF-8 text"),
    ("account not UTF-8", lambda url: tidewire.run(url, "id", account="caf\udce9"), tidewire.EncodeError,
     "the account is not valid UTF-8 text"),
    ("bytes command", lambda url: tidewire.run(url, b"id"), TypeError, "the command must be str, not bytes"),
    ("no url", lambda url: tidewire.run(None, "id"), TypeError, "the socket URL must be str, not NoneType"),
    ("str input", lambda url: tidewire.run(url, "cat", input="text"), TypeError, "not str"),
    ("str chunk", lambda url: tidewire.run(url, "cat", input=iter(["text"])), TypeError,
     "input chunks must be bytes-like, not str"),
    ("input source fails", lambda url: tidewire.run(url, "cat", input=failing_read()), tidewire.InputError,
     "reading the input failed: OSError(5, 'Input/output error')"),
])
def test_caller_errors_are_tidewire_errors_or_type_errors(server_url: str, name: str, call, error: type,
                                                          text: str) -> None:
    with pytest.raises(error, match=re.escape(text)):
        call(server_url)


# Exit -1 from the server, and every way of not getting an exit code at all.
def test_exit_minus_one_is_abnormal_exit_not_a_connection_failure(server_url: str) -> None:
    with pytest.raises(tidewire.AbnormalExit) as killed:
        tidewire.run(server_url, "echo partial; kill -9 $$")
    assert not isinstance(killed.value, tidewire.ConnectionFailed)
    assert killed.value.stdout == b"partial\n"

    assert not isinstance(killed.value, tidewire.Refused)

    with pytest.raises(tidewire.AbnormalExit) as refused:
        tidewire.run(server_url, "echo never", account="nonexistent-tw-user:nonexistent-tw-group")
    assert refused.value.stdout == b""
    assert b"Failed to set user and group" in refused.value.stderr
    assert "Failed to set user and group" in str(refused.value)
    assert isinstance(refused.value, tidewire.Refused)
    assert refused.value.reason == "Failed to set user and group\nether user or group does not exist"
    assert refused.value.account == "nonexistent-tw-user:nonexistent-tw-group"


UNREACHABLE = [
    ("no socket file", "unix://{dir}/none.sock", errno.ENOENT, "No such file or directory (os error 2)"),
    ("closed tcp port", "tcp://127.0.0.1:{port}", errno.ECONNREFUSED, "Connection refused (os error 111)"),
    ("other scheme", "udp://host:53", None, "unsupported socket URL scheme 'udp' (expected unix, tcp or tls)"),
    ("no port", "tcp://host", None, "the socket URL names no port"),
    ("not a url", "/run/x.sock", None, "invalid socket URL: relative URL without a base"),
    ("path not UTF-8", "unix:///run/caf\udce9.sock", None, "the socket URL is not valid UTF-8 text"),
    ("host label too long", "tcp://" + "a" * 64 + ".example:80", None,
     "cannot resolve " + "a" * 64 + ".example: encoding with 'idna' codec failed (UnicodeError: label empty or too long)"),
]


@pytest.mark.parametrize("name,url,code,reason", UNREACHABLE, ids=[row[0] for row in UNREACHABLE])
def test_unreachable_server_is_connect_error_with_the_reason(tmp_path: Path, name: str, url: str, code: int | None,
                                                             reason: str) -> None:
    url = url.replace("{dir}", str(tmp_path)).replace("{port}", str(free_port()))
    with pytest.raises(tidewire.ConnectError) as failure:
        tidewire.run(url, "true")
    assert failure.value.reason == reason
    assert failure.value.errno == code
    assert str(failure.value) == f"cannot connect to {url}: {reason}"


def listen_unanswered(family: int, address: str | tuple[str, int], backlog: int,
                      held: list[socket.socket]) -> None:
    """A listener that never accepts. With a backlog of 0 it is filled first, until a
    connect is left waiting, as the client's will be: the kernel drops a TCP SYN to a
    full backlog and tells a Unix-domain connect to try again."""
    listener = socket.socket(family)
    held.append(listener)
    listener.bind(address)
    listener.listen(backlog)
    if backlog:
        return
    for _ in range(8):
        filler = socket.socket(family)
        held.append(filler)
        filler.setblocking(False)
        try:
            filler.connect(address)
        except BlockingIOError as error:
            if error.errno == errno.EAGAIN or not select.select([], [filler], [], 0.2)[1]:
                return
    pytest.fail("the listener's backlog never filled")


SILENT_PEERS = [
    ("tls peer that never answers the handshake", "tls", "no TLS handshake within 0.5 s"),
    ("tcp listener with a full backlog", "tcp", "connection timed out after 0.5 s"),
    ("unix listener with a full backlog", "unix", "connection timed out after 0.5 s"),
]


@pytest.mark.parametrize("name,scheme,reason", SILENT_PEERS, ids=[row[0] for row in SILENT_PEERS])
def test_peer_that_never_answers_is_a_connect_error_after_the_timeout(tmp_path: Path, tls_certs: Path, name: str,
                                                                      scheme: str, reason: str) -> None:
    held: list[socket.socket] = []
    try:
        if scheme == "unix":
            listen_unanswered(socket.AF_UNIX, str(tmp_path / "full.sock"), 0, held)
            url = f"unix://{tmp_path}/full.sock"
        else:
            port = free_port()
            listen_unanswered(socket.AF_INET, ("127.0.0.1", port), 0 if scheme == "tcp" else 8, held)
            url = f"{scheme}://127.0.0.1:{port}"
            if scheme == "tls":
                url += f"?cert={tls_certs}/client.pem&key={tls_certs}/client.key&ca={tls_certs}/ca.pem"
        start = time.monotonic()
        with pytest.raises(tidewire.ConnectError) as failure:
            tidewire.run(url, "true", timeout=0.5)
        assert time.monotonic() - start >= 0.5
        assert failure.value.reason == reason
        assert str(failure.value) == f"cannot connect to {url}: {reason}"
    finally:
        for sock in held:
            sock.close()


class FakeServer:
    """Accepts one connection on `path`, reads the command, sends `reply`, then hangs
    up, or with `hold` stays silent until the client closes (`client_closed` is set)."""

    def __init__(self, path: Path, reply: bytes, hold: bool = False) -> None:
        self.url = f"unix://{path}"
        self.client_closed = threading.Event()
        self._listener = socket.socket(socket.AF_UNIX)
        self._listener.bind(str(path))
        self._listener.listen()
        self._listener.settimeout(10)  # a client that never connects fails the test, not the run
        self._thread = threading.Thread(target=self._serve, args=(reply, hold), daemon=True)
        self._thread.start()

    def _serve(self, reply: bytes, hold: bool) -> None:
        try:
            connection = self._listener.accept()[0]
        except OSError:
            return
        finally:
            self._listener.close()
        with connection:
            if not connection.recv(4096):
                self.client_closed.set()  # closed before it sent anything
                return
            connection.sendall(reply)
            if hold:
                connection.settimeout(10)
                try:
                    while connection.recv(4096):
                        pass
                    self.client_closed.set()
                except OSError:
                    pass

    def join(self) -> None:
        self._thread.join(15)


# The server's Exit never comes: what was decoded before the failure is still delivered.
@pytest.mark.parametrize("name,reply,text,delivered", [
    ("hang-up before Exit", codec.encode_frame(codec.Stdout(b"part")),
     "the server closed the connection without an exit code", b"part"),
    ("not a message", b"\x00\x00\x00\x02\xa1\xff", "at offset", b""),
    ("a message only clients send", codec.encode_frame(codec.Stdin(b"x")), "unexpected message", b""),
    ("output, then no message in the same read",
     codec.encode_frame(codec.Stdout(b"part")) + b"\x00\x00\x00\x02\xa1\xff", "at offset", b"part"),
    ("output, then output that is no message",
     codec.encode_frame(codec.Stdout(b"part")) + codec.frame(b"\xa1\x66Stdout\x81\x19\x01\x00"),
     "expected a sequence of u8", b"part"),
    ("output, then an oversized frame", codec.encode_frame(codec.Stdout(b"part")) + b"\xff\xff\xff\xff",
     "exceeds the limit", b"part"),
    ("nested a hundred thousand deep", codec.frame(b"\xa1\x66Stdout" + b"\x81" * 100_000 + b"\x00"),
     "nested too deeply", b""),
    ("an array as a map key", codec.frame(b"\xa1\x81\x00\x00"), "map key", b""),
])
def test_connection_ending_without_exit_is_connection_failed(tmp_path: Path, name: str, reply: bytes,
                                                             text: str, delivered: bytes) -> None:
    server = FakeServer(tmp_path / "fake.sock", reply)
    received = b""
    with pytest.raises(tidewire.ConnectionFailed) as failure:
        with tidewire.stream(server.url, "true") as exchange:
            for chunk in exchange:
                received += chunk.data
    server.join()
    assert not isinstance(failure.value, tidewire.ConnectError)
    assert text in str(failure.value)
    assert received == delivered


# A refusal is its text alone before Exit -1; a command ended by a signal may print the same
# words, but its outputs' end messages come before its Exit.
NOT_ALLOWED = codec.Stderr(b"Not allowed to run as deploy:www\n")
EXIT_REPLIES = [
    ("not allowed", "deploy:www", [NOT_ALLOWED], tidewire.Refused, "Not allowed to run as deploy:www"),
    ("not allowed as the server's own account", None, [codec.Stderr(b"Not allowed to run as root:root\n")],
     tidewire.Refused, "Not allowed to run as root:root"),
    ("no such account", "ghost", [codec.Stderr(b"Failed to set user and group\nether user or group does not exist\n")],
     tidewire.Refused, "Failed to set user and group\nether user or group does not exist"),
    ("launch failed", None, [codec.Stderr(b"Failed to spawn command: No such file or directory (os error 2)\n")],
     tidewire.Refused, "Failed to spawn command: No such file or directory (os error 2)"),
    ("launch not permitted", "bob", [codec.Stderr(b"Permission denied\n")], tidewire.Refused, "Permission denied"),
    ("output before it", "deploy:www", [codec.Stdout(b"started\n"), NOT_ALLOWED], tidewire.AbnormalExit, None),
    ("a command's, killed", "deploy:www", [NOT_ALLOWED, codec.Stderr(b""), codec.Stdout(b"")], tidewire.AbnormalExit,
     None),
    ("more after it", "deploy:www", [NOT_ALLOWED, codec.Stderr(b"Killed\n")], tidewire.AbnormalExit, None),
    ("no final newline", "deploy:www", [codec.Stderr(b"Not allowed to run as deploy:www")], tidewire.AbnormalExit,
     None),
    ("a text of the command's own", None, [codec.Stderr(b"Segmentation fault\n")], tidewire.AbnormalExit, None),
]


@pytest.mark.parametrize("name,account,messages,error,reason", EXIT_REPLIES, ids=[row[0] for row in EXIT_REPLIES])
def test_refusals_are_refused_with_the_reason_and_other_exit_minus_one_is_not(tmp_path: Path, name: str,
                                                                            account: str | None, messages: list,
                                                                            error: type, reason: str | None) -> None:
    reply = b"".join(codec.encode_frame(message) for message in [*messages, codec.Exit(-1)])
    stderr = b"".join(message.data for message in messages if isinstance(message, codec.Stderr))
    server = FakeServer(tmp_path / "run.sock", reply, hold=True)
    with pytest.raises(tidewire.AbnormalExit) as raised:
        tidewire.run(server.url, "id", account=account)
    server.join()
    assert type(raised.value) is error
    assert raised.value.stderr == stderr
    if reason is not None:
        assert (raised.value.reason, raised.value.account, raised.value.stdout) == (reason, account, b"")
        assert str(raised.value) == f"the server refused the command: {reason}"
    # A streaming exchange hands the text over as output, then raises the same.
    server = FakeServer(tmp_path / "stream.sock", reply, hold=True)
    received = []
    with pytest.raises(error) as raised, tidewire.stream(server.url, "id", account=account) as exchange:
        for chunk in exchange:
            received.append(chunk)
    server.join()
    assert type(raised.value) is error
    assert b"".join(chunk.data for chunk in received if chunk.stream == "stderr") == stderr


def test_silent_server_is_idle_timeout_and_the_socket_is_closed(tmp_path: Path) -> None:
    server = FakeServer(tmp_path / "fake.sock", b"", hold=True)
    with pytest.raises(tidewire.IdleTimeout, match="nothing moved on the connection for 0.3 s"):
        tidewire.run(server.url, "true", idle_timeout=0.3)
    assert server.client_closed.wait(5), "the client kept the connection open"
    server.join()


def test_idle_timeout_spares_an_exchange_that_keeps_moving(server_url: str) -> None:
    # Output every 0.2 s, then 3 MB of input that cat > /dev/null takes in silence.
    result = tidewire.run(server_url, "for i in 1 2 3 4 5; do echo $i; sleep 0.2; done; cat > /dev/null; echo end",
                          input=bytes(3_000_000), idle_timeout=1)
    assert result == tidewire.Result(0, b"1\n2\n3\n4\n5\nend\n", b"")
    # A caller that holds each chunk longer than the timeout, with the server quiet meanwhile.
    output = b""
    with tidewire.stream(server_url, "echo a; sleep 2; echo b", idle_timeout=1.5) as exchange:
        for chunk in exchange:
            output += chunk.data
            time.sleep(1.2 if chunk.data else 0)
    assert output == b"a\nb\n" and exchange.code == 0


def test_idle_timeout_changed_while_iterating_bounds_only_what_comes_after(server_url: str) -> None:
    # Bounded until the first line, as a wait for a password prompt is, then not at all.
    output = b""
    with tidewire.stream(server_url, "echo ready; sleep 1.5; echo done", idle_timeout=0.5) as exchange:
        for chunk in exchange:
            output += chunk.data
            exchange.idle_timeout = None
    assert output == b"ready\ndone\n" and exchange.code == 0
    # Lowered during the exchange, it ends a silence that the first bound allowed.
    with pytest.raises(tidewire.IdleTimeout, match="for 0.3 s"):
        with tidewire.stream(server_url, "echo ready; sleep 5", idle_timeout=10) as exchange:
            for chunk in exchange:
                exchange.idle_timeout = 0.3


def abandon_unread(exchange: tidewire.Exchange) -> None:
    pass


def abandon_after_the_first_chunk(exchange: tidewire.Exchange) -> None:
    for _ in exchange:
        break


def raise_while_reading(exchange: tidewire.Exchange) -> None:
    for _ in exchange:
        raise KeyError("the caller's own")


@pytest.mark.parametrize("leave", [abandon_unread, abandon_after_the_first_chunk, raise_while_reading])
def test_exchange_closes_its_socket_however_the_block_is_left(tmp_path: Path, leave) -> None:
    server = FakeServer(tmp_path / "fake.sock", codec.encode_frame(codec.Stdout(b"x")), hold=True)
    try:
        with tidewire.stream(server.url, "true") as exchange:
            leave(exchange)
    except KeyError:
        pass
    assert server.client_closed.wait(5), "the connection stayed open after the with block"
    server.join()


@pytest.mark.parametrize("server,client", [
    ("unix://{dir}/s.sock", "unix://{dir}/s.sock"),
    ("unix://{dir}/s.sock", "unix:{dir}/s.sock"),
    ("unix://{dir}/a b", "unix://{dir}/a b"),
    ("unix://{dir}/s.sock", "unix://{dir}/x/../s.sock?query#fragment"),
    ("tcp://127.0.0.1:{port}", "tcp://127.0.0.1:{port}"),
    ("tcp://127.0.0.1:{port}", "tcp://localhost:{port}"),
])
def test_reaches_the_server_at_every_url_form(start_server: Callable[[str], Server], tmp_path: Path, server: str,
                                              client: str) -> None:
    port = str(free_port())
    start_server(server.replace("{port}", port))
    url = client.replace("{dir}", str(tmp_path)).replace("{port}", port)
    assert tidewire.run(url, "echo reached").stdout == b"reached\n"
