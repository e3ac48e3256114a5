// Escapes and quoting shared by the log, the log text of messages and the URL's debug form.
#include "tidewire/common/text.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace tidewire::text {
namespace {

struct Row {
    std::string_view text;
    std::string_view controls;   // quoted(text, Escape::controls)
    std::string_view invisible;  // quoted(text, Escape::invisible)
};

constexpr Row rows[] = {
    {"", R"("")", R"("")"},
    {"plain text", R"("plain text")", R"("plain text")"},
    {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
    {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
    {std::string_view("x\0y", 3), R"("x\0y")", R"("x\0y")"},
    {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")", R"("\u{1}\u{1b}\u{7f}")"},
    {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
     "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
    // A C1 control is a control; an invisible format character is not.
    {"\xc2\x85|\xe2\x80\x8b|\xef\xbb\xbf", "\"\\u{85}|\xe2\x80\x8b|\xef\xbb\xbf\"", R"("\u{85}|\u{200b}|\u{feff}")"},
    {"a\xff"
     "b\xe2\x82",
     R"("a\xffb\xe2\x82")", R"("a\xffb\xe2\x82")"},
};

TEST(TextTest, QuotedEscapesWhatEachModeNames) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.controls);
        EXPECT_EQ(quoted(row.text, Escape::controls), row.controls);
        EXPECT_EQ(quoted(row.text, Escape::invisible), row.invisible);
    }
}

TEST(TextTest, EscapedLeavesQuotesAndBackslashes) {
    EXPECT_EQ(escaped("st\"d\\\nout\x1b[2J", Escape::controls), "st\"d\\\\nout\\u{1b}[2J");
    EXPECT_EQ(escaped("plain", Escape::controls), "plain");
}

}  // namespace
}  // namespace tidewire::text
