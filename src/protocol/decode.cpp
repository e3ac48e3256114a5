// The CBOR decoder of protocol messages, with its accepted variations and failure texts.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tidewire/common/text.hpp"
#include "tidewire/common/utf8.hpp"
#include "tidewire/protocol/protocol.hpp"

namespace tidewire::protocol {
namespace {

enum class Variant : std::uint8_t { command, stdin_data, stdin_eof, stdout_data, stderr_data, exit };

constexpr std::array<std::string_view, 6> variant_names = {"Command", "Stdin", "StdinEOF", "Stdout", "Stderr", "Exit"};

constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view eof_array = "EOF while parsing an array";
constexpr std::string_view length_out_of_range = "length out of range";
constexpr std::string_view invalid_utf8 = "invalid UTF-8";
constexpr std::string_view unassigned_type = "unassigned type";
constexpr std::string_view unexpected_code = "unexpected code";
constexpr std::string_view trailing_data = "trailing data";
constexpr std::string_view array_too_short = "array too short";

constexpr std::uint8_t break_octet = 0xff;
constexpr std::uint8_t simple_null = 0xf6;

// One data item with any tags in front of it skipped. Strings are read whole;
// of an array or a map only the head is read.
struct Item {
    enum class Kind : std::uint8_t { unsigned_int, negative_int, bytes, text, array, map, boolean, null, floating };
    Kind kind = Kind::null;
    bool indefinite = false;  // arrays and maps
    // The value of an unsigned integer, the argument of a negative one (the
    // value is -1 minus it), the length of a definite array, or a boolean.
    std::uint64_t number = 0;
    double floating = 0;
    std::string content;  // the octets of a text or byte string, chunks joined
};

// The elements still to be read from an array.
struct ArrayCursor {
    bool indefinite = false;
    std::uint64_t remaining = 0;
};

std::string negative_text(std::uint64_t argument) {
    // -1 - argument; its magnitude may not fit 64 bits.
    if (argument == std::numeric_limits<std::uint64_t>::max()) return "-18446744073709551616";
    std::string text = "-";
    text += std::to_string(argument + 1);
    return text;
}

// Shortest round-trip digits written out in plain decimal, always with a
// fractional part: 1.0, 0.0001, 1e16 as 10000000000000000.0.
std::string float_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::array<char, 64> buffer{};
    const auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
    const std::string_view scientific(buffer.data(), result.ptr);
    const std::size_t e = scientific.find('e');
    std::string_view mantissa = scientific.substr(0, e);
    int exponent = 0;
    std::from_chars(scientific.data() + e + (scientific[e + 1] == '+' ? 2 : 1), scientific.data() + scientific.size(),
                    exponent);
    std::string text;
    if (mantissa.front() == '-') {
        text += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (const char c : mantissa) {
        if (c != '.') digits += c;
    }
    const long point = 1L + exponent;  // digits before the decimal point
    const auto count = static_cast<long>(digits.size());
    if (point <= 0) {
        text += "0.";
        text.append(static_cast<std::size_t>(-point), '0');
        text += digits;
    } else if (point >= count) {
        text += digits;
        text.append(static_cast<std::size_t>(point - count), '0');
        text += ".0";
    } else {
        text.append(digits, 0, static_cast<std::size_t>(point));
        text += '.';
        text.append(digits, static_cast<std::size_t>(point));
    }
    return text;
}

double half_to_double(std::uint16_t half) {
    const int exponent = (half >> 10) & 0x1f;
    const int mantissa = half & 0x3ff;
    double magnitude = 0;
    if (exponent == 0) {
        magnitude = std::ldexp(mantissa, -24);
    } else if (exponent == 31) {
        magnitude = mantissa == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
    } else {
        magnitude = std::ldexp(mantissa + 1024, exponent - 25);
    }
    return (half & 0x8000) ? -magnitude : magnitude;
}

// What a type failure calls the item it got.
std::string describe(const Item& item) {
    switch (item.kind) {
        case Item::Kind::unsigned_int: return "integer `" + std::to_string(item.number) + "`";
        case Item::Kind::negative_int: return "integer `" + negative_text(item.number) + "`";
        case Item::Kind::bytes: return "byte array";
        case Item::Kind::text: return "string " + text::quoted(item.content, text::Escape::invisible);
        case Item::Kind::array: return "sequence";
        case Item::Kind::map: return "map";
        case Item::Kind::boolean: return item.number ? "boolean `true`" : "boolean `false`";
        case Item::Kind::null: return "null";
        case Item::Kind::floating: return "floating point `" + float_text(item.floating) + "`";
    }
    return "unknown";  // unreachable: the switch names every kind
}

std::string invalid_type(const Item& item, std::string_view expected) {
    return "invalid type: " + describe(item) + ", expected " + std::string(expected);
}

// The text with each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view octets) {
    std::string text;
    text.reserve(octets.size());
    std::size_t at = 0;
    while (at < octets.size()) {
        const utf8::Step s = utf8::step(octets, at);
        if (s.valid) {
            text.append(octets.substr(at, s.length));
        } else {
            text += "\xef\xbf\xbd";
        }
        at += s.length;
    }
    return text;
}

// Checks a text for UTF-8 as it grows chunk by chunk, and tells where on the
// wire its first bad sequence starts. A sequence may span chunks.
class Utf8Cursor {
public:
    // `text` has just grown by `added` octets, which lie on the wire at `wire_at`.
    void check(std::string_view text, std::size_t added, std::size_t wire_at) {
        if (invalid_) return;
        const std::size_t chunk_start = text.size() - added;
        while (checked_ < text.size()) {
            const utf8::Step step = utf8::step(text, checked_);
            const std::size_t at = checked_ >= chunk_start ? wire_at + (checked_ - chunk_start) : checked_at_;
            if (step.valid) {
                checked_ += step.length;
                continue;
            }
            const auto lead = static_cast<std::uint8_t>(text[checked_]);
            if (checked_ + step.length == text.size() && lead >= 0xc2 && lead <= 0xf4) {
                checked_at_ = at;  // cut short by the chunk's end: the next chunk may complete it
                return;
            }
            invalid_ = at;
            return;
        }
    }

    // Where the first bad sequence starts on the wire, once the text is whole.
    [[nodiscard]] std::optional<std::size_t> finish(std::string_view text) const {
        if (invalid_) return invalid_;
        if (checked_ < text.size()) return checked_at_;
        return std::nullopt;
    }

private:
    std::size_t checked_ = 0;     // octets of the text found valid so far
    std::size_t checked_at_ = 0;  // wire offset of the octet at `checked_`
    std::optional<std::size_t> invalid_;
};

class Decoder {
public:
    explicit Decoder(std::span<const std::uint8_t> body) : body_(body) {}
    // Octets of a data message are written over the front of `owner`, whose
    // octets the decoder has by then read: each element takes at least one.
    explicit Decoder(Bytes& owner) : body_(owner), owner_(&owner) {}

    Result<Protocol, DecodeError> decode() {
        std::optional<Protocol> message = decode_envelope();
        if (message && pos_ < body_.size()) {
            ++pos_;
            fail_at(trailing_data);
            message.reset();
        }
        if (!message) return std::move(error_);
        if (in_place_) {
            owner_->resize(*in_place_);
            std::visit(
                [this](auto& m) {
                    if constexpr (requires { m.data; }) m.data = std::move(*owner_);
                },
                *message);
        }
        return std::move(*message);
    }

private:
    using Kind = Item::Kind;

    // Failure recorders; each returns false so a caller can `return fail...`.
    bool fail_at(std::string_view phrase, std::size_t offset) {
        error_.text = phrase;
        if (offset != 0) error_.text += " at offset " + std::to_string(offset);
        return false;
    }
    bool fail_at(std::string_view phrase) { return fail_at(phrase, pos_); }
    bool fail_at_end(std::string_view phrase) { return fail_at(phrase, body_.size()); }
    bool fail(std::string text) {
        error_.text = std::move(text);
        return false;
    }

    [[nodiscard]] std::size_t left() const noexcept { return body_.size() - pos_; }

    [[nodiscard]] bool read_octet(std::uint8_t& octet) {
        if (pos_ == body_.size()) return fail_at_end(eof_value);
        octet = body_[pos_++];
        return true;
    }

    [[nodiscard]] bool read_big_endian(std::size_t count, std::uint64_t& value) {
        if (left() < count) return fail_at_end(eof_value);
        value = 0;
        for (std::size_t i = 0; i < count; ++i) value = (value << 8) | body_[pos_++];
        return true;
    }

    // The argument of a head with additional information `info` below 28.
    [[nodiscard]] bool read_argument(std::uint8_t info, std::uint64_t& argument) {
        if (info < 24) {
            argument = info;
            return true;
        }
        return read_big_endian(std::size_t{1} << (info - 24), argument);
    }

    [[nodiscard]] bool read_item(Item& item) {
        for (;;) {
            std::uint8_t initial = 0;
            if (!read_octet(initial)) return false;
            const int major = initial >> 5;
            const auto info = static_cast<std::uint8_t>(initial & 0x1f);
            if (major == 7) return read_simple(initial, item);
            if (info >= 28 && info <= 30) return fail_at(unassigned_type);
            const bool indefinite = info == 31;
            if (indefinite && (major == 0 || major == 1 || major == 6)) {
                return fail_at(unassigned_type);
            }
            std::uint64_t argument = 0;
            if (!indefinite && !read_argument(info, argument)) return false;
            switch (major) {
                case 0:
                    item.kind = Kind::unsigned_int;
                    item.number = argument;
                    return true;
                case 1:
                    item.kind = Kind::negative_int;
                    item.number = argument;
                    return true;
                case 2:
                case 3:
                    item.kind = major == 2 ? Kind::bytes : Kind::text;
                    return indefinite ? read_chunks(item) : read_string(argument, item);
                case 4:
                case 5:
                    item.kind = major == 4 ? Kind::array : Kind::map;
                    item.indefinite = indefinite;
                    item.number = argument;
                    return true;
                default:
                    // A tag: the item it tags follows. Skipping in this loop
                    // keeps the stack flat however many tags there are.
                    break;
            }
        }
    }

    [[nodiscard]] bool read_simple(std::uint8_t initial, Item& item) {
        std::uint64_t bits = 0;
        switch (initial) {
            case 0xf4:
            case 0xf5:
                item.kind = Kind::boolean;
                item.number = initial == 0xf5;
                return true;
            case 0xf6:
            case 0xf7: item.kind = Kind::null; return true;
            case 0xf9:
                if (!read_big_endian(2, bits)) return false;
                item.kind = Kind::floating;
                item.floating = half_to_double(static_cast<std::uint16_t>(bits));
                return true;
            case 0xfa:
                if (!read_big_endian(4, bits)) return false;
                item.kind = Kind::floating;
                item.floating = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
                return true;
            case 0xfb:
                if (!read_big_endian(8, bits)) return false;
                item.kind = Kind::floating;
                item.floating = std::bit_cast<double>(bits);
                return true;
            case break_octet: return fail_at(unexpected_code);
            default: return fail_at(unassigned_type);
        }
    }

    [[nodiscard]] bool read_string(std::uint64_t length, Item& item) {
        const std::size_t start = pos_;
        if (item.kind == Kind::text && length > std::numeric_limits<std::uint64_t>::max() - pos_) {
            return fail_at(length_out_of_range);
        }
        if (length > left()) return fail_at_end(eof_value);
        const auto count = static_cast<std::size_t>(length);
        item.content.assign(reinterpret_cast<const char*>(body_.data() + start), count);
        pos_ += count;
        if (item.kind == Kind::text) {
            const std::size_t valid = utf8::valid_up_to(item.content);
            if (valid != count) return fail_at(invalid_utf8, start + valid);
        }
        return true;
    }

    // An indefinite string: definite chunks of the same major type up to a break.
    // Text is checked for UTF-8 as its chunks arrive, so a bad sequence is
    // placed on the wire without a record per chunk: a body of millions of
    // empty chunks costs no memory beyond the body.
    [[nodiscard]] bool read_chunks(Item& item) {
        const bool text = item.kind == Kind::text;
        const std::uint8_t chunk_major = text ? 0x60 : 0x40;
        item.content.clear();
        Utf8Cursor cursor;
        for (;;) {
            std::uint8_t initial = 0;
            if (!read_octet(initial)) return false;
            if (initial == break_octet) break;
            const auto info = static_cast<std::uint8_t>(initial & 0x1f);
            if ((initial & 0xe0) != chunk_major || info >= 28) return fail_at(unexpected_code);
            std::uint64_t length = 0;
            if (!read_argument(info, length)) return false;
            if (length > left()) return fail_at_end(eof_value);
            const auto count = static_cast<std::size_t>(length);
            item.content.append(reinterpret_cast<const char*>(body_.data() + pos_), count);
            if (text) cursor.check(item.content, count, pos_);
            pos_ += count;
        }
        if (!text) return true;
        const std::optional<std::size_t> invalid = cursor.finish(item.content);
        return !invalid || fail_at(invalid_utf8, *invalid);
    }

    // Array elements: the next one is there (true with `more` set), the array
    // ends (true, `more` clear), or the body ends inside it (false).
    [[nodiscard]] bool next_element(ArrayCursor& cursor, bool& more) {
        if (!cursor.indefinite) {
            more = cursor.remaining != 0;
            if (more) --cursor.remaining;
            return true;
        }
        if (pos_ == body_.size()) return fail_at_end(eof_array);
        more = body_[pos_] != break_octet;
        return true;
    }

    // Requires the array to end here.
    [[nodiscard]] bool finish_array(const ArrayCursor& cursor) {
        if (!cursor.indefinite) {
            return cursor.remaining == 0 || fail_at(trailing_data);
        }
        if (pos_ == body_.size()) return fail_at_end(eof_array);
        return body_[pos_++] == break_octet || fail_at(trailing_data);
    }

    [[nodiscard]] std::optional<Variant> read_variant_key() {
        Item item;
        if (!read_item(item)) return std::nullopt;
        switch (item.kind) {
            case Kind::unsigned_int:
                if (item.number < variant_names.size()) return static_cast<Variant>(item.number);
                fail("invalid value: integer `" + std::to_string(item.number) + "`, expected variant index 0 <= i < 6");
                return std::nullopt;
            case Kind::text:
            case Kind::bytes: {
                const auto found = std::find(variant_names.begin(), variant_names.end(), item.content);
                if (found != variant_names.end()) {
                    return static_cast<Variant>(found - variant_names.begin());
                }
                const std::string name = item.kind == Kind::text ? item.content : lossy_utf8(item.content);
                // The name goes into log lines: it must not bring its own line breaks or escapes.
                fail("unknown variant `" + text::escaped(name, text::Escape::controls) +
                     "`, expected one of `Command`, `Stdin`, `StdinEOF`, `Stdout`, `Stderr`, "
                     "`Exit`");
                return std::nullopt;
            }
            default: fail(invalid_type(item, "variant identifier")); return std::nullopt;
        }
    }

    // A command or account text: a text string, or a byte string of valid UTF-8.
    [[nodiscard]] bool read_text(std::string& text) {
        Item item;
        if (!read_item(item)) return false;
        if (item.kind == Kind::bytes) {
            if (utf8::valid_up_to(item.content) != item.content.size()) {
                return fail("invalid value: byte array, expected a string");
            }
        } else if (item.kind != Kind::text) {
            return fail(invalid_type(item, "a string"));
        }
        text = std::move(item.content);
        return true;
    }

    [[nodiscard]] bool read_account(std::optional<std::string>& account) {
        // Only a bare null means no account: a tagged one is read as a text and fails.
        if (pos_ < body_.size() && body_[pos_] == simple_null) {
            ++pos_;
            account.reset();
            return true;
        }
        account.emplace();
        return read_text(*account);
    }

    // The two elements of a Command, from the envelope array or the payload array.
    [[nodiscard]] bool read_command_elements(ArrayCursor& cursor, Command& command) {
        bool more = false;
        if (!next_element(cursor, more)) return false;
        if (!more) return fail("invalid length 0, expected tuple variant Protocol::Command with 2 elements");
        if (!read_text(command.command)) return false;
        if (!next_element(cursor, more)) return false;
        if (!more) return fail("invalid length 1, expected tuple variant Protocol::Command with 2 elements");
        return read_account(command.account);
    }

    [[nodiscard]] bool read_command_payload(Command& command) {
        Item item;
        if (!read_item(item)) return false;
        if (item.kind != Kind::array) {
            return fail(invalid_type(item, "tuple variant Protocol::Command"));
        }
        ArrayCursor cursor{item.indefinite, item.number};
        return read_command_elements(cursor, command) && finish_array(cursor);
    }

    [[nodiscard]] bool read_octet_element(Bytes& data) {
        // The canonical forms first: this loop runs once per octet of every chunk.
        if (pos_ < body_.size()) {
            const std::uint8_t initial = body_[pos_];
            if (initial < 24) {
                data.push_back(initial);
                ++pos_;
                return true;
            }
            if (initial == 24 && left() >= 2) {
                data.push_back(body_[pos_ + 1]);
                pos_ += 2;
                return true;
            }
        }
        Item item;
        if (!read_item(item)) return false;
        switch (item.kind) {
            case Kind::unsigned_int:
                if (item.number > 0xff) {
                    return fail("invalid value: integer `" + std::to_string(item.number) + "`, expected u8");
                }
                data.push_back(static_cast<std::uint8_t>(item.number));
                return true;
            case Kind::negative_int:
                return fail("invalid value: integer `" + negative_text(item.number) + "`, expected u8");
            default: return fail(invalid_type(item, "u8"));
        }
    }

    // `count` elements, known to be no more than the octets left.
    [[nodiscard]] bool read_octet_elements(std::size_t count, Bytes& data) {
        std::uint8_t* out = nullptr;
        if (owner_ != nullptr) {
            out = owner_->data();
            in_place_ = count;
        } else {
            data.resize(count);
            out = data.data();
        }
        const std::uint8_t* const end = body_.data() + body_.size();
        for (std::size_t i = 0; i < count; ++i) {
            if (pos_ == body_.size()) return fail_at_end(eof_value);
            // The canonical forms first, then any other head through the general path.
            const std::uint8_t* p = body_.data() + pos_;
            if (*p < 24) {
                out[i] = *p;
                ++pos_;
            } else if (*p == 24 && end - p >= 2) {
                out[i] = p[1];
                pos_ += 2;
            } else {
                Bytes one;
                if (!read_octet_element(one)) return false;
                out[i] = one.front();
            }
        }
        return true;
    }

    [[nodiscard]] bool read_octets(Bytes& data) {
        Item item;
        if (!read_item(item)) return false;
        if (item.kind != Kind::array) return fail(invalid_type(item, "a sequence"));
        if (!item.indefinite) {
            // Every element takes at least one octet: a longer array cannot fit
            // the body, and the general loop finds where it ends.
            if (item.number > left()) {
                for (std::uint64_t i = 0; i < item.number; ++i) {
                    if (!read_octet_element(data)) return false;
                }
                return true;
            }
            return read_octet_elements(static_cast<std::size_t>(item.number), data);
        }
        for (;;) {
            if (pos_ == body_.size()) return fail_at_end(eof_array);
            if (body_[pos_] == break_octet) {
                ++pos_;
                return true;
            }
            if (!read_octet_element(data)) return false;
        }
    }

    [[nodiscard]] bool read_exit_code(std::int32_t& code) {
        constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
        Item item;
        if (!read_item(item)) return false;
        switch (item.kind) {
            case Kind::unsigned_int:
                if (item.number > max) {
                    return fail("invalid value: integer `" + std::to_string(item.number) + "`, expected i32");
                }
                code = static_cast<std::int32_t>(item.number);
                return true;
            case Kind::negative_int:
                // -1 - argument reaches down to the i32 minimum when argument <= max.
                if (item.number > max) {
                    return fail("invalid value: integer `" + negative_text(item.number) + "`, expected i32");
                }
                code = static_cast<std::int32_t>(-1 - static_cast<std::int64_t>(item.number));
                return true;
            default: return fail(invalid_type(item, "i32"));
        }
    }

    [[nodiscard]] bool read_unit() {
        Item item;
        if (!read_item(item)) return false;
        return item.kind == Kind::null || fail(invalid_type(item, "unit"));
    }

    template <class Message>
    [[nodiscard]] std::optional<Protocol> read_data() {
        Message message;
        if (!read_octets(message.data)) return std::nullopt;
        return message;
    }

    // The payload of a newtype variant (Stdin, Stdout, Stderr, Exit).
    [[nodiscard]] std::optional<Protocol> read_newtype(Variant variant) {
        switch (variant) {
            case Variant::exit: {
                Exit exit;
                if (!read_exit_code(exit.code)) return std::nullopt;
                return exit;
            }
            case Variant::stdin_data: return read_data<Stdin>();
            case Variant::stdout_data: return read_data<Stdout>();
            case Variant::stderr_data: return read_data<Stderr>();
            case Variant::command:
            case Variant::stdin_eof: break;  // not newtype variants; callers handle them
        }
        return std::nullopt;
    }

    // The key is the first element; the payload items follow in the same array.
    [[nodiscard]] std::optional<Protocol> decode_array_envelope(std::uint8_t initial) {
        ArrayCursor cursor;
        const auto info = static_cast<std::uint8_t>(initial & 0x1f);
        if (info >= 28 && info <= 30) {
            fail_at(unassigned_type);
            return std::nullopt;
        }
        cursor.indefinite = info == 31;
        if (!cursor.indefinite && !read_argument(info, cursor.remaining)) return std::nullopt;

        bool more = false;
        if (!next_element(cursor, more)) return std::nullopt;
        if (!more) {
            fail_at(array_too_short);
            return std::nullopt;
        }
        const std::optional<Variant> variant = read_variant_key();
        if (!variant) return std::nullopt;

        std::optional<Protocol> message;
        switch (*variant) {
            case Variant::stdin_eof: message = StdinEOF{}; break;
            case Variant::command: {
                Command command;
                if (!read_command_elements(cursor, command)) return std::nullopt;
                message = std::move(command);
                break;
            }
            default:
                if (!next_element(cursor, more)) return std::nullopt;
                if (!more) {
                    fail_at(array_too_short);
                    return std::nullopt;
                }
                message = read_newtype(*variant);
                if (!message) return std::nullopt;
                break;
        }
        if (!finish_array(cursor)) return std::nullopt;
        return message;
    }

    [[nodiscard]] std::optional<Protocol> decode_map_envelope() {
        const std::optional<Variant> variant = read_variant_key();
        if (!variant) return std::nullopt;
        switch (*variant) {
            case Variant::stdin_eof:
                if (!read_unit()) return std::nullopt;
                return StdinEOF{};
            case Variant::command: {
                Command command;
                if (!read_command_payload(command)) return std::nullopt;
                return command;
            }
            default: return read_newtype(*variant);
        }
    }

    // The whole item is the key, so only a variant without payload fits.
    [[nodiscard]] std::optional<Protocol> decode_bare_envelope() {
        const std::optional<Variant> variant = read_variant_key();
        if (!variant) return std::nullopt;
        switch (*variant) {
            case Variant::stdin_eof: return StdinEOF{};
            case Variant::command: fail("invalid type: unit variant, expected tuple variant"); return std::nullopt;
            default: fail("invalid type: unit variant, expected newtype variant"); return std::nullopt;
        }
    }

    [[nodiscard]] std::optional<Protocol> decode_envelope() {
        if (body_.empty()) {
            fail_at(eof_value, 0);
            return std::nullopt;
        }
        // The first octet chooses the envelope as it stands: a tag here makes a bare one.
        const std::uint8_t initial = body_[0];
        if (initial >= 0x80 && initial <= 0x9f) {
            pos_ = 1;
            return decode_array_envelope(initial);
        }
        if (initial == 0xa1) {
            pos_ = 1;
            return decode_map_envelope();
        }
        return decode_bare_envelope();
    }

    std::span<const std::uint8_t> body_;
    Bytes* owner_ = nullptr;               // the body's storage, when it may be reused
    std::optional<std::size_t> in_place_;  // octets decoded into it
    std::size_t pos_ = 0;                  // octets consumed so far
    DecodeError error_;
};

}  // namespace

Result<Protocol, DecodeError> decode_message(std::span<const std::uint8_t> body) { return Decoder(body).decode(); }

Result<Protocol, DecodeError> decode_message(Bytes&& body) { return Decoder(body).decode(); }

}  // namespace tidewire::protocol
