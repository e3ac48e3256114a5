// The log text of protocol messages: quoted texts and octet lists.
#include <charconv>
#include <type_traits>

#include "tidewire/protocol/protocol.hpp"
#include "tidewire/protocol/utf8.hpp"

namespace tidewire::protocol {
namespace {

void append_hex(std::string& out, std::uint32_t value) {
    char buffer[8];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
    out.append(buffer, result.ptr);
}

void append_decimal(std::string& out, std::int64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// Characters beyond ASCII that would hide or rearrange text in a log line:
// C1 controls, invisible format and layout characters, private use and
// noncharacters.
bool is_printable(char32_t c) {
    if (c < 0x20 || c == 0x7f) return false;
    if (c < 0x7f) return true;
    if (c <= 0x9f || c == 0xad) return false;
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

void append_data(std::string& out, std::string_view name, const Bytes& data) {
    out += name;
    out += '(';
    out += bytes_debug_text(data);
    out += ')';
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// Appends `text` with line breaks, tabs, NUL and every character that
// `keep(c)` refuses written as escapes, and octets that are not UTF-8 as \xNN;
// quotes and backslashes are escaped only when `quotes` is set.
template <class Keep>
void append_escaped(std::string& out, std::string_view text, bool quotes, Keep keep) {
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        switch (c) {
            case '"': out += quotes ? "\\\"" : "\""; ++at; continue;
            case '\\': out += quotes ? "\\\\" : "\\"; ++at; continue;
            case '\n': out += "\\n"; ++at; continue;
            case '\r': out += "\\r"; ++at; continue;
            case '\t': out += "\\t"; ++at; continue;
            case '\0': out += "\\0"; ++at; continue;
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
        } else if (keep(step.code_point)) {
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

std::string quoted_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    append_escaped(out, text, true, is_printable);
    out += '"';
    return out;
}

std::string controls_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, false, [](char32_t c) { return !is_control(c); });
    return out;
}

std::string bytes_debug_text(std::span<const std::uint8_t> data) {
    std::string out;
    out.reserve(2 + data.size() * 5);
    out += '[';
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i != 0) out += ", ";
        append_decimal(out, data[i]);
    }
    out += ']';
    return out;
}

std::string message_log_text(const std::optional<Protocol>& message) {
    if (!message) return "None";
    std::string out = "Some(";
    std::visit(
        [&out](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, Command>) {
                out += "Command(";
                out += quoted_text(value.command);
                out += ", ";
                if (value.account) {
                    out += "Some(";
                    out += quoted_text(*value.account);
                    out += ')';
                } else {
                    out += "None";
                }
                out += ')';
            } else if constexpr (std::is_same_v<T, Stdin>) {
                append_data(out, "Stdin", value.data);
            } else if constexpr (std::is_same_v<T, StdinEOF>) {
                out += "StdinEOF";
            } else if constexpr (std::is_same_v<T, Stdout>) {
                append_data(out, "Stdout", value.data);
            } else if constexpr (std::is_same_v<T, Stderr>) {
                append_data(out, "Stderr", value.data);
            } else {
                static_assert(std::is_same_v<T, Exit>);
                out += "Exit(";
                append_decimal(out, value.code);
                out += ')';
            }
        },
        *message);
    out += ')';
    return out;
}

}  // namespace tidewire::protocol
