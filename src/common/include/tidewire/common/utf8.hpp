// UTF-8 sequence checking: the decoder, the log and the command line share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tidewire::utf8 {

// One step through a UTF-8 text: a valid sequence and its code point, or the
// maximal invalid subpart (the octets that one replacement character stands for).
struct Step {
    std::size_t length;
    bool valid;
    char32_t code_point;
};

[[nodiscard]] inline Step step(std::string_view text, std::size_t at) noexcept {
    const auto lead = static_cast<std::uint8_t>(text[at]);
    if (lead < 0x80) return {1, true, lead};
    std::size_t continuation = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xbf;
    char32_t code_point = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        continuation = 1;
        code_point = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        continuation = 2;
        code_point = lead & 0x0f;
        if (lead == 0xe0) low = 0xa0;   // overlong
        if (lead == 0xed) high = 0x9f;  // surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        continuation = 3;
        code_point = lead & 0x07;
        if (lead == 0xf0) low = 0x90;   // overlong
        if (lead == 0xf4) high = 0x8f;  // beyond U+10FFFF
    } else {
        return {1, false, 0};
    }
    for (std::size_t k = 1; k <= continuation; ++k) {
        if (at + k >= text.size()) return {k, false, 0};
        const auto octet = static_cast<std::uint8_t>(text[at + k]);
        if (k == 1 ? (octet < low || octet > high) : (octet < 0x80 || octet > 0xbf)) {
            return {k, false, 0};
        }
        code_point = (code_point << 6) | (octet & 0x3f);
    }
    return {continuation + 1, true, code_point};
}

// The length of the longest valid prefix; text.size() when all of it is valid.
[[nodiscard]] inline std::size_t valid_up_to(std::string_view text) noexcept {
    std::size_t at = 0;
    while (at < text.size()) {
        if (static_cast<std::uint8_t>(text[at]) < 0x80) {
            ++at;
            continue;
        }
        const Step s = step(text, at);
        if (!s.valid) return at;
        at += s.length;
    }
    return at;
}

// The length of the longest start of `text` within `limit` octets that ends
// between two steps (characters, or octets that are not UTF-8): where a text
// can be cut short without leaving half a character.
[[nodiscard]] inline std::size_t prefix_within(std::string_view text, std::size_t limit) noexcept {
    if (text.size() <= limit) return text.size();
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t length = step(text, at).length;
        if (at + length > limit) break;
        at += length;
    }
    return at;
}

// Whether all of `text` is well-formed UTF-8.
[[nodiscard]] inline bool is_valid(std::string_view text) noexcept { return valid_up_to(text) == text.size(); }

}  // namespace tidewire::utf8
