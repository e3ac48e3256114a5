// Socket addresses for the endpoints a socket URL names: Unix paths and literal hosts.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tidewire/common/result.hpp"

namespace tidewire::url {

// An address to bind or connect to.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// Why a path cannot name a Unix-domain socket.
enum class UnixPathFault {
    empty,     // no path at all (Linux would take it for an automatic abstract address)
    nul,       // a NUL character inside
    too_long,  // longer than the address's path field less its terminating NUL
};

// The Unix-domain address of `path`, taken as it stands.
[[nodiscard]] Result<SocketAddress, UnixPathFault> unix_socket_address(std::string_view path);

// The address of `host` when it is an IPv4 or IPv6 literal (without
// brackets), or nothing when it is a name to resolve.
[[nodiscard]] std::optional<SocketAddress> literal_address(const std::string& host, std::uint16_t port);

}  // namespace tidewire::url
