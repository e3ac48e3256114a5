// The log text of messages, as the server's warnings show them.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tidewire/protocol/protocol.hpp"

namespace tidewire::protocol {
namespace {

TEST(LogTextTest, RendersMessages) {
    struct Row {
        std::optional<Protocol> message;
        std::string_view text;
    };
    const Row rows[] = {
        {std::nullopt, "None"},
        {Stdout{{97, 98, 99}}, "Some(Stdout([97, 98, 99]))"},
        {Stdin{}, "Some(Stdin([]))"},
        {Stdin{{0, 255}}, "Some(Stdin([0, 255]))"},
        {Stderr{{10}}, "Some(Stderr([10]))"},
        {Command{"ls -l", std::nullopt}, "Some(Command(\"ls -l\", None))"},
        {Command{"id", "nobody:wheel"}, "Some(Command(\"id\", Some(\"nobody:wheel\")))"},
        // Peer texts cannot break the line or hide characters in it.
        {Command{"a\nb\xe2\x80\xae", std::nullopt}, "Some(Command(\"a\\nb\\u{202e}\", None))"},
        {StdinEOF{}, "Some(StdinEOF)"},
        {Exit{-1}, "Some(Exit(-1))"},
        {Exit{INT32_MIN}, "Some(Exit(-2147483648))"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(message_log_text(row.message), row.text);
    }
}

}  // namespace
}  // namespace tidewire::protocol
