// Host parsing of URLs: domains (IDNA), IPv4 and IPv6 addresses, opaque hosts.
#pragma once

#include <string_view>
#include <variant>

#include "tidewire/url/url.hpp"

namespace tidewire::url::detail {

// The parser's failure texts.
namespace failure {
inline constexpr std::string_view relative_without_base = "relative URL without a base";
inline constexpr std::string_view empty_host = "empty host";
inline constexpr std::string_view invalid_port = "invalid port number";
inline constexpr std::string_view invalid_ipv4 = "invalid IPv4 address";
inline constexpr std::string_view invalid_ipv6 = "invalid IPv6 address";
inline constexpr std::string_view invalid_domain_character = "invalid domain character";
inline constexpr std::string_view invalid_idn = "invalid international domain name";
inline constexpr std::string_view too_long = "URLs more than 4 GB are not supported";
}  // namespace failure

// Parses the host part of an authority. Special schemes get domain-to-ASCII
// and IPv4 parsing; others keep an opaque, percent-encoded host. A bracketed
// IPv6 literal is parsed for both. An empty opaque host gives an empty text.
[[nodiscard]] Result<Host, std::string_view> parse_host(std::string_view input, bool is_opaque);

}  // namespace tidewire::url::detail
