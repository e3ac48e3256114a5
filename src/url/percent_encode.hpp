// Percent-encode sets of the URL components, percent-encoding and percent-decoding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tidewire::url::detail {

// Each set contains the one before it, except that the query set lacks the
// backquote of the fragment set.
enum class EncodeSet : std::uint8_t { c0_control, fragment, query, special_query, path, userinfo };

[[nodiscard]] constexpr bool in_encode_set(unsigned char c, EncodeSet set) {
    // Every byte of a non-ASCII code point is encoded in every set.
    if (c < 0x20 || c > 0x7e) return true;
    switch (set) {
        case EncodeSet::c0_control: return false;
        case EncodeSet::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::special_query: return in_encode_set(c, EncodeSet::query) || c == '\'';
        case EncodeSet::path:
            return in_encode_set(c, EncodeSet::query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
        case EncodeSet::userinfo:
            return in_encode_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                   (c >= '[' && c <= '^') || c == '|';
    }
    return true;  // unreachable: the switch covers every set
}

inline void append_percent_encoded(std::string& out, unsigned char c, EncodeSet set) {
    if (!in_encode_set(c, set)) {
        out += static_cast<char>(c);
        return;
    }
    constexpr std::string_view hex = "0123456789ABCDEF";
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 0xf];
}

[[nodiscard]] constexpr bool is_ascii_hex_digit(int c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

[[nodiscard]] constexpr unsigned hex_digit_value(int c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    return static_cast<unsigned>(c - 'A' + 10);
}

// A '%' not followed by two hex digits stays as it is.
[[nodiscard]] inline std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex_digit(input[i + 1]) &&
            is_ascii_hex_digit(input[i + 2])) {
            out += static_cast<char>(hex_digit_value(input[i + 1]) * 16 + hex_digit_value(input[i + 2]));
            i += 2;
        } else {
            out += input[i];
        }
    }
    return out;
}

}  // namespace tidewire::url::detail
