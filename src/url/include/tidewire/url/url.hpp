// Socket URLs: a WHATWG URL parser and the debug rendering of its result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tidewire/common/result.hpp"

namespace tidewire::url {

struct Host {
    enum class Kind : std::uint8_t { domain, ipv4, ipv6 };
    Kind kind = Kind::domain;
    // The serialized host: an opaque or domain host as kept by the parser,
    // dotted decimal for IPv4, and the bracketed text ("[::1]") for IPv6.
    std::string text;
};

struct Url {
    std::string scheme;  // lower case
    bool cannot_be_a_base = false;
    std::string username;
    std::optional<std::string> password;
    std::optional<Host> host;  // absent when the URL has none or an empty one
    std::optional<std::uint16_t> port;
    std::string path;  // serialized, still percent-encoded
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// The parser's failure: one of "relative URL without a base", "empty host",
// "invalid port number", "invalid IPv4 address", "invalid IPv6 address",
// "invalid domain character", "invalid international domain name",
// "URLs more than 4 GB are not supported".
struct ParseError {
    std::string text;
};

// Parses `input` as an absolute URL (no base).
[[nodiscard]] Result<Url, ParseError> parse_url(std::string_view input);

// Url { scheme: "unix", cannot_be_a_base: false, username: "", password: None,
// host: None, port: None, path: "/run/x.sock", query: None, fragment: None }.
// A password is masked.
[[nodiscard]] std::string url_debug_text(const Url& url);

// The host to hand to the resolver: an IPv6 literal without its brackets.
[[nodiscard]] std::string resolvable_host(const Host& host);

// The name=value pairs of a serialized query, split at "&" and the first
// "=", names and values percent-decoded ("+" stays as it is: file names
// keep theirs). Empty pieces ("a&&b") are skipped; a piece without "=" has
// an empty value.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

}  // namespace tidewire::url
