// Who may run what: the access policy against the real server, per kind of peer, and its reload.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback.hpp"
#include "support/server_process.hpp"
#include "support/text_files.hpp"
#include "support/tls_certs.hpp"
#include "tidewire/client/client.hpp"

using tidewire::test::eventually;
using tidewire::test::free_port;
using tidewire::test::read_file;
using tidewire::test::ServerProcess;
using tidewire::test::SpawnOptions;
using tidewire::test::strip_ansi;
using tidewire::test::TempDir;
using tidewire::test::TlsCerts;
using tidewire::test::write_file;
using namespace std::chrono_literals;
namespace client = tidewire::client;

namespace {

constexpr const char* server_binary = TIDEWIRE_SERVER_BINARY;
constexpr const char* run_binary = TIDEWIRE_RUN_BINARY;

constexpr const char* ops_group = "tidewire-test-ops";
constexpr const char* member_user = "tidewire-test-member";

// The output of a shell command, or nothing when it failed.
std::optional<std::string> shell_output(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    std::array<char, 256> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
    const int status = ::pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

// A user of its own in a group of its own, made for the suite and removed after it.
class ThrowawayMember {
public:
    ThrowawayMember() {
        remove();
        made_ = std::system((std::string("groupadd ") + ops_group + " && useradd -M -N -g nogroup -G " + ops_group +
                             " -s /bin/sh " + member_user + " 2>/dev/null")
                                .c_str()) == 0;
    }
    ~ThrowawayMember() { remove(); }
    ThrowawayMember(const ThrowawayMember&) = delete;
    ThrowawayMember& operator=(const ThrowawayMember&) = delete;
    [[nodiscard]] bool made() const noexcept { return made_; }

private:
    static void remove() {
        (void)std::system(
            (std::string("userdel ") + member_user + " 2>/dev/null; groupdel " + ops_group + " 2>/dev/null").c_str());
    }
    bool made_ = false;
};

enum class Peer { root, nobody, member, admin_cert, ci_cert, pinned_cert, other_cert, loopback_tcp };

struct DecisionRow {
    Peer peer;
    const char* account;  // nullptr: the command names none
    bool runs;
    const char* refused_as;  // the account the refusal names
};

// The policy below, against what each kind of peer asks for.
constexpr DecisionRow decision_rows[] = {
    {Peer::root, nullptr, true, nullptr},
    {Peer::root, "nobody:nogroup", false, "nobody:nogroup"},
    {Peer::nobody, "nobody:nogroup", true, nullptr},
    {Peer::nobody, nullptr, false, "root:root"},
    {Peer::nobody, "root", false, "root"},
    {Peer::member, "root", true, nullptr},
    {Peer::member, nullptr, true, nullptr},
    {Peer::admin_cert, nullptr, true, nullptr},
    {Peer::admin_cert, "nobody:nogroup", true, nullptr},
    {Peer::ci_cert, "nobody:nogroup", true, nullptr},
    {Peer::ci_cert, "root", false, "root"},
    {Peer::ci_cert, nullptr, false, "root:root"},
    {Peer::pinned_cert, "www-data:www-data", true, nullptr},
    {Peer::pinned_cert, "nobody:nogroup", false, "nobody:nogroup"},
    {Peer::other_cert, nullptr, false, "root:root"},
    {Peer::loopback_tcp, "nobody:nogroup", true, nullptr},
    {Peer::loopback_tcp, "nobody", false, "nobody"},
    {Peer::loopback_tcp, nullptr, false, "root:root"},
};

const char* peer_name(Peer peer) {
    switch (peer) {
        case Peer::root: return "unix peer root";
        case Peer::nobody: return "unix peer nobody";
        case Peer::member: return "unix peer in the ops group";
        case Peer::admin_cert: return "certificate CN=admin-alice";
        case Peer::ci_cert: return "certificate with SAN ci.example.org";
        case Peer::pinned_cert: return "certificate pinned by fingerprint";
        case Peer::other_cert: return "certificate CN=alice, in no rule";
        case Peer::loopback_tcp: return "tcp from loopback";
    }
    return "?";
}

struct Outcome {
    int code = -2;
    std::string err;
};

// A unix (mode 0666), a tls and a tcp server under one policy file, and
// clients of each kind: a local user through tidewire-run under runuser,
// root and the network clients through the client library.
class PolicyServers {
public:
    PolicyServers(const TlsCerts& certs, const TempDir& dir, const std::string& policy)
        : certs_(certs),
          dir_(dir),
          unix_path_(dir.file("s.sock")),
          tls_port_(free_port()),
          tcp_port_(free_port()),
          unix_(server_binary, {"unix://" + unix_path_, "-p", "438", "-a", policy}, plain()),
          tls_(server_binary,
               {"tls://127.0.0.1:" + std::to_string(tls_port_) + "?cert=" + certs.file("server.pem") +
                    "&key=" + certs.file("server.key") + "&ca=" + certs.file("ca.pem"),
                "-a", policy},
               plain()),
          tcp_(server_binary, {"tcp://127.0.0.1:" + std::to_string(tcp_port_), "-a", policy}, plain()) {}

    [[nodiscard]] bool listening() {
        return unix_.wait_for_output("Listening on") && tls_.wait_for_output("Listening on") &&
               tcp_.wait_for_output("Listening on");
    }

    // `command` run by a local user on the Unix socket.
    Outcome as_local_user(const std::string& user, const char* account, const std::string& command) const {
        const std::string out_file = dir_.file("cli-out");
        const std::string line = "runuser -u " + user + " -- '" + run_binary + "' " +
                                 (account ? std::string("-u ") + account : "") + " unix://" + unix_path_ + " '" +
                                 command + "' 2>" + out_file;
        const int status = std::system(line.c_str());
        return Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -2, read_file(out_file)};
    }
    Outcome as_root(const char* account, const std::string& command) const {
        return run("unix://" + unix_path_, account, command);
    }
    // With the client certificate `name`.pem of the certificates' directory.
    Outcome with_certificate(const std::string& name, const char* account, const std::string& command) const {
        return run("tls://127.0.0.1:" + std::to_string(tls_port_) + "?name=localhost&cert=" + certs_.file(name) +
                       ".pem&key=" + certs_.file(name) + ".key&ca=" + certs_.file("ca.pem"),
                   account, command);
    }
    Outcome over_tcp(const char* account, const std::string& command) const {
        return run("tcp://127.0.0.1:" + std::to_string(tcp_port_), account, command);
    }

    [[nodiscard]] std::string unix_log() const { return strip_ansi(unix_.stdout_text()); }
    [[nodiscard]] std::string tls_log() const { return strip_ansi(tls_.stdout_text()); }
    [[nodiscard]] std::string tcp_log() const { return strip_ansi(tcp_.stdout_text()); }

private:
    static SpawnOptions plain() { return SpawnOptions{{"NO_COLOR=1"}, {}, {}, {}}; }

    static Outcome run(const std::string& url, const char* account, const std::string& command) {
        client::RunOptions options;
        if (account != nullptr) options.account = account;
        auto result = client::run_command(url, command, options);
        if (auto* error = std::get_if<client::ClientError>(&result)) return Outcome{-2, error->text};
        const auto& ran = std::get<client::RunResult>(result);
        return Outcome{ran.code, ran.err};
    }

    const TlsCerts& certs_;
    const TempDir& dir_;
    std::string unix_path_;
    std::uint16_t tls_port_;
    std::uint16_t tcp_port_;
    ServerProcess unix_;
    ServerProcess tls_;
    ServerProcess tcp_;
};

std::string fingerprint_of(const std::string& cert) {
    const auto printed = shell_output("openssl x509 -noout -fingerprint -sha256 -in '" + cert + "'");
    return printed ? printed->substr(printed->find('=') + 1, 95) : std::string();
}

// The refusal, or the run, that `row` expects.
void expect_decision(const Outcome& outcome, bool runs, const char* refused_as, bool through_cli,
                     const std::string& marker) {
    if (runs) {
        EXPECT_EQ(outcome.code, 0) << outcome.err;
        EXPECT_TRUE(std::filesystem::exists(marker));
        return;
    }
    const std::string refusal = std::string("Not allowed to run as ") + refused_as + "\n";
    EXPECT_EQ(outcome.code, through_cli ? 255 : -1);
    EXPECT_EQ(outcome.err.substr(0, refusal.size()), refusal);
    EXPECT_FALSE(std::filesystem::exists(marker)) << "a refused command ran";
}

// Every kind of peer against three servers (unix, tls, tcp) under one
// policy: a command runs as an account a rule allows that peer, and is
// refused otherwise with its account named and nothing run.
TEST(PolicyTest, EachPeerRunsAsWhatItsRuleAllowsAndNothingElse) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: it switches users";
    ThrowawayMember member;
    if (!member.made()) GTEST_SKIP() << "cannot make a throwaway user (useradd)";
    TlsCerts certs;
    certs.make_dated("admin", "admin-alice", TlsCerts::Use::client, -60s, 24h);
    certs.make_dated("ci", "ci.example.org", TlsCerts::Use::client, -60s, 24h);
    certs.make_dated("pinned", "bob", TlsCerts::Use::client, -60s, 24h);
    const std::string pinned = fingerprint_of(certs.file("pinned.pem"));
    ASSERT_EQ(pinned.size(), 95U);

    TempDir dir;
    ::chmod(dir.path().c_str(), 01777);  // markers of commands run as nobody
    const std::string policy = dir.file("allow");
    write_file(policy, "unix-group=" + std::string(ops_group) +
                           "   *\n"
                           "unix-user=*       self\n"
                           "unix-uid=0        root:root\n"
                           "cert-cn=admin-*   *\n"
                           "cert-san=ci.example.org  nobody:nogroup\n"
                           "cert-fingerprint=sha256:" +
                           pinned +
                           "  www-data:www-data\n"
                           "tcp-from=127.0.0.0/8     nobody:nogroup\n");
    PolicyServers servers(certs, dir, policy);
    ASSERT_TRUE(servers.listening());

    for (std::size_t i = 0; i < std::size(decision_rows); ++i) {
        const auto& row = decision_rows[i];
        SCOPED_TRACE(std::string(peer_name(row.peer)) + " as " + (row.account ? row.account : "no account"));
        const std::string marker = dir.file("marker-" + std::to_string(i));
        const std::string command = "touch " + marker;
        Outcome outcome;
        switch (row.peer) {
            case Peer::root: outcome = servers.as_root(row.account, command); break;
            case Peer::nobody: outcome = servers.as_local_user("nobody", row.account, command); break;
            case Peer::member: outcome = servers.as_local_user(member_user, row.account, command); break;
            case Peer::admin_cert: outcome = servers.with_certificate("admin", row.account, command); break;
            case Peer::ci_cert: outcome = servers.with_certificate("ci", row.account, command); break;
            case Peer::pinned_cert: outcome = servers.with_certificate("pinned", row.account, command); break;
            case Peer::other_cert: outcome = servers.with_certificate("client", row.account, command); break;
            case Peer::loopback_tcp: outcome = servers.over_tcp(row.account, command); break;
        }
        expect_decision(outcome, row.runs, row.refused_as, row.peer == Peer::nobody || row.peer == Peer::member,
                        marker);
    }
    const std::string unix_log = servers.unix_log();
    EXPECT_TRUE(std::regex_search(unix_log, std::regex("INFO Peer identified thread_id=\\d+ identity=unix uid=65534 "
                                                       "gid=65534 user=nobody group=nogroup\n")))
        << unix_log;
    EXPECT_TRUE(std::regex_search(unix_log, std::regex("WARN Command refused thread_id=\\d+ identity=unix uid=65534 "
                                                       "gid=65534 user=nobody group=nogroup account=\"root\"\n")))
        << unix_log;
    const std::string tls_log = servers.tls_log();
    EXPECT_TRUE(std::regex_search(tls_log, std::regex("INFO Peer identified thread_id=\\d+ identity=tls cn=alice "
                                                      "fingerprint=sha256:[0-9a-f]{64}")))
        << tls_log;
    const std::string tcp_log = servers.tcp_log();
    EXPECT_TRUE(std::regex_search(
        tcp_log, std::regex("INFO Peer identified thread_id=\\d+ identity=tcp 127\\.0\\.0\\.1:\\d+\n")))
        << tcp_log;
    // The refusal is decided before anything is looked up.
    EXPECT_EQ(tcp_log.find("Failed to set user and group"), std::string::npos) << tcp_log;
}

// A changed policy takes effect for the next connection; a broken one, or
// one others may write, is reported with its reason and the one before
// stays.
TEST(PolicyTest, ReloadTakesGoodChangesAndKeepsTheLastGoodPolicy) {
    TempDir dir;
    const std::string policy = dir.file("allow");
    const auto replace = [&](const std::string& text) {
        write_file(policy + ".new", text);
        ::chmod((policy + ".new").c_str(), 0644);
        std::filesystem::rename(policy + ".new", policy);
    };
    replace("any nobody:nogroup\n");
    const std::string path = dir.file("s.sock");
    ServerProcess server(server_binary, {"unix://" + path, "-a", policy}, SpawnOptions{{"NO_COLOR=1"}, {}, {}, {}});
    ASSERT_TRUE(server.wait_for_output("Listening on")) << server.stderr_text();
    const auto logged = [&](const std::regex& pattern) {
        return eventually([&] { return std::regex_search(strip_ansi(server.stdout_text()), pattern); }, 5s);
    };
    const auto code = [&] {
        for (int attempt = 0; attempt < 100; ++attempt) {
            auto result = client::run_command("unix://" + path, "true");
            if (auto* ran = std::get_if<client::RunResult>(&result)) return ran->code;
            std::this_thread::sleep_for(20ms);
        }
        return -2;
    };
    ASSERT_EQ(code(), -1) << "root:root is not in the first policy";

    replace("# now the server's own account too\nany nobody:nogroup root:root\n");
    EXPECT_TRUE(eventually([&] { return code() == 0; }, 5s)) << strip_ansi(server.stdout_text());
    EXPECT_TRUE(server.wait_for_output("INFO Reloaded access policy path=\"" + policy + "\" rules=1"));

    replace("any nobody:nogroup\ncert-name=x root:root\n");
    EXPECT_TRUE(
        logged(std::regex("ERROR Failed to reload access policy e=\n   0: Failed to load policy\n   1: "
                          "[^\n]*allow:2: ")))
        << strip_ansi(server.stdout_text());
    EXPECT_EQ(code(), 0) << "the last good policy stays";

    replace("any nobody:nogroup\n");
    ::chmod(policy.c_str(), 0664);
    EXPECT_TRUE(
        logged(std::regex("ERROR Failed to reload access policy e=\n   0: Failed to load policy\n   1: "
                          "[^\n]*writ")))
        << strip_ansi(server.stdout_text());
    EXPECT_EQ(code(), 0) << "a file others may write is not taken";
}

// The README's worked example, as it stands there, decides as its table says.
TEST(PolicyTest, ReadmeExampleDecidesAsTheReadmeSays) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: it switches users";
    const std::string readme = read_file(TIDEWIRE_README);
    const std::string opening = "<<'RULES'\n";
    const auto begin = readme.find(opening);
    const auto end = readme.find("\nRULES\n", begin);
    ASSERT_TRUE(begin != std::string::npos && end != std::string::npos) << "no example policy in the README";
    std::string rules = readme.substr(begin + opening.size(), end + 1 - begin - opening.size());

    TlsCerts certs;
    certs.make_dated("admin", "admin-carol", TlsCerts::Use::client, -60s, 24h);
    certs.make_dated("ci", "ci-runner", TlsCerts::Use::client, -60s, 24h);
    certs.make_dated("monitor", "monitor.example.org", TlsCerts::Use::client, -60s, 24h);
    // The README's fingerprint stands for the CI runner's certificate.
    const std::regex fingerprint("sha256:[0-9A-F:]{95}");
    ASSERT_TRUE(std::regex_search(rules, fingerprint));
    rules = std::regex_replace(rules, fingerprint, "sha256:" + fingerprint_of(certs.file("ci.pem")));

    TempDir dir;
    ::chmod(dir.path().c_str(), 01777);
    const std::string policy = dir.file("allow");
    write_file(policy, rules);
    const auto checked = shell_output(std::string("'") + server_binary + "' --check-allow '" + policy + "'");
    ASSERT_TRUE(checked.has_value()) << "--check-allow refused the README's example";
    EXPECT_EQ(std::count(checked->begin(), checked->end(), '\n'), 4);

    PolicyServers servers(certs, dir, policy);
    ASSERT_TRUE(servers.listening());
    int marker_number = 0;
    const auto expect = [&](const std::function<Outcome(const std::string&)>& run, bool runs, const char* refused_as,
                            bool through_cli) {
        const std::string marker = dir.file("marker-" + std::to_string(marker_number++));
        expect_decision(run("touch " + marker), runs, refused_as, through_cli, marker);
    };
    using C = const std::string&;
    SCOPED_TRACE("a local user (nobody)");
    expect([&](C c) { return servers.as_local_user("nobody", "nobody:nogroup", c); }, true, nullptr, true);
    expect([&](C c) { return servers.as_local_user("nobody", nullptr, c); }, false, "root:root", true);
    expect([&](C c) { return servers.as_local_user("nobody", "root", c); }, false, "root", true);
    SCOPED_TRACE("root, on the socket");
    expect([&](C c) { return servers.as_root(nullptr, c); }, true, nullptr, false);
    SCOPED_TRACE("an administrator's certificate");
    expect([&](C c) { return servers.with_certificate("admin", "root", c); }, true, nullptr, false);
    expect([&](C c) { return servers.with_certificate("admin", "nobody:nogroup", c); }, true, nullptr, false);
    SCOPED_TRACE("the CI runner's certificate");
    expect([&](C c) { return servers.with_certificate("ci", nullptr, c); }, false, "root:root", false);
    expect([&](C c) { return servers.with_certificate("ci", "nobody:nogroup", c); }, false, "nobody:nogroup", false);
    // deploy:deploy is allowed: what follows is the account's own look-up.
    const Outcome deploy = servers.with_certificate("ci", "deploy:deploy", "true");
    EXPECT_EQ(deploy.err.find("Not allowed"), std::string::npos) << deploy.err;
    SCOPED_TRACE("the monitoring host's certificate");
    expect([&](C c) { return servers.with_certificate("monitor", "nobody:nogroup", c); }, true, nullptr, false);
    expect([&](C c) { return servers.with_certificate("monitor", "root", c); }, false, "root", false);
    SCOPED_TRACE("another certificate of the CA");
    expect([&](C c) { return servers.with_certificate("client", nullptr, c); }, false, "root:root", false);
}

}  // namespace
