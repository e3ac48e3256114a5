// The canonical CBOR encoder of protocol messages.
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "tidewire/protocol/protocol.hpp"

namespace tidewire::protocol {
namespace {

constexpr std::uint8_t major_unsigned = 0x00;
constexpr std::uint8_t major_negative = 0x20;
constexpr std::uint8_t major_text = 0x60;
constexpr std::uint8_t major_array = 0x80;
constexpr std::uint8_t map_of_one = 0xa1;
constexpr std::uint8_t simple_null = 0xf6;
constexpr std::uint8_t one_octet_argument = 0x18;

// The size of a head carrying `argument` in its shortest form.
constexpr std::size_t head_size(std::uint64_t argument) noexcept {
    if (argument < 24) return 1;
    if (argument <= 0xff) return 2;
    if (argument <= 0xffff) return 3;
    if (argument <= 0xffff'ffff) return 5;
    return 9;
}

// Writes a shortest-form head at `p` and returns the position after it.
std::uint8_t* write_head(std::uint8_t* p, std::uint8_t major, std::uint64_t argument) noexcept {
    const auto octets = [&](int count, std::uint8_t info) {
        *p++ = major | info;
        for (int shift = (count - 1) * 8; shift >= 0; shift -= 8) {
            *p++ = static_cast<std::uint8_t>(argument >> shift);
        }
    };
    if (argument < 24) {
        *p++ = major | static_cast<std::uint8_t>(argument);
    } else if (argument <= 0xff) {
        octets(1, 24);
    } else if (argument <= 0xffff) {
        octets(2, 25);
    } else if (argument <= 0xffff'ffff) {
        octets(4, 26);
    } else {
        octets(8, 27);
    }
    return p;
}

std::uint8_t* write_text(std::uint8_t* p, std::string_view text) noexcept {
    p = write_head(p, major_text, text.size());
    if (!text.empty()) std::memcpy(p, text.data(), text.size());
    return p + text.size();
}

constexpr std::size_t text_size(std::string_view text) noexcept { return head_size(text.size()) + text.size(); }

std::string_view data_kind_name(DataKind kind) noexcept {
    switch (kind) {
        case DataKind::stdin_data: return "Stdin";
        case DataKind::stdout_data: return "Stdout";
        case DataKind::stderr_data: return "Stderr";
    }
    return "Stdout";  // unreachable: the switch names every kind
}

// The argument of the Exit integer and its major type.
std::pair<std::uint8_t, std::uint64_t> exit_head(std::int32_t code) noexcept {
    if (code >= 0) return {major_unsigned, static_cast<std::uint64_t>(code)};
    return {major_negative, static_cast<std::uint64_t>(-1 - static_cast<std::int64_t>(code))};
}

constexpr std::string_view stdin_eof_body = "\x68StdinEOF";

std::size_t command_size(const Command& command) noexcept {
    return 1 + text_size("Command") + 1 + text_size(command.command) +
           (command.account ? text_size(*command.account) : 1);
}

constexpr std::uint64_t every_octet = 0x0101'0101'0101'0101;
constexpr std::uint64_t high_bits = 0x8080'8080'8080'8080;

// Whether any of the eight octets in `block` is below 24, or above 23: the
// classic SWAR tests, exact as yes/no answers for bounds up to 128.
constexpr bool has_octet_below_24(std::uint64_t block) noexcept {
    return ((block - every_octet * 24) & ~block & high_bits) != 0;
}
constexpr bool has_octet_above_23(std::uint64_t block) noexcept {
    return (((block + every_octet * (127 - 23)) | block) & high_bits) != 0;
}

// Writes each octet as an unsigned integer without branching: both possible
// octets are stored and the position moves by the width used, so one octet
// past the last written one must be writable.
std::uint8_t* write_octets_branch_free(std::uint8_t* p, const std::uint8_t* in, const std::uint8_t* end) noexcept {
    for (; in != end; ++in) {
        const std::uint8_t octet = *in;
        const bool wide = octet >= 24;
        p[0] = wide ? one_octet_argument : octet;
        p[1] = octet;
        p += 1 + static_cast<std::size_t>(wide);
    }
    return p;
}

// Grows `out` by `size` octets and returns where they start.
std::uint8_t* extend(Bytes& out, std::size_t size) {
    const std::size_t old_size = out.size();
    out.resize(old_size + size);
    return out.data() + old_size;
}

// The body of a data message at `p`, which has room for its widest form;
// returns the position after it.
std::uint8_t* write_data_message(std::uint8_t* p, DataKind kind, std::span<const std::uint8_t> data) noexcept {
    *p++ = map_of_one;
    p = write_text(p, data_kind_name(kind));
    p = write_head(p, major_array, data.size());
    if (data.empty()) return p;
    const std::uint8_t* in = data.data();
    const std::uint8_t* const last = in + data.size() - 1;
    // Eight octets at a time while more than eight remain: a block of only
    // narrow octets is copied, a block of only wide ones (text, most binary
    // data) is interleaved with argument heads.
    while (last - in >= 8) {
        std::uint64_t block = 0;
        std::memcpy(&block, in, sizeof block);
        if (!has_octet_below_24(block)) {
            for (int k = 0; k < 8; ++k) {
                p[2 * k] = one_octet_argument;
                p[2 * k + 1] = in[k];
            }
            p += 16;
        } else if (!has_octet_above_23(block)) {
            std::memcpy(p, in, 8);
            p += 8;
        } else {
            p = write_octets_branch_free(p, in, in + 8);
        }
        in += 8;
    }
    p = write_octets_branch_free(p, in, last);
    if (*last >= 24) *p++ = one_octet_argument;
    *p++ = *last;
    return p;
}

}  // namespace

std::size_t data_message_size(DataKind kind, std::span<const std::uint8_t> data) {
    // Octets of 24 and above take a one-octet argument after their head.
    std::size_t wide = 0;
    for (const std::uint8_t octet : data) wide += octet >= 24;
    return 1 + text_size(data_kind_name(kind)) + head_size(data.size()) + data.size() + wide;
}

std::size_t data_message_size_bound(DataKind kind, std::size_t octets) noexcept {
    return 1 + text_size(data_kind_name(kind)) + head_size(octets) + 2 * octets;
}

void encode_data_message(DataKind kind, std::span<const std::uint8_t> data, Bytes& out) {
    // Room for the widest form, trimmed afterwards: cheaper than counting the
    // wide octets in a pass of their own.
    const std::size_t start = out.size();
    std::uint8_t* p = extend(out, data_message_size_bound(kind, data.size()));
    p = write_data_message(p, kind, data);
    out.resize(start + static_cast<std::size_t>(p - (out.data() + start)));
}

void encode_message(const Protocol& message, Bytes& out) {
    std::visit(
        [&out](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, Command>) {
                std::uint8_t* p = extend(out, command_size(value));
                *p++ = map_of_one;
                p = write_text(p, "Command");
                p = write_head(p, major_array, 2);
                p = write_text(p, value.command);
                if (value.account) {
                    write_text(p, *value.account);
                } else {
                    *p = simple_null;
                }
            } else if constexpr (std::is_same_v<T, Stdin>) {
                encode_data_message(DataKind::stdin_data, value.data, out);
            } else if constexpr (std::is_same_v<T, StdinEOF>) {
                std::uint8_t* p = extend(out, stdin_eof_body.size());
                std::memcpy(p, stdin_eof_body.data(), stdin_eof_body.size());
            } else if constexpr (std::is_same_v<T, Stdout>) {
                encode_data_message(DataKind::stdout_data, value.data, out);
            } else if constexpr (std::is_same_v<T, Stderr>) {
                encode_data_message(DataKind::stderr_data, value.data, out);
            } else {
                static_assert(std::is_same_v<T, Exit>);
                const auto [major, argument] = exit_head(value.code);
                std::uint8_t* p = extend(out, 1 + text_size("Exit") + head_size(argument));
                *p++ = map_of_one;
                p = write_text(p, "Exit");
                write_head(p, major, argument);
            }
        },
        message);
}

Bytes encode_message(const Protocol& message) {
    Bytes out;
    encode_message(message, out);
    return out;
}

}  // namespace tidewire::protocol
