// The log text of protocol messages: quoted texts and octet lists.
#include <charconv>
#include <type_traits>

#include "tidewire/common/text.hpp"
#include "tidewire/protocol/protocol.hpp"

namespace tidewire::protocol {
namespace {

void append_decimal(std::string& out, std::int64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void append_data(std::string& out, std::string_view name, const Bytes& data) {
    out += name;
    out += '(';
    out += bytes_debug_text(data);
    out += ')';
}

// Peer-supplied texts: nothing in them may hide or rearrange the line.
std::string quoted_text(std::string_view text) { return text::quoted(text, text::Escape::invisible); }

}  // namespace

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
