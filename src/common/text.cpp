// Escapes and quoting of texts for log lines and messages.
#include "tidewire/common/text.hpp"

#include <charconv>
#include <cstdint>

#include "tidewire/common/utf8.hpp"

namespace tidewire::text {
namespace {

bool is_control(char32_t c) noexcept { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// Characters beyond ASCII that would hide or rearrange text in a log line:
// C1 controls, invisible format and layout characters, private use and
// noncharacters.
bool is_visible(char32_t c) noexcept {
    if (is_control(c)) return false;
    if (c < 0x7f) return true;
    if (c == 0xad) return false;
    if (c == 0x61c || c == 0x180e) return false;
    if ((c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e)) return false;
    if (c >= 0x2060 && c <= 0x206f) return false;
    if (c == 0xfeff || (c >= 0xfff0 && c <= 0xfffb)) return false;
    if (c >= 0xe000 && c <= 0xf8ff) return false;    // private use
    if (c >= 0xfdd0 && c <= 0xfdef) return false;    // noncharacters
    if ((c & 0xfffe) == 0xfffe) return false;        // noncharacters ending FFFE/FFFF
    if (c >= 0xe0000 && c <= 0xe0fff) return false;  // tags and variation selectors supplement
    if (c >= 0xf0000) return false;                  // private use planes
    return true;
}

void append_hex(std::string& out, std::uint32_t value) {
    char buffer[8];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
    out.append(buffer, result.ptr);
}

void append_escaped(std::string& out, std::string_view text, Escape escape, bool quotes) {
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        switch (c) {
            case '"':
                out += quotes ? "\\\"" : "\"";
                ++at;
                continue;
            case '\\':
                out += quotes ? "\\\\" : "\\";
                ++at;
                continue;
            case '\n':
                out += "\\n";
                ++at;
                continue;
            case '\r':
                out += "\\r";
                ++at;
                continue;
            case '\t':
                out += "\\t";
                ++at;
                continue;
            case '\0':
                out += "\\0";
                ++at;
                continue;
            default: break;
        }
        const utf8::Step step = utf8::step(text, at);
        if (!step.valid) {
            // Not UTF-8: show each octet of the bad sequence as \xNN.
            for (std::size_t i = 0; i < step.length; ++i) {
                const auto octet = static_cast<std::uint8_t>(text[at + i]);
                out += "\\x";
                out += "0123456789abcdef"[octet >> 4];
                out += "0123456789abcdef"[octet & 0xf];
            }
        } else if (escape == Escape::controls ? !is_control(step.code_point) : is_visible(step.code_point)) {
            out.append(text.substr(at, step.length));
        } else {
            out += "\\u{";
            append_hex(out, step.code_point);
            out += '}';
        }
        at += step.length;
    }
}

}  // namespace

std::string quoted(std::string_view text, Escape escape) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    append_escaped(out, text, escape, true);
    out += '"';
    return out;
}

std::string escaped(std::string_view text, Escape escape) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, escape, false);
    return out;
}

}  // namespace tidewire::text
