// The server binary end to end: command line, start-up failures, listeners, connections, SIGINT, log output.
#include <arpa/inet.h>
#include <netdb.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/proc.hpp"
#include "tidewire/client/client.hpp"
#include "support/server_process.hpp"
#include "support/text_files.hpp"

using tidewire::test::replace_all;
using tidewire::test::ServerProcess;
using tidewire::test::SpawnOptions;
using tidewire::test::strip_ansi;
using tidewire::test::TempDir;
using namespace std::chrono_literals;

namespace {

constexpr const char* server_binary = TIDEWIRE_SERVER_BINARY;

// Log texts are matched without colour.
SpawnOptions plain(std::string working_directory = {}) {
    SpawnOptions options;
    options.env = {"NO_COLOR=1"};
    options.working_directory = std::move(working_directory);
    return options;
}

// The status of a process that ended by exit(), or -1 for any other end.
int exit_code(std::optional<int> wait_status) {
    if (!wait_status || !WIFEXITED(*wait_status)) return -1;
    return WEXITSTATUS(*wait_status);
}

class Fd {
public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }

private:
    int fd_;
};

Fd connect_unix_once(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return Fd();
    std::memcpy(address.sun_path, path.data(), path.size());
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return Fd();
    return fd;
}

Fd connect_tcp_once(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return Fd();
    Fd result;
    for (const addrinfo* entry = list; entry != nullptr && !result.valid(); entry = entry->ai_next) {
        Fd fd(::socket(entry->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::connect(fd.get(), entry->ai_addr, entry->ai_addrlen) == 0) result = std::move(fd);
    }
    ::freeaddrinfo(list);
    return result;
}

// The listener may be bound but not yet listening when its log line appears.
template <class Connect>
Fd connect_retrying(Connect connect) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        Fd fd = connect();
        if (fd.valid() || std::chrono::steady_clock::now() >= deadline) return fd;
        std::this_thread::sleep_for(10ms);
    }
}

Fd connect_unix(const std::string& path) {
    return connect_retrying([&] { return connect_unix_once(path); });
}

Fd connect_tcp(const std::string& host, std::uint16_t port) {
    return connect_retrying([&] { return connect_tcp_once(host, port); });
}

// A port that was free a moment ago: the server does not report the one the
// system picks for port 0.
std::uint16_t free_port(int family) {
    Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        length = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *v4;
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

bool has_ipv6_loopback() { return free_port(AF_INET6) != 0; }

bool is_socket_file(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// True when every text occurs in `haystack`, each after the one before.
::testing::AssertionResult in_order(const std::string& haystack, const std::vector<std::string>& texts) {
    std::size_t at = 0;
    for (const auto& text : texts) {
        const auto found = haystack.find(text, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "missing in order: \"" << text << "\"\n--- output:\n" << haystack;
        at = found + text.size();
    }
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------

struct CommandLineRow {
    const char* name;
    std::array<const char*, 4> args;  // up to the first nullptr
    int status;
    bool on_stdout;  // where the text goes; the other stream stays empty
    std::array<const char*, 3> texts;
};

constexpr CommandLineRow command_line_rows[] = {
    {"help",
     {"-h"},
     0,
     true,
     {"Usage: tidewire [OPTIONS] <SOCKET>", "Set the log level ERROR=0, WARN=1, INFO=2, DEBUG=3, TRACE=4",
      "[default: 2]"}},
    {"no argument",
     {},
     2,
     false,
     {"error: the following required arguments were not provided:", "<SOCKET>", "Usage: tidewire [OPTIONS] <SOCKET>"}},
    {"log level out of range",
     {"-l", "256", "unix:/nonexistent-tw/s"},
     2,
     false,
     {"invalid value '256' for '--log-level <LOG_LEVEL>': 256 is not in 0..=255"}},
    {"octal permission",
     {"-p", "0o660", "unix:/nonexistent-tw/s"},
     2,
     false,
     {"invalid value '0o660' for '--permission <PERMISSION>': invalid digit found in string"}},
    {"permission out of range",
     {"-p", "4294967296", "unix:/nonexistent-tw/s"},
     2,
     false,
     {"4294967296 is not in 0..=4294967295"}},
    {"permission of twenty digits",
     {"-p", "12345678901234567890", "unix:/nonexistent-tw/s"},
     2,
     false,
     {"number too large to fit in target type"}},
    {"version", {"--version"}, 0, true, {"tidewire " TIDEWIRE_VERSION "\n"}},
    {"socket option", {"--socket", "unix:/nonexistent-tw/s"}, 2, false, {"unexpected argument '--socket' found"}},
    {"two urls",
     {"unix:/nonexistent-tw/a", "unix:/nonexistent-tw/b"},
     2,
     false,
     {"unexpected argument 'unix:/nonexistent-tw/b' found"}},
    {"repeated option",
     {"-l", "3", "-l", "4"},
     2,
     false,
     {"the argument '--log-level <LOG_LEVEL>' cannot be used multiple times"}},
    {"policy check with a socket",
     {"--check-allow", "/nonexistent-tw/allow", "unix:/nonexistent-tw/s"},
     2,
     false,
     {"the argument '--check-allow <FILE>' cannot be used with '<SOCKET>'"}},
};

TEST(CommandLineTest, EndsWithStatusAndText) {
    for (const auto& row : command_line_rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args;
        for (const char* arg : row.args) {
            if (arg == nullptr) break;
            args.emplace_back(arg);
        }
        ServerProcess server(server_binary, args, plain());
        EXPECT_EQ(exit_code(server.wait_exit()), row.status);
        const std::string out = strip_ansi(server.stdout_text());
        const std::string err = strip_ansi(server.stderr_text());
        const std::string& shown = row.on_stdout ? out : err;
        for (const char* text : row.texts) {
            if (text != nullptr) {
                EXPECT_NE(shown.find(text), std::string::npos) << text << "\n--- shown:\n" << shown;
            }
        }
        EXPECT_EQ(row.on_stdout ? err : out, "");
    }
}

// ---------------------------------------------------------------------------

struct StartupFailureRow {
    const char* name;
    const char* url;
    std::array<std::string_view, 3> chain;  // up to the first empty message
    const char* logged;                     // a text of standard output, or nullptr
};

constexpr StartupFailureRow startup_failure_rows[] = {
    {"no scheme", "/run/x.sock", {"Failed to parse socket url", "relative URL without a base"}, nullptr},
    {"port out of range", "tcp://host:99999", {"Failed to parse socket url", "invalid port number"}, nullptr},
    {"broken ipv6 host", "tcp://[::1:9000", {"Failed to parse socket url", "invalid IPv6 address"}, nullptr},
    {"udp scheme",
     "udp://host:53",
     {"Unexpected protocol: udp"},
     "ERROR Unexpected protocol: udp parsed_url=Url { scheme: \"udp\""},
    {"tcp without host", "tcp:///x", {"Host not found"}, nullptr},
    {"tcp opaque path", "tcp:x", {"Host not found"}, nullptr},
    {"tcp without port", "tcp://host", {"Port not found"}, nullptr},
    {"missing directory",
     "unix:///nonexistent-tw-dir/s.sock",
     {"Unix listener failed", "Failed to bind to socket", "No such file or directory (os error 2)"},
     "INFO Listening on: /nonexistent-tw-dir/s.sock"},
    {"empty unix path",
     "unix://",
     {"Unix listener failed", "Failed to bind to socket", "Invalid argument (os error 22)"},
     nullptr},
};

// The error report on standard error: "Error: " alone, the numbered chain,
// then the blank line before the hints.
void expect_report(ServerProcess& server, const std::vector<std::string_view>& chain) {
    EXPECT_EQ(exit_code(server.wait_exit()), 1);
    std::string head = "Error: \n";
    for (std::size_t i = 0; i < chain.size(); ++i)
        head += "   " + std::to_string(i) + ": " + std::string(chain[i]) + "\n";
    head += "\n";
    const std::string err = strip_ansi(server.stderr_text());
    EXPECT_EQ(err.substr(0, head.size()), head) << err;
}

TEST(StartupFailureTest, ReportsTheChainWithStatusOne) {
    for (const auto& row : startup_failure_rows) {
        SCOPED_TRACE(row.name);
        ServerProcess server(server_binary, {row.url}, plain());
        std::vector<std::string_view> chain;
        for (auto message : row.chain) {
            if (!message.empty()) chain.push_back(message);
        }
        expect_report(server, chain);
        if (row.logged != nullptr) {
            EXPECT_NE(server.stdout_text().find(row.logged), std::string::npos) << server.stdout_text();
        }
    }
}

TEST(StartupFailureTest, ChainMessagesAreBrightRedWhateverNoColorSays) {
    ServerProcess server(server_binary, {"tcp://host"}, plain());
    EXPECT_EQ(exit_code(server.wait_exit()), 1);
    EXPECT_NE(server.stderr_text().find("   0: \x1b[91mPort not found\x1b[0m\n"), std::string::npos)
        << server.stderr_text();
}

TEST(StartupFailureTest, ResolverFailureIsTheInnermostCause) {
    ServerProcess server(server_binary, {"tcp://nonexistent.invalid:9000"}, plain());
    EXPECT_EQ(exit_code(server.wait_exit()), 1);
    const std::string err = strip_ansi(server.stderr_text());
    EXPECT_EQ(err.rfind("Error: \n   0: TCP listener failed\n   1: Failed to bind to socket\n"
                        "   2: failed to lookup address information: ",
                        0),
              0U)
        << err;
    EXPECT_NE(server.stdout_text().find("INFO Listening on: nonexistent.invalid:9000"), std::string::npos);
}

TEST(StartupFailureTest, PortTakenReportsTheBindError) {
    Fd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(holder.get(), 1), 0);
    ASSERT_EQ(::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));

    ServerProcess server(server_binary, {"tcp://127.0.0.1:" + port}, plain());
    expect_report(server, {"TCP listener failed", "Failed to bind to socket", "Address already in use (os error 98)"});
}

// The limit is sun_path less its terminating NUL: 107 bytes on Linux.
TEST(StartupFailureTest, UnixPathLimitIsTheAddressField) {
    TempDir dir;
    const std::size_t limit = sizeof(sockaddr_un::sun_path) - 1;
    ASSERT_LT(dir.path().size() + 2, limit);
    const auto path_of_length = [&](std::size_t length) {
        return dir.path() + "/" + std::string(length - dir.path().size() - 1, 'a');
    };

    const std::string fits = path_of_length(limit);
    ServerProcess listening(server_binary, {"unix://" + fits}, plain());
    EXPECT_TRUE(connect_unix(fits).valid()) << listening.stdout_text() << listening.stderr_text();

    ServerProcess refused(server_binary, {"unix://" + path_of_length(limit + 1)}, plain());
    expect_report(refused, {"Unix listener failed", "Failed to bind to socket", "path must be shorter than SUN_LEN"});
}

// ---------------------------------------------------------------------------

// A policy file as an operator writes one: ours, and writable by us only
// whatever the umask.
std::string policy_file(const TempDir& dir, std::string_view text, mode_t mode = 0644) {
    const std::string path = dir.file("allow");
    tidewire::test::write_file(path, text);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
}

TEST(AccessPolicyTest, CheckAllowPrintsTheRulesAsUnderstood) {
    TempDir dir;
    const std::string path = policy_file(dir, "# who  as\ncert-cn=admin-*  *   # operators\n\nunix-user=* self\n");
    ServerProcess check(server_binary, {"--check-allow", path}, plain());
    EXPECT_EQ(exit_code(check.wait_exit()), 0);
    EXPECT_EQ(check.stdout_text(),
              "2: a TLS client whose certificate's common name begins with \"admin-\" may run as any account\n"
              "4: a Unix-socket client whose user has a name may run as their own user and primary group\n");
    EXPECT_EQ(check.stderr_text(), "");
}

struct PolicyFaultRow {
    const char* name;
    const char* text;
    mode_t mode;
    const char* reason;  // after the path
};

constexpr PolicyFaultRow policy_fault_rows[] = {
    {"bad line", "any nobody\ncert-name=admin *\nbogus\n", 0644, ":2: unknown kind 'cert-name'"},
    {"writable by others", "any *\n", 0646, ": writable by others (mode 0646); only its owner may write it"},
};

// The fault goes to standard error as a start-up failure's report does.
TEST(AccessPolicyTest, CheckAllowReportsTheFirstFault) {
    for (const auto& row : policy_fault_rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string path = policy_file(dir, row.text, row.mode);
        ServerProcess check(server_binary, {"--check-allow", path}, plain());
        expect_report(check, {"Failed to load policy", path + row.reason});
        EXPECT_EQ(check.stdout_text(), "");
    }
}

TEST(AccessPolicyTest, BadPolicyEndsStartUpBeforeListening) {
    TempDir dir;
    const std::string path = policy_file(dir, "# loopback\ntcp-from=127.0.0.1/8 *\n");
    const std::string socket = dir.file("s.sock");
    ServerProcess server(server_binary, {"unix://" + socket, "-a", path}, plain());
    expect_report(server, {"Failed to load policy",
                           path + ":2: '127.0.0.1/8' has bits set past the prefix (the network is 127.0.0.0/8)"});
    EXPECT_EQ(server.stdout_text().find("Listening on"), std::string::npos) << server.stdout_text();
    EXPECT_NE(::access(socket.c_str(), F_OK), 0);
}

TEST(AccessPolicyTest, PolicyIsLoadedBeforeListeningAndOnlyWithTheOption) {
    TempDir dir;
    const std::string path = policy_file(dir, "unix-user=* self\nany nobody:nogroup\n");
    ServerProcess server(server_binary, {"unix://" + dir.file("s.sock"), "-a", path}, plain());
    ASSERT_TRUE(server.wait_for_output("Listening on: ")) << server.stderr_text();
    EXPECT_TRUE(in_order(server.stdout_text(),
                         {" INFO Loaded access policy path=\"" + path + "\" rules=2\n", " INFO Listening on: "}));

    ServerProcess without(server_binary, {"unix://" + dir.file("t.sock")}, plain());
    ASSERT_TRUE(without.wait_for_output("Listening on: ")) << without.stderr_text();
    EXPECT_EQ(without.stdout_text().find("policy"), std::string::npos) << without.stdout_text();
}

// ---------------------------------------------------------------------------

struct UnixFormRow {
    const char* name;
    const char* url;        // {dir} stands for the temporary directory
    const char* file;       // the socket file made in it
    const char* listening;  // the path shown by "Listening on: ", {dir} as above
    bool relative;          // the server runs in the temporary directory
};

constexpr UnixFormRow unix_form_rows[] = {
    {"triple slash", "unix://{dir}/s.sock", "s.sock", "{dir}/s.sock", false},
    {"single slash", "unix:{dir}/s.sock", "s.sock", "{dir}/s.sock", false},
    {"host ignored", "unix://anyhost{dir}/s.sock", "s.sock", "{dir}/s.sock", false},
    {"upper-case scheme", "UNIX://{dir}/s.sock", "s.sock", "{dir}/s.sock", false},
    {"space kept encoded", "unix://{dir}/a b", "a%20b", "{dir}/a%20b", false},
    {"query and fragment dropped", "unix://{dir}/s?x#y", "s", "{dir}/s", false},
    {"relative path", "unix:rel.sock", "rel.sock", "rel.sock", true},
};

TEST(ListenTest, UnixUrlFormsListenOnTheirPath) {
    for (const auto& row : unix_form_rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string url = replace_all(row.url, "{dir}", dir.path());
        const std::string file = dir.file(row.file);
        ServerProcess server(server_binary, {url}, plain(row.relative ? dir.path() : std::string()));

        ASSERT_TRUE(
            server.wait_for_output("INFO Listening on: " + replace_all(row.listening, "{dir}", dir.path()) + "\n"))
            << server.stdout_text() << server.stderr_text();
        const Fd client = connect_unix(file);
        ASSERT_TRUE(client.valid()) << file;
        EXPECT_TRUE(is_socket_file(file));
        EXPECT_TRUE(server.wait_for_output("INFO Accepted connection thread_id=0\n")) << server.stdout_text();
    }
}

TEST(ListenTest, ParsedUrlIsLoggedWithThePasswordMasked) {
    TempDir dir;
    ServerProcess server(server_binary, {"unix://user:secret@host" + dir.path() + "/s.sock"}, plain());
    ASSERT_TRUE(server.wait_for_output("Listening on: ")) << server.stderr_text();
    const std::string out = server.stdout_text();
    EXPECT_NE(out.find("INFO Parsed url parsed_url=Url { scheme: \"unix\", cannot_be_a_base: false, "
                       "username: \"user\", password: Some("),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("host: Some(Domain(\"host\")), port: None, path: \"" + dir.path() +
                       "/s.sock\", query: None, fragment: None }\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("secret"), std::string::npos) << out;
}

struct TcpFormRow {
    const char* name;
    const char* host;     // as written in the URL
    const char* connect;  // where the client connects
    int family;           // of the free port looked for
};

constexpr TcpFormRow tcp_form_rows[] = {
    {"ipv4 literal", "127.0.0.1", "127.0.0.1", AF_INET},
    {"resolved name", "localhost", "localhost", AF_INET},
    {"bracketed ipv6 literal", "[::1]", "::1", AF_INET6},
};

TEST(ListenTest, TcpUrlFormsListenOnTheirAddress) {
    for (const auto& row : tcp_form_rows) {
        SCOPED_TRACE(row.name);
        if (row.family == AF_INET6 && !has_ipv6_loopback()) {
            std::cout << "skipping " << row.name << ": no IPv6 loopback\n";
            continue;
        }
        const std::uint16_t port = free_port(row.family);
        ASSERT_NE(port, 0);
        const std::string host_port = std::string(row.host) + ":" + std::to_string(port);
        ServerProcess server(server_binary, {"tcp://" + host_port}, plain());

        ASSERT_TRUE(server.wait_for_output("INFO Listening on: " + host_port + "\n"))
            << server.stdout_text() << server.stderr_text();
        const Fd client = connect_tcp(row.connect, port);
        ASSERT_TRUE(client.valid()) << server.stdout_text() << server.stderr_text();
        EXPECT_TRUE(server.wait_for_output("INFO Accepted connection thread_id=0\n")) << server.stdout_text();
    }
}

// ---------------------------------------------------------------------------

struct ModeRow {
    const char* permission;
    mode_t mode;
};

constexpr ModeRow mode_rows[] = {
    {"432", 0660},    // rw-rw----
    {"65956", 0644},  // only the low 16 bits count
    {"660", 01224},   // decimal, passed on unchanged
};

TEST(SocketFileTest, PermissionSetsTheModeBeforeTheFirstAccept) {
    for (const auto& row : mode_rows) {
        SCOPED_TRACE(row.permission);
        TempDir dir;
        const std::string path = dir.file("s.sock");
        ServerProcess server(server_binary, {"-p", row.permission, "unix://" + path}, plain());
        const Fd client = connect_unix(path);
        ASSERT_TRUE(client.valid()) << server.stdout_text() << server.stderr_text();
        ASSERT_TRUE(server.wait_for_output("Accepted connection thread_id=0\n")) << server.stdout_text();
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, row.mode);
    }
}

TEST(SocketFileTest, StaleSocketIsReplaced) {
    TempDir dir;
    const std::string path = dir.file("s.sock");
    {
        // A socket file left by a process that is gone: nobody listens on it.
        Fd stale(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    ASSERT_TRUE(is_socket_file(path));
    ASSERT_FALSE(connect_unix_once(path).valid());

    ServerProcess server(server_binary, {"unix://" + path}, plain());
    const Fd client = connect_unix(path);
    ASSERT_TRUE(client.valid()) << server.stdout_text() << server.stderr_text();
    EXPECT_TRUE(server.wait_for_output("Accepted connection thread_id=0\n")) << server.stdout_text();
}

// What is at the path when the server starts and is no stale socket stays,
// and the start fails as any bind to a taken path does.
TEST(SocketFileTest, OnlyAStaleSocketIsRemoved) {
    TempDir dir;
    const std::string path = dir.file("s.sock");
    {
        std::ofstream(path) << "precious";
        ServerProcess server(server_binary, {"unix://" + path}, plain());
        expect_report(server,
                      {"Unix listener failed", "Failed to bind to socket", "Address already in use (os error 98)"});
        std::ifstream kept(path);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "precious");
        std::filesystem::remove(path);
    }
    {
        ServerProcess first(server_binary, {"unix://" + path}, plain());
        ASSERT_TRUE(connect_unix(path).valid()) << first.stderr_text();
        ServerProcess second(server_binary, {"unix://" + path}, plain());
        expect_report(second,
                      {"Unix listener failed", "Failed to bind to socket", "Address already in use (os error 98)"});
        // The first server still owns its socket.
        ASSERT_TRUE(is_socket_file(path));
        ASSERT_TRUE(connect_unix_once(path).valid());
        EXPECT_TRUE(first.wait_for_output("Accepted connection thread_id=2\n")) << first.stdout_text();
    }
}

// With a umask that lets everyone in, a socket meant for root alone must
// never take a connection from anyone else, not even while the server starts.
TEST(SocketFileTest, LooseUmaskNeverOpensTheSocketToOthers) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string path = dir.file("s.sock");
    const mode_t saved_umask = ::umask(0);
    int intrusions = 0;
    for (int start = 0; start < 15; ++start) {
        SCOPED_TRACE(start);
        // An unprivileged process that tries to connect for as long as the
        // start takes: until the test, connected, closes `started`.
        int started[2];
        ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
        const pid_t intruder = ::fork();
        ASSERT_GE(intruder, 0);
        if (intruder == 0) {
            ::close(started[1]);
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
            pollfd done{started[0], POLLIN, 0};
            while (::poll(&done, 1, 0) == 0) {
                if (connect_unix_once(path).valid()) ::_exit(1);
            }
            ::_exit(0);
        }
        ::close(started[0]);
        {
            ServerProcess server(server_binary, {"-p", "384", "unix://" + path}, plain());
            EXPECT_TRUE(connect_unix(path).valid()) << server.stderr_text();
            ::close(started[1]);
            int status = 0;
            ASSERT_EQ(::waitpid(intruder, &status, 0), intruder);
            ASSERT_TRUE(WIFEXITED(status));
            ASSERT_NE(WEXITSTATUS(status), 2) << "could not become nobody";
            intrusions += WEXITSTATUS(status);
        }
        std::filesystem::remove(path);
    }
    ::umask(saved_umask);
    EXPECT_EQ(intrusions, 0);
}

// A directory that another user may write in: that user can swap the new
// socket for a link to a file of root's while the server starts. The mode
// asked for must never reach that file.
TEST(SocketFileTest, ASwappedInLinkNeverTakesTheMode) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to race as another user";
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string shared = dir.file("shared");
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    const std::string target = dir.file("secret");
    std::ofstream(target) << "root's alone";
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    const std::string path = shared + "/s.sock";

    int stop[2];
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    const pid_t swapper = ::fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
        ::close(stop[1]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const std::string link = shared + "/link";
        const int created = ::inotify_init1(IN_CLOEXEC);
        if (created < 0 || ::inotify_add_watch(created, shared.c_str(), IN_CREATE) < 0) ::_exit(3);
        (void)::symlink(target.c_str(), link.c_str());
        pollfd events[2] = {{stop[0], POLLIN, 0}, {created, POLLIN, 0}};
        int swaps = 0;
        while (::poll(events, 2, -1) > 0 && events[0].revents == 0) {
            // The moment the new socket appears, a link takes its place.
            alignas(inotify_event) char buffer[4096];
            (void)::read(created, buffer, sizeof buffer);
            struct stat info {};
            if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
            if (::rename(link.c_str(), path.c_str()) == 0) ++swaps;
            (void)::symlink(target.c_str(), link.c_str());
        }
        ::_exit(swaps > 0 ? 0 : 4);
    }
    ::close(stop[0]);
    for (int start = 0; start < 20; ++start) {
        ServerProcess server(server_binary, {"-p", "511", "unix://" + path}, plain());
        // Listening or refused because of the swap: either way its start is over.
        (void)server.wait_for_output("Listening on: ");
        std::this_thread::sleep_for(100ms);
        std::filesystem::remove(path);
    }
    ::close(stop[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(swapper, &status, 0), swapper);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2) << "could not become nobody";
    ASSERT_NE(WEXITSTATUS(status), 4) << "the race was never run: no socket was swapped";
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600);
}

// Signals ignored or blocked by whoever started the server reach neither the
// server's own work nor the commands, on either launch path.
TEST(StartStateTest, CommandsStartCleanWhateverTheParentLeft) {
    TempDir dir;
    const std::string path = dir.file("s.sock");
    SpawnOptions options = plain();
    options.blocked_signals = {SIGINT, SIGUSR1};
    // Ignored signals outlive exec, so the parent hands them on (perl, as
    // dash will not ignore SIGCHLD).
    ServerProcess server(
        "/usr/bin/perl",
        {"-e", "$SIG{$_} = 'IGNORE' for qw(HUP QUIT CHLD); exec @ARGV or die", server_binary, "unix://" + path},
        options);
    ASSERT_TRUE(server.wait_for_output("Listening on: ")) << server.stderr_text();
    ASSERT_TRUE(connect_unix(path).valid()) << server.stderr_text();

    const passwd* user = ::getpwuid(::getuid());
    const group* own_group = ::getgrgid(::getgid());
    ASSERT_TRUE(user && own_group);
    const std::string own_account = std::string(user->pw_name) + ":" + own_group->gr_name;
    for (const std::optional<std::string>& account : {std::optional<std::string>(), std::optional(own_account)}) {
        SCOPED_TRACE(account.value_or("no account"));
        tidewire::client::RunOptions run_options;
        run_options.account = account;
        auto shown = tidewire::client::run_command("unix://" + path,
                                                   "grep -E '^Sig(Blk|Ign)' /proc/self/status; exit 3", run_options);
        ASSERT_TRUE(shown.ok()) << shown.error().text << server.stdout_text();
        EXPECT_EQ(shown.value().code, 3) << server.stdout_text();
        EXPECT_EQ(shown.value().out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
    }
    server.send_signal(SIGINT);
    EXPECT_EQ(exit_code(server.wait_exit()), 0);
}

// A frame of the largest size made of empty text chunks: decoding it costs
// about its own size, not a record per chunk.
TEST(DecodingMemoryTest, BodyOfEmptyChunksCostsItsOwnSize) {
    TempDir dir;
    const std::string path = dir.file("s.sock");
    ServerProcess server(server_binary, {"unix://" + path}, plain());
    const Fd warm_up = connect_unix(path);
    ASSERT_TRUE(warm_up.valid());
    ASSERT_TRUE(server.wait_for_output("Accepted connection thread_id=0\n"));
    const long before = tidewire::test::resident_kib(server.pid());

    // A map whose key is an indefinite text of empty chunks, and nothing after it.
    constexpr std::size_t body_size = 8 * 1024 * 1024;
    std::string frame = {0x00, static_cast<char>(0x80), 0x00, 0x00, static_cast<char>(0xa1), 0x7f};
    frame.append(body_size - 3, '\x60');
    frame.push_back(static_cast<char>(0xff));
    const Fd client = connect_unix(path);
    for (std::size_t at = 0; at < frame.size();) {
        const ssize_t n = ::send(client.get(), frame.data() + at, frame.size() - at, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        at += static_cast<std::size_t>(n);
    }
    ASSERT_TRUE(server.wait_for_output("Connection closed thread_id=1\n")) << server.stdout_text();
    EXPECT_NE(strip_ansi(server.stdout_text()).find("1: unknown variant ``"), std::string::npos)
        << server.stdout_text();
    const long peak = tidewire::test::peak_resident_kib(server.pid());
    ASSERT_GT(before, 0);
    // The frame's own buffer and the decoder's walk over it, with room to
    // spare; ThreadSanitizer shadows every octet touched four times over.
#if defined(__SANITIZE_THREAD__)
    constexpr long shadow = 4;
#else
    constexpr long shadow = 1;
#endif
    EXPECT_LT(peak - before, shadow * 24 * 1024) << "before " << before << " KiB, peak " << peak << " KiB";
}

// ---------------------------------------------------------------------------

class RunningServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_.emplace(server_binary, std::vector<std::string>{"unix://" + path_}, plain());
        ASSERT_TRUE(server_->wait_for_output("Listening on: ")) << server_->stderr_text();
    }

    TempDir dir_;
    std::string path_ = dir_.file("s.sock");
    std::optional<ServerProcess> server_;
};

// A client that connects and closes without a command ends its connection
// with a report; the next one gets the next number.
TEST_F(RunningServerTest, ConnectionsAreNumberedAndLogTheirEnd) {
    for (int id = 0; id < 3; ++id) {
        SCOPED_TRACE(id);
        {
            const Fd client = connect_unix(path_);
            ASSERT_TRUE(client.valid());
        }
        ASSERT_TRUE(server_->wait_for_output("INFO Connection closed thread_id=" + std::to_string(id) + "\n"))
            << server_->stdout_text();
    }
    const std::string out = server_->stdout_text();
    std::vector<std::string> expected;
    for (int id = 0; id < 3; ++id) {
        const std::string number = std::to_string(id);
        expected.push_back(" INFO Accepted connection thread_id=" + number + "\n");
        expected.push_back("ERROR Failed to read command\n");
        expected.push_back("ERROR Thread panicked thread_id=" + number + " e=\n");
        expected.push_back("0: \x1b[91mFailed to read command\x1b[0m");
        expected.push_back(" INFO Connection closed thread_id=" + number + "\n");
    }
    EXPECT_TRUE(in_order(out, expected));
    EXPECT_EQ(out.find("thread_id=3"), std::string::npos);
}

TEST_F(RunningServerTest, SigintEndsWithStatusZeroAndLeavesTheSocketFile) {
    // An idle client: nothing waits for it.
    const Fd client = connect_unix(path_);
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(server_->wait_for_output("Accepted connection thread_id=0\n"));
    ASSERT_TRUE(server_->wait_signal_caught(SIGINT));
    const std::string before = server_->stdout_text();

    server_->send_signal(SIGINT);
    const auto status = server_->wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
    EXPECT_EQ(exit_code(status), 0);
    EXPECT_TRUE(is_socket_file(path_));
    EXPECT_EQ(server_->stdout_text(), before);
    EXPECT_EQ(server_->stderr_text(), "");
}

std::vector<int> open_descriptors(pid_t pid) {
    std::vector<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        fds.push_back(std::stoi(entry.path().filename().string()));
    return fds;
}

// User and system time of the process, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name, which may hold blanks: state is field 3.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int number = 3; fields >> field; ++number) {
        if (number == 14) utime = std::stol(field);
        if (number == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

// Out of descriptors, the listener stays readable while accept keeps failing:
// the loop must pause instead of spinning, and resume once accepting works.
TEST_F(RunningServerTest, OutOfDescriptorsPausesAndResumes) {
    const pid_t pid = server_->pid();
    // The first connection also proves the listener open before descriptors
    // are counted.
    std::vector<Fd> clients;
    clients.push_back(connect_unix(path_));
    ASSERT_TRUE(clients.back().valid());
    ASSERT_TRUE(server_->wait_for_output("Accepted connection thread_id=0\n")) << server_->stdout_text();
    const auto fds = open_descriptors(pid);
    ASSERT_FALSE(fds.empty());
    const int highest = *std::max_element(fds.begin(), fds.end());

    // Room for exactly one more connection.
    rlimit original{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &original), 0);
    rlimit tight = original;
    tight.rlim_cur = static_cast<rlim_t>(highest + 1 + 1);
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);

    for (int i = 0; i < 2; ++i) {
        clients.push_back(connect_unix(path_));
        ASSERT_TRUE(clients.back().valid());
    }
    ASSERT_TRUE(server_->wait_for_output("Accepted connection thread_id=1\n"))
        << server_->stdout_text() << server_->stderr_text();
    // Give the loop time to meet the exhausted limit on the third client.
    std::this_thread::sleep_for(200ms);

    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    const auto wall = 500ms;
    const long before = cpu_ticks(pid);
    std::this_thread::sleep_for(wall);
    const long used = cpu_ticks(pid) - before;
    // A spinning loop takes most of a core; a pausing one next to nothing.
    EXPECT_LT(used, ticks_per_second * wall.count() / 1000 / 10) << "ticks of CPU while out of descriptors";
    EXPECT_EQ(server_->stdout_text().find("thread_id=2"), std::string::npos);

    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &original, nullptr), 0);
    EXPECT_TRUE(server_->wait_for_output("INFO Accepted connection thread_id=2\n")) << server_->stdout_text();
}

// ---------------------------------------------------------------------------

// The server takes all the descriptors it may have (a TLS connection holds
// three); its commands start with the limit it was given, on either launch.
TEST(ProcessSetupTest, ServerRaisesItsDescriptorLimitAndCommandsKeepTheirs) {
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    if (original.rlim_max < 1024) GTEST_SKIP() << "a hard limit under 1024";
    rlimit given = original;
    given.rlim_cur = 512;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &given), 0);
    TempDir dir;
    const std::string path = dir.file("s.sock");
    ServerProcess server(server_binary, {"unix://" + path}, plain());
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
    ASSERT_TRUE(server.wait_for_output("Listening on")) << server.stderr_text();

    rlimit raised{};
    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, nullptr, &raised), 0);
    EXPECT_EQ(raised.rlim_cur, original.rlim_max);
    for (const std::optional<std::string>& account :
         {std::optional<std::string>(), std::optional<std::string>("root")}) {
        SCOPED_TRACE(account.value_or("no account"));
        tidewire::client::RunOptions options;
        options.account = account;
        std::optional<tidewire::client::RunResult> result;
        for (int attempt = 0; attempt < 100 && !result; ++attempt) {
            auto outcome = tidewire::client::run_command("unix://" + path, "ulimit -n", options);
            if (auto* ran = std::get_if<tidewire::client::RunResult>(&outcome))
                result = *ran;
            else
                std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->out, "512\n") << result->err;
    }
}

TEST(ProcessSetupTest, ClosedStandardDescriptorsAreReopenedOnDevNull) {
    TempDir dir;
    const std::string path = dir.file("s.sock");
    SpawnOptions options = plain();
    options.closed_descriptors = {0, 1};
    ServerProcess server(server_binary, {"unix://" + path}, options);

    const Fd client = connect_unix(path);
    ASSERT_TRUE(client.valid()) << server.stderr_text();
    for (int fd : {0, 1}) {
        SCOPED_TRACE(fd);
        const auto target =
            std::filesystem::read_symlink("/proc/" + std::to_string(server.pid()) + "/fd/" + std::to_string(fd));
        EXPECT_EQ(target.string(), "/dev/null");
    }
}

TEST(ProcessSetupTest, SigpipeIsIgnored) {
    TempDir dir;
    ServerProcess server(server_binary, {"unix://" + dir.file("s.sock")}, plain());
    ASSERT_TRUE(server.wait_for_output("Listening on: ")) << server.stderr_text();
    std::ifstream status("/proc/" + std::to_string(server.pid()) + "/status");
    std::string line;
    unsigned long long ignored = 0;
    while (std::getline(status, line)) {
        if (line.rfind("SigIgn:", 0) == 0) ignored = std::stoull(line.substr(7), nullptr, 16);
    }
    EXPECT_TRUE((ignored >> (SIGPIPE - 1)) & 1U) << std::hex << ignored;
}

// ---------------------------------------------------------------------------

struct ColourRow {
    const char* name;
    const char* env;  // nullptr: NO_COLOR absent
    bool colour;
};

constexpr ColourRow colour_rows[] = {
    {"NO_COLOR set", "NO_COLOR=1", false},
    {"NO_COLOR empty", "NO_COLOR=", true},
    {"NO_COLOR absent", nullptr, true},
};

TEST(LogOutputTest, LineLayoutAndColours) {
    static const std::regex parsed_url_line(
        R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO Parsed url parsed_url=Url \{ scheme: "unix", )"
        R"(cannot_be_a_base: false, username: "", password: None, host: None, port: None, path: "[^"]*/s\.sock", )"
        R"(query: None, fragment: None \})");
    for (const auto& row : colour_rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        SpawnOptions options;
        if (row.env != nullptr) options.env = {row.env};
        ServerProcess server(server_binary, {"unix://" + dir.file("s.sock")}, options);
        ASSERT_TRUE(server.wait_for_output("Listening on: ")) << server.stderr_text();

        const std::string out = server.stdout_text();
        std::istringstream lines(strip_ansi(out));
        std::string first;
        std::getline(lines, first);
        EXPECT_TRUE(std::regex_match(first, parsed_url_line)) << first;

        EXPECT_EQ(out.find('\x1b') != std::string::npos, row.colour) << out;
        if (row.colour) {
            EXPECT_NE(out.find("\x1b[32m INFO\x1b[0m Parsed url \x1b[3mparsed_url\x1b[0m\x1b[2m=\x1b[0mUrl {"),
                      std::string::npos)
                << out;
        }
    }
}

}  // namespace
