// The server binary on a system that lacks or refuses calls: launches without close_range, the start-up kernel check,
// immediate binding.
#include <elf.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/server_process.hpp"
#include "support/text_files.hpp"
#include "tidewire/client/client.hpp"

using tidewire::test::read_file;
using tidewire::test::ServerProcess;
using tidewire::test::SpawnOptions;
using tidewire::test::strip_ansi;
using tidewire::test::TempDir;

namespace {

constexpr const char* server_binary = TIDEWIRE_SERVER_BINARY;
constexpr const char* deny_binary = TIDEWIRE_DENY_SYSCALL_BINARY;
constexpr bool portable_layer = TIDEWIRE_TEST_PORTABLE_LAYER;

struct Refusal {
    long number;
    int error;
};

// The descriptor the server is started with, open and not close-on-exec, as
// one that library code opened carelessly would be.
constexpr int stray_descriptor = 7;

// deny_syscall's arguments that start the server on `socket_path` with the
// calls refused and with `stray_descriptor` open on /dev/null.
std::vector<std::string> refused_server_args(const std::vector<Refusal>& refusals, const std::string& socket_path) {
    std::vector<std::string> args;
    for (const Refusal& refusal : refusals) {
        args.push_back(std::to_string(refusal.number));
        args.push_back(std::to_string(refusal.error));
    }
    const std::string stray = std::to_string(stray_descriptor);
    for (const char* arg : {"--", "/bin/sh", "-c"}) args.emplace_back(arg);
    args.push_back("exec " + stray + "</dev/null; exec \"$@\"");
    for (const std::string& arg : {std::string("sh"), std::string(server_binary), "unix://" + socket_path})
        args.push_back(arg);
    return args;
}

SpawnOptions plain() {
    SpawnOptions options;
    options.env = {"NO_COLOR=1"};
    return options;
}

int exit_code(std::optional<int> wait_status) {
    if (!wait_status || !WIFEXITED(*wait_status)) return -1;
    return WEXITSTATUS(*wait_status);
}

// The numbered messages of the report on standard error ("   0: text").
std::vector<std::string> report_chain(const std::string& err) {
    static const std::regex numbered(R"(^ *([0-9]+): (.*)$)");
    std::vector<std::string> chain;
    std::istringstream lines(strip_ansi(err));
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_match(line, match, numbered) && match[1] == std::to_string(chain.size()))
            chain.push_back(match[2]);
    }
    return chain;
}

// The account the test runs as, which the server may take on for a command:
// it launches by fork and exec instead of the shared-memory child.
std::string own_account() {
    const passwd* user = ::getpwuid(::getuid());
    const group* own_group = ::getgrgid(::getgid());
    return user && own_group ? std::string(user->pw_name) + ":" + own_group->gr_name : std::string();
}

// Prints each descriptor from 3 to 9 that the shell holds, then "end": a
// probe that needs no /proc.
constexpr const char* descriptor_probe =
    "for fd in 3 4 5 6 7 8 9; do if (true <&$fd) 2>/dev/null; then printf '%s ' $fd; fi; done; echo end";

TEST(RefusedCloseRangeTest, CommandsRunAndInheritNoStrayDescriptor) {
    struct Row {
        const char* name;
        std::vector<Refusal> refusals;
    };
    const Row rows[] = {
        {"close_range missing", {{SYS_close_range, ENOSYS}}},
        {"close_range refused", {{SYS_close_range, EPERM}}},
        // /proc/self/fd opens but cannot be listed: descriptors are closed one by one.
        {"close_range missing and no descriptor listing", {{SYS_close_range, ENOSYS}, {SYS_getdents64, EPERM}}},
    };
    const std::string account = own_account();
    ASSERT_FALSE(account.empty());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string path = dir.file("s.sock");
        ServerProcess server(deny_binary, refused_server_args(row.refusals, path), plain());
        ASSERT_TRUE(server.wait_for_output("Listening on: ")) << server.stderr_text();

        // The server really holds the stray descriptor, without close-on-exec.
        const std::string fdinfo =
            read_file("/proc/" + std::to_string(server.pid()) + "/fdinfo/" + std::to_string(stray_descriptor));
        const auto flags_at = fdinfo.find("flags:");
        ASSERT_NE(flags_at, std::string::npos) << "no descriptor " << stray_descriptor << " in the server";
        EXPECT_EQ(std::stoul(fdinfo.substr(flags_at + 6), nullptr, 8) & O_CLOEXEC, 0U) << fdinfo;

        for (const std::optional<std::string>& run_as : {std::optional<std::string>(), std::optional(account)}) {
            SCOPED_TRACE(run_as.value_or("no account"));
            tidewire::client::RunOptions options;
            options.account = run_as;
            auto shown = tidewire::client::run_command("unix://" + path, descriptor_probe, options);
            ASSERT_TRUE(shown.ok()) << shown.error().text << server.stdout_text();
            EXPECT_EQ(shown.value().code, 0) << shown.value().err << server.stdout_text();
            EXPECT_EQ(shown.value().out, "end\n") << shown.value().err;
            EXPECT_EQ(shown.value().err, "");
        }
        server.send_signal(SIGINT);
        EXPECT_EQ(exit_code(server.wait_exit()), 0);
    }
}

// What the Linux layer cannot do without is checked before serving; the
// portable layer needs none of it and serves.
TEST(KernelCheckTest, StartUpEndsWithWhatIsMissing) {
    struct Row {
        const char* name;
        Refusal refusal;
        std::vector<std::string> chain;
    };
    const Row rows[] = {
        {"pidfd_open missing",
         {SYS_pidfd_open, ENOSYS},
         {"Unsupported kernel",
          "tidewire needs Linux 5.4 or later (pidfd_open), and no seccomp filter that hides the call",
          "Function not implemented (os error 38)"}},
        {"waitid without pidfds",
         {SYS_waitid, EINVAL},
         {"Unsupported kernel",
          "tidewire needs Linux 5.4 or later (waitid on a pidfd), and no seccomp filter that hides the call",
          "Invalid argument (os error 22)"}},
        {"pidfd_open refused",
         {SYS_pidfd_open, EPERM},
         {"Refused system call",
          "pidfd_open is refused, most likely by a seccomp filter (a container's profile): tidewire needs it allowed",
          "Operation not permitted (os error 1)"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string path = dir.file("s.sock");
        ServerProcess server(deny_binary, refused_server_args({row.refusal}, path), plain());
        if (portable_layer) {
            ASSERT_TRUE(server.wait_for_output("Listening on: ")) << server.stderr_text();
            auto shown = tidewire::client::run_command("unix://" + path, "echo served", {});
            ASSERT_TRUE(shown.ok()) << shown.error().text << server.stdout_text();
            EXPECT_EQ(shown.value().out, "served\n");
            continue;
        }
        EXPECT_EQ(exit_code(server.wait_exit()), 1) << server.stdout_text();
        EXPECT_EQ(report_chain(server.stderr_text()), row.chain) << server.stderr_text();
        EXPECT_EQ(server.stdout_text().find("Listening on: "), std::string::npos) << server.stdout_text();
    }
}

// The entries of the ELF dynamic section of `image`, as (tag, value) pairs.
template <class Header, class ProgramHeader, class Dynamic>
std::vector<std::pair<std::int64_t, std::uint64_t>> dynamic_entries(const std::string& image) {
    std::vector<std::pair<std::int64_t, std::uint64_t>> entries;
    Header header;
    if (image.size() < sizeof header) return entries;
    std::memcpy(&header, image.data(), sizeof header);
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        ProgramHeader segment;
        const std::size_t at = header.e_phoff + i * header.e_phentsize;
        if (at + sizeof segment > image.size()) break;
        std::memcpy(&segment, image.data() + at, sizeof segment);
        if (segment.p_type != PT_DYNAMIC) continue;
        for (std::size_t offset = segment.p_offset; offset + sizeof(Dynamic) <= segment.p_offset + segment.p_filesz &&
                                                    offset + sizeof(Dynamic) <= image.size();
             offset += sizeof(Dynamic)) {
            Dynamic entry;
            std::memcpy(&entry, image.data() + offset, sizeof entry);
            if (entry.d_tag == DT_NULL) break;
            entries.emplace_back(entry.d_tag, entry.d_un.d_val);
        }
    }
    return entries;
}

// The shared-memory child calls into the C library (syscall, execvp) before
// it execs: with lazy binding the first such call would run the dynamic
// linker's resolver, with its locks and its writes, in the server's memory.
TEST(BindingTest, ServerBinaryIsBoundAtLoad) {
    std::ifstream file(server_binary, std::ios::binary | std::ios::ate);
    std::string image(static_cast<std::size_t>(std::max<std::streamoff>(file.tellg(), 0)), '\0');
    file.seekg(0);
    file.read(image.data(), static_cast<std::streamsize>(image.size()));
    ASSERT_TRUE(file) << "cannot read " << server_binary;
    ASSERT_GT(image.size(), static_cast<std::size_t>(EI_NIDENT));
    ASSERT_EQ(image.compare(0, SELFMAG, ELFMAG), 0);
    const auto entries = image[EI_CLASS] == ELFCLASS64 ? dynamic_entries<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(image)
                                                       : dynamic_entries<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(image);
    ASSERT_FALSE(entries.empty()) << "no dynamic section in " << server_binary;
    bool now = false;
    for (const auto& [tag, value] : entries) {
        now = now || tag == DT_BIND_NOW || (tag == DT_FLAGS && (value & DF_BIND_NOW) != 0) ||
              (tag == DT_FLAGS_1 && (value & DF_1_NOW) != 0);
    }
    EXPECT_TRUE(now) << server_binary << " is linked for lazy binding";
}

}  // namespace
