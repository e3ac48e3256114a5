// Account texts and the user and group look-ups.
#include "tidewire/server/child/account.hpp"

#include <pwd.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tidewire/server/daemon/log.hpp"

namespace tidewire {
namespace {

TEST(AccountTest, SplitAccount) {
    struct Row {
        std::string_view text;
        std::string_view user;
        std::string_view group;
    };
    constexpr std::array<Row, 6> rows{{
        {"nobody:nogroup", "nobody", "nogroup"},
        {"nobody", "nobody", "nobody"},
        {"a:b:c", "a", "c"},
        {":wheel", "", "wheel"},
        {"nobody:", "nobody", ""},
        {"", "", ""},
    }};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const auto names = split_account(row.text);
        EXPECT_EQ(names.username, row.user);
        EXPECT_EQ(names.groupname, row.group);
    }
}

TEST(AccountTest, LookUpsFindExistingNamesOnly) {
    const auto root = lookup_user("root");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->uid, 0U);
    EXPECT_EQ(root->name, "root");
    EXPECT_EQ(root->home, ::getpwnam("root")->pw_dir);
    EXPECT_EQ(lookup_group("root"), 0U);
    EXPECT_EQ(lookup_user("tidewire-no-such-user"), std::nullopt);
    EXPECT_EQ(lookup_group("tidewire-no-such-group"), std::nullopt);
    // The C call would stop at the NUL and find root.
    const std::string root_with_nul("root\0x", 6);
    EXPECT_EQ(lookup_user(root_with_nul), std::nullopt);
    EXPECT_EQ(lookup_group(root_with_nul), std::nullopt);
    EXPECT_EQ(lookup_user(""), std::nullopt);
}

TEST(AccountTest, RecordLargerThanTheBufferIsStillFound) {
    EXPECT_EQ(lookup_user("root", 1)->uid, 0U);
    EXPECT_EQ(lookup_group("root", 1), 0U);
}

TEST(AccountTest, LookUpsWriteTraceRecords) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    log::install(log::Settings{log::Level::trace, false, fds[1]});
    static_cast<void>(lookup_user("root"));
    static_cast<void>(lookup_group("tidewire-no\"such\\group"));
    log::install(log::Settings{});
    ::close(fds[1]);
    std::string lines;
    std::array<char, 4096> buffer;
    for (ssize_t n; (n = ::read(fds[0], buffer.data(), buffer.size())) > 0;)
        lines.append(buffer.data(), static_cast<std::size_t>(n));
    ::close(fds[0]);

    EXPECT_NE(lines.find("Running getpwnam_r for user \"root\""), std::string::npos) << lines;
    EXPECT_NE(lines.find("Loading user with uid 0"), std::string::npos) << lines;
    EXPECT_NE(lines.find(R"(Running getgrnam_r for group "tidewire-no\"such\\group")"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("Loading group"), std::string::npos) << lines;
}

}  // namespace
}  // namespace tidewire
