"""Socket URLs as the server reads them: unix:///path, unix:relative, tcp://host:port."""

from __future__ import annotations

import re
import socket
import urllib.parse
from dataclasses import dataclass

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


def parse_socket_url(url: str) -> UnixAddress | TcpAddress:
    """Where `url` points, read as the server reads its own URL; ConnectError when it names nowhere.

    A Unix path is kept as the URL writes it, percent-encoding included
    (`unix:///tmp/a b` is the file `/tmp/a%20b`), as the server binds it.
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
    if scheme == "tcp":
        try:
            parts = urllib.parse.urlsplit(text)
            port = parts.port
        except ValueError:
            raise ConnectError(url, "invalid socket URL: invalid port number") from None
        if not parts.hostname:
            raise ConnectError(url, "the socket URL names no host")
        if port is None:
            raise ConnectError(url, "the socket URL names no port")
        return TcpAddress(parts.hostname, port)
    raise ConnectError(url, f"unsupported socket URL scheme '{scheme}' (expected unix or tcp)")


def os_error_text(error: OSError) -> str:
    """The system's reason as the C++ client words it: "Connection refused (os error 111)"."""
    if error.errno is None:
        return str(error)
    return f"{error.strerror} (os error {error.errno})"


def connect(url: str, timeout: float | None = None) -> socket.socket:
    """A connected, blocking stream socket to the server at `url`; ConnectError when none."""
    address = parse_socket_url(url)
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
    # Every address in the resolver's order; the last failure is the one told.
    for family, sockaddr in candidates:
        sock = socket.socket(family, socket.SOCK_STREAM)
        try:
            sock.settimeout(timeout)
            sock.connect(sockaddr)
            sock.settimeout(None)
            return sock
        except TimeoutError:
            sock.close()
            last = ConnectError(url, "timed out")
        except OSError as error:
            sock.close()
            last = ConnectError(url, os_error_text(error), error.errno)
    assert last is not None
    raise last
