// Tests of the socket URL parser, its debug rendering and the resolvable host.
#include "tidewire/url/url.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace {

using tidewire::url::Host;
using tidewire::url::parse_url;
using tidewire::url::ParseError;
using tidewire::url::resolvable_host;
using tidewire::url::Url;
using tidewire::url::url_debug_text;
using enum tidewire::url::Host::Kind;

std::optional<std::string> optional_text(const char* text) {
    return text == nullptr ? std::nullopt : std::optional<std::string>(text);
}

// nullptr and -1 stand for an absent component.
struct ParseRow {
    std::string_view name;
    std::string_view input;
    const char* error = nullptr;  // the failure text, when the input is refused
    std::string_view scheme = "";
    std::string_view path = "";
    const char* host = nullptr;
    Host::Kind host_kind = Host::Kind::domain;
    int port = -1;
    const char* query = nullptr;
    const char* fragment = nullptr;
    std::string_view username = "";
    const char* password = nullptr;
    bool cannot_be_a_base = false;
};

constexpr ParseRow parse_rows[] = {
    // Socket URLs as an operator writes them.
    {.name = "unix absolute", .input = "unix:///run/x.sock", .scheme = "unix", .path = "/run/x.sock"},
    {.name = "unix one slash", .input = "unix:/run/x.sock", .scheme = "unix", .path = "/run/x.sock"},
    {.name = "unix with host",
     .input = "unix://anyhost/run/x.sock",
     .scheme = "unix",
     .path = "/run/x.sock",
     .host = "anyhost"},
    {.name = "unix relative",
     .input = "unix:relative/x.sock",
     .scheme = "unix",
     .path = "relative/x.sock",
     .cannot_be_a_base = true},
    {.name = "scheme lowercased", .input = "UNIX:///x", .scheme = "unix", .path = "/x"},
    {.name = "space in path", .input = "unix:///tmp/a b", .scheme = "unix", .path = "/tmp/a%20b"},
    {.name = "query and fragment",
     .input = "unix:///tmp/s?x#y",
     .scheme = "unix",
     .path = "/tmp/s",
     .query = "x",
     .fragment = "y"},
    {.name = "empty query", .input = "unix:///s?", .scheme = "unix", .path = "/s", .query = ""},
    {.name = "unix empty authority", .input = "unix://", .scheme = "unix", .path = ""},
    {.name = "tcp ipv4 text is opaque",
     .input = "tcp://127.0.0.1:7000",
     .scheme = "tcp",
     .host = "127.0.0.1",
     .port = 7000},
    {.name = "tcp name", .input = "tcp://localhost:9000", .scheme = "tcp", .host = "localhost", .port = 9000},
    {.name = "tcp ipv6",
     .input = "tcp://[::1]:9000",
     .scheme = "tcp",
     .host = "[::1]",
     .host_kind = ipv6,
     .port = 9000},
    {.name = "tcp no port", .input = "tcp://host", .scheme = "tcp", .host = "host"},
    {.name = "tcp empty port", .input = "tcp://host:/x", .scheme = "tcp", .path = "/x", .host = "host"},
    {.name = "tcp port leading zeros", .input = "tcp://h:0009000", .scheme = "tcp", .host = "h", .port = 9000},
    {.name = "tcp port zero", .input = "tcp://h:0", .scheme = "tcp", .host = "h", .port = 0},
    {.name = "tcp empty host", .input = "tcp:///x", .scheme = "tcp", .path = "/x"},
    {.name = "tcp opaque", .input = "tcp:x", .scheme = "tcp", .path = "x", .cannot_be_a_base = true},
    {.name = "opaque host keeps case", .input = "tcp://LocalHost:1", .scheme = "tcp", .host = "LocalHost", .port = 1},
    {.name = "opaque host encodes controls",
     .input = "tcp://h\x01%zz\xc3\xa9:1",
     .scheme = "tcp",
     .host = "h%01%zz%C3%A9",
     .port = 1},
    {.name = "udp", .input = "udp://host:53", .scheme = "udp", .host = "host", .port = 53},
    {.name = "surrounding blanks", .input = " \t\x01unix:///x \n\x1f", .scheme = "unix", .path = "/x"},
    {.name = "tab and newline removed inside", .input = "un\tix:///a\nb\r", .scheme = "unix", .path = "/ab"},
    {.name = "userinfo",
     .input = "tcp://user:pass@host:1",
     .scheme = "tcp",
     .host = "host",
     .port = 1,
     .username = "user",
     .password = "pass"},
    {.name = "empty password is none",
     .input = "tcp://user:@host",
     .scheme = "tcp",
     .host = "host",
     .username = "user"},
    {.name = "userinfo up to the last at sign",
     .input = "tcp://us er:p@ss:x@h",
     .scheme = "tcp",
     .host = "h",
     .username = "us%20er",
     .password = "p%40ss%3Ax"},
    {.name = "dot segments", .input = "unix:///a/./b/../../../c/%2e%2E/d/.", .scheme = "unix", .path = "/d/"},
    {.name = "path encode set",
     .input = "unix:///a\"<>^`{}|\x7f\xc3\xa9",
     .scheme = "unix",
     .path = "/a%22%3C%3E%5E%60%7B%7D|%7F%C3%A9"},
    {.name = "opaque path keeps backslash",
     .input = "tcp:a\\b c",
     .scheme = "tcp",
     .path = "a\\b c",
     .cannot_be_a_base = true},
    {.name = "opaque path space before query",
     .input = "tcp:a ?q",
     .scheme = "tcp",
     .path = "a%20",
     .query = "q",
     .cannot_be_a_base = true},
    {.name = "query encode set",
     .input = "tcp://h?'\" #`",
     .scheme = "tcp",
     .host = "h",
     .query = "'%22%20",
     .fragment = "%60"},
    {.name = "special query encodes apostrophe",
     .input = "http://h/?'",
     .scheme = "http",
     .path = "/",
     .host = "h",
     .query = "%27"},

    // Special schemes.
    {.name = "http default port dropped",
     .input = "http://EXAMPLE.com:80",
     .scheme = "http",
     .path = "/",
     .host = "example.com"},
    {.name = "wss default port dropped", .input = "wss://h:443/x", .scheme = "wss", .path = "/x", .host = "h"},
    {.name = "http other port", .input = "http://h:443", .scheme = "http", .path = "/", .host = "h", .port = 443},
    {.name = "backslash as slash", .input = "http:\\\\h\\a\\b", .scheme = "http", .path = "/a/b", .host = "h"},
    {.name = "missing slashes", .input = "https:h/x", .scheme = "https", .path = "/x", .host = "h"},
    {.name = "percent-decoded domain",
     .input = "http://ex%41mple.com",
     .scheme = "http",
     .path = "/",
     .host = "example.com"},
    {.name = "international domain",
     .input = "http://B\xc3\x9c"
              "cher.de",
     .scheme = "http",
     .path = "/",
     .host = "xn--bcher-kva.de"},
    {.name = "ipv4 numbers",
     .input = "http://0x7f.1",
     .scheme = "http",
     .path = "/",
     .host = "127.0.0.1",
     .host_kind = ipv4},
    {.name = "ipv4 octal and trailing dot",
     .input = "http://0300.0250.0.1.",
     .scheme = "http",
     .path = "/",
     .host = "192.168.0.1",
     .host_kind = ipv4},
    {.name = "ipv4 single number",
     .input = "http://4294967295",
     .scheme = "http",
     .path = "/",
     .host = "255.255.255.255",
     .host_kind = ipv4},
    {.name = "ipv6 longest zero run",
     .input = "http://[1:0:0:2:0:0:0:3]",
     .scheme = "http",
     .path = "/",
     .host = "[1:0:0:2::3]",
     .host_kind = ipv6},
    {.name = "ipv6 first of equal runs",
     .input = "http://[1:0:0:2:0:0:3:4]",
     .scheme = "http",
     .path = "/",
     .host = "[1::2:0:0:3:4]",
     .host_kind = ipv6},
    {.name = "ipv6 single zero kept",
     .input = "http://[1:0:2:3:4:5:6:7]",
     .scheme = "http",
     .path = "/",
     .host = "[1:0:2:3:4:5:6:7]",
     .host_kind = ipv6},
    {.name = "ipv6 lowered, no leading zeros",
     .input = "http://[00AB::CD]",
     .scheme = "http",
     .path = "/",
     .host = "[ab::cd]",
     .host_kind = ipv6},
    {.name = "ipv6 embedded ipv4",
     .input = "http://[::ffff:1.2.3.4]",
     .scheme = "http",
     .path = "/",
     .host = "[::ffff:102:304]",
     .host_kind = ipv6},
    {.name = "file", .input = "file:///etc/hosts", .scheme = "file", .path = "/etc/hosts"},
    {.name = "file localhost is no host", .input = "file://localhost/etc", .scheme = "file", .path = "/etc"},
    {.name = "file drive letter", .input = "file:///C|/x/../..", .scheme = "file", .path = "/C:/"},

    // Refusals.
    {.name = "no scheme", .input = "/run/x.sock", .error = "relative URL without a base"},
    {.name = "empty input", .input = " ", .error = "relative URL without a base"},
    {.name = "scheme starts with digit", .input = "1tcp://h", .error = "relative URL without a base"},
    {.name = "bad scheme character", .input = "tc_p://h", .error = "relative URL without a base"},
    {.name = "port too big", .input = "tcp://host:99999", .error = "invalid port number"},
    {.name = "port just too big", .input = "tcp://host:65536", .error = "invalid port number"},
    {.name = "port not a number", .input = "tcp://host:9x", .error = "invalid port number"},
    {.name = "second colon in port", .input = "tcp://h:1:2", .error = "invalid port number"},
    {.name = "ipv6 without brackets", .input = "tcp://::1:9000", .error = "empty host"},
    {.name = "opaque host forbidden", .input = "tcp://a b", .error = "invalid domain character"},
    {.name = "opaque host bracket", .input = "tcp://a[b", .error = "invalid domain character"},
    {.name = "domain space", .input = "http://exa mple.com", .error = "invalid domain character"},
    {.name = "domain encoded percent", .input = "http://a%25b", .error = "invalid domain character"},
    {.name = "domain encoded control", .input = "http://a%00b", .error = "invalid domain character"},
    {.name = "domain bad utf-8", .input = "http://%ff.com", .error = "invalid international domain name"},
    {.name = "domain bad punycode", .input = "http://xn--zz.com", .error = "invalid international domain name"},
    {.name = "ipv6 unclosed", .input = "http://[::1", .error = "invalid IPv6 address"},
    {.name = "ipv6 two compressions", .input = "tcp://[1::2::3]", .error = "invalid IPv6 address"},
    {.name = "ipv6 too few pieces", .input = "http://[1:2:3]", .error = "invalid IPv6 address"},
    {.name = "ipv6 too many pieces", .input = "http://[1:2:3:4:5:6:7:8:9]", .error = "invalid IPv6 address"},
    {.name = "ipv6 piece too long", .input = "http://[12345::]", .error = "invalid IPv6 address"},
    {.name = "ipv6 bad embedded ipv4", .input = "http://[::1.2.3.256]", .error = "invalid IPv6 address"},
    {.name = "ipv6 embedded ipv4 leading zero", .input = "http://[::1.02.3.4]", .error = "invalid IPv6 address"},
    {.name = "ipv4 last part too big", .input = "http://1.2.3.999", .error = "invalid IPv4 address"},
    {.name = "ipv4 inner part too big", .input = "http://1.256.3.4", .error = "invalid IPv4 address"},
    {.name = "ipv4 five parts", .input = "http://1.2.3.4.5", .error = "invalid IPv4 address"},
    {.name = "ipv4 bad octal", .input = "http://09.1", .error = "invalid IPv4 address"},
    {.name = "domain ending in a number", .input = "http://foo.0x", .error = "invalid IPv4 address"},
    {.name = "http empty host", .input = "http://", .error = "empty host"},
    {.name = "http only userinfo", .input = "http://user@/x", .error = "empty host"},
    {.name = "port without host", .input = "tcp://:9000", .error = "empty host"},
    {.name = "domain mapped to nothing", .input = "http://%C2%AD/", .error = "empty host"},
};

TEST(ParseUrlTest, ComponentsAndFailures) {
    for (const auto& row : parse_rows) {
        SCOPED_TRACE(row.name);
        const auto result = parse_url(row.input);
        if (row.error != nullptr) {
            const auto* error = std::get_if<ParseError>(&result);
            ASSERT_NE(error, nullptr) << url_debug_text(std::get<Url>(result));
            EXPECT_EQ(error->text, row.error);
            continue;
        }
        const auto* url = std::get_if<Url>(&result);
        ASSERT_NE(url, nullptr) << std::get<ParseError>(result).text;
        EXPECT_EQ(url->scheme, row.scheme);
        EXPECT_EQ(url->cannot_be_a_base, row.cannot_be_a_base);
        EXPECT_EQ(url->username, row.username);
        EXPECT_EQ(url->password, optional_text(row.password));
        if (row.host == nullptr) {
            EXPECT_FALSE(url->host.has_value()) << url->host->text;
        } else {
            ASSERT_TRUE(url->host.has_value());
            EXPECT_EQ(url->host->text, row.host);
            EXPECT_EQ(url->host->kind, row.host_kind);
        }
        EXPECT_EQ(url->port, row.port < 0 ? std::nullopt : std::optional<std::uint16_t>(row.port));
        EXPECT_EQ(url->path, row.path);
        EXPECT_EQ(url->query, optional_text(row.query));
        EXPECT_EQ(url->fragment, optional_text(row.fragment));
    }
}

// The size is refused before a byte is read, so untouched zero pages stand in for the text.
TEST(ParseUrlTest, RefusesInputOverFourGigabytes) {
    constexpr std::size_t size = (std::size_t{1} << 32) + 1;
    void* pages = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (pages == MAP_FAILED) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
    const auto result = parse_url(std::string_view(static_cast<const char*>(pages), size));
    munmap(pages, size);
    const auto* error = std::get_if<ParseError>(&result);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->text, "URLs more than 4 GB are not supported");
}

struct DebugRow {
    std::string_view name;
    std::string_view input;
    std::string_view text;
};

constexpr DebugRow debug_rows[] = {
    {"unix path", "unix:///run/x.sock",
     R"(Url { scheme: "unix", cannot_be_a_base: false, username: "", password: None, host: None, port: None, path: "/run/x.sock", query: None, fragment: None })"},
    {"every component, password masked", "tcp://user:secret@localhost:9000/p?a=b#y",
     R"(Url { scheme: "tcp", cannot_be_a_base: false, username: "user", password: Some("********"), host: Some(Domain("localhost")), port: Some(9000), path: "/p", query: Some("a=b"), fragment: Some("y") })"},
    {"ipv4 host", "http://127.0.0.1:8080",
     R"(Url { scheme: "http", cannot_be_a_base: false, username: "", password: None, host: Some(Ipv4(127.0.0.1)), port: Some(8080), path: "/", query: None, fragment: None })"},
    {"ipv6 host without brackets", "tcp://[::1]:9000",
     R"(Url { scheme: "tcp", cannot_be_a_base: false, username: "", password: None, host: Some(Ipv6(::1)), port: Some(9000), path: "", query: None, fragment: None })"},
    {"opaque path", "unix:relative/x.sock",
     R"(Url { scheme: "unix", cannot_be_a_base: true, username: "", password: None, host: None, port: None, path: "relative/x.sock", query: None, fragment: None })"},
    {"quote and backslash escaped", R"(tcp:a\b"c?"#\)",
     R"(Url { scheme: "tcp", cannot_be_a_base: true, username: "", password: None, host: None, port: None, path: "a\\b\"c", query: Some("%22"), fragment: Some("\\") })"},
};

TEST(UrlDebugTextTest, RendersParsedUrls) {
    for (const auto& row : debug_rows) {
        SCOPED_TRACE(row.name);
        const auto result = parse_url(row.input);
        const auto* url = std::get_if<Url>(&result);
        ASSERT_NE(url, nullptr) << std::get<ParseError>(result).text;
        EXPECT_EQ(url_debug_text(*url), row.text);
    }
}

// The parser encodes control characters, but a Url built by hand may hold them.
TEST(UrlDebugTextTest, EscapesControlCharacters) {
    Url url;
    url.scheme = "x";
    url.path = std::string("\n\t\r\0\x01\x1b\x7f|", 8);
    url.host = Host{Host::Kind::domain, "a\"b"};
    EXPECT_EQ(
        url_debug_text(url),
        R"(Url { scheme: "x", cannot_be_a_base: false, username: "", password: None, host: Some(Domain("a\"b")), port: None, path: "\n\t\r\0\u{1}\u{1b}\u{7f}|", query: None, fragment: None })");
}

TEST(ResolvableHostTest, StripsOnlyIpv6Brackets) {
    struct Row {
        std::string_view name;
        Host::Kind kind;
        std::string_view text;
        std::string_view resolvable;
    };
    constexpr Row rows[] = {
        {"ipv6 loopback", ipv6, "[::1]", "::1"},
        {"ipv6 full", ipv6, "[1:0:0:2::3]", "1:0:0:2::3"},
        {"ipv4", ipv4, "127.0.0.1", "127.0.0.1"},
        {"domain", domain, "localhost", "localhost"},
        {"opaque host with brackets inside", domain, "a]b[", "a]b["},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(resolvable_host(Host{row.kind, std::string(row.text)}), row.resolvable);
    }
}

TEST(ResolvableHostTest, ParsedIpv6LiteralResolvesWithoutBrackets) {
    const auto result = parse_url("tcp://[0:0::1]:9000");
    const auto* url = std::get_if<Url>(&result);
    ASSERT_NE(url, nullptr);
    ASSERT_TRUE(url->host.has_value());
    EXPECT_EQ(resolvable_host(*url->host), "::1");
}

// Query values name files: percent-escapes decode, "+" and "=" inside a
// value stay, and the query the parser serialized decodes to what was meant.
TEST(QueryPairsTest, SplitsAndDecodes) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Row {
        std::string_view name;
        std::string_view query;
        Pairs pairs;
    };
    const Row rows[] = {
        {"empty", "", {}},
        {"three keys", "cert=a.pem&key=b.key&ca=c.pem", {{"cert", "a.pem"}, {"key", "b.key"}, {"ca", "c.pem"}}},
        {"percent-escapes", "cert=%2Fetc%2Fa%20b.pem&n%61me=x", {{"cert", "/etc/a b.pem"}, {"name", "x"}}},
        {"plus stays", "cert=c++.pem", {{"cert", "c++.pem"}}},
        {"equals inside the value", "cert=a=b", {{"cert", "a=b"}}},
        {"empty pieces skipped", "&cert=a&&key=b&", {{"cert", "a"}, {"key", "b"}}},
        {"no equals sign", "cert&key=", {{"cert", ""}, {"key", ""}}},
        {"broken escape kept", "cert=%zz%4", {{"cert", "%zz%4"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(tidewire::url::query_pairs(row.query), row.pairs);
    }

    const auto parsed = parse_url("tls://h:1?cert=/etc/my certs/\"a\".pem&key=#k");
    const auto* url = std::get_if<Url>(&parsed);
    ASSERT_NE(url, nullptr);
    ASSERT_TRUE(url->query.has_value());
    EXPECT_EQ(tidewire::url::query_pairs(*url->query), (Pairs{{"cert", "/etc/my certs/\"a\".pem"}, {"key", ""}}));
}

}  // namespace
