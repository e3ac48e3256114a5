"""A helper process that keeps TLS contexts and sessions between client processes, as SSH's ControlPersist
keeps its master connection: a process that connects through it resumes the session an earlier one got.

Python's ssl module cannot write a session out, so a session lives in the process that made it, and a
program that runs each command in a fresh process (Ansible runs each task in a worker of its own) would
load its certificates and pay a full handshake every time. With TIDEWIRE_TLS_PERSIST set to a number of
seconds, connect() hands tls connections to this helper instead: one per user and directory, started on
first use, in a private directory (TIDEWIRE_TLS_PERSIST_DIR, else $XDG_RUNTIME_DIR/tidewire or
/tmp/tidewire-UID, mode 0700, with a 0600 socket; only the same user gets in). The client sends the
address it wants on a Unix socket, the helper makes the TLS connection (resuming when it can), answers,
and then relays octets both ways until either end closes. It ends once no client has used it for that
many seconds.
"""

from __future__ import annotations

import json
import os
import selectors
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import asdict

from .address import TlsAddress, _connect_stream, _secure, _tls_client
from .errors import ConnectError

PERSIST_VARIABLE = "TIDEWIRE_TLS_PERSIST"
DIRECTORY_VARIABLE = "TIDEWIRE_TLS_PERSIST_DIR"
_SOCKET = "helper.sock"
_LOCK = "helper.lock"
_LOG = "helper.log"
_REQUEST_LIMIT = 64 * 1024
_RELAY_SIZE = 256 * 1024
# How long a client waits for the helper's answer beyond its own connect timeout,
# which the helper keeps to.
_ANSWER_SLACK = 5.0
# A helper started from a file of this package, under a name of its own: the
# package may be the collection's copy, importable only through Ansible.
_BOOT = """\
import importlib.machinery, sys, types
package, directory, seconds = sys.argv[1:4]
loader = importlib.machinery.SourceFileLoader("_tidewire_helper", package + "/__init__.py")
module = types.ModuleType(loader.name)
module.__file__, module.__path__, module.__package__, module.__loader__ = loader.path, [package], loader.name, loader
sys.modules[loader.name] = module
loader.exec_module(module)
from _tidewire_helper.session_helper import serve
serve(directory, float(seconds))
"""


def configured() -> tuple[float, str] | None:
    """(seconds, directory) when TIDEWIRE_TLS_PERSIST asks for the helper, else None."""
    text = os.environ.get(PERSIST_VARIABLE, "").strip()
    if not text:
        return None
    try:
        seconds = float(text)
    except ValueError:
        return None
    if not seconds > 0:
        return None
    directory = os.environ.get(DIRECTORY_VARIABLE) or (
        os.path.join(os.environ["XDG_RUNTIME_DIR"], "tidewire") if os.environ.get("XDG_RUNTIME_DIR")
        else os.path.join(tempfile.gettempdir(), f"tidewire-{os.getuid()}"))
    return seconds, directory


def _private_directory(url: str, directory: str) -> None:
    """The directory exists, is ours and nobody else may enter it; ConnectError otherwise."""
    try:
        os.makedirs(directory, mode=0o700, exist_ok=True)
        info = os.lstat(directory)
    except OSError as error:
        raise ConnectError(url, f"cannot make the TLS session helper's directory {directory}: {error.strerror}") \
            from None
    if not os.path.isdir(directory) or os.path.islink(directory) or info.st_uid != os.getuid() \
            or info.st_mode & 0o077:
        raise ConnectError(url, f"the TLS session helper's directory {directory} is not private "
                                "(it must be a directory of this user's with mode 0700)")


def _start(url: str, directory: str, seconds: float) -> None:
    """Starts a helper, returning once it listens; the caller holds the lock."""
    package = os.path.dirname(os.path.abspath(__file__))
    try:
        done = subprocess.run([sys.executable, "-I", "-S", "-c", _BOOT, package, directory, repr(seconds)],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              start_new_session=True, timeout=30)
    except subprocess.TimeoutExpired:
        raise ConnectError(url, "the TLS session helper did not start within 30 s") from None
    if done.returncode != 0:
        lines = done.stderr.decode(errors="replace").strip().splitlines() or ["no reason given"]
        raise ConnectError(url, f"cannot start the TLS session helper: {lines[-1]}")


def _reach(url: str, directory: str, seconds: float) -> socket.socket:
    """A connection to the helper in `directory`, starting one when none listens."""
    import fcntl

    path = os.path.join(directory, _SOCKET)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        try:
            sock.connect(path)
            return sock
        except (FileNotFoundError, ConnectionRefusedError):
            pass
        _private_directory(url, directory)
        with open(os.path.join(directory, _LOCK), "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            # Another client may have started one while this one waited.
            try:
                sock.connect(path)
                return sock
            except (FileNotFoundError, ConnectionRefusedError):
                pass
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass
            _start(url, directory, seconds)
            sock.connect(path)
            return sock
    except BaseException:
        # No helper, or none started: the socket goes with the failure.
        sock.close()
        raise


def _read_line(sock: socket.socket) -> bytes:
    """One line, without taking anything after it from the socket."""
    while True:
        peeked = sock.recv(_REQUEST_LIMIT, socket.MSG_PEEK)
        if not peeked:
            return b""
        end = peeked.find(b"\n")
        if end >= 0:
            return sock.recv(end + 1)
        if len(peeked) >= _REQUEST_LIMIT:
            raise OSError("the line is too long")
        # Part of a line: wait for the rest.
        time.sleep(0.001)


def connect_through(url: str, address: TlsAddress, timeout: float | None, seconds: float,
                    directory: str) -> socket.socket:
    """A blocking socket on which the helper relays a TLS connection to `address`, its handshake
    done; ConnectError with the reason connect() would give when there is none."""
    fields = asdict(address)
    for name in ("cert", "key", "ca"):
        fields[name] = os.path.abspath(fields[name])
    request = json.dumps({**fields, "url": url, "timeout": timeout}).encode() + b"\n"
    # A helper that ended just as this one connected closes without an
    # answer: the second attempt starts a new one.
    for attempt in range(2):
        try:
            sock = _reach(url, directory, seconds)
        except OSError as error:
            raise ConnectError(url, f"cannot reach the TLS session helper in {directory}: {error}") from None
        try:
            sock.settimeout(None if timeout is None else timeout + _ANSWER_SLACK)
            sock.sendall(request)
            line = _read_line(sock)
        except OSError as error:
            sock.close()
            if attempt == 0:
                continue
            raise ConnectError(url, f"the TLS session helper failed: {error}") from None
        if not line:
            sock.close()
            if attempt == 0:
                continue
            raise ConnectError(url, "the TLS session helper closed the connection without an answer")
        answer = json.loads(line)
        if "error" in answer:
            sock.close()
            raise ConnectError(url, answer["error"], answer.get("errno"))
        sock.settimeout(None)
        return sock
    raise AssertionError("unreachable")


# The helper's side.

class _Helper:
    def __init__(self, listener: socket.socket, directory: str, seconds: float) -> None:
        self.listener = listener
        self.directory = directory
        self.seconds = seconds
        self.lock = threading.Lock()
        self.active = 0
        self.last_used = time.monotonic()

    def run(self) -> None:
        import fcntl

        while True:
            with self.lock:
                idle_for = 0.0 if self.active else time.monotonic() - self.last_used
            if idle_for >= self.seconds:
                # Under the clients' lock: a client that finds no socket
                # waits for it and then starts a new helper.
                with open(os.path.join(self.directory, _LOCK), "a") as lock:
                    fcntl.flock(lock, fcntl.LOCK_EX)
                    self.listener.setblocking(False)
                    try:
                        pending = self.listener.accept()[0]
                    except BlockingIOError:
                        os.unlink(os.path.join(self.directory, _SOCKET))
                        self.listener.close()
                        return
                    self.listener.setblocking(True)
                self._serve_in_thread(pending)
                continue
            self.listener.settimeout(max(0.05, self.seconds - idle_for))
            try:
                conn, _ = self.listener.accept()
            except TimeoutError:
                continue
            self._serve_in_thread(conn)

    def _serve_in_thread(self, conn: socket.socket) -> None:
        conn.setblocking(True)
        # The directory keeps others out; the peer's user is checked all the same.
        uid = struct.unpack("3i", conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))[1]
        if uid != os.getuid():
            conn.close()
            return
        with self.lock:
            self.active += 1
        threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn: socket.socket) -> None:
        try:
            with conn:
                conn.settimeout(10)
                line = _read_line(conn)
                if not line:
                    return
                fields = json.loads(line)
                url = fields.pop("url")
                timeout = fields.pop("timeout")
                address = TlsAddress(**fields)
                try:
                    client = _tls_client(url, address)
                    sock, deadline = _connect_stream(url, address, timeout)
                    tls = _secure(url, sock, address, client, timeout, deadline)
                except ConnectError as error:
                    conn.sendall(json.dumps({"error": error.reason, "errno": error.errno}).encode() + b"\n")
                    return
                issued = tls.session
                with tls:
                    conn.sendall(b'{"ok": true}\n')
                    try:
                        _relay(conn, tls)
                    finally:
                        # The server's tickets are good for one resumption: one that
                        # came after the handshake (a slow verdict) is the one to keep.
                        if tls.session is not None and tls.session != issued and tls.session.has_ticket:
                            client.sessions[(address.name, address.port)] = tls.session
        except (OSError, ValueError, TypeError, KeyError):
            pass  # that client's connection ends; the others go on
        finally:
            with self.lock:
                self.active -= 1
                self.last_used = time.monotonic()


def _relay(plain: socket.socket, tls: ssl.SSLSocket) -> None:
    """Octets both ways until the server has ended its side and all of it is passed on,
    or either side fails (an OSError). The client's end of its stream ends ours."""
    plain.setblocking(False)
    tls.setblocking(False)
    up = bytearray()  # from the client, for the server
    down = bytearray()  # from the server, for the client
    client_ended = server_ended = half_closed = False
    # What the last TLS read and write each wait for: TLS may need the other direction.
    read_waits = write_waits = selectors.EVENT_READ
    registered: dict[socket.socket, int] = {}
    # Two descriptors for one exchange: poll costs one call a wait, epoll a
    # descriptor and a call for each change besides.
    with selectors.PollSelector() as selector:

        def wait_on(sock: socket.socket, events: int) -> None:
            # A socket with nothing to wait for is left out: one at its end
            # of file would wake the select at once, every time.
            now = registered.get(sock, 0)
            if events == now:
                return
            if not events:
                selector.unregister(sock)
                del registered[sock]
            elif now:
                selector.modify(sock, events)
                registered[sock] = events
            else:
                selector.register(sock, events)
                registered[sock] = events

        while True:
            moved = True
            while moved:
                moved = False
                if not server_ended and len(down) < _RELAY_SIZE:
                    try:
                        data = tls.recv(_RELAY_SIZE)
                        if data:
                            down += data
                        else:
                            server_ended = True
                        moved = True
                    except ssl.SSLWantReadError:
                        read_waits = selectors.EVENT_READ
                    except ssl.SSLWantWriteError:
                        read_waits = selectors.EVENT_WRITE
                if down:
                    try:
                        sent = plain.send(down)
                        del down[:sent]
                        moved = True
                    except BlockingIOError:
                        pass
                if up:
                    try:
                        sent = tls.send(up)
                        del up[:sent]
                        moved = True
                    except ssl.SSLWantWriteError:
                        write_waits = selectors.EVENT_WRITE
                    except ssl.SSLWantReadError:
                        write_waits = selectors.EVENT_READ
                if not client_ended and len(up) < _RELAY_SIZE:
                    try:
                        data = plain.recv(_RELAY_SIZE)
                        if data:
                            up += data
                        else:
                            client_ended = True
                        moved = True
                    except BlockingIOError:
                        pass
                if client_ended and not up and not half_closed and not server_ended:
                    # What a direct client's shutdown(SHUT_WR) would send: the end
                    # of the stream under TLS, whose state stays for the reading.
                    half_closed = True
                    socket.socket.shutdown(tls, socket.SHUT_WR)
            if server_ended and not down:
                return
            plain_events = (0 if client_ended or len(up) >= _RELAY_SIZE else selectors.EVENT_READ) | (
                selectors.EVENT_WRITE if down else 0)
            tls_events = (0 if server_ended or len(down) >= _RELAY_SIZE else read_waits) | (
                write_waits if up else 0)
            if not plain_events and not tls_events:
                return
            wait_on(plain, plain_events)
            wait_on(tls, tls_events)
            selector.select()


def serve(directory: str, seconds: float) -> None:
    """The helper's main: listen in `directory`, detach once listening, serve until idle for `seconds`."""
    path = os.path.join(directory, _SOCKET)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    old_umask = os.umask(0o177)
    try:
        listener.bind(path)
    finally:
        os.umask(old_umask)
    listener.listen(256)
    # The starter waits for this process: its exit says "listening", and the
    # helper goes on in a child that nobody has to wait for.
    if os.fork() != 0:
        os._exit(0)
    log = os.open(os.path.join(directory, _LOG), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    null = os.open(os.devnull, os.O_RDWR)
    for fd, target in ((0, null), (1, log), (2, log)):
        os.dup2(target, fd)
    os.close(null)
    os.close(log)
    _Helper(listener, directory, seconds).run()
    os._exit(0)
