"""Socket URLs as the server reads them (unix:///path, unix:relative, tcp://host:port,
tls://host:port?cert=FILE&key=FILE&ca=FILE), and connecting to them."""

from __future__ import annotations

import os
import re
import select
import socket
import ssl
import threading
import time
import urllib.parse
from dataclasses import dataclass, field

from .errors import ConnectError

_SCHEME = re.compile(r"[A-Za-z][A-Za-z0-9+.\-]*:")
_SINGLE_DOT = {".", "%2e"}
_DOUBLE_DOT = {"..", ".%2e", "%2e.", "%2e%2e"}
# Octets a URL path keeps percent-encoded besides controls and non-ASCII.
_PATH_ENCODED = set(b' "#<>?^`{}')
_UNIX_PATH_MAX = 107  # sun_path holds 108 octets with the final NUL


@dataclass(frozen=True)
class UnixAddress:
    path: str


@dataclass(frozen=True)
class TcpAddress:
    host: str  # a name or an address literal, without brackets
    port: int


@dataclass(frozen=True)
class TlsAddress:
    host: str  # a name or an address literal, without brackets
    port: int
    cert: str  # the client's certificate chain, its private key, and the CA the server's must chain to
    key: str
    ca: str
    name: str  # what the server's certificate must name: a DNS name or an IP address


# The query keys of a tls URL and the environment variables that fill them in.
_TLS_KEYS = {"cert": "TIDEWIRE_TLS_CERT", "key": "TIDEWIRE_TLS_KEY", "ca": "TIDEWIRE_TLS_CA", "name": None}
# Forward secrecy and authenticated encryption for TLS 1.2, as the server
# allows; TLS 1.3 has nothing else.
_TLS12_CIPHERS = ("ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                  "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                  "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305")
# How long a TLS 1.3 client waits for the server's verdict on its certificate.
_VERDICT_WAIT = 1.0
# How long connecting may take unless the caller says otherwise.
CONNECT_TIMEOUT = 30.0


def _percent_encode(text: str, extra: set[int]) -> str:
    out = []
    for octet in text.encode("utf-8"):
        if octet < 0x20 or octet > 0x7E or octet in extra:
            out.append(f"%{octet:02X}")
        else:
            out.append(chr(octet))
    return "".join(out)


def _hierarchical_path(path: str) -> str:
    """The serialized path: segments percent-encoded, dot segments resolved."""
    segments: list[str] = []
    parts = path[1:].split("/")
    for i, segment in enumerate(parts):
        last = i == len(parts) - 1
        lowered = segment.lower()
        if lowered in _DOUBLE_DOT:
            if segments:
                segments.pop()
            if last:
                segments.append("")
        elif lowered in _SINGLE_DOT:
            if last:
                segments.append("")
        else:
            segments.append(_percent_encode(segment, _PATH_ENCODED))
    return "".join("/" + segment for segment in segments)


def _tls_address(url: str, host: str, port: int, query: str) -> TlsAddress:
    """The files and name of a tls URL: the query's, else the environment's."""
    values: dict[str, str] = {}
    for piece in query.split("&"):
        if not piece:
            continue
        raw_name, _, raw_value = piece.partition("=")
        # Percent-decoded to octets, as file names are; "+" stays a plus.
        name = os.fsdecode(urllib.parse.unquote_to_bytes(raw_name))
        if name not in _TLS_KEYS:
            raise ConnectError(url, f"unknown key '{name}' in the socket URL's query (expected cert, key, ca or name)")
        if name in values:
            raise ConnectError(url, f"the socket URL's query names {name} twice")
        values[name] = os.fsdecode(urllib.parse.unquote_to_bytes(raw_value))
    for name, variable in _TLS_KEYS.items():
        if variable is None or name in values:
            continue
        if not os.environ.get(variable):
            raise ConnectError(url, f"the socket URL names no {name} (query {name}= or {variable})")
        values[name] = os.environ[variable]
    # An empty name would turn the check of the server's name off.
    server_name = values.get("name", host)
    if not server_name:
        raise ConnectError(url, "the socket URL's name is empty")
    return TlsAddress(host, port, values["cert"], values["key"], values["ca"], server_name)


def parse_socket_url(url: str) -> UnixAddress | TcpAddress | TlsAddress:
    """Where `url` points, read as the server reads its own URL; ConnectError when it names nowhere.

    A Unix path is kept as the URL writes it, percent-encoding included
    (`unix:///tmp/a b` is the file `/tmp/a%20b`), as the server binds it.
    A tls URL's files left out of its query come from TIDEWIRE_TLS_CERT,
    TIDEWIRE_TLS_KEY and TIDEWIRE_TLS_CA.
    """
    if not isinstance(url, str):
        raise TypeError(f"the socket URL must be str, not {type(url).__name__}")
    try:
        url.encode("utf-8")
    except UnicodeEncodeError:
        raise ConnectError(url, "the socket URL is not valid UTF-8 text") from None
    text = url.strip("".join(map(chr, range(0x21)))).replace("\t", "").replace("\n", "").replace("\r", "")
    scheme_match = _SCHEME.match(text)
    if not scheme_match:
        raise ConnectError(url, "invalid socket URL: relative URL without a base")
    scheme = scheme_match.group()[:-1].lower()
    rest = text[scheme_match.end():]
    if scheme == "unix":
        rest = re.split(r"[?#]", rest, maxsplit=1)[0]
        if rest.startswith("//"):
            slash = rest.find("/", 2)
            path = _hierarchical_path(rest[slash:]) if slash >= 0 else ""
        elif rest.startswith("/"):
            path = _hierarchical_path(rest)
        else:
            path = _percent_encode(rest, set())
        if not path:
            raise ConnectError(url, "the socket URL names no path")
        if len(path.encode()) > _UNIX_PATH_MAX:
            raise ConnectError(url, "the socket path is too long")
        return UnixAddress(path)
    if scheme in ("tcp", "tls"):
        try:
            parts = urllib.parse.urlsplit(text)
            port = parts.port
        except ValueError:
            raise ConnectError(url, "invalid socket URL: invalid port number") from None
        if not parts.hostname:
            raise ConnectError(url, "the socket URL names no host")
        if port is None:
            raise ConnectError(url, "the socket URL names no port")
        if scheme == "tls":
            return _tls_address(url, parts.hostname, port, parts.query)
        return TcpAddress(parts.hostname, port)
    raise ConnectError(url, f"unsupported socket URL scheme '{scheme}' (expected unix, tcp or tls)")


def ssl_error_text(error: ssl.SSLError) -> str:
    """The TLS library's reason without Python's decoration:
    "certificate verify failed: Hostname mismatch, certificate is not valid for 'web1'."."""
    text = error.args[1] if len(error.args) > 1 and isinstance(error.args[1], str) else str(error)
    return re.sub(r"\s*\(_ssl\.c:\d+\)$", "", re.sub(r"^\[[^]]*\]\s*", "", text)) or "unknown failure"


def os_error_text(error: OSError) -> str:
    """The system's reason as the C++ client words it: "Connection refused (os error 111)";
    the TLS library's for a TLS error."""
    if isinstance(error, ssl.SSLError):
        return ssl_error_text(error)
    if error.errno is None:
        return str(error)
    return f"{error.strerror} (os error {error.errno})"


@dataclass
class _TlsClient:
    """A context for one set of files, with the sessions servers issued to it."""

    context: ssl.SSLContext
    identities: tuple[tuple[int, ...] | None, ...]
    sessions: dict[tuple[str, int], ssl.SSLSession] = field(default_factory=dict)


_tls_lock = threading.Lock()
_tls_clients: dict[tuple[str, str, str], _TlsClient] = {}


def _identity(path: str) -> tuple[int, ...] | None:
    try:
        info = os.stat(path)
    except OSError:
        return None
    return info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns


def _tls_client(url: str, address: TlsAddress) -> _TlsClient:
    """The context for the address's files, made once and again when a file has been replaced
    (a renewed certificate); ConnectError when the files cannot be loaded."""
    files = (address.cert, address.key, address.ca)
    identities = tuple(_identity(path) for path in files)
    with _tls_lock:
        client = _tls_clients.get(files)
    if client is not None and client.identities == identities:
        return client
    for path, what in zip(files, ("client certificate", "client key", "CA")):
        try:
            with open(path, "rb"):
                pass
        except OSError as error:
            raise ConnectError(url, f"cannot load the {what} {path}: {os_error_text(error)}") from None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)  # verifies the chain and the name
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.set_ciphers(_TLS12_CIPHERS)
    context.options |= ssl.OP_NO_RENEGOTIATION | ssl.OP_NO_COMPRESSION
    try:
        context.load_cert_chain(address.cert, address.key)
    except ssl.SSLError as error:
        # Python loads both in one call: only a mismatch tells which file is at fault.
        what = (f"the client key {address.key}" if error.reason == "KEY_VALUES_MISMATCH"
                else f"the client certificate {address.cert} or its key {address.key}")
        raise ConnectError(url, f"cannot load {what}: {ssl_error_text(error)}") from None
    except OSError as error:
        raise ConnectError(url, f"cannot load the client certificate {address.cert}: {os_error_text(error)}") from None
    try:
        context.load_verify_locations(cafile=address.ca)
    except OSError as error:
        raise ConnectError(url, f"cannot load the CA {address.ca}: {os_error_text(error)}") from None
    client = _TlsClient(context, identities)
    with _tls_lock:
        _tls_clients[files] = client
    return client


def _remaining(deadline: float | None) -> float | None:
    """Seconds left until `deadline` (a time.monotonic() value), at least a tiny bit; None for no deadline.
    A socket timeout of 0 would make the socket non-blocking, not time out."""
    return None if deadline is None else max(deadline - time.monotonic(), 1e-6)


def _secure(url: str, sock: socket.socket, address: TlsAddress, client: _TlsClient, timeout: float | None,
            deadline: float | None) -> ssl.SSLSocket:
    """The TLS session over the connected `sock`, once the server has accepted our certificate."""
    target = (address.name, address.port)
    try:
        tls = client.context.wrap_socket(sock, server_hostname=address.name, do_handshake_on_connect=False,
                                         session=client.sessions.get(target))
    except ValueError:  # a name the library cannot check ("", ".example")
        sock.close()
        raise ConnectError(url, f"cannot check the server's certificate for the name {address.name}") from None
    try:
        tls.settimeout(_remaining(deadline))
        tls.do_handshake()
        if tls.version() == "TLSv1.3":
            _await_verdict(tls, deadline)
        tls.settimeout(None)
    except TimeoutError:
        tls.close()
        raise ConnectError(url, f"no TLS handshake within {timeout:g} s") from None
    except OSError as error:
        tls.close()
        system_errno = None if isinstance(error, ssl.SSLError) else error.errno
        raise ConnectError(url, f"TLS handshake failed: {os_error_text(error)}", system_errno) from None
    session = tls.session
    if session is not None and session.has_ticket:
        with _tls_lock:
            client.sessions[target] = session
    return tls


def _await_verdict(tls: ssl.SSLSocket, deadline: float | None) -> None:
    """Waits for the server's verdict on our certificate (OSError when refused,
    TimeoutError when `deadline` comes first).

    With TLS 1.3 the client's side of the handshake ends before the server
    has looked at the certificate: it then sends a session ticket, or an
    alert. A command sent before then would be cut off unread with the
    connection, and the alert with it. A server that sends no ticket is
    taken as accepting after a second; the ticket is a new session.
    """
    issued = tls.session
    probe = bytearray(1)
    give_up_at = time.monotonic() + _VERDICT_WAIT
    # Silence until the caller's deadline is no verdict at all.
    timed_out = deadline is not None and deadline < give_up_at
    if timed_out:
        give_up_at = deadline
    tls.setblocking(False)
    while tls.session == issued:
        remaining = give_up_at - time.monotonic()
        if remaining <= 0 or not select.select([tls], [], [], remaining)[0]:
            if timed_out:
                raise TimeoutError
            return
        try:
            received = tls.recv_into(probe)
        except ssl.SSLWantReadError:
            continue
        if not received:
            raise OSError("the server ended the connection")
        # The server speaks only once it has a command: anything else is not tidewire.
        raise OSError("the server spoke before the command")


def _connect_stream(url: str, address: UnixAddress | TcpAddress | TlsAddress,
                    timeout: float | None) -> tuple[socket.socket, float | None]:
    """A connected socket, and the deadline that the rest of connecting keeps to."""
    if isinstance(address, UnixAddress):
        candidates = [(socket.AF_UNIX, address.path)]
    else:
        try:
            infos = socket.getaddrinfo(address.host, address.port, type=socket.SOCK_STREAM)
        except socket.gaierror as error:
            raise ConnectError(url, f"cannot resolve {address.host}: {error.strerror}") from None
        except UnicodeError as error:  # a name IDNA cannot encode: a label too long, say
            raise ConnectError(url, f"cannot resolve {address.host}: {error}") from None
        candidates = [(family, sockaddr) for family, _, _, _, sockaddr in infos]
    last: ConnectError | None = None
    # Every address in the resolver's order, all within the one deadline;
    # the last failure is the one told.
    deadline = None if timeout is None else time.monotonic() + timeout
    for family, sockaddr in candidates:
        sock = socket.socket(family, socket.SOCK_STREAM)
        try:
            while True:
                if deadline is not None and time.monotonic() >= deadline:
                    raise TimeoutError
                sock.settimeout(_remaining(deadline))
                try:
                    sock.connect(sockaddr)
                    break
                except BlockingIOError:
                    # A full Unix-domain backlog, which a socket with a
                    # timeout is told at once: a blocking one would wait too.
                    if family != socket.AF_UNIX:
                        raise
                    time.sleep(0.01)
            sock.settimeout(None)
            return sock, deadline
        except TimeoutError:
            sock.close()
            raise ConnectError(url, f"connection timed out after {timeout:g} s") from None
        except OSError as error:
            sock.close()
            last = ConnectError(url, os_error_text(error), error.errno)
    assert last is not None
    raise last


def connect(url: str, timeout: float | None = CONNECT_TIMEOUT) -> socket.socket:
    """A connected, blocking stream socket to the server at `url` (an ssl.SSLSocket for tls,
    its handshake done); ConnectError when none.

    `timeout` (seconds; None: no limit) bounds the whole of connecting: every
    address of the URL in turn and, for tls, the handshake and the server's
    verdict on our certificate. Past it, the ConnectError's reason says what
    never came: "connection timed out after 30 s" or "no TLS handshake within
    30 s". The clock starts once the host name is resolved: resolving is
    bounded by the system's resolver alone.

    With TIDEWIRE_TLS_PERSIST set to a number of seconds, a tls connection is
    made by the session helper (see session_helper), which keeps contexts and
    sessions between processes; the socket returned is then a plain one to it.
    """
    address = parse_socket_url(url)
    if not isinstance(address, TlsAddress):
        return _connect_stream(url, address, timeout)[0]
    if os.environ.get("TIDEWIRE_TLS_PERSIST"):
        # Imported here: a process that does not ask for the helper loads none of it.
        from . import session_helper

        if (persist := session_helper.configured()) is not None:
            return session_helper.connect_through(url, address, timeout, *persist)
    # The files are loaded before any connection is made.
    client = _tls_client(url, address)
    sock, deadline = _connect_stream(url, address, timeout)
    return _secure(url, sock, address, client, timeout, deadline)
