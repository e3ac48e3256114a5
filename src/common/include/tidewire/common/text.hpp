// Texts made safe for one line of a log or a message: escapes and quoting.
#pragma once

#include <string>
#include <string_view>

namespace tidewire::text {

// Which characters beyond quotes, backslashes, line breaks, tabs and NUL are
// written as \u{...} escapes. Octets that are not UTF-8 are always \xNN.
enum class Escape {
    // Control characters (C0, DEL, C1): a text cannot break a line or steer
    // a terminal, and is otherwise shown as it is.
    controls,
    // Those, and characters that would hide or rearrange text: invisible
    // format and layout characters, private use, noncharacters.
    invisible,
};

// `text` in double quotes, with quotes and backslashes escaped as in a
// string literal: "a\"b\n".
[[nodiscard]] std::string quoted(std::string_view text, Escape escape);

// `text` with only the characters `escape` names (and line breaks, tabs and
// NUL) escaped; quotes and backslashes stay as they are.
[[nodiscard]] std::string escaped(std::string_view text, Escape escape);

}  // namespace tidewire::text
