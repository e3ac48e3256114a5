"""Running one command on a tidewire server: blocking, or streaming both ways."""

from __future__ import annotations

import queue
import re
import selectors
import socket
import ssl
import threading
import time
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from typing import BinaryIO, Literal, NamedTuple, Union

from . import codec
from .address import CONNECT_TIMEOUT, connect, os_error_text
from .errors import AbnormalExit, ConnectionFailed, IdleTimeout, InputError, ProtocolError, Refused

# Input is cut into Stdin messages of this size: the server writes one
# message to the child at a time, so smaller ones keep it responsive.
STDIN_MESSAGE_SIZE = 64 * 1024
# Encoded input waiting for the socket is topped up below this much, so the
# input is read no faster than the server takes it.
_SEND_AHEAD = 512 * 1024
# Chunks a reading thread may hold before the socket has taken them.
_THREAD_AHEAD = 4
_RECEIVE_SIZE = 256 * 1024
# How much of standard error an AbnormalExit of a streaming exchange keeps.
_STDERR_TAIL = 4096
# The texts a server refuses a command with, in one Stderr message, then
# Exit -1. A command that ran, even one ended by a signal (the same code)
# after printing such a text, has its outputs' empty end messages come first.
_REFUSAL = re.compile(rb"(?:Not allowed to run as [^\n]*"
                      rb"|Failed to set user and group\nether user or group does not exist"
                      rb"|Permission denied|Failed to spawn command: [^\n]*)\n")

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
    try:
        view = memoryview(octets).cast("B")
    except TypeError:
        raise TypeError(f"input chunks must be bytes-like, not {type(octets).__name__}") from None
    for at in range(0, len(view), STDIN_MESSAGE_SIZE):
        yield bytes(view[at:at + STDIN_MESSAGE_SIZE])


def _source_chunks(source: BinaryIO | Iterable[bytes]) -> Iterator[bytes]:
    """The input in pieces of at most STDIN_MESSAGE_SIZE octets, each as soon as the source gives it."""
    # read1 returns what one read of the file gives, where read would wait
    # for the whole size.
    read = getattr(source, "read1", None) or getattr(source, "read", None)
    if read is not None:
        while chunk := read(STDIN_MESSAGE_SIZE):
            yield from _slices(chunk)
        return
    for piece in source:
        yield from _slices(piece)


class _End(NamedTuple):
    error: BaseException | None


class _ThreadInput:
    """A source that may block (a pipe, a generator waiting on something) read
    on a thread of its own, so the exchange keeps sending and receiving while
    it waits. Each chunk is handed over as soon as it is read, and the exchange
    is woken through a socket pair it watches with the connection."""

    def __init__(self, source: BinaryIO | Iterable[bytes]) -> None:
        self._chunks = _source_chunks(source)
        self._queue: queue.Queue[bytes | _End] = queue.Queue(_THREAD_AHEAD)
        self.wakeup, self._waker = socket.socketpair()
        self.wakeup.setblocking(False)
        self._waker.setblocking(False)
        self._stopped = False
        # A daemon: a source blocked for ever must not keep the program alive.
        self._thread = threading.Thread(target=self._read, name="tidewire-input", daemon=True)
        self._thread.start()

    def _read(self) -> None:
        try:
            for chunk in self._chunks:
                if self._stopped:
                    return
                if chunk:
                    self._put(chunk)
            self._put(_End(None))
        except BaseException as error:  # handed to the exchange, which raises it
            self._put(_End(error))
        finally:
            # This thread's end alone: closed by the exchange while a send was
            # under way, its descriptor could be another file's by then.
            self._waker.close()

    def _put(self, item: bytes | _End) -> None:
        self._queue.put(item)
        try:
            self._waker.send(b"\0")
        except OSError:
            pass  # full: a wake-up is pending already; the other end closed: nobody waits any more

    def take(self) -> bytes | _End | None:
        """The next chunk or the end if one is ready, else None."""
        try:
            return self._queue.get_nowait()
        except queue.Empty:
            return None

    def drain_wakeups(self) -> None:
        try:
            while self.wakeup.recv(4096):
                pass
        except OSError:
            pass

    def close(self) -> None:
        # A thread held in put() gets room and then sees the stop; one held in
        # the source's read finishes that read first, on its own.
        self._stopped = True
        while self.take() is not None:
            pass
        self.wakeup.close()


class Exchange:
    """One command on the server at `url`, with its output streamed back.

    Connects at once (ConnectError when it cannot). `timeout` bounds the
    connecting, in seconds (30 by default; None: no limit): every address of
    the URL in turn and, for tls, the handshake; the ConnectError then says
    what never came. Iterate over it for Chunks as they arrive, and
    use it in a `with` block (or call close()) so the connection is closed
    however the iteration ends.

    The input (bytes, a binary file object, or an iterable of bytes) is sent
    meanwhile: each chunk as soon as the source gives it, while output keeps
    arriving, and no faster than the server takes it. A file object or an
    iterable is read on a thread of its own, so a source that waits (for a
    pipe, or for the command's own output) holds up nothing else; an
    exception from it ends the exchange with InputError.

    With `idle_timeout` (seconds), an exchange in which nothing moves for
    that long (no octet received or sent, no input produced) closes the
    connection and raises IdleTimeout: a command that is silent for longer
    than that counts as hung. The attribute `idle_timeout` may be changed
    while iterating, so that only a part of the exchange is bounded (the wait
    for a password prompt, say).

    The iteration ends at Exit, with `code` set; Exit -1 raises AbnormalExit
    instead (its stderr is the last few KiB of standard error, the rest was
    delivered), or Refused, its subclass, when the server refused the command
    (its reason was delivered as the one chunk of standard error). A
    connection that breaks or ends without Exit raises ConnectionFailed.
    Every error raised is a TidewireError, save TypeError for arguments of
    the wrong type.
    """

    def __init__(self, url: str, command: str, *, account: str | None = None, input: Input = None,
                 timeout: float | None = CONNECT_TIMEOUT, idle_timeout: float | None = None) -> None:
        self.code: int | None = None
        if isinstance(input, str):
            raise TypeError("input must be bytes, a binary file object or an iterable of bytes, not str")
        if account is not None and not isinstance(account, str):
            raise TypeError(f"the account must be str or None, not {type(account).__name__}")
        self._command = codec.encode_frame(codec.Command(command, account))
        self._account = account
        self.idle_timeout = idle_timeout
        self._input = input
        self._socket = connect(url, timeout)
        self._socket.setblocking(False)
        self._started = False

    def __enter__(self) -> Exchange:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Closes the connection; the server then ends its side of the exchange."""
        self._socket.close()

    def __iter__(self) -> Iterator[Chunk]:
        if self._started:
            raise ConnectionFailed("the exchange has run already")
        self._started = True
        return self._run()

    def _run(self) -> Iterator[Chunk]:
        sock = self._socket
        decoder = codec.FrameDecoder()
        # One buffer for every read: a fresh one each time costs page faults.
        receive_buffer = bytearray(_RECEIVE_SIZE)
        receive_view = memoryview(receive_buffer)
        outgoing = bytearray(self._command)
        sent = 0
        source = self._input
        inline: Iterator[bytes] | None = None
        threaded: _ThreadInput | None = None
        if source is None:
            outgoing += codec.encode_frame(codec.StdinEOF())
        elif isinstance(source, (bytes, bytearray, memoryview)):
            inline = _slices(source)  # never waits: read where it is needed
        stderr_tail = b""
        stderr_size = 0
        # Whether anything but standard error's octets came: then nothing was refused.
        ran = False
        last_moved = time.monotonic()
        selector = selectors.DefaultSelector()
        # A TLS read may need the socket writable, a TLS write readable: each
        # direction waits for what it last asked for. Plain sockets always ask
        # for the obvious.
        tls = isinstance(sock, ssl.SSLSocket)
        send_flags = 0 if tls else socket.MSG_NOSIGNAL
        read_on = selectors.EVENT_READ
        write_on = selectors.EVENT_WRITE
        registered = selectors.EVENT_READ | selectors.EVENT_WRITE
        buffered = False
        try:
            if source is not None and inline is None:
                threaded = _ThreadInput(source)
                selector.register(threaded.wakeup, selectors.EVENT_READ)
            selector.register(sock, selectors.EVENT_READ | selectors.EVENT_WRITE)
            while True:
                # Topped up from whatever input is ready now, never waiting for more.
                if len(outgoing) - sent < _SEND_AHEAD and (inline or threaded):
                    del outgoing[:sent]
                    sent = 0
                    while len(outgoing) < _SEND_AHEAD:
                        chunk = next(inline, None) if inline else threaded.take()
                        if chunk is None and inline is None:
                            break  # the thread has nothing yet: its wake-up comes with the next
                        if chunk is None or type(chunk) is _End:
                            if chunk is not None and chunk.error is not None:
                                if isinstance(chunk.error, TypeError):
                                    raise chunk.error
                                raise InputError(f"reading the input failed: {chunk.error!r}") from chunk.error
                            inline = None
                            if threaded:
                                selector.unregister(threaded.wakeup)
                                threaded.close()
                                threaded = None
                            outgoing += codec.encode_frame(codec.StdinEOF())
                            break
                        codec.append_data_frame(outgoing, codec.Stdin, chunk)
                        last_moved = time.monotonic()
                want_write = sent < len(outgoing)
                events = read_on | (write_on if want_write else 0)
                if events != registered:
                    selector.modify(sock, events)
                    registered = events
                idle = self.idle_timeout
                if buffered:
                    wait = 0.0
                else:
                    wait = None if idle is None else max(0.0, last_moved + idle - time.monotonic())
                ready = selector.select(wait)
                if not ready and not buffered and idle is not None and time.monotonic() >= last_moved + idle:
                    raise IdleTimeout(f"nothing moved on the connection for {idle:g} s")
                ready_for = 0
                for key, mask in ready:
                    if threaded is not None and key.fileobj is threaded.wakeup:
                        threaded.drain_wakeups()
                    else:
                        ready_for = mask
                if want_write and ready_for & write_on:
                    write_on = selectors.EVENT_WRITE
                    send_failed = False
                    # Released here, not when the last reference goes: a
                    # failed SSLSocket.send leaves the view in its traceback's
                    # frame, and `outgoing` cannot change size while exported.
                    with memoryview(outgoing)[sent:] as pending:
                        try:
                            sent += sock.send(pending, send_flags)
                            last_moved = time.monotonic()
                        except (BlockingIOError, InterruptedError, ssl.SSLWantWriteError):
                            pass
                        except ssl.SSLWantReadError:
                            write_on = selectors.EVENT_READ
                        except OSError:
                            send_failed = True
                    if send_failed:
                        # The server may have ended the exchange: its reply
                        # still tells how, so input just stops.
                        outgoing.clear()
                        sent = 0
                        inline = None
                        if threaded:
                            selector.unregister(threaded.wakeup)
                            threaded.close()
                            threaded = None
                if buffered or ready_for & read_on:
                    read_on = selectors.EVENT_READ
                    try:
                        received = sock.recv_into(receive_buffer)
                    except (BlockingIOError, InterruptedError, ssl.SSLWantReadError):
                        buffered = False
                        continue
                    except ssl.SSLWantWriteError:
                        buffered = False
                        read_on = selectors.EVENT_WRITE
                        continue
                    except OSError as error:
                        raise ConnectionFailed(
                            f"connection to the server failed: {os_error_text(error)}") from error
                    # Decrypted octets left in the TLS layer: the socket may show nothing more.
                    buffered = tls and sock.pending() > 0
                    if not received:
                        raise ConnectionFailed("the server closed the connection without an exit code")
                    last_moved = time.monotonic()
                    decoder.feed(receive_view[:received])
                    # Called again until empty: a frame that is no message
                    # is raised only after the messages before it.
                    while batch := decoder.messages():
                        for message in batch:
                            kind = type(message)
                            if kind is codec.Stdout or kind is codec.Stderr:
                                if kind is codec.Stderr and message.data:
                                    stderr_tail = (stderr_tail + message.data)[-_STDERR_TAIL:]
                                    stderr_size += len(message.data)
                                else:
                                    ran = True
                                yield Chunk("stdout" if kind is codec.Stdout else "stderr", message.data)
                                # The time the caller took over a chunk is not the server's silence.
                                last_moved = time.monotonic()
                            elif kind is codec.Exit:
                                if message.code == -1:
                                    whole = stderr_size == len(stderr_tail)
                                    if not ran and whole and _REFUSAL.fullmatch(stderr_tail):
                                        raise Refused(stderr_tail, self._account)
                                    raise AbnormalExit(b"", stderr_tail)
                                self.code = message.code
                                return
                            else:
                                raise ProtocolError(f"unexpected message from the server: {message!r}")
        finally:
            selector.close()
            if threaded:
                threaded.close()
            self.close()


def stream(url: str, command: str, *, account: str | None = None, input: Input = None,
           timeout: float | None = CONNECT_TIMEOUT, idle_timeout: float | None = None) -> Exchange:
    """Starts `command` on the server at `url`; iterate over the result for its output
    (in a `with` block, which closes the connection however it ends)."""
    return Exchange(url, command, account=account, input=input, timeout=timeout, idle_timeout=idle_timeout)


def run(url: str, command: str, *, account: str | None = None, input: Input = b"",
        timeout: float | None = CONNECT_TIMEOUT, idle_timeout: float | None = None) -> Result:
    """Runs `command` on the server at `url` with `input` as its standard input, and
    returns its exit code and both outputs.

    Raises ConnectError when it cannot connect (within `timeout` seconds, as
    for Exchange), ConnectionFailed when the connection fails before Exit
    (IdleTimeout when nothing moved on it for `idle_timeout` seconds), AbnormalExit for Exit -1 (killed by a signal;
    Refused, its subclass, when the server refused the command), EncodeError for a command that
    is not valid UTF-8 text, InputError when reading `input` fails.
    """
    stdout: list[bytes] = []
    stderr: list[bytes] = []
    with Exchange(url, command, account=account, input=input or None, timeout=timeout,
                  idle_timeout=idle_timeout) as exchange:
        try:
            for chunk in exchange:
                (stdout if chunk.stream == "stdout" else stderr).append(chunk.data)
        except Refused:
            raise  # its reason is all the output there was
        except AbnormalExit:
            raise AbnormalExit(b"".join(stdout), b"".join(stderr)) from None
    assert exchange.code is not None
    return Result(exchange.code, b"".join(stdout), b"".join(stderr))
