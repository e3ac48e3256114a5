// The command exchange on one connection, from Command to Exit.
#pragma once

#include <cstdint>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/generic/stream_protocol.hpp>

#include "tidewire/common/result.hpp"
#include "tidewire/server/daemon/error_report.hpp"
#include "tidewire/server/policy/access.hpp"
#include "tidewire/protocol/frame_writer.hpp"

namespace tidewire {

using ExchangeSocket = asio::generic::stream_protocol::socket;

// Refuses a command in the protocol: Stderr with `text`, then Exit -1.
[[nodiscard]] asio::awaitable<Status<ErrorReport>> failure_reply(protocol::FrameWriter<ExchangeSocket>& writer,
                                                                 std::string_view text);

// Runs one exchange on `socket` (Unix-domain or TCP), which it owns from here
// on and closes when it ends. With `trust`, a command runs only as an account
// its policy allows the peer, and is refused otherwise before anything is
// looked up. Returns an ErrorReport when the connection broke down; a
// refused command is a regular end. Must run on the connection's strand.
[[nodiscard]] asio::awaitable<Status<ErrorReport>> command_exchange(ExchangeSocket socket, std::uint32_t thread_id,
                                                                    const PeerTrust* trust = nullptr);

}  // namespace tidewire
