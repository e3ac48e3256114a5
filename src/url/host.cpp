// Host parsing of URLs: domains (IDNA), IPv4 and IPv6 addresses, opaque hosts.
#include "host.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "percent_encode.hpp"

namespace tidewire::url::detail {
namespace {

using Ipv6Pieces = std::array<std::uint16_t, 8>;

constexpr int eof = -1;

[[nodiscard]] constexpr bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }

[[nodiscard]] constexpr bool is_forbidden_host_code_point(unsigned char c) {
    switch (c) {
        case '\0':
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|': return true;
        default: return false;
    }
}

[[nodiscard]] constexpr bool is_forbidden_domain_code_point(unsigned char c) {
    return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7f;
}

[[nodiscard]] bool contains_forbidden_domain_code_point(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return is_forbidden_domain_code_point(static_cast<unsigned char>(c)); });
}

[[nodiscard]] std::vector<std::string_view> split_on_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto dot = text.find('.');
        parts.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        text.remove_prefix(dot + 1);
    }
}

// Numbers above 2^32 fail every later check, so larger values saturate.
[[nodiscard]] std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) return std::nullopt;
    unsigned radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    constexpr std::uint64_t saturated = std::uint64_t{1} << 33;
    std::uint64_t value = 0;
    for (const char c : input) {
        unsigned digit = 0;
        if (radix == 16 && is_ascii_hex_digit(c)) {
            digit = hex_digit_value(c);
        } else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
            digit = static_cast<unsigned>(c - '0');
        } else {
            return std::nullopt;
        }
        value = std::min(value * radix + digit, saturated);
    }
    return value;
}

[[nodiscard]] bool ends_in_a_number(std::string_view input) {
    auto parts = split_on_dots(input);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const auto last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
    return parse_ipv4_number(last).has_value();
}

[[nodiscard]] std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
    auto parts = split_on_dots(input);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (const auto part : parts) {
        const auto number = parse_ipv4_number(part);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    const auto last = numbers.back();
    numbers.pop_back();
    if (std::any_of(numbers.begin(), numbers.end(), [](auto n) { return n > 255; })) {
        return std::nullopt;
    }
    // The last number fills every octet the others left.
    if (last >= (std::uint64_t{1} << (8 * (4 - numbers.size())))) return std::nullopt;
    std::uint64_t address = last;
    for (std::size_t i = 0; i < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

[[nodiscard]] std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xff);
        if (shift != 0) out += '.';
    }
    return out;
}

[[nodiscard]] std::optional<Ipv6Pieces> parse_ipv6(std::string_view input) {
    Ipv6Pieces address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    const auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : eof; };

    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (at(p) != eof) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && is_ascii_hex_digit(at(p))) {
            value = value * 16 + hex_digit_value(at(p));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            // An embedded IPv4 address fills the last two pieces.
            if (length == 0) return std::nullopt;
            p -= length;
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != eof) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(p) != '.' || numbers_seen >= 4) return std::nullopt;
                    ++p;
                }
                if (!is_ascii_digit(at(p))) return std::nullopt;
                while (is_ascii_digit(at(p))) {
                    const auto number = static_cast<unsigned>(at(p) - '0');
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return std::nullopt;
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (at(p) == eof) return std::nullopt;
        } else if (at(p) != eof) {
            return std::nullopt;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        auto swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

// Lower-case hex pieces, the first longest run of two or more zero pieces as "::".
[[nodiscard]] std::string serialize_ipv6(const Ipv6Pieces& address) {
    std::optional<std::size_t> compress;
    std::size_t longest = 1;
    for (std::size_t i = 0; i < address.size();) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        auto end = i;
        while (end < address.size() && address[end] == 0) ++end;
        if (end - i > longest) {
            longest = end - i;
            compress = i;
        }
        i = end;
    }

    constexpr std::string_view hex = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < address.size(); ++i) {
        if (compress && i == *compress) {
            out += i == 0 ? "::" : ":";
            i += longest - 1;
            continue;
        }
        bool leading = true;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const auto digit = (address[i] >> shift) & 0xf;
            if (leading && digit == 0 && shift != 0) continue;
            leading = false;
            out += hex[digit];
        }
        if (i != 7) out += ':';
    }
    return out;
}

[[nodiscard]] bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

[[nodiscard]] bool starts_with_ace_prefix(std::string_view label) {
    return label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') && (label[1] == 'n' || label[1] == 'N') &&
           label[2] == '-' && label[3] == '-';
}

// UTS #46 processing maps every ASCII code point to itself (upper case to
// lower case) when STD3 rules are off, so a plain ASCII label only needs
// lowering; that also spares it libidn2's DNS length and hyphen checks, which
// URLs do not apply. Other labels go through libidn2.
[[nodiscard]] Result<std::string, std::string_view> domain_to_ascii(std::string_view domain) {
    std::string out;
    bool first = true;
    for (const auto label : split_on_dots(domain)) {
        if (!first) out += '.';
        first = false;
        if (is_ascii(label) && !starts_with_ace_prefix(label)) {
            for (const char c : label) {
                out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            }
            continue;
        }
        // Such a code point survives the mapping unchanged and would fail the
        // check after it; libidn2 would report it as an IDNA error instead.
        if (contains_forbidden_domain_code_point(label)) return failure::invalid_domain_character;
        const std::string input(label);
        char* ascii = nullptr;
        const int rc = idn2_to_ascii_8z(input.c_str(), &ascii, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
        const std::unique_ptr<char, decltype(&idn2_free)> owner(ascii, &idn2_free);
        if (rc != IDN2_OK) return failure::invalid_idn;
        out += ascii;
    }
    return out;
}

[[nodiscard]] Result<Host, std::string_view> parse_opaque_host(std::string_view input) {
    std::string text;
    for (const char c : input) {
        const auto byte = static_cast<unsigned char>(c);
        if (is_forbidden_host_code_point(byte)) return failure::invalid_domain_character;
        append_percent_encoded(text, byte, EncodeSet::c0_control);
    }
    return Host{Host::Kind::domain, std::move(text)};
}

}  // namespace

Result<Host, std::string_view> parse_host(std::string_view input, bool is_opaque) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return failure::invalid_ipv6;
        const auto pieces = parse_ipv6(input.substr(1, input.size() - 2));
        if (!pieces) return failure::invalid_ipv6;
        // Appended rather than "[" + text: GCC 12 warns falsely (-Wrestrict) on that form.
        std::string text(1, '[');
        text += serialize_ipv6(*pieces);
        text += ']';
        return Host{Host::Kind::ipv6, std::move(text)};
    }
    if (is_opaque) return parse_opaque_host(input);

    auto result = domain_to_ascii(percent_decode(input));
    if (auto* error = std::get_if<std::string_view>(&result)) return *error;
    auto& ascii = std::get<std::string>(result);
    if (ascii.empty()) return failure::empty_host;
    if (contains_forbidden_domain_code_point(ascii)) return failure::invalid_domain_character;
    if (ends_in_a_number(ascii)) {
        const auto address = parse_ipv4(ascii);
        if (!address) return failure::invalid_ipv4;
        return Host{Host::Kind::ipv4, serialize_ipv4(*address)};
    }
    return Host{Host::Kind::domain, std::move(ascii)};
}

}  // namespace tidewire::url::detail
