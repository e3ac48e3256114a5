// Fuzz target: decode_message on arbitrary bodies, from a view and in place;
// a decoded message must survive encoding and decoding again unchanged.
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "tidewire/protocol/protocol.hpp"

namespace protocol = tidewire::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto result = protocol::decode_message({data, size});
    // Decoding in the body's own storage gives the same result, error texts included.
    if (protocol::decode_message(protocol::Bytes(data, data + size)) != result) std::abort();
    const auto* message = std::get_if<protocol::Protocol>(&result);
    if (message == nullptr) {
        if (std::get<protocol::DecodeError>(result).text.empty()) std::abort();
        return 0;
    }
    const protocol::Bytes body = protocol::encode_message(*message);
    const auto again = protocol::decode_message(body);
    const auto* decoded = std::get_if<protocol::Protocol>(&again);
    if (decoded == nullptr || !(*decoded == *message)) std::abort();
    // The canonical body is a fixed point of decoding and encoding.
    if (protocol::encode_message(*decoded) != body) std::abort();
    if (protocol::message_log_text(*message).empty()) std::abort();
    return 0;
}
