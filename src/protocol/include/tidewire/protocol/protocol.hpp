// The messages of the tidewire wire protocol and their CBOR codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tidewire/common/result.hpp"

namespace tidewire::protocol {

using Bytes = std::vector<std::uint8_t>;

// The variants, in wire order: the index of each is its variant index on the wire.
struct Command {
    std::string command;
    std::optional<std::string> account;  // "user:group"
    friend bool operator==(const Command&, const Command&) = default;
};
struct Stdin {
    Bytes data;
    friend bool operator==(const Stdin&, const Stdin&) = default;
};
struct StdinEOF {
    friend bool operator==(const StdinEOF&, const StdinEOF&) = default;
};
struct Stdout {
    Bytes data;
    friend bool operator==(const Stdout&, const Stdout&) = default;
};
struct Stderr {
    Bytes data;
    friend bool operator==(const Stderr&, const Stderr&) = default;
};
struct Exit {
    std::int32_t code = 0;
    friend bool operator==(const Exit&, const Exit&) = default;
};

using Protocol = std::variant<Command, Stdin, StdinEOF, Stdout, Stderr, Exit>;

// The three variants that carry an octet buffer, for encoding a chunk that is
// not held in a Protocol value (the relay encodes straight from its read buffer).
enum class DataKind : std::uint8_t { stdin_data, stdout_data, stderr_data };

// Largest body a frame may carry, in octets.
inline constexpr std::size_t max_frame_size = 8 * 1024 * 1024;

// Appends the canonical CBOR body of `message` to `out`.
void encode_message(const Protocol& message, Bytes& out);
// Appends the canonical body of a Stdin, Stdout or Stderr message holding `data`.
void encode_data_message(DataKind kind, std::span<const std::uint8_t> data, Bytes& out);
// Returns the canonical CBOR body of `message`.
[[nodiscard]] Bytes encode_message(const Protocol& message);

// The exact size of the body that encode_data_message writes.
[[nodiscard]] std::size_t data_message_size(DataKind kind, std::span<const std::uint8_t> data);
// The largest body a data message of `octets` octets can have, whatever they are.
[[nodiscard]] std::size_t data_message_size_bound(DataKind kind, std::size_t octets) noexcept;

// A body that is not a valid message: the text says what was wrong and where.
struct DecodeError {
    std::string text;
    friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// Decodes the complete body of one frame. Never reads past `body`; uses no
// stack per nesting level or tag.
[[nodiscard]] Result<Protocol, DecodeError> decode_message(std::span<const std::uint8_t> body);
// The same, reusing the body's storage for the octets of a data message, so
// that a large one costs its size once. The result is the same as above.
[[nodiscard]] Result<Protocol, DecodeError> decode_message(Bytes&& body);

// The log text of an optional message: None, Some(Stdout([97, 98])), ...
[[nodiscard]] std::string message_log_text(const std::optional<Protocol>& message);

// The debug form of octets: [1, 2, 3].
[[nodiscard]] std::string bytes_debug_text(std::span<const std::uint8_t> data);

}  // namespace tidewire::protocol
