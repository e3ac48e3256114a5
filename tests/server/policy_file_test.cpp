// Loading the policy file: which files are refused and why, the reports, and the identity of what was read.
#include "tidewire/server/policy/policy_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/server_process.hpp"
#include "support/text_files.hpp"

namespace tidewire {
namespace {

using test::TempDir;
using test::write_file;

constexpr uid_t nobody = 65534;

std::vector<std::string> chain_of(const Result<LoadedPolicy, ErrorReport>& loaded) {
    return loaded.failed() ? loaded.error().chain() : std::vector<std::string>{};
}

TEST(LoadPolicyTest, OwnerAndModeDecide) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
    struct Row {
        const char* name;
        mode_t mode;
        uid_t owner;
        const char* reason;  // nullptr: loaded
    };
    static constexpr Row rows[] = {
        {"root, 0644", 0644, 0, nullptr},
        {"root, 0600", 0600, 0, nullptr},
        {"root, read-only", 0444, 0, nullptr},
        {"group-writable", 0664, 0, "writable by its group (mode 0664); only its owner may write it"},
        {"world-writable", 0646, 0, "writable by others (mode 0646); only its owner may write it"},
        {"writable by all", 0666, 0, "writable by its group and others (mode 0666); only its owner may write it"},
        {"another user's", 0644, nobody, "owned by uid 65534; it must be owned by root"},
        {"another user's, even read-only", 0400, nobody, "owned by uid 65534; it must be owned by root"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string path = dir.file("allow");
        write_file(path, "any *\n");
        ASSERT_EQ(::chown(path.c_str(), row.owner, 0), 0);
        ASSERT_EQ(::chmod(path.c_str(), row.mode), 0);
        const auto loaded = load_policy(path);
        if (row.reason == nullptr) {
            ASSERT_TRUE(loaded.ok()) << loaded.error().chain().back();
            EXPECT_EQ(loaded.value().policy.rule_count(), 1U);
        } else {
            EXPECT_EQ(chain_of(loaded), (std::vector<std::string>{"Failed to load policy", path + ": " + row.reason}));
        }
    }
}

TEST(LoadPolicyTest, OnlyARegularFileNamedItselfIsRead) {
    TempDir dir;
    const std::string file = dir.file("allow");
    write_file(file, "any *\n");
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    const std::string link = dir.file("link");
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    struct Row {
        const char* name;
        std::string path;
        std::string reason;
    };
    const Row rows[] = {
        {"symbolic link", link, "a symbolic link; name the file itself"},
        {"directory", dir.path(), "not a regular file"},
        // Opened without waiting for a writer.
        {"FIFO", fifo, "not a regular file"},
        {"missing", dir.file("missing"), "No such file or directory (os error 2)"},
        {"through a file", file + "/x", "Not a directory (os error 20)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(chain_of(load_policy(row.path)),
                  (std::vector<std::string>{"Failed to load policy", row.path + ": " + row.reason}));
    }
}

TEST(LoadPolicyTest, ReportsNameTheFileAndLine) {
    TempDir dir;
    const std::string path = dir.file("allow");
    write_file(path, "# who  as\nany nobody\n\ncert-name=admin *\n");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(chain_of(load_policy(path)),
              (std::vector<std::string>{"Failed to load policy", path + ":4: unknown kind 'cert-name'"}));

    write_file(path, std::string(max_policy_size + 1, '#'));
    EXPECT_EQ(chain_of(load_policy(path)),
              (std::vector<std::string>{"Failed to load policy", path + ": larger than 1024 KiB"}));

    // Up to the bound is fine: comments only, no rules.
    write_file(path, std::string(max_policy_size, '#'));
    const auto largest = load_policy(path);
    ASSERT_TRUE(largest.ok()) << largest.error().chain().back();
    EXPECT_EQ(largest.value().policy.rule_count(), 0U);
}

// A reloader compares identities: a file rewritten in place with its old
// size and modification time, or only given another mode, is another version.
TEST(LoadPolicyTest, IdentityChangesWithEveryVersion) {
    TempDir dir;
    const std::string path = dir.file("allow");
    write_file(path, "any a\n");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    const auto loaded = load_policy(path);
    ASSERT_TRUE(loaded.ok());
    const PolicyFileIdentity first = loaded.value().identity;
    EXPECT_EQ(identify_policy_file(path), first);
    EXPECT_EQ(first.size, 6);

    // The same size, and the modification time put back.
    write_file(path, "any b\n");
    const timespec times[2] = {first.modified, first.modified};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    const auto rewritten = identify_policy_file(path);
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(rewritten->inode, first.inode);
    EXPECT_NE(*rewritten, first);

    const auto reloaded = load_policy(path);
    ASSERT_TRUE(reloaded.ok());
    EXPECT_EQ(reloaded.value().identity, *rewritten);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    EXPECT_NE(identify_policy_file(path), reloaded.value().identity);

    EXPECT_EQ(identify_policy_file(dir.file("missing")), std::nullopt);
}

}  // namespace
}  // namespace tidewire
