"""The tidewire wire protocol: messages, their canonical CBOR bodies, frames."""

from __future__ import annotations

import struct
from dataclasses import dataclass
from typing import Union

from .errors import EncodeError, ProtocolError

# Largest body a frame may carry, in octets.
MAX_FRAME_SIZE = 8 * 1024 * 1024


@dataclass(frozen=True, slots=True)
class Command:
    command: str
    account: str | None = None  # "user:group"


@dataclass(frozen=True, slots=True)
class Stdin:
    data: bytes


@dataclass(frozen=True, slots=True)
class StdinEOF:
    pass


@dataclass(frozen=True, slots=True)
class Stdout:
    data: bytes


@dataclass(frozen=True, slots=True)
class Stderr:
    data: bytes


@dataclass(frozen=True, slots=True)
class Exit:
    code: int


Message = Union[Command, Stdin, StdinEOF, Stdout, Stderr, Exit]

_DATA_KINDS: dict[type, bytes] = {Stdin: b"Stdin", Stdout: b"Stdout", Stderr: b"Stderr"}
_DATA_TYPES = {b"Stdin": Stdin, b"Stdout": Stdout, b"Stderr": Stderr}
_FRAME_HEAD = struct.Struct(">I")

# --- encoding ---------------------------------------------------------------

# Octets below 24 are their own CBOR unsigned integer; the others take the
# one-octet argument form, 0x18 then the octet.
_NARROW = bytes(range(24))
# The encoder lays every octet out as a pair, head then octet, and deletes
# the heads of narrow octets, marked 0xff, in one bulk pass. An octet 0xff
# would be deleted too, so it goes in as the pair 00 fe, which no canonical
# encoding holds (a narrow octet is never followed by a wide one without its
# head), and comes back as 18 ff afterwards.
_PAIR_HEAD = bytes(0xFF if v < 24 else 0x00 if v == 0xFF else 0x18 for v in range(256))
_PAIR_OCTET = bytes(0xFE if v == 0xFF else v for v in range(256))


def _head(major: int, argument: int) -> bytes:
    if argument < 24:
        return bytes((major | argument,))
    if argument <= 0xFF:
        return bytes((major | 24, argument))
    if argument <= 0xFFFF:
        return bytes((major | 25,)) + argument.to_bytes(2, "big")
    if argument <= 0xFFFF_FFFF:
        return bytes((major | 26,)) + argument.to_bytes(4, "big")
    return bytes((major | 27,)) + argument.to_bytes(8, "big")


def _text(text: str, what: str) -> bytes:
    if not isinstance(text, str):
        raise TypeError(f"the {what} must be str, not {type(text).__name__}")
    try:
        octets = text.encode("utf-8")
    except UnicodeEncodeError as error:
        raise EncodeError(f"the {what} is not valid UTF-8 text: {error.reason} at position {error.start} "
                          f"of {text!r}") from None
    return _head(0x60, len(octets)) + octets


def encode_octets(data: bytes) -> bytes:
    """The elements of a CBOR array of unsigned integers holding `data`, without its head.

    Bulk bytes operations only, whatever the octets: no per-octet loop.
    """
    data = bytes(data)
    size = len(data)
    heads = data.translate(_PAIR_HEAD)
    if b"\x18" not in heads and b"\x00" not in heads:
        return data  # only narrow octets
    pairs = bytearray(2 * size)
    if b"\xff" not in heads:
        pairs[0::2] = b"\x18" * size  # only wide octets
        pairs[1::2] = data
        return bytes(pairs)
    has_ff = b"\x00" in heads
    pairs[0::2] = heads
    pairs[1::2] = data.translate(_PAIR_OCTET) if has_ff else data
    out = pairs.translate(None, b"\xff")
    if has_ff:
        out = out.replace(b"\x00\xfe", b"\x18\xff")
    return bytes(out)


def _data_envelope(kind: type, count: int) -> bytes:
    name = _DATA_KINDS[kind]
    return b"\xa1" + _head(0x60, len(name)) + name + _head(0x80, count)


def encode_data(kind: type, data: bytes) -> bytes:
    """The body of a Stdin, Stdout or Stderr message holding `data`."""
    return _data_envelope(kind, len(data)) + encode_octets(data)


def append_data_frame(out: bytearray, kind: type, data: bytes) -> None:
    """Appends the frame of a Stdin, Stdout or Stderr message holding `data`,
    without copying the encoded octets more than once."""
    elements = encode_octets(data)
    envelope = _data_envelope(kind, len(data))
    size = len(envelope) + len(elements)
    if size > MAX_FRAME_SIZE:
        raise ProtocolError(f"frame body of {size} octets exceeds {MAX_FRAME_SIZE}")
    out += _FRAME_HEAD.pack(size)
    out += envelope
    out += elements


def encode_message(message: Message) -> bytes:
    """The canonical CBOR body of `message`, as the C++ encoder writes it."""
    match message:
        case Command(command, account):
            return (b"\xa1\x67Command\x82" + _text(command, "command")
                    + (b"\xf6" if account is None else _text(account, "account")))
        case Stdin(data) | Stdout(data) | Stderr(data):
            return encode_data(type(message), data)
        case StdinEOF():
            return b"\x68StdinEOF"
        case Exit(code):
            if not -(2**31) <= code < 2**31:
                raise ValueError(f"exit code {code} does not fit 32 bits")
            number = _head(0x00, code) if code >= 0 else _head(0x20, -1 - code)
            return b"\xa1\x64Exit" + number
    raise TypeError(f"not a protocol message: {message!r}")


def frame(body: bytes) -> bytes:
    """`body` behind its four-octet big-endian length."""
    if len(body) > MAX_FRAME_SIZE:
        raise ProtocolError(f"frame body of {len(body)} octets exceeds {MAX_FRAME_SIZE}")
    return _FRAME_HEAD.pack(len(body)) + body


def encode_frame(message: Message) -> bytes:
    return frame(encode_message(message))


# --- decoding ---------------------------------------------------------------


def decode_octets(elements: bytes, count: int) -> bytes | None:
    """The octets of `count` canonical array elements, or None when `elements`
    is not in that form.

    In canonical form a maximal run of 0x18 octets starts at an element, so
    its pairs are the value 24 and an odd one out is the head of the next
    octet: split on the pairs, drop the lone heads, join with 24.
    """
    if b"\x18" not in elements:
        data = elements
    else:
        data = b"\x18".join([piece.translate(None, b"\x18") for piece in elements.split(b"\x18\x18")])
    # A wider head leaves its argument's octets behind, and an element of
    # another type (one octet, no head) makes more wide octets than heads:
    # either way the counts do not add up, and the general reader decides.
    # Only both at once in equal numbers would slip through, which takes a
    # peer that writes neither canonical CBOR nor valid messages.
    if len(data) != count or len(elements) != count + len(data.translate(None, _NARROW)):
        return None
    return data


# A message nests three deep (map, array, octet); the reader recurses once
# per level, so a hostile body must not choose how deep it goes.
_MAX_DEPTH = 16


class _Reader:
    """A general CBOR reader for bodies outside the canonical form."""

    def __init__(self, body: bytes) -> None:
        self.body = body
        self.at = 0

    def fail(self, what: str) -> ProtocolError:
        return ProtocolError(f"{what} at offset {self.at}")

    def octet(self) -> int:
        if self.at >= len(self.body):
            raise self.fail("EOF while parsing a value")
        self.at += 1
        return self.body[self.at - 1]

    def take(self, size: int) -> bytes:
        if size > len(self.body) - self.at:
            raise self.fail("EOF while parsing a value")
        self.at += size
        return self.body[self.at - size:self.at]

    def head(self) -> tuple[int, int | None]:
        """The major type and argument of the next item, tags skipped; None for indefinite."""
        while True:
            initial = self.octet()
            major, info = initial >> 5, initial & 0x1F
            if info < 24:
                argument: int | None = info
            elif info < 28:
                argument = int.from_bytes(self.take(1 << (info - 24)), "big")
            elif info == 31 and major in (2, 3, 4, 5, 7):
                argument = None
            else:
                raise self.fail("unassigned type")
            if major != 6:
                return major, argument

    def item(self, depth: int = 0) -> object:
        if depth > _MAX_DEPTH:
            raise self.fail("values nested too deeply")
        major, argument = self.head()
        if major == 0:
            return argument
        if major == 1:
            return -1 - argument
        if major in (2, 3):
            if argument is None:
                chunks = []
                while self.body[self.at:self.at + 1] != b"\xff":
                    chunk_major, length = self.head()
                    if chunk_major != major or length is None:
                        raise self.fail("unexpected code")
                    chunks.append(self.take(length))
                self.at += 1
                raw = b"".join(chunks)
            else:
                raw = self.take(argument)
            if major == 2:
                return raw
            try:
                return raw.decode("utf-8")
            except UnicodeDecodeError as error:
                raise self.fail("invalid UTF-8") from error
        if major in (4, 5):
            items: list = []
            count = argument if argument is not None else -1
            while count != 0:
                if argument is None:
                    if self.at >= len(self.body):
                        raise self.fail("EOF while parsing an array")
                    if self.body[self.at] == 0xFF:
                        self.at += 1
                        break
                if major == 4:
                    items.append(self.item(depth + 1))
                else:
                    key = self.item(depth + 1)
                    if isinstance(key, (list, dict)):
                        raise self.fail("a map key that is an array or a map")
                    items.append((key, self.item(depth + 1)))
                count -= 1
            return items if major == 4 else dict(items)
        if argument in (20, 21):
            return argument == 21
        if argument in (22, 23):
            return None
        raise self.fail("unsupported simple value or float")


def _octet_list(value: object) -> bytes:
    if not isinstance(value, list) or not all(isinstance(v, int) and not isinstance(v, bool) and 0 <= v <= 255
                                              for v in value):
        raise ProtocolError("invalid value: expected a sequence of u8")
    return bytes(value)


def _decode_general(body: bytes) -> Message:
    reader = _Reader(body)
    value = reader.item()
    if reader.at != len(body):
        raise ProtocolError(f"trailing data at offset {reader.at + 1}")
    if value == "StdinEOF":
        return StdinEOF()
    if not isinstance(value, dict) or len(value) != 1:
        raise ProtocolError("expected a map of one variant name to its payload")
    ((name, payload),) = value.items()
    if isinstance(name, bytes):
        name = name.decode("utf-8", "replace")
    match name:
        case "Stdin" | "Stdout" | "Stderr":
            return _DATA_TYPES[name.encode()](_octet_list(payload))
        case "StdinEOF":
            return StdinEOF()
        case "Exit" if isinstance(payload, int) and not isinstance(payload, bool) and -(2**31) <= payload < 2**31:
            return Exit(payload)
        case "Command" if (isinstance(payload, list) and len(payload) == 2 and isinstance(payload[0], str)
                           and (payload[1] is None or isinstance(payload[1], str))):
            return Command(payload[0], payload[1])
    raise ProtocolError(f"unknown or malformed variant {name!r}")


_ARRAY_HEAD_SIZE = {0x98: 1, 0x99: 2, 0x9A: 4, 0x9B: 8}
# The envelopes of the output messages, up to their array head.
_STDOUT_ENVELOPE = b"\xa1\x66Stdout"
_STDERR_ENVELOPE = b"\xa1\x66Stderr"


def _array_head(body: bytes | bytearray, at: int, end: int) -> tuple[int, int] | None:
    """The length of the definite array whose head is at `at` (before `end`), and where its elements start."""
    if at >= end:
        return None
    first = body[at]
    if 0x80 <= first < 0x98:
        return first - 0x80, at + 1
    width = _ARRAY_HEAD_SIZE.get(first)
    if width is None or at + 1 + width > end:
        return None
    return int.from_bytes(body[at + 1:at + 1 + width], "big"), at + 1 + width


def decode_message(body: bytes | bytearray | memoryview) -> Message:
    """The message in one frame's body; ProtocolError when it is not one."""
    body = bytes(body)
    # The canonical data message first, octet by octet what the server writes.
    if len(body) > 2 and body[0] == 0xA1 and body[1] in (0x65, 0x66):
        name_end = 2 + body[1] - 0x60
        kind = _DATA_TYPES.get(body[2:name_end])
        head = _array_head(body, name_end, len(body)) if kind is not None else None
        if head is not None:
            data = decode_octets(body[head[1]:], head[0])
            if data is not None:
                return kind(data)
    return _decode_general(body)


class FrameDecoder:
    """Cuts a stream of octets into frames and decodes them; keeps a partial frame.

    Consecutive non-empty Stdout (or Stderr) frames that are complete in the
    buffer come out as one message holding all their octets: their elements
    are decoded in one pass, as per-frame work would dominate (the server
    sends at most 1024 octets a frame).
    """

    def __init__(self) -> None:
        self._buffer = bytearray()

    def feed(self, octets: bytes | bytearray | memoryview) -> None:
        self._buffer += octets

    @property
    def buffered(self) -> int:
        return len(self._buffer)

    def messages(self) -> list[Message]:
        """Every complete message fed so far, in order.

        A frame that is no message raises ProtocolError only once every
        message before it has been returned: at once when it comes first,
        else from the next call, which finds it first.
        """
        data = self._buffer
        out: list[Message] = []
        # Frames up to `done` are decoded and go out; a failure keeps the rest.
        done = 0
        try:
            done = self._decode(data, out)
        except _Failure as failure:
            if not failure.messages:
                raise failure.error from None
            out, done = failure.messages, failure.done
        del data[:done]
        return out

    @staticmethod
    def _decode(data: bytearray, out: list[Message]) -> int:
        total = len(data)
        unpack = _FRAME_HEAD.unpack_from
        run_kind: type | None = None
        run: list[tuple[int, int, int]] = []  # elements' start, end and body's start of each frame
        run_count = 0
        done = at = 0
        try:
            while total - at >= 4:
                (size,) = unpack(data, at)
                if size > MAX_FRAME_SIZE:
                    if run_kind is not None:
                        done = _decode_run(data, run_kind, run, run_count, out, done)
                    raise ProtocolError(f"frame of {size} octets exceeds the limit of {MAX_FRAME_SIZE}")
                start = at + 4
                end = start + size
                if end > total:
                    break
                kind = (Stdout if data.startswith(_STDOUT_ENVELOPE, start, end)
                        else Stderr if data.startswith(_STDERR_ENVELOPE, start, end) else None)
                if kind is not None:
                    head = _array_head(data, start + 8, end)
                    # An output's end stays a message of its own.
                    if head is None or head[0] == 0:
                        kind = None
                if kind is not run_kind and run_kind is not None:
                    done = _decode_run(data, run_kind, run, run_count, out, done)
                    run, run_count = [], 0
                run_kind = kind
                if kind is None:
                    out.append(decode_message(memoryview(data)[start:end]))
                    done = end
                else:
                    run_count += head[0]
                    run.append((head[1], end, start))
                at = end
            if run_kind is not None:
                done = _decode_run(data, run_kind, run, run_count, out, done)
        except ProtocolError as error:
            raise _Failure(error, out, done) from None
        return done


class _Failure(Exception):
    """A frame that is no message, with the messages decoded before it and where they end."""

    def __init__(self, error: ProtocolError, messages: list[Message], done: int) -> None:
        super().__init__(error)
        self.error, self.messages, self.done = error, messages, done


def _decode_run(data: bytearray, kind: type, run: list[tuple[int, int, int]], count: int,
                out: list[Message], done: int) -> int:
    """Appends one message for consecutive canonical frames of one kind, or each
    frame's own; returns the end of the last frame decoded."""
    with memoryview(data) as view:
        octets = decode_octets(b"".join([view[first:end] for first, end, _ in run]), count)
        if octets is not None:
            out.append(kind(octets))
            return run[-1][1]
        for _, end, start in run:
            try:
                out.append(decode_message(view[start:end]))
            except ProtocolError as error:
                raise _Failure(error, out, done) from None
            done = end
    return done
