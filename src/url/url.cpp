// The WHATWG basic URL parser (no base URL) and the debug rendering of its result.
#include "tidewire/url/url.hpp"

#include <array>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "host.hpp"
#include "tidewire/common/text.hpp"
#include "percent_encode.hpp"

namespace tidewire::url {
namespace {

using detail::append_percent_encoded;
using detail::EncodeSet;
namespace failure = detail::failure;

constexpr int eof = -1;

[[nodiscard]] constexpr bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
[[nodiscard]] constexpr bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
[[nodiscard]] constexpr char to_lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

struct SpecialScheme {
    std::string_view name;
    std::optional<std::uint16_t> default_port;
};

constexpr std::array special_schemes{
    SpecialScheme{"ftp", 21},  SpecialScheme{"file", std::nullopt},
    SpecialScheme{"http", 80}, SpecialScheme{"https", 443},
    SpecialScheme{"ws", 80},   SpecialScheme{"wss", 443},
};

[[nodiscard]] const SpecialScheme* find_special(std::string_view scheme) {
    for (const auto& special : special_schemes) {
        if (special.name == scheme) return &special;
    }
    return nullptr;
}

[[nodiscard]] bool is_windows_drive_letter(std::string_view text) {
    return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

[[nodiscard]] bool is_ascii_case_insensitive(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (to_lower(text[i]) != lower[i]) return false;
    }
    return true;
}

[[nodiscard]] bool is_single_dot_segment(std::string_view segment) {
    return segment == "." || is_ascii_case_insensitive(segment, "%2e");
}

[[nodiscard]] bool is_double_dot_segment(std::string_view segment) {
    return segment == ".." || is_ascii_case_insensitive(segment, ".%2e") ||
           is_ascii_case_insensitive(segment, "%2e.") || is_ascii_case_insensitive(segment, "%2e%2e");
}

// Drops the C0 controls and spaces around the input and every tab and newline in it.
[[nodiscard]] std::string preprocess(std::string_view input) {
    const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
    while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
    std::string out;
    out.reserve(input.size());
    for (const char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    }
    return out;
}

// One run of the state machine. Input is handled byte by byte: every byte of
// a non-ASCII code point is in every percent-encode set, so encoding bytes
// gives the same text as encoding code points.
class BasicParser {
public:
    explicit BasicParser(std::string input) : input_(std::move(input)) {}

    [[nodiscard]] Result<Url, ParseError> run() {
        const auto end = static_cast<std::ptrdiff_t>(input_.size());
        for (pointer_ = 0;; ++pointer_) {
            const int c = pointer_ < end ? static_cast<unsigned char>(input_[pointer_]) : eof;
            if (const auto error = step(c); !error.empty()) return ParseError{std::string(error)};
            if (pointer_ >= end) break;
        }
        return finish();
    }

private:
    enum class State : std::uint8_t {
        scheme_start,
        scheme,
        special_authority_slashes,
        special_authority_ignore_slashes,
        path_or_authority,
        authority,
        host,
        port,
        file,
        file_slash,
        file_host,
        path_start,
        path,
        opaque_path,
        query,
        fragment,
    };

    [[nodiscard]] bool remaining_starts_with(char c) const {
        const auto next = static_cast<std::size_t>(pointer_ + 1);
        return next < input_.size() && input_[next] == c;
    }

    [[nodiscard]] bool is_special() const { return special_ != nullptr; }

    // Ends the authority's host and port and its path segments.
    [[nodiscard]] bool is_authority_end(int c) const {
        return c == eof || c == '/' || c == '?' || c == '#' || (is_special() && c == '\\');
    }

    // "?" and "#" end a path: whether `c` began the query or the fragment.
    bool starts_query_or_fragment(int c) {
        if (c == '?') {
            query_.emplace();
            state_ = State::query;
        } else if (c == '#') {
            fragment_.emplace();
            state_ = State::fragment;
        } else {
            return false;
        }
        return true;
    }

    // A slash leads on to `next`; anything else starts the path, which reads it again.
    void slash_or_path(bool slash, State next) {
        if (slash) {
            state_ = next;
        } else {
            state_ = State::path;
            --pointer_;
        }
    }

    // Returns the failure text, or an empty view to go on.
    [[nodiscard]] std::string_view step(int c) {
        switch (state_) {
            case State::scheme_start: return scheme_start(c);
            case State::scheme: return scheme(c);
            case State::special_authority_slashes:
                if (c == '/' && remaining_starts_with('/')) {
                    ++pointer_;
                } else {
                    --pointer_;
                }
                state_ = State::special_authority_ignore_slashes;
                return {};
            case State::special_authority_ignore_slashes:
                if (c != '/' && c != '\\') {
                    state_ = State::authority;
                    --pointer_;
                }
                return {};
            case State::path_or_authority: slash_or_path(c == '/', State::authority); return {};
            case State::authority: return authority(c);
            case State::host: return host(c);
            case State::port: return port(c);
            case State::file:
                // Without a base URL a file URL always has a host, maybe empty.
                host_ = Host{};
                slash_or_path(c == '/' || c == '\\', State::file_slash);
                return {};
            case State::file_slash: slash_or_path(c == '/' || c == '\\', State::file_host); return {};
            case State::file_host: return file_host(c);
            case State::path_start: path_start(c); return {};
            case State::path: path(c); return {};
            case State::opaque_path: opaque_path(c); return {};
            case State::query:
                if (c == '#') {
                    fragment_.emplace();
                    state_ = State::fragment;
                } else if (c != eof) {
                    append_percent_encoded(*query_, static_cast<unsigned char>(c),
                                           is_special() ? EncodeSet::special_query : EncodeSet::query);
                }
                return {};
            case State::fragment:
                if (c != eof) {
                    append_percent_encoded(*fragment_, static_cast<unsigned char>(c), EncodeSet::fragment);
                }
                return {};
        }
        return {};  // unreachable: the switch covers every state
    }

    // Without a base URL, every input that is not "scheme:" plus more is relative.
    [[nodiscard]] std::string_view scheme_start(int c) {
        if (!is_ascii_alpha(c)) return failure::relative_without_base;
        buffer_ += to_lower(c);
        state_ = State::scheme;
        return {};
    }

    [[nodiscard]] std::string_view scheme(int c) {
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
            buffer_ += to_lower(c);
            return {};
        }
        if (c != ':') return failure::relative_without_base;
        scheme_ = std::exchange(buffer_, {});
        special_ = find_special(scheme_);
        if (scheme_ == "file") {
            state_ = State::file;
        } else if (is_special()) {
            state_ = State::special_authority_slashes;
        } else if (remaining_starts_with('/')) {
            state_ = State::path_or_authority;
            ++pointer_;
        } else {
            opaque_path_.emplace();
            state_ = State::opaque_path;
        }
        return {};
    }

    // The last '@' ends the user information; earlier ones belong to it.
    [[nodiscard]] std::string_view authority(int c) {
        if (c == '@') {
            if (at_sign_seen_) buffer_.insert(0, "%40");
            at_sign_seen_ = true;
            for (const char b : buffer_) {
                if (b == ':' && !password_token_seen_) {
                    password_token_seen_ = true;
                    continue;
                }
                append_percent_encoded(password_token_seen_ ? password_ : username_, static_cast<unsigned char>(b),
                                       EncodeSet::userinfo);
            }
            buffer_.clear();
        } else if (is_authority_end(c)) {
            if (at_sign_seen_ && buffer_.empty()) return failure::empty_host;
            pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
            buffer_.clear();
            state_ = State::host;
        } else {
            buffer_ += static_cast<char>(c);
        }
        return {};
    }

    [[nodiscard]] std::string_view host(int c) {
        if (c == ':' && !inside_brackets_) {
            if (buffer_.empty()) return failure::empty_host;
            if (const auto error = take_host(); !error.empty()) return error;
            state_ = State::port;
        } else if (is_authority_end(c)) {
            --pointer_;
            if (is_special() && buffer_.empty()) return failure::empty_host;
            if (const auto error = take_host(); !error.empty()) return error;
            state_ = State::path_start;
        } else {
            if (c == '[') inside_brackets_ = true;
            if (c == ']') inside_brackets_ = false;
            buffer_ += static_cast<char>(c);
        }
        return {};
    }

    [[nodiscard]] std::string_view take_host() {
        auto parsed = detail::parse_host(buffer_, !is_special());
        if (const auto* error = std::get_if<std::string_view>(&parsed)) return *error;
        host_ = std::move(std::get<Host>(parsed));
        buffer_.clear();
        return {};
    }

    [[nodiscard]] std::string_view port(int c) {
        if (is_ascii_digit(c)) {
            buffer_ += static_cast<char>(c);
            return {};
        }
        if (!is_authority_end(c)) return failure::invalid_port;
        if (!buffer_.empty()) {
            std::uint32_t value = 0;
            for (const char digit : buffer_) {
                value = value * 10 + static_cast<std::uint32_t>(digit - '0');
                if (value > std::numeric_limits<std::uint16_t>::max()) {
                    return failure::invalid_port;
                }
            }
            if (special_ == nullptr || special_->default_port != value) {
                port_ = static_cast<std::uint16_t>(value);
            }
            buffer_.clear();
        }
        state_ = State::path_start;
        --pointer_;
        return {};
    }

    [[nodiscard]] std::string_view file_host(int c) {
        if (c != eof && c != '/' && c != '\\' && c != '?' && c != '#') {
            buffer_ += static_cast<char>(c);
            return {};
        }
        --pointer_;
        if (is_windows_drive_letter(buffer_)) {
            // "file://C:/x": the drive letter is the first path segment, so
            // the path state takes over the buffer as it is.
            state_ = State::path;
            return {};
        }
        if (!buffer_.empty()) {
            if (const auto error = take_host(); !error.empty()) return error;
            if (host_->text == "localhost") host_->text.clear();
        }
        state_ = State::path_start;
        return {};
    }

    void path_start(int c) {
        if (is_special()) {
            state_ = State::path;
            if (c != '/' && c != '\\') --pointer_;
        } else if (!starts_query_or_fragment(c) && c != eof) {
            state_ = State::path;
            if (c != '/') --pointer_;
        }
    }

    void path(int c) {
        const bool slash = c == '/' || (is_special() && c == '\\');
        if (c != eof && !slash && c != '?' && c != '#') {
            append_percent_encoded(buffer_, static_cast<unsigned char>(c), EncodeSet::path);
            return;
        }
        if (is_double_dot_segment(buffer_)) {
            shorten_path();
            if (!slash) path_.emplace_back();
        } else if (is_single_dot_segment(buffer_)) {
            if (!slash) path_.emplace_back();
        } else {
            if (scheme_ == "file" && path_.empty() && is_windows_drive_letter(buffer_)) {
                buffer_[1] = ':';
            }
            path_.push_back(buffer_);
        }
        buffer_.clear();
        (void)starts_query_or_fragment(c);
    }

    // ".." never climbs above a file URL's drive letter.
    void shorten_path() {
        if (scheme_ == "file" && path_.size() == 1 && path_[0].size() == 2 && is_ascii_alpha(path_[0][0]) &&
            path_[0][1] == ':') {
            return;
        }
        if (!path_.empty()) path_.pop_back();
    }

    void opaque_path(int c) {
        if (starts_query_or_fragment(c)) return;
        if (c == ' ') {
            // A space before the query or fragment would be lost when the
            // serialized URL is parsed again with them removed.
            *opaque_path_ += remaining_starts_with('?') || remaining_starts_with('#') ? "%20" : " ";
        } else if (c != eof) {
            append_percent_encoded(*opaque_path_, static_cast<unsigned char>(c), EncodeSet::c0_control);
        }
    }

    [[nodiscard]] Url finish() {
        Url url;
        url.scheme = std::move(scheme_);
        url.cannot_be_a_base = opaque_path_.has_value();
        url.username = std::move(username_);
        if (!password_.empty()) url.password = std::move(password_);
        if (host_ && !host_->text.empty()) url.host = std::move(host_);
        url.port = port_;
        if (opaque_path_) {
            url.path = std::move(*opaque_path_);
        } else {
            for (const auto& segment : path_) {
                url.path += '/';
                url.path += segment;
            }
        }
        url.query = std::move(query_);
        url.fragment = std::move(fragment_);
        return url;
    }

    std::string input_;
    std::ptrdiff_t pointer_ = 0;
    State state_ = State::scheme_start;
    std::string buffer_;
    bool at_sign_seen_ = false;
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;

    std::string scheme_;
    const SpecialScheme* special_ = nullptr;
    std::string username_;
    std::string password_;
    std::optional<Host> host_;
    std::optional<std::uint16_t> port_;
    std::vector<std::string> path_;
    std::optional<std::string> opaque_path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

void append_quoted(std::string& out, std::string_view text) { out += text::quoted(text, text::Escape::controls); }

void append_host(std::string& out, const Host& host) {
    switch (host.kind) {
        case Host::Kind::domain:
            out += "Domain(";
            append_quoted(out, host.text);
            break;
        case Host::Kind::ipv4:
            out += "Ipv4(";
            out += host.text;
            break;
        case Host::Kind::ipv6:
            out += "Ipv6(";
            out += resolvable_host(host);
            break;
    }
    out += ')';
}

template <typename T, typename Append>
void append_optional(std::string& out, const std::optional<T>& value, Append append) {
    if (!value) {
        out += "None";
        return;
    }
    out += "Some(";
    append(*value);
    out += ')';
}

}  // namespace

Result<Url, ParseError> parse_url(std::string_view input) {
    if (input.size() > std::numeric_limits<std::uint32_t>::max()) {
        return ParseError{std::string(failure::too_long)};
    }
    return BasicParser(preprocess(input)).run();
}

std::string url_debug_text(const Url& url) {
    std::string out = "Url { scheme: ";
    const auto quoted = [&out](const std::string& text) { append_quoted(out, text); };
    append_quoted(out, url.scheme);
    out += ", cannot_be_a_base: ";
    out += url.cannot_be_a_base ? "true" : "false";
    out += ", username: ";
    append_quoted(out, url.username);
    out += ", password: ";
    // The log must never carry a credential.
    append_optional(out, url.password, [&out](const std::string&) { out += "\"********\""; });
    out += ", host: ";
    append_optional(out, url.host, [&out](const Host& host) { append_host(out, host); });
    out += ", port: ";
    append_optional(out, url.port, [&out](std::uint16_t port) { out += std::to_string(port); });
    out += ", path: ";
    append_quoted(out, url.path);
    out += ", query: ";
    append_optional(out, url.query, quoted);
    out += ", fragment: ";
    append_optional(out, url.fragment, quoted);
    out += " }";
    return out;
}

std::string resolvable_host(const Host& host) {
    const std::string_view text = host.text;
    if (host.kind == Host::Kind::ipv6 && text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        return std::string(text.substr(1, text.size() - 2));
    }
    return host.text;
}

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!query.empty()) {
        const auto end = query.find('&');
        const std::string_view piece = query.substr(0, end);
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
        if (piece.empty()) continue;
        const auto equals = piece.find('=');
        const std::string_view name = piece.substr(0, equals);
        const std::string_view value = equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
        pairs.emplace_back(detail::percent_decode(name), detail::percent_decode(value));
    }
    return pairs;
}

}  // namespace tidewire::url
