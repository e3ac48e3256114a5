"""The Python client against the real server: binary round trips, streaming, exit codes and failures."""

from __future__ import annotations

import errno
import grp
import io
import os
import pwd
import socket
import threading
from collections.abc import Callable, Iterator
from pathlib import Path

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


# Exit -1 from the server, and every way of not getting an exit code at all.
def test_exit_minus_one_is_abnormal_exit_not_a_connection_failure(server_url: str) -> None:
    with pytest.raises(tidewire.AbnormalExit) as killed:
        tidewire.run(server_url, "echo partial; kill -9 $$")
    assert not isinstance(killed.value, tidewire.ConnectionFailed)
    assert killed.value.stdout == b"partial\n"

    with pytest.raises(tidewire.AbnormalExit) as refused:
        tidewire.run(server_url, "echo never", account="nonexistent-tw-user:nonexistent-tw-group")
    assert refused.value.stdout == b""
    assert b"Failed to set user and group" in refused.value.stderr
    assert "Failed to set user and group" in str(refused.value)


UNREACHABLE = [
    ("no socket file", "unix://{dir}/none.sock", errno.ENOENT, "No such file or directory (os error 2)"),
    ("closed tcp port", "tcp://127.0.0.1:{port}", errno.ECONNREFUSED, "Connection refused (os error 111)"),
    ("other scheme", "udp://host:53", None, "unsupported socket URL scheme 'udp' (expected unix or tcp)"),
    ("no port", "tcp://host", None, "the socket URL names no port"),
    ("not a url", "/run/x.sock", None, "invalid socket URL: relative URL without a base"),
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


def fake_server(path: Path, reply: bytes) -> threading.Thread:
    """Accepts one connection, reads the command, sends `reply` and hangs up."""
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(str(path))
    listener.listen()

    def serve() -> None:
        with listener, listener.accept()[0] as connection:
            connection.recv(4096)
            connection.sendall(reply)

    thread = threading.Thread(target=serve)
    thread.start()
    return thread


@pytest.mark.parametrize("name,reply,text", [
    ("hang-up before Exit", codec.encode_frame(codec.Stdout(b"part")),
     "the server closed the connection without an exit code"),
    ("not a message", b"\x00\x00\x00\x02\xa1\xff", "at offset"),
    ("a message only clients send", codec.encode_frame(codec.Stdin(b"x")), "unexpected message"),
])
def test_connection_ending_without_exit_is_connection_failed(tmp_path: Path, name: str, reply: bytes,
                                                             text: str) -> None:
    thread = fake_server(tmp_path / "fake.sock", reply)
    with pytest.raises(tidewire.ConnectionFailed) as failure:
        tidewire.run(f"unix://{tmp_path}/fake.sock", "true")
    thread.join()
    assert not isinstance(failure.value, tidewire.ConnectError)
    assert text in str(failure.value)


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
