"""Running one command on a tidewire server: blocking, or streaming both ways."""

from __future__ import annotations

import selectors
import socket
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from typing import BinaryIO, Literal, NamedTuple, Union

from . import codec
from .address import connect, os_error_text
from .errors import AbnormalExit, ConnectionFailed, ProtocolError

# Input is cut into Stdin messages of this size: the server writes one
# message to the child at a time, so smaller ones keep it responsive.
STDIN_MESSAGE_SIZE = 64 * 1024
# Stdin messages encoded and handed to the socket at once.
_STDIN_BATCH = 8
_RECEIVE_SIZE = 256 * 1024
# How much of standard error an AbnormalExit of a streaming exchange keeps.
_STDERR_TAIL = 4096

Input = Union[bytes, bytearray, memoryview, BinaryIO, Iterable[bytes], None]


class Chunk(NamedTuple):
    """Output as it arrived. An empty chunk marks the end of that stream."""

    stream: Literal["stdout", "stderr"]
    data: bytes


@dataclass(frozen=True)
class Result:
    code: int
    stdout: bytes
    stderr: bytes


def _slices(octets: bytes | bytearray | memoryview) -> Iterator[bytes]:
    view = memoryview(octets).cast("B")
    for at in range(0, len(view), STDIN_MESSAGE_SIZE):
        yield bytes(view[at:at + STDIN_MESSAGE_SIZE])


def _input_chunks(source: Input) -> Iterator[bytes]:
    """The input in pieces of at most STDIN_MESSAGE_SIZE octets."""
    if source is None:
        return
    if isinstance(source, (bytes, bytearray, memoryview)):
        yield from _slices(source)
        return
    read = getattr(source, "read1", None) or getattr(source, "read", None)
    if read is not None:
        while chunk := read(STDIN_MESSAGE_SIZE):
            yield bytes(chunk)
        return
    for piece in source:
        yield from _slices(piece)


class Exchange:
    """One command on the server at `url`, with its output streamed back.

    Connects at once (ConnectError when it cannot; `timeout` bounds the
    connecting, in seconds). Iterate over it for Chunks as they arrive.
    The input (bytes, a binary file object, or an iterable of bytes) is sent
    meanwhile, as the socket takes it, so a large input never waits for
    output that is not being read; a source that blocks in a read holds the
    exchange up while it does. The iteration ends at Exit, with `code` set;
    Exit -1 raises AbnormalExit instead (its stderr is the last few KiB of
    standard error, the rest was delivered). A connection that breaks or
    ends without Exit raises ConnectionFailed.
    """

    def __init__(self, url: str, command: str, *, account: str | None = None, input: Input = None,
                 timeout: float | None = None) -> None:
        self.code: int | None = None
        self._command = codec.encode_frame(codec.Command(command, account))
        self._input = None if input is None else _input_chunks(input)
        self._socket = connect(url, timeout)
        self._socket.setblocking(False)

    def __enter__(self) -> Exchange:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Closes the connection; the server then ends its side of the exchange."""
        self._socket.close()

    def __iter__(self) -> Iterator[Chunk]:
        try:
            yield from self._run()
        finally:
            self.close()

    def _run(self) -> Iterator[Chunk]:
        sock = self._socket
        decoder = codec.FrameDecoder()
        # One buffer for every read: a fresh one each time costs page faults.
        receive_buffer = bytearray(_RECEIVE_SIZE)
        receive_view = memoryview(receive_buffer)
        outgoing = bytearray(self._command)
        input_chunks = self._input
        if input_chunks is None:
            outgoing += codec.encode_frame(codec.StdinEOF())
        sent = 0
        stderr_tail = b""
        selector = selectors.DefaultSelector()
        selector.register(sock, selectors.EVENT_READ | selectors.EVENT_WRITE)
        writing = True
        try:
            while True:
                # Refilled only once the socket has taken everything: the input
                # is read no faster than the server takes it.
                if sent == len(outgoing) and input_chunks is not None:
                    outgoing.clear()
                    sent = 0
                    for _ in range(_STDIN_BATCH):
                        chunk = next(input_chunks, None)
                        if chunk is None:
                            input_chunks = None
                            outgoing += codec.encode_frame(codec.StdinEOF())
                            break
                        if chunk:
                            codec.append_data_frame(outgoing, codec.Stdin, chunk)
                want_write = sent < len(outgoing)
                if want_write != writing:
                    events = selectors.EVENT_READ | (selectors.EVENT_WRITE if want_write else 0)
                    selector.modify(sock, events)
                    writing = want_write
                for _, mask in selector.select():
                    if mask & selectors.EVENT_WRITE:
                        try:
                            sent += sock.send(memoryview(outgoing)[sent:], socket.MSG_NOSIGNAL)
                        except (BlockingIOError, InterruptedError):
                            pass
                        except OSError:
                            # The server may have ended the exchange: its reply
                            # still tells how, so input just stops.
                            outgoing.clear()
                            sent = 0
                            input_chunks = None
                    if mask & selectors.EVENT_READ:
                        try:
                            received = sock.recv_into(receive_buffer)
                        except (BlockingIOError, InterruptedError):
                            continue
                        except OSError as error:
                            raise ConnectionFailed(
                                f"connection to the server failed: {os_error_text(error)}") from error
                        if not received:
                            raise ConnectionFailed("the server closed the connection without an exit code")
                        decoder.feed(receive_view[:received])
                        for message in decoder.messages():
                            if type(message) is codec.Stdout:
                                yield Chunk("stdout", message.data)
                            elif type(message) is codec.Stderr:
                                stderr_tail = (stderr_tail + message.data)[-_STDERR_TAIL:]
                                yield Chunk("stderr", message.data)
                            elif type(message) is codec.Exit:
                                if message.code == -1:
                                    raise AbnormalExit(b"", stderr_tail)
                                self.code = message.code
                                return
                            else:
                                raise ProtocolError(f"unexpected message from the server: {message!r}")
        finally:
            selector.close()


def stream(url: str, command: str, *, account: str | None = None, input: Input = None,
           timeout: float | None = None) -> Exchange:
    """Starts `command` on the server at `url`; iterate over the result for its output."""
    return Exchange(url, command, account=account, input=input, timeout=timeout)


def run(url: str, command: str, *, account: str | None = None, input: Input = b"",
        timeout: float | None = None) -> Result:
    """Runs `command` on the server at `url` with `input` as its standard input, and
    returns its exit code and both outputs.

    Raises ConnectError when it cannot connect, ConnectionFailed when the
    connection fails before Exit, AbnormalExit for Exit -1 (killed by a
    signal, or refused: the reason is in its stderr).
    """
    stdout: list[bytes] = []
    stderr: list[bytes] = []
    exchange = Exchange(url, command, account=account, input=input or None, timeout=timeout)
    try:
        for chunk in exchange:
            (stdout if chunk.stream == "stdout" else stderr).append(chunk.data)
    except AbnormalExit as error:
        raise AbnormalExit(b"".join(stdout), b"".join(stderr)) from None
    assert exchange.code is not None
    return Result(exchange.code, b"".join(stdout), b"".join(stderr))
