"""The Python codec against the C++ encoder's worked examples, a per-octet reference, and split frames."""

from __future__ import annotations

import os
import random

import pytest

from tidewire import codec
from tidewire.codec import Command, Exit, Stderr, Stdin, StdinEOF, Stdout
from tidewire.errors import ProtocolError


def octets(text: str) -> bytes:
    """Hexadecimal pairs with 'quoted' ASCII runs, as tests/protocol/codec_test.cpp writes them."""
    out = bytearray()
    for i, part in enumerate(text.split("'")):
        out += part.encode() if i % 2 else bytes.fromhex(part)
    return bytes(out)


# The C++ codec test's worked examples, byte for byte.
WORKED_EXAMPLES = [
    ("stdout abc", Stdout(b"abc"), "a1 66 'Stdout' 83 18 61 18 62 18 63"),
    ("stdin empty", Stdin(b""), "a1 65 'Stdin' 80"),
    ("stderr newline", Stderr(b"\n"), "a1 66 'Stderr' 81 0a"),
    ("stdin eof", StdinEOF(), "68 'StdinEOF'"),
    ("exit 0", Exit(0), "a1 64 'Exit' 00"),
    ("exit 1", Exit(1), "a1 64 'Exit' 01"),
    ("exit -1", Exit(-1), "a1 64 'Exit' 20"),
    ("exit 255", Exit(255), "a1 64 'Exit' 18 ff"),
    ("exit 256", Exit(256), "a1 64 'Exit' 19 01 00"),
    ("exit min", Exit(-(2**31)), "a1 64 'Exit' 3a 7f ff ff ff"),
    ("command ls", Command("ls"), "a1 67 'Command' 82 62 'ls' f6"),
    ("command with account", Command("id", "nobody:wheel"), "a1 67 'Command' 82 62 'id' 6c 'nobody:wheel'"),
    ("exit 23", Exit(23), "a1 64 'Exit' 17"),
    ("exit 24", Exit(24), "a1 64 'Exit' 18 18"),
    ("exit -24", Exit(-24), "a1 64 'Exit' 37"),
    ("exit -25", Exit(-25), "a1 64 'Exit' 38 18"),
    ("exit 65536", Exit(65536), "a1 64 'Exit' 1a 00 01 00 00"),
    ("exit max", Exit(2**31 - 1), "a1 64 'Exit' 1a 7f ff ff ff"),
    ("octets 23 and 24", Stdout(bytes([23, 24])), "a1 66 'Stdout' 82 17 18 18"),
]


@pytest.mark.parametrize("name,message,body", WORKED_EXAMPLES, ids=[row[0] for row in WORKED_EXAMPLES])
def test_worked_examples_encode_exactly_and_decode_back(name: str, message: codec.Message, body: str) -> None:
    assert codec.encode_message(message) == octets(body)
    assert codec.decode_message(octets(body)) == message


def reference_elements(data: bytes) -> bytes:
    """The canonical array elements, one octet at a time."""
    out = bytearray()
    for octet in data:
        if octet >= 24:
            out.append(0x18)
        out.append(octet)
    return bytes(out)


def octet_cases() -> list[tuple[str, bytes]]:
    rng = random.Random(20240601)
    return [
        ("empty", b""),
        ("every value", bytes(range(256))),
        ("only narrow", bytes(range(24)) * 40),
        ("only wide", bytes(range(24, 256)) * 4),
        ("zeros", bytes(70_000)),
        ("runs of 24", b"\x18" * 9 + b"\x05" + b"\x18" * 4 + b"\x40\x18\x18\x17"),
        ("24 then narrow at the ends", b"\x18\x00\x18\xff\x17\x18"),
        ("255 before narrow", b"\xff\x00\xff\x01\x00\xff"),
        ("text", b"line one\n\tline two\r\n" * 500),
        ("random", rng.randbytes(200_000)),
        ("sparse wide", bytes(rng.choice((0, 1, 23, 24, 255)) for _ in range(5_000))),
        ("0, 254 and 255 side by side", bytes(rng.choice((0, 0xFE, 0xFF)) for _ in range(5_000))),
    ]


@pytest.mark.parametrize("name,data", octet_cases(), ids=[case[0] for case in octet_cases()])
def test_octets_encode_as_the_reference_and_decode_back(name: str, data: bytes) -> None:
    elements = codec.encode_octets(data)
    assert elements == reference_elements(data)
    assert codec.decode_octets(elements, len(data)) == data
    body = codec.encode_message(Stdin(data))
    assert codec.decode_message(body) == Stdin(data)


def frames_of(messages: list[codec.Message]) -> bytes:
    return b"".join(codec.encode_frame(message) for message in messages)


def test_frames_split_at_every_point_give_the_same_messages() -> None:
    """Consecutive output chunks may come out merged; the octets of each stream,
    the empty end markers and their order may not change."""
    messages = [Stdout(b"ab\x18\x18\x05"), Stdout(b"\xff" * 30), Stderr(b"oops\n"), Stdout(b""), Stderr(b""),
                Exit(-1)]
    stream = frames_of(messages)
    for cut in range(len(stream) + 1):
        decoder = codec.FrameDecoder()
        got = []
        for piece in (stream[:cut], stream[cut:]):
            decoder.feed(piece)
            got += decoder.messages()
        assert decoder.buffered == 0
        merged: list[codec.Message] = []
        for message in got:
            if merged and type(message) in (Stdout, Stderr) and type(merged[-1]) is type(message) \
                    and message.data and merged[-1].data:
                merged[-1] = type(message)(merged[-1].data + message.data)
            else:
                merged.append(message)
        assert merged == [Stdout(b"ab\x18\x18\x05" + b"\xff" * 30), Stderr(b"oops\n"), Stdout(b""), Stderr(b""),
                          Exit(-1)], f"cut at {cut}"


def test_frames_complete_together_come_out_as_one_chunk_per_stream_run() -> None:
    data = os.urandom(64 * 1024)
    chunks = [Stdout(data[at:at + 1024]) for at in range(0, len(data), 1024)]
    decoder = codec.FrameDecoder()
    decoder.feed(frames_of(chunks + [Stdout(b""), Exit(0)]))
    assert decoder.messages() == [Stdout(data), Stdout(b""), Exit(0)]


# Valid CBOR the canonical encoder never writes, and bodies that are no message.
GENERAL_FORMS = [
    ("octets in wider heads", "a1 66 'Stdout' 83 19 00 41 1a 00 00 00 05 18 18", Stdout(b"A\x05\x18")),
    ("octet 5 with a head octet", "a1 66 'Stdout' 82 18 05 01", Stdout(b"\x05\x01")),
    ("indefinite octet array", "a1 65 'Stdin' 9f 00 18 ff ff", Stdin(b"\x00\xff")),
    ("wide array head", "a1 66 'Stderr' 98 01 07", Stderr(b"\x07")),
    ("tagged exit", "a1 64 'Exit' c0 03", Exit(3)),
    ("StdinEOF with null payload", "a1 68 'StdinEOF' f6", StdinEOF()),
]


@pytest.mark.parametrize("name,body,message", GENERAL_FORMS, ids=[row[0] for row in GENERAL_FORMS])
def test_general_forms_decode(name: str, body: str, message: codec.Message) -> None:
    assert codec.decode_message(octets(body)) == message


BAD_BODIES = [
    ("empty", ""),
    ("octets end inside the array", "a1 66 'Stdout' 82 01"),
    ("octet argument missing", "a1 66 'Stdout' 81 18"),
    ("octet above 255", "a1 66 'Stdout' 81 19 01 00"),
    ("negative octet", "a1 66 'Stdout' 81 20"),
    ("unknown variant", "a1 64 'Exot' 00"),
    ("exit beyond 32 bits", "a1 64 'Exit' 1a 80 00 00 00"),
    ("trailing octet", "a1 64 'Exit' 00 00"),
]


@pytest.mark.parametrize("name,body", BAD_BODIES, ids=[row[0] for row in BAD_BODIES])
def test_bodies_that_are_no_message_are_protocol_errors(name: str, body: str) -> None:
    with pytest.raises(ProtocolError):
        codec.decode_message(octets(body))


def test_oversized_frame_is_refused_from_its_header() -> None:
    decoder = codec.FrameDecoder()
    decoder.feed((codec.MAX_FRAME_SIZE + 1).to_bytes(4, "big"))
    with pytest.raises(ProtocolError):
        decoder.messages()


def test_a_bad_frame_is_raised_after_the_messages_before_it() -> None:
    decoder = codec.FrameDecoder()
    decoder.feed(frames_of([Stdout(b"a"), Stderr(b"b")]) + codec.frame(b"\xa1\x64Exot\x00") + frames_of([Exit(0)]))
    assert decoder.messages() == [Stdout(b"a"), Stderr(b"b")]
    for _ in range(2):  # the bad frame stays first
        with pytest.raises(ProtocolError, match="unknown or malformed variant 'Exot'"):
            decoder.messages()


def test_mangled_bodies_give_a_message_or_a_protocol_error_only() -> None:
    """Valid bodies with octets changed, cut or repeated: the reader must fail with
    ProtocolError, never RecursionError, TypeError or IndexError."""
    rng = random.Random(7)
    seeds = [codec.encode_message(m) for m in (Stdout(b"ab\xff"), Command("id", "a:b"), Exit(-5), StdinEOF())]
    seeds += [octets(body) for _, body, _ in GENERAL_FORMS]
    for _ in range(20_000):
        body = bytearray(rng.choice(seeds))
        for _ in range(rng.randint(1, 4)):
            at = rng.randrange(len(body) + 1)
            match rng.randrange(3):
                case 0:
                    body[at:at + 1] = bytes([rng.choice((0x81, 0x9F, 0xA1, 0xBF, 0xC6, 0xFF, rng.randrange(256)))])
                case 1:
                    del body[at:at + rng.randint(1, 3)]
                case 2:
                    body[at:at] = bytes([rng.choice((0x81, 0xA1, 0x9F))]) * rng.randint(1, 3000)
        try:
            codec.decode_message(bytes(body))
        except ProtocolError:
            pass
        # In a stream, between output frames: what comes before it is never lost.
        decoder = codec.FrameDecoder()
        decoder.feed(frames_of([Stdout(b"before")]) + codec.frame(bytes(body)) + frames_of([Stdout(b"after")]))
        got: list[codec.Message] = []
        for _ in range(3):
            try:
                batch = decoder.messages()
            except ProtocolError:
                break
            if not batch:
                break
            got += batch
        else:
            pytest.fail(f"the decoder keeps giving messages for {bytes(body).hex()}")
        assert got and type(got[0]) is Stdout and got[0].data.startswith(b"before")
