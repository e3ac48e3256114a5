// Tests of the CBOR codec of protocol messages and of their log text.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "tidewire/protocol/protocol.hpp"

namespace {

using tidewire::protocol::Bytes;
using tidewire::protocol::Command;
using tidewire::protocol::data_message_size;
using tidewire::protocol::data_message_size_bound;
using tidewire::protocol::DataKind;
using tidewire::protocol::decode_message;
using tidewire::protocol::DecodeError;
using tidewire::protocol::encode_data_message;
using tidewire::protocol::encode_message;
using tidewire::protocol::Exit;
using tidewire::protocol::message_log_text;
using tidewire::protocol::Protocol;
using tidewire::protocol::Stderr;
using tidewire::protocol::Stdin;
using tidewire::protocol::StdinEOF;
using tidewire::protocol::Stdout;

// Octets from hexadecimal pairs, with 'quoted' ASCII runs for names:
// "a1 66 'Stdout' 80".
Bytes octets(std::string_view text) {
    Bytes out;
    std::size_t i = 0;
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
        } else if (text[i] == '\'') {
            const std::size_t end = text.find('\'', i + 1);
            for (std::size_t k = i + 1; k < end; ++k) out.push_back(static_cast<std::uint8_t>(text[k]));
            i = end + 1;
        } else {
            const int high = nibble(text[i]);
            const int low = i + 1 < text.size() ? nibble(text[i + 1]) : -1;
            if (high < 0 || low < 0) {
                ADD_FAILURE() << "bad hex at " << i << " in " << text;
                return out;
            }
            out.push_back(static_cast<std::uint8_t>(high * 16 + low));
            i += 2;
        }
    }
    return out;
}

// A decode result as one comparable text: the message's log text or the failure.
std::string outcome(const std::variant<Protocol, DecodeError>& result) {
    if (const auto* message = std::get_if<Protocol>(&result)) return message_log_text(*message);
    return "error: " + std::get<DecodeError>(result).text;
}

struct Example {
    const char* name;
    Protocol message;
    std::string_view body;
};

const Example worked_examples[] = {
    {"stdout abc", Stdout{{'a', 'b', 'c'}}, "a1 66 'Stdout' 83 18 61 18 62 18 63"},
    {"stdin empty", Stdin{}, "a1 65 'Stdin' 80"},
    {"stderr newline", Stderr{{0x0a}}, "a1 66 'Stderr' 81 0a"},
    {"stdin eof", StdinEOF{}, "68 'StdinEOF'"},
    {"exit 0", Exit{0}, "a1 64 'Exit' 00"},
    {"exit 1", Exit{1}, "a1 64 'Exit' 01"},
    {"exit -1", Exit{-1}, "a1 64 'Exit' 20"},
    {"exit 255", Exit{255}, "a1 64 'Exit' 18 ff"},
    {"exit 256", Exit{256}, "a1 64 'Exit' 19 01 00"},
    {"exit min", Exit{INT32_MIN}, "a1 64 'Exit' 3a 7f ff ff ff"},
    {"command ls", Command{"ls", std::nullopt}, "a1 67 'Command' 82 62 'ls' f6"},
    {"command with account", Command{"id", "nobody:wheel"}, "a1 67 'Command' 82 62 'id' 6c 'nobody:wheel'"},
    // Edges of the shortest-head rule.
    {"exit 23", Exit{23}, "a1 64 'Exit' 17"},
    {"exit 24", Exit{24}, "a1 64 'Exit' 18 18"},
    {"exit -24", Exit{-24}, "a1 64 'Exit' 37"},
    {"exit -25", Exit{-25}, "a1 64 'Exit' 38 18"},
    {"exit 65536", Exit{65536}, "a1 64 'Exit' 1a 00 01 00 00"},
    {"exit max", Exit{INT32_MAX}, "a1 64 'Exit' 1a 7f ff ff ff"},
    {"octets 23 and 24", Stdout{{23, 24}}, "a1 66 'Stdout' 82 17 18 18"},
};

TEST(CodecTest, WorkedExamplesEncodeExactlyAndDecodeBack) {
    for (const Example& example : worked_examples) {
        SCOPED_TRACE(example.name);
        const Bytes expected = octets(example.body);
        EXPECT_EQ(encode_message(example.message), expected);
        const auto decoded = decode_message(expected);
        ASSERT_TRUE(std::holds_alternative<Protocol>(decoded)) << outcome(decoded);
        EXPECT_EQ(std::get<Protocol>(decoded), example.message);
    }
}

TEST(CodecTest, ArrayHeadTakesShortestForm) {
    struct Row {
        std::size_t length;
        Bytes head;
    };
    const Row rows[] = {
        {23, {0x97}},
        {24, {0x98, 0x18}},
        {255, {0x98, 0xff}},
        {256, {0x99, 0x01, 0x00}},
        {65535, {0x99, 0xff, 0xff}},
        {65536, {0x9a, 0x00, 0x01, 0x00, 0x00}},
    };
    const Bytes prefix = octets("a1 66 'Stdout'");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.length);
        const Bytes body = encode_message(Stdout{Bytes(row.length, 7)});
        ASSERT_EQ(body.size(), prefix.size() + row.head.size() + row.length);
        EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), body.begin()));
        EXPECT_TRUE(std::equal(row.head.begin(), row.head.end(), body.begin() + prefix.size()));
    }
}

TEST(CodecTest, DataMessageEncodingAppendsAndMatchesItsSize) {
    const Bytes data = {0, 23, 24, 255, 'x'};
    struct Row {
        DataKind kind;
        Protocol message;
    };
    const Row rows[] = {
        {DataKind::stdin_data, Stdin{data}},
        {DataKind::stdout_data, Stdout{data}},
        {DataKind::stderr_data, Stderr{data}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(message_log_text(row.message));
        Bytes out = {0xde, 0xad};
        encode_data_message(row.kind, data, out);
        Bytes expected = {0xde, 0xad};
        const Bytes body = encode_message(row.message);
        expected.insert(expected.end(), body.begin(), body.end());
        EXPECT_EQ(out, expected);
        EXPECT_EQ(data_message_size(row.kind, data), body.size());
        EXPECT_GE(data_message_size_bound(row.kind, data.size()), body.size());
    }
    // The largest body per octet: every octet needs its one-octet argument.
    const Bytes wide(1000, 0xff);
    EXPECT_EQ(data_message_size(DataKind::stdout_data, wide), 2 * wide.size() + 11);
    EXPECT_EQ(data_message_size(DataKind::stdin_data, {}), 8u);
}

TEST(CodecTest, EncodeMessageAppendsAfterExistingOctets) {
    Bytes out = octets("00 00 00 07");
    encode_message(Exit{0}, out);
    EXPECT_EQ(out, octets("00 00 00 07 a1 64 'Exit' 00"));
    encode_message(Command{"ls", std::nullopt}, out);
    EXPECT_EQ(out, octets("00 00 00 07 a1 64 'Exit' 00 a1 67 'Command' 82 62 'ls' f6"));
}

struct DecodeRow {
    std::string_view name;
    std::string_view body;
    std::string_view expected;  // the message's log text, or "error: " and the failure text
};

constexpr std::array decode_rows = {
    // Accepted variations.
    DecodeRow{"stdin eof map null", "a1 68 'StdinEOF' f6", "Some(StdinEOF)"},
    DecodeRow{"stdin eof map undefined", "a1 68 'StdinEOF' f7", "Some(StdinEOF)"},
    DecodeRow{"stdin eof index in map", "a1 02 f6", "Some(StdinEOF)"},
    DecodeRow{"stdin eof bare index", "02", "Some(StdinEOF)"},
    DecodeRow{"stdin eof bare tagged", "c0 d8 20 68 'StdinEOF'", "Some(StdinEOF)"},
    DecodeRow{"stdin eof bare bytes", "48 'StdinEOF'", "Some(StdinEOF)"},
    DecodeRow{"stdin eof bare chunks", "7f 65 'Stdin' 60 63 'EOF' ff", "Some(StdinEOF)"},
    DecodeRow{"stdin eof array key alone", "81 68 'StdinEOF'", "Some(StdinEOF)"},
    DecodeRow{"stdin eof tagged unit", "a1 68 'StdinEOF' c0 f6", "Some(StdinEOF)"},
    DecodeRow{"command index key", "a1 00 82 62 'ls' f6", "Some(Command(\"ls\", None))"},
    DecodeRow{"command array envelope", "83 67 'Command' 62 'ls' f6", "Some(Command(\"ls\", None))"},
    DecodeRow{"command indefinite envelope", "9f 67 'Command' 62 'ls' f6 ff", "Some(Command(\"ls\", None))"},
    DecodeRow{"command indefinite payload", "a1 67 'Command' 9f 62 'ls' f6 ff", "Some(Command(\"ls\", None))"},
    DecodeRow{"command texts as bytes and chunks", "a1 67 'Command' 82 42 'id' 7f 66 'nobody' 66 ':wheel' ff",
              "Some(Command(\"id\", Some(\"nobody:wheel\")))"},
    DecodeRow{"command bytes chunks", "a1 67 'Command' 82 5f 41 'i' 40 41 'd' ff f6", "Some(Command(\"id\", None))"},
    DecodeRow{"command character split over chunks", "a1 67 'Command' 82 7f 61 e2 62 82 ac ff f6",
              "Some(Command(\"\xe2\x82\xac\", None))"},
    DecodeRow{"command tagged items", "a1 c0 67 'Command' c1 82 c2 62 'ls' c3 62 'me'",
              "Some(Command(\"ls\", Some(\"me\")))"},
    DecodeRow{"array envelope wide head", "98 02 66 'Stdout' 80", "Some(Stdout([]))"},
    DecodeRow{"exit indefinite envelope", "9f 05 20 ff", "Some(Exit(-1))"},
    DecodeRow{"wide index key", "a1 1b 00 00 00 00 00 00 00 03 80", "Some(Stdout([]))"},
    DecodeRow{"bytes chunk key", "a1 5f 43 'Std' 43 'err' ff 81 01", "Some(Stderr([1]))"},
    DecodeRow{"octets in every head width",
              "a1 66 'Stdout' 85 01 18 02 19 00 03 1a 00 00 00 04 1b 00 00 00 00 00 00 00 ff",
              "Some(Stdout([1, 2, 3, 4, 255]))"},
    DecodeRow{"octets indefinite array", "a1 65 'Stdin' 9f 00 18 ff ff", "Some(Stdin([0, 255]))"},
    DecodeRow{"octets tagged", "a1 66 'Stdout' c2 81 d9 01 00 05", "Some(Stdout([5]))"},
    DecodeRow{"exit max wide", "a1 64 'Exit' 1b 00 00 00 00 7f ff ff ff", "Some(Exit(2147483647))"},
    DecodeRow{"exit min wide", "a1 64 'Exit' 3b 00 00 00 00 7f ff ff ff", "Some(Exit(-2147483648))"},

    // Structural failures and their offsets.
    DecodeRow{"empty body", "", "error: EOF while parsing a value"},
    DecodeRow{"map head alone", "a1", "error: EOF while parsing a value at offset 1"},
    DecodeRow{"unassigned array head", "9c", "error: unassigned type at offset 1"},
    DecodeRow{"unassigned array head 9e", "9e 00", "error: unassigned type at offset 1"},
    DecodeRow{"indefinite envelope empty", "9f ff", "error: array too short at offset 1"},
    DecodeRow{"definite envelope empty", "80", "error: array too short at offset 1"},
    DecodeRow{"indefinite envelope unterminated", "9f", "error: EOF while parsing an array at offset 1"},
    DecodeRow{"array length missing", "99 00", "error: EOF while parsing a value at offset 2"},
    DecodeRow{"newtype without payload", "81 66 'Stdout'", "error: array too short at offset 8"},
    DecodeRow{"newtype without payload indefinite", "9f 66 'Stdout' ff", "error: array too short at offset 8"},
    DecodeRow{"newtype payload missing", "82 66 'Stdout'", "error: EOF while parsing a value at offset 8"},
    DecodeRow{"indefinite envelope ends in key", "9f 66 'Stdout'", "error: EOF while parsing an array at offset 8"},
    DecodeRow{"surplus envelope element", "82 68 'StdinEOF' f6", "error: trailing data at offset 10"},
    DecodeRow{"surplus command element", "84 67 'Command' 62 'ls' f6 f6", "error: trailing data at offset 13"},
    DecodeRow{"indefinite envelope not closed", "9f 67 'Command' 62 'ls' f6 01 ff",
              "error: trailing data at offset 14"},
    DecodeRow{"indefinite envelope ends", "9f 64 'Exit' 00", "error: EOF while parsing an array at offset 7"},
    DecodeRow{"surplus command payload item", "a1 67 'Command' 83 62 'ls' f6 f6", "error: trailing data at offset 14"},
    DecodeRow{"indefinite command payload not closed", "a1 67 'Command' 9f 62 'ls' f6 f6 ff",
              "error: trailing data at offset 15"},
    DecodeRow{"indefinite command payload ends", "a1 67 'Command' 9f 62 'ls' f6",
              "error: EOF while parsing an array at offset 14"},
    DecodeRow{"octet after exit", "a1 64 'Exit' 00 00", "error: trailing data at offset 8"},
    DecodeRow{"octet after bare key", "68 'StdinEOF' 00", "error: trailing data at offset 10"},
    DecodeRow{"octets end inside array", "a1 66 'Stdout' 82 01", "error: EOF while parsing a value at offset 10"},
    DecodeRow{"octet argument missing", "a1 66 'Stdout' 81 18", "error: EOF while parsing a value at offset 10"},
    DecodeRow{"octets indefinite unterminated", "a1 66 'Stdout' 9f 01",
              "error: EOF while parsing an array at offset 10"},
    DecodeRow{"text ends early", "a1 65 'Std'", "error: EOF while parsing a value at offset 5"},
    DecodeRow{"tag alone", "a1 c0", "error: EOF while parsing a value at offset 2"},
    DecodeRow{"tag argument missing", "a1 d9 01", "error: EOF while parsing a value at offset 3"},
    DecodeRow{"unassigned initial octets", "a1 1c", "error: unassigned type at offset 2"},
    DecodeRow{"unassigned indefinite integer", "a1 3f", "error: unassigned type at offset 2"},
    DecodeRow{"unassigned tag", "a1 dc", "error: unassigned type at offset 2"},
    DecodeRow{"unassigned simple", "f8 00", "error: unassigned type at offset 1"},
    DecodeRow{"unassigned simple low", "a1 e0", "error: unassigned type at offset 2"},
    DecodeRow{"break as key", "a1 ff", "error: unexpected code at offset 2"},
    DecodeRow{"break as octet", "a1 66 'Stdout' 81 ff", "error: unexpected code at offset 10"},
    DecodeRow{"wrong chunk type", "a1 7f 61 'S' 41 'x' ff", "error: unexpected code at offset 5"},
    DecodeRow{"nested indefinite chunk", "a1 7f 7f ff ff", "error: unexpected code at offset 3"},
    DecodeRow{"invalid utf-8 key", "a1 63 61 ff 62", "error: invalid UTF-8 at offset 3"},
    DecodeRow{"truncated utf-8 key", "a1 63 61 62 e2", "error: invalid UTF-8 at offset 4"},
    DecodeRow{"surrogate in key", "a1 64 'a' ed a0 80", "error: invalid UTF-8 at offset 3"},
    DecodeRow{"overlong in key", "a1 63 e0 80 80", "error: invalid UTF-8 at offset 2"},
    DecodeRow{"beyond unicode in key", "a1 64 f4 90 80 80", "error: invalid UTF-8 at offset 2"},
    DecodeRow{"invalid utf-8 in chunks", "a1 7f 61 'a' 61 ff ff", "error: invalid UTF-8 at offset 5"},
    DecodeRow{"invalid utf-8 command", "a1 67 'Command' 82 62 'l' c0 f6", "error: invalid UTF-8 at offset 12"},
    DecodeRow{"sequence broken after empty chunks", "a1 7f 61 e2 60 60 61 41 ff", "error: invalid UTF-8 at offset 3"},
    DecodeRow{"sequence cut short by the last chunk", "a1 7f 61 'a' 60 61 e2 60 ff",
              "error: invalid UTF-8 at offset 6"},
    DecodeRow{"bad octet after a split sequence", "a1 7f 61 e2 62 82 ac 61 ff ff", "error: invalid UTF-8 at offset 8"},
    DecodeRow{"text length out of range", "a1 7b ff ff ff ff ff ff ff ff", "error: length out of range at offset 10"},
    DecodeRow{"text length at the limit", "a1 7b ff ff ff ff ff ff ff f5",
              "error: EOF while parsing a value at offset 10"},
    DecodeRow{"huge byte string", "a1 5b ff ff ff ff ff ff ff ff", "error: EOF while parsing a value at offset 10"},

    // Key failures.
    DecodeRow{"unknown name", "a1 66 'stdout' 80",
              "error: unknown variant `stdout`, expected one of `Command`, `Stdin`, `StdinEOF`, "
              "`Stdout`, `Stderr`, `Exit`"},
    DecodeRow{"unknown name with control characters", "a1 67 'st' 0a 'out' 1b 80",
              "error: unknown variant `st\\nout\\u{1b}`, expected one of `Command`, `Stdin`, `StdinEOF`, "
              "`Stdout`, `Stderr`, `Exit`"},
    DecodeRow{"unknown bytes name", "a1 43 ff 'A' e2 80",
              "error: unknown variant `\xef\xbf\xbd"
              "A\xef\xbf\xbd`, expected one of `Command`, "
              "`Stdin`, `StdinEOF`, `Stdout`, `Stderr`, `Exit`"},
    DecodeRow{"index 6", "a1 06 80", "error: invalid value: integer `6`, expected variant index 0 <= i < 6"},
    DecodeRow{"largest index", "a1 1b ff ff ff ff ff ff ff ff 80",
              "error: invalid value: integer `18446744073709551615`, expected variant index 0 <= i < 6"},
    DecodeRow{"negative key", "a1 24", "error: invalid type: integer `-5`, expected variant identifier"},
    DecodeRow{"smallest negative key", "3b ff ff ff ff ff ff ff ff",
              "error: invalid type: integer `-18446744073709551616`, expected variant identifier"},
    DecodeRow{"half float key", "a1 f9 3e 00",
              "error: invalid type: floating point `1.5`, expected variant identifier"},
    DecodeRow{"single float key", "fa 3f c0 00 00",
              "error: invalid type: floating point `1.5`, expected variant identifier"},
    DecodeRow{"double float key", "fb 3f f8 00 00 00 00 00 00",
              "error: invalid type: floating point `1.5`, expected variant identifier"},
    DecodeRow{"whole float key", "f9 3c 00", "error: invalid type: floating point `1.0`, expected variant identifier"},
    DecodeRow{"large float key", "fb 43 40 00 00 00 00 00 00",
              "error: invalid type: floating point `9007199254740992.0`, expected variant identifier"},
    DecodeRow{"small float key", "fb 3f 1a 36 e2 eb 1c 43 2d",
              "error: invalid type: floating point `0.0001`, expected variant identifier"},
    DecodeRow{"boolean key", "a1 f4", "error: invalid type: boolean `false`, expected variant identifier"},
    DecodeRow{"null key", "f6", "error: invalid type: null, expected variant identifier"},
    DecodeRow{"array key", "a1 80", "error: invalid type: sequence, expected variant identifier"},
    DecodeRow{"empty map envelope", "a0", "error: invalid type: map, expected variant identifier"},
    DecodeRow{"map of two", "a2 00 00", "error: invalid type: map, expected variant identifier"},
    DecodeRow{"indefinite map", "bf ff", "error: invalid type: map, expected variant identifier"},
    DecodeRow{"bare command", "67 'Command'", "error: invalid type: unit variant, expected tuple variant"},
    DecodeRow{"bare stdout index", "03", "error: invalid type: unit variant, expected newtype variant"},
    DecodeRow{"bare exit", "64 'Exit'", "error: invalid type: unit variant, expected newtype variant"},

    // Payload failures.
    DecodeRow{"byte string payload", "a1 65 'Stdin' 43 'abc'", "error: invalid type: byte array, expected a sequence"},
    DecodeRow{"text payload", "a1 65 'Stdin' 61 'x'", "error: invalid type: string \"x\", expected a sequence"},
    DecodeRow{"octet 256", "a1 66 'Stdout' 81 19 01 00", "error: invalid value: integer `256`, expected u8"},
    DecodeRow{"negative octet", "a1 66 'Stdout' 81 20", "error: invalid value: integer `-1`, expected u8"},
    DecodeRow{"boolean octet", "a1 66 'Stdout' 81 f5", "error: invalid type: boolean `true`, expected u8"},
    DecodeRow{"array octet", "a1 66 'Stdout' 81 80", "error: invalid type: sequence, expected u8"},
    DecodeRow{"exit too large", "a1 64 'Exit' 1a 80 00 00 00",
              "error: invalid value: integer `2147483648`, expected i32"},
    DecodeRow{"exit too small", "a1 64 'Exit' 3a 80 00 00 00",
              "error: invalid value: integer `-2147483649`, expected i32"},
    DecodeRow{"exit text", "a1 64 'Exit' 63 22 0a 07", "error: invalid type: string \"\\\"\\n\\u{7}\", expected i32"},
    DecodeRow{"exit null", "a1 64 'Exit' f6", "error: invalid type: null, expected i32"},
    DecodeRow{"exit map", "a1 64 'Exit' a0", "error: invalid type: map, expected i32"},
    DecodeRow{"stdin eof integer", "a1 68 'StdinEOF' 00", "error: invalid type: integer `0`, expected unit"},
    DecodeRow{"stdin eof array", "a1 68 'StdinEOF' 80", "error: invalid type: sequence, expected unit"},
    DecodeRow{"command payload map", "a1 67 'Command' a0",
              "error: invalid type: map, expected tuple variant Protocol::Command"},
    DecodeRow{"command payload text", "a1 67 'Command' 62 'ls'",
              "error: invalid type: string \"ls\", expected tuple variant Protocol::Command"},
    DecodeRow{"command no elements", "a1 67 'Command' 80",
              "error: invalid length 0, expected tuple variant Protocol::Command with 2 elements"},
    DecodeRow{"command no elements indefinite", "a1 67 'Command' 9f ff",
              "error: invalid length 0, expected tuple variant Protocol::Command with 2 elements"},
    DecodeRow{"command one element", "a1 67 'Command' 81 62 'ls'",
              "error: invalid length 1, expected tuple variant Protocol::Command with 2 elements"},
    DecodeRow{"command envelope key alone", "81 67 'Command'",
              "error: invalid length 0, expected tuple variant Protocol::Command with 2 elements"},
    DecodeRow{"command envelope one element", "82 67 'Command' 62 'ls'",
              "error: invalid length 1, expected tuple variant Protocol::Command with 2 elements"},
    DecodeRow{"command integer", "a1 67 'Command' 82 01 f6", "error: invalid type: integer `1`, expected a string"},
    DecodeRow{"account undefined", "a1 67 'Command' 82 62 'ls' f7", "error: invalid type: null, expected a string"},
    DecodeRow{"account tagged null", "a1 67 'Command' 82 62 'ls' c0 f6",
              "error: invalid type: null, expected a string"},
    DecodeRow{"command bytes not utf-8", "a1 67 'Command' 82 41 ff f6",
              "error: invalid value: byte array, expected a string"},
};

TEST(DecodeTest, VariationsAndFailures) {
    for (const DecodeRow& row : decode_rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outcome(decode_message(octets(row.body))), row.expected);
    }
}

TEST(DecodeTest, MillionsOfTagsTakeNoStack) {
    constexpr std::size_t tags = 1'000'000;
    Bytes body = {0xa1};
    body.insert(body.end(), tags, 0xc0);
    const Bytes key = octets("64 'Exit'");
    body.insert(body.end(), key.begin(), key.end());
    // Two-octet tag heads in front of the payload as well.
    for (std::size_t i = 0; i < tags; ++i) {
        body.push_back(0xd8);
        body.push_back(0xff);
    }
    body.push_back(0x01);
    ASSERT_LE(body.size(), tidewire::protocol::max_frame_size);
    EXPECT_EQ(outcome(decode_message(body)), "Some(Exit(1))");

    // The same tags in front of nothing: the body ends where the item should be.
    body.resize(body.size() - 1);
    EXPECT_EQ(outcome(decode_message(body)),
              "error: EOF while parsing a value at offset " + std::to_string(body.size()));
}

Protocol random_message(std::mt19937& random) {
    std::uniform_int_distribution<int> variant(0, 5);
    std::uniform_int_distribution<std::size_t> length(0, 300);
    std::uniform_int_distribution<int> octet(0, 255);
    const auto random_bytes = [&] {
        // Mostly narrow, mostly wide or any octets, so the encoder's runs of
        // one-octet and two-octet items and its mixed runs all occur.
        static constexpr std::pair<int, int> ranges[] = {{0, 255}, {0, 25}, {22, 255}};
        const auto [low, high] = ranges[static_cast<std::size_t>(octet(random)) % std::size(ranges)];
        std::uniform_int_distribution<int> value(low, high);
        Bytes data(length(random));
        for (auto& item : data) item = static_cast<std::uint8_t>(value(random));
        return data;
    };
    const auto random_text = [&] {
        // Mixed ASCII and multi-octet characters, with controls and quotes.
        static constexpr std::string_view pieces[] = {"a",  "Z",    " ",        "\"",           "\\",
                                                      "\n", "\x01", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
        std::string text;
        for (std::size_t n = length(random) / 4; n > 0; --n) {
            text += pieces[static_cast<std::size_t>(octet(random)) % std::size(pieces)];
        }
        return text;
    };
    switch (variant(random)) {
        case 0: {
            Command command{random_text(), std::nullopt};
            if (octet(random) % 2) command.account = random_text();
            return command;
        }
        case 1: return Stdin{random_bytes()};
        case 2: return StdinEOF{};
        case 3: return Stdout{random_bytes()};
        case 4: return Stderr{random_bytes()};
        default: {
            std::uniform_int_distribution<std::int32_t> code(INT32_MIN, INT32_MAX);
            return Exit{code(random)};
        }
    }
}

TEST(CodecTest, RandomMessagesRoundTripAndTheirPrefixesFail) {
    std::mt19937 random(20240611);
    for (int i = 0; i < 500; ++i) {
        const Protocol message = random_message(random);
        SCOPED_TRACE(message_log_text(message));
        const Bytes body = encode_message(message);
        if (const auto* data = std::get_if<Stdout>(&message)) {
            EXPECT_EQ(data_message_size(DataKind::stdout_data, data->data), body.size());
        }
        const auto decoded = decode_message(body);
        ASSERT_TRUE(std::holds_alternative<Protocol>(decoded)) << outcome(decoded);
        EXPECT_EQ(std::get<Protocol>(decoded), message);
        // A canonical body is never complete before its last octet.
        for (std::size_t cut = 0; cut < body.size(); cut += 1 + cut / 8) {
            const auto partial = decode_message(std::span(body).first(cut));
            EXPECT_TRUE(std::holds_alternative<DecodeError>(partial)) << "prefix of " << cut;
        }
    }
}

}  // namespace
