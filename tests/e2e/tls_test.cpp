// tls:// end to end: the server, the client library and tidewire-run with client certificates.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback.hpp"
#include "support/raw_client.hpp"
#include "support/scoped_env.hpp"
#include "support/server_process.hpp"
#include "support/text_files.hpp"
#include "support/tls_certs.hpp"
#include "tidewire/client/client.hpp"
#include "tidewire/protocol/frame_cutter.hpp"
#include "tidewire/protocol/protocol.hpp"

using tidewire::test::connect_loopback;
using tidewire::test::frame_of;
using tidewire::test::free_port;
using tidewire::test::random_octets;
using tidewire::test::read_file;
using tidewire::test::ScopedEnv;
using tidewire::test::ServerProcess;
using tidewire::test::SpawnOptions;
using tidewire::test::strip_ansi;
using tidewire::test::TempDir;
using tidewire::test::TlsCerts;
using tidewire::test::write_file;
using namespace std::chrono_literals;
namespace client = tidewire::client;
namespace protocol = tidewire::protocol;

extern char** environ;

namespace {

constexpr const char* server_binary = TIDEWIRE_SERVER_BINARY;
constexpr const char* run_binary = TIDEWIRE_RUN_BINARY;

// Replaces `path` at once, as an operator's `mv` does: a connection never
// sees half a file.
void replace_file(const std::string& path, std::string_view data) {
    write_file(path + ".new", data);
    std::filesystem::rename(path + ".new", path);
}

// Open descriptors of a process.
long descriptor_count(pid_t pid) {
    std::error_code ec;
    long count = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec))
        ++count;
    return count;
}

// True once the process has no more than `count` descriptors open again.
bool wait_for_descriptors(pid_t pid, long count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (descriptor_count(pid) > count) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << descriptor_count(pid) << " descriptors open, " << count << " before";
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

SpawnOptions plain() {
    SpawnOptions options;
    options.env = {"NO_COLOR=1"};
    return options;
}

std::size_t count_of(const std::string& haystack, std::string_view needle) {
    std::size_t count = 0;
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size()))
        ++count;
    return count;
}

// True once the server's standard output holds `text` `times` times.
bool wait_for_count(const ServerProcess& server, std::string_view text, std::size_t times,
                    std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (count_of(server.stdout_text(), text) < times) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

struct CliResult {
    int status = -1;  // the exit status, or -1 for any other end
    std::string out;
    std::string err;
};

// Runs tidewire-run with `args`, `input` as its standard input (a regular
// file) and `env` added to the environment; killed after a minute.
CliResult run_cli(const std::vector<std::string>& args, const std::string& input = {},
                  const std::vector<std::string>& env = {}) {
    TempDir dir;
    write_file(dir.file("in"), input);
    const int in = ::open(dir.file("in").c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    std::vector<std::string> words{run_binary};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, run_binary, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in);
    ::close(out);
    ::close(err);
    CliResult result;
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << run_binary << ": " << std::strerror(spawned);
        return result;
    }
    int wait_status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (::waitpid(pid, &wait_status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "tidewire-run did not end; killed";
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &wait_status, 0);
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    result.out = read_file(dir.file("out"));
    result.err = read_file(dir.file("err"));
    return result;
}

// A blocking TLS client on the OpenSSL API, for what the client library
// never does: connecting without a certificate, ending its stream with
// close_notify while it still reads.
class RawTlsClient {
public:
    // `cert` and `key` empty: no client certificate.
    RawTlsClient(std::uint16_t port, const std::string& ca, const std::string& cert, const std::string& key) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr);
        if (!cert.empty()) {
            SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
            SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
        }
        fd_ = connect_loopback(port);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        handshake_done_ = fd_ >= 0 && SSL_connect(ssl_) == 1;
    }
    ~RawTlsClient() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        if (fd_ >= 0) ::close(fd_);
    }
    RawTlsClient(const RawTlsClient&) = delete;
    RawTlsClient& operator=(const RawTlsClient&) = delete;

    [[nodiscard]] bool handshake_done() const { return handshake_done_; }
    bool send(std::string_view data) { return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) > 0; }
    // Sends close_notify and goes on reading.
    bool close_notify() { return SSL_shutdown(ssl_) >= 0; }
    // The messages until the server ends the stream, and whether it ended
    // with close_notify.
    std::pair<std::vector<protocol::Protocol>, bool> read_to_end() {
        std::vector<protocol::Protocol> messages;
        protocol::FrameCutter cutter;
        for (;;) {
            while (auto item = cutter.next()) {
                if (auto* message = std::get_if<protocol::Protocol>(&*item)) messages.push_back(std::move(*message));
            }
            const auto space = cutter.free_space();
            const int n = SSL_read(ssl_, space.data(), static_cast<int>(space.size()));
            if (n <= 0) return {std::move(messages), SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN};
            cutter.commit(static_cast<std::size_t>(n));
        }
    }

private:
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    bool handshake_done_ = false;
};

// A server on tls://127.0.0.1 with the certificate for localhost. The
// probe that waits for the listener is connection 0.
class TlsServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

    void SetUp() override {
        server_.emplace(server_binary, std::vector<std::string>{server_url()}, plain());
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        int probe = -1;
        while ((probe = connect_loopback(port_)) < 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_GE(probe, 0) << server_->stdout_text() << server_->stderr_text();
        ::close(probe);
        ASSERT_TRUE(wait_for_count(*server_, "TLS handshake failed thread_id=0", 1)) << server_->stdout_text();
    }

    [[nodiscard]] std::string server_url() const {
        return "tls://127.0.0.1:" + std::to_string(port_) + "?cert=" + certs_.file("server.pem") +
               "&key=" + certs_.file("server.key") + "&ca=" + certs_.file("ca.pem");
    }
    // `files` is "cert=...&key=...&ca=..." with names in the certificates' directory.
    [[nodiscard]] std::string client_url(std::string_view cert = "client.pem", std::string_view key = "client.key",
                                         std::string_view ca = "ca.pem", std::string_view host = "localhost") const {
        return "tls://" + std::string(host) + ":" + std::to_string(port_) + "?cert=" + certs_.file(cert) +
               "&key=" + certs_.file(key) + "&ca=" + certs_.file(ca);
    }

    TlsCerts certs_;
    TempDir dir_;
    std::uint16_t port_ = free_port();
    std::optional<ServerProcess> server_;
};

// ---------------------------------------------------------------------------

// 5 MB of random octets through `cat` both ways, from tidewire-run and the
// library; the server names the client's certificate.
TEST_F(TlsServerTest, GoodClientRelaysFiveMegabytesEachWayByteExact) {
    const std::string data = random_octets(5 * 1024 * 1024 + 7, 20261216);
    const CliResult cli = run_cli({client_url(), "cat"}, data);
    EXPECT_EQ(cli.status, 0) << cli.err;
    EXPECT_EQ(cli.out.size(), data.size());
    EXPECT_TRUE(cli.out == data) << "output differs from the input";
    EXPECT_EQ(cli.err, "");

    client::RunOptions options;
    options.input = data;
    auto outcome = client::run_command(client_url(), "cat; echo to-stderr >&2; exit 4", options);
    ASSERT_TRUE(std::holds_alternative<client::RunResult>(outcome)) << std::get<client::ClientError>(outcome).text;
    const auto& result = std::get<client::RunResult>(outcome);
    EXPECT_EQ(result.code, 4);
    EXPECT_TRUE(result.out == data) << "output differs from the input";
    EXPECT_EQ(result.err, "to-stderr\n");

    ASSERT_TRUE(wait_for_count(*server_, "Connection closed thread_id=2", 1)) << server_->stdout_text();
    const std::string log = server_->stdout_text();
    for (const char* id : {"1", "2"}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(std::regex_search(log, std::regex(std::string("INFO TLS client authenticated thread_id=") + id +
                                                      " subject=\"CN=alice\" resumed=(true|false)\n")))
            << log;
        EXPECT_NE(log.find(std::string("INFO Thread finished thread_id=") + id), std::string::npos) << log;
    }
}

struct RefusedRow {
    const char* name;
    enum class Client : std::uint8_t { library, no_certificate, plain_tcp } client;
    const char* cert;  // for the library
    const char* key;
    const char* server_reason;
    const char* client_reason;  // the library's, after "TLS handshake failed: "
};

constexpr RefusedRow refused_rows[] = {
    {"no client certificate", RefusedRow::Client::no_certificate, nullptr, nullptr,
     "peer did not return a certificate (SSL routines)", nullptr},
    {"certificate of another CA", RefusedRow::Client::library, "other/client.pem", "other/client.key",
     "certificate verify failed (SSL routines): unable to get local issuer certificate",
     "tlsv1 alert unknown ca (SSL routines)"},
    {"expired certificate", RefusedRow::Client::library, "expired.pem", "expired.key",
     "certificate verify failed (SSL routines): certificate has expired",
     "sslv3 alert certificate expired (SSL routines)"},
    {"server certificate, not for client authentication", RefusedRow::Client::library, "server.pem", "server.key",
     "certificate verify failed (SSL routines): unsuitable certificate purpose",
     "sslv3 alert unsupported certificate (SSL routines)"},
    {"plain tcp client", RefusedRow::Client::plain_tcp, nullptr, nullptr, "wrong version number (SSL routines)",
     nullptr},
};

// Each sends a command that would create a marker file; none runs, and the
// server logs why with the peer's address.
TEST_F(TlsServerTest, ClientsWithoutAValidCertificateRunNothing) {
    std::size_t failures = 1;  // the probe's
    for (std::size_t i = 0; i < std::size(refused_rows); ++i) {
        const auto& row = refused_rows[i];
        SCOPED_TRACE(row.name);
        const std::string marker = dir_.file("marker-" + std::to_string(i));
        const std::string command = "touch " + marker;
        switch (row.client) {
            case RefusedRow::Client::library: {
                const std::string url = client_url(row.cert, row.key);
                const std::string reason = "cannot connect to " + url + ": TLS handshake failed: " + row.client_reason;
                auto outcome = client::run_command(url, command);
                ASSERT_TRUE(std::holds_alternative<client::ClientError>(outcome));
                EXPECT_EQ(std::get<client::ClientError>(outcome).text, reason);
                const CliResult cli = run_cli({url, command});
                EXPECT_EQ(cli.status, 255);
                EXPECT_EQ(cli.out, "");
                EXPECT_EQ(cli.err, "tidewire-run: " + reason + "\n");
                failures += 2;
                break;
            }
            case RefusedRow::Client::no_certificate: {
                RawTlsClient raw(port_, certs_.file("ca.pem"), "", "");
                // With TLS 1.3 the client's side of the handshake ends
                // before the server has looked at its certificate.
                ASSERT_TRUE(raw.handshake_done());
                (void)raw.send(frame_of(protocol::Command{command, std::nullopt}));
                EXPECT_TRUE(raw.read_to_end().first.empty());
                failures += 1;
                break;
            }
            case RefusedRow::Client::plain_tcp: {
                const int fd = connect_loopback(port_);
                ASSERT_GE(fd, 0);
                const std::string frame = frame_of(protocol::Command{command, std::nullopt});
                EXPECT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
                char buffer[256];
                while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
                }
                ::close(fd);
                failures += 1;
                break;
            }
        }
        ASSERT_TRUE(wait_for_count(*server_, "WARN TLS handshake failed", failures)) << server_->stdout_text();
        const std::string log = server_->stdout_text();
        EXPECT_TRUE(std::regex_search(
            log, std::regex("WARN TLS handshake failed thread_id=\\d+ peer=127\\.0\\.0\\.1:\\d+ reason=\"" +
                            std::regex_replace(row.server_reason, std::regex(R"([()\[\].])"), R"(\$&)") + "\"\n")))
            << log;
        EXPECT_FALSE(std::filesystem::exists(marker));
    }
    const std::string log = server_->stdout_text();
    EXPECT_EQ(log.find("Received command"), std::string::npos) << log;
    EXPECT_EQ(log.find("TLS client authenticated"), std::string::npos) << log;
}

struct ServerNameRow {
    const char* name;
    const char* host;
    const char* query;  // added to the files
    const char* ca;
    const char* reason;
};

constexpr ServerNameRow server_name_rows[] = {
    {"address not in the certificate", "127.0.0.1", "", "ca.pem",
     "certificate verify failed (SSL routines): IP address mismatch"},
    {"name not in the certificate", "localhost", "&name=other.example", "ca.pem",
     "certificate verify failed (SSL routines): hostname mismatch"},
    {"server of another CA", "localhost", "", "other/ca.pem",
     "certificate verify failed (SSL routines): self-signed certificate in certificate chain"},
};

// The client checks the server before it sends anything.
TEST_F(TlsServerTest, ClientRefusesAServerThatIsNotTheOneNamed) {
    for (const auto& row : server_name_rows) {
        SCOPED_TRACE(row.name);
        const std::string url = client_url("client.pem", "client.key", row.ca, row.host) + row.query;
        const std::string reason = "cannot connect to " + url + ": TLS handshake failed: " + row.reason;
        const std::string marker = dir_.file("marker");
        auto outcome = client::run_command(url, "touch " + marker);
        ASSERT_TRUE(std::holds_alternative<client::ClientError>(outcome));
        EXPECT_EQ(std::get<client::ClientError>(outcome).text, reason);
        const CliResult cli = run_cli({url, "touch " + marker});
        EXPECT_EQ(cli.status, 255);
        EXPECT_EQ(cli.err, "tidewire-run: " + reason + "\n");
        EXPECT_FALSE(std::filesystem::exists(marker));
    }
    EXPECT_EQ(server_->stdout_text().find("Received command"), std::string::npos) << server_->stdout_text();
}

// The same server with the files named as they may be: percent-encoded,
// from the environment, the server's name given apart from the host.
TEST_F(TlsServerTest, ClientTakesFilesFromTheQueryOrTheEnvironment) {
    std::filesystem::copy_file(certs_.file("client.pem"), certs_.file("my client.pem"));
    const std::string port = std::to_string(port_);
    const std::string cert = certs_.file("client.pem");
    const std::string key = certs_.file("client.key");
    const std::string ca = certs_.file("ca.pem");
    const std::string other_ca = certs_.file("other/ca.pem");
    struct Row {
        const char* name;
        std::string url;
        // The environment: cert, key and CA, nullptr for unset.
        const std::string* cert;
        const std::string* key;
        const std::string* ca;
    };
    const Row rows[] = {
        {"percent-encoded file name",
         "tls://localhost:" + port + "?cert=" +
             std::regex_replace(certs_.file("my client.pem"), std::regex(" "), "%20") + "&key=" + key + "&ca=" + ca,
         nullptr, nullptr, nullptr},
        {"name apart from the host",
         "tls://127.0.0.1:" + port + "?name=localhost&cert=" + cert + "&key=" + key + "&ca=" + ca, nullptr, nullptr,
         nullptr},
        {"query before the environment", "tls://localhost:" + port + "?ca=" + ca, &cert, &key, &other_ca},
        {"all from the environment", "tls://localhost:" + port, &cert, &key, &ca},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> env;
        if (row.cert != nullptr) env.push_back("TIDEWIRE_TLS_CERT=" + *row.cert);
        if (row.key != nullptr) env.push_back("TIDEWIRE_TLS_KEY=" + *row.key);
        if (row.ca != nullptr) env.push_back("TIDEWIRE_TLS_CA=" + *row.ca);
        const CliResult cli = run_cli({row.url, "echo reached"}, "", env);
        EXPECT_EQ(cli.status, 0) << cli.err;
        EXPECT_EQ(cli.out, "reached\n");

        const ScopedEnv cert_env("TIDEWIRE_TLS_CERT", row.cert != nullptr ? row.cert->c_str() : nullptr);
        const ScopedEnv key_env("TIDEWIRE_TLS_KEY", row.key != nullptr ? row.key->c_str() : nullptr);
        const ScopedEnv ca_env("TIDEWIRE_TLS_CA", row.ca != nullptr ? row.ca->c_str() : nullptr);
        auto outcome = client::run_command(row.url, "echo reached");
        ASSERT_TRUE(std::holds_alternative<client::RunResult>(outcome)) << std::get<client::ClientError>(outcome).text;
        EXPECT_EQ(std::get<client::RunResult>(outcome).out, "reached\n");
    }
}

// The library keeps the session the server issued and resumes it on the
// next connection, which the server still traces to the certificate.
TEST_F(TlsServerTest, ReconnectingClientResumesItsSession) {
    for (int i = 0; i < 2; ++i) {
        auto outcome = client::run_command(client_url(), "true");
        ASSERT_TRUE(std::holds_alternative<client::RunResult>(outcome)) << std::get<client::ClientError>(outcome).text;
    }
    ASSERT_TRUE(wait_for_count(*server_, "Connection closed thread_id=2", 1)) << server_->stdout_text();
    const std::string log = server_->stdout_text();
    EXPECT_NE(log.find("TLS client authenticated thread_id=1 subject=\"CN=alice\" resumed=false"), std::string::npos)
        << log;
    EXPECT_NE(log.find("TLS client authenticated thread_id=2 subject=\"CN=alice\" resumed=true"), std::string::npos)
        << log;
}

// close_notify is the client's half-close: the command's input ends (or
// `cat` would never exit), and the client still gets the exit code (which
// a full close would lose), then the server's close_notify.
TEST_F(TlsServerTest, CloseNotifyIsAHalfCloseThatStillGetsTheExitCode) {
    const long descriptors = descriptor_count(server_->pid());
    RawTlsClient raw(port_, certs_.file("ca.pem"), certs_.file("client.pem"), certs_.file("client.key"));
    ASSERT_TRUE(raw.handshake_done());
    ASSERT_TRUE(raw.send(frame_of(protocol::Command{"cat >/dev/null; exit 7", std::nullopt})));
    ASSERT_TRUE(raw.close_notify());
    auto [messages, clean] = raw.read_to_end();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(protocol::message_log_text(messages.back()), protocol::message_log_text(protocol::Exit{7}));
    EXPECT_TRUE(clean) << "the server did not end with close_notify";
    ASSERT_TRUE(wait_for_count(*server_, "Connection closed thread_id=1", 1)) << server_->stdout_text();
    EXPECT_TRUE(wait_for_descriptors(server_->pid(), descriptors));
}

// A client that goes away mid-command (its unread output makes the close a
// reset) ends its connection as over TCP, leaving nothing open behind.
TEST_F(TlsServerTest, VanishedClientEndsItsConnection) {
    const long descriptors = descriptor_count(server_->pid());
    {
        RawTlsClient raw(port_, certs_.file("ca.pem"), certs_.file("client.pem"), certs_.file("client.key"));
        ASSERT_TRUE(raw.handshake_done());
        ASSERT_TRUE(raw.send(frame_of(protocol::Command{"head -c 1000000 /dev/zero; sleep 1", std::nullopt})));
        ASSERT_TRUE(wait_for_count(*server_, "Received command thread_id=1", 1)) << server_->stdout_text();
    }
    ASSERT_TRUE(wait_for_count(*server_, "Connection closed thread_id=1", 1)) << server_->stdout_text();
    EXPECT_TRUE(wait_for_descriptors(server_->pid(), descriptors));
    auto outcome = client::run_command(client_url(), "echo still serving");
    ASSERT_TRUE(std::holds_alternative<client::RunResult>(outcome)) << std::get<client::ClientError>(outcome).text;
    EXPECT_EQ(std::get<client::RunResult>(outcome).out, "still serving\n");
}

// The connect timeout ends with the handshake: the exchange after it, and
// the pump that carries it, run as long as the command does.
TEST_F(TlsServerTest, ConnectTimeoutDoesNotBoundTheExchange) {
    const CliResult cli = run_cli({"--connect-timeout", "1", client_url(), "sleep 1.5; echo done"});
    EXPECT_EQ(cli.status, 0) << cli.err;
    EXPECT_EQ(cli.out, "done\n");

    auto outcome =
        client::run_command(client_url(), "sleep 1.5; echo done", {}, client::Options{.connect_timeout = 1s});
    ASSERT_TRUE(std::holds_alternative<client::RunResult>(outcome)) << std::get<client::ClientError>(outcome).text;
    EXPECT_EQ(std::get<client::RunResult>(outcome).out, "done\n");
}

// A peer that never speaks TLS is dropped after 10 s; meanwhile the server
// serves others.
TEST_F(TlsServerTest, SlowHandshakeIsDroppedAfterTheTimeoutWhileOthersAreServed) {
    const auto start = std::chrono::steady_clock::now();
    const int idle = connect_loopback(port_);
    ASSERT_GE(idle, 0);
    auto outcome = client::run_command(client_url(), "echo served");
    ASSERT_TRUE(std::holds_alternative<client::RunResult>(outcome)) << std::get<client::ClientError>(outcome).text;
    EXPECT_EQ(std::get<client::RunResult>(outcome).out, "served\n");

    timeval limit{15, 0};
    ::setsockopt(idle, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char octet = 0;
    EXPECT_EQ(::recv(idle, &octet, 1, 0), 0) << "the server did not close the connection";
    const auto waited = std::chrono::steady_clock::now() - start;
    ::close(idle);
    EXPECT_GE(waited, 9500ms);
    EXPECT_LT(waited, 14s);
    EXPECT_TRUE(std::regex_search(server_->stdout_text(),
                                  std::regex("WARN TLS handshake failed thread_id=1 peer=127\\.0\\.0\\.1:\\d+ "
                                             "reason=\"no handshake within 10 s\"\n")))
        << server_->stdout_text();
    EXPECT_TRUE(wait_for_count(*server_, "Connection closed thread_id=1", 1)) << server_->stdout_text();
}

// ---------------------------------------------------------------------------

// New files are used by the next connection once a second has passed; a
// broken one is reported and the previous ones stay.
TEST(TlsRotationTest, NextConnectionUsesChangedFiles) {
    TlsCerts first;
    TempDir second;
    TlsCerts::make(second.path(), "rotated.example", "bob");
    TempDir live;
    for (const char* name : {"server.pem", "server.key", "ca.pem"})
        std::filesystem::copy_file(first.file(name), live.file(name));
    const std::uint16_t port = free_port();
    ServerProcess server(server_binary,
                         {"tls://127.0.0.1:" + std::to_string(port) + "?cert=" + live.file("server.pem") +
                          "&key=" + live.file("server.key") + "&ca=" + live.file("ca.pem")},
                         plain());
    ASSERT_TRUE(server.wait_for_output("Listening on")) << server.stderr_text();
    const auto url = [port](const std::string& dir, const char* name) {
        return "tls://127.0.0.1:" + std::to_string(port) + "?name=" + name + "&cert=" + dir + "/client.pem&key=" + dir +
               "/client.key&ca=" + dir + "/ca.pem";
    };
    const auto runs = [](const std::string& url) {
        auto outcome = client::run_command(url, "echo ok");
        if (auto* error = std::get_if<client::ClientError>(&outcome)) return error->text;
        return std::get<client::RunResult>(outcome).out;
    };
    const std::string first_url = url(first.dir(), "localhost");
    const std::string second_url = url(second.path(), "rotated.example");
    std::string reached;
    for (int i = 0; i < 100 && reached != "ok\n"; ++i) {
        reached = runs(first_url);
        if (reached != "ok\n") std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(reached, "ok\n");
    EXPECT_NE(runs(second_url), "ok\n");

    for (const char* name : {"server.pem", "server.key", "ca.pem"})
        replace_file(live.file(name), read_file(second.file(name)));
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(runs(second_url), "ok\n");
    EXPECT_NE(server.stdout_text().find("INFO Reloaded TLS files"), std::string::npos) << server.stdout_text();
    EXPECT_NE(runs(first_url), "ok\n");

    replace_file(live.file("server.pem"), "not a certificate\n");
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(runs(second_url), "ok\n");
    const std::string log = strip_ansi(server.stdout_text());
    EXPECT_NE(log.find("ERROR Failed to reload TLS files e=\n   0: Failed to load certificate\n   1: no start line "
                       "(PEM routines)\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(count_of(log, "Failed to reload TLS files"), 1U) << "a broken file is reported once";
    EXPECT_EQ(runs(second_url), "ok\n");
    EXPECT_EQ(count_of(server.stdout_text(), "Failed to reload TLS files"), 1U) << server.stdout_text();
}

// ---------------------------------------------------------------------------

struct StartupRow {
    const char* name;
    const char* query;                 // {dir} is the certificates' directory
    std::array<const char*, 3> chain;  // up to the first nullptr
};

constexpr StartupRow startup_rows[] = {
    {"no query", "", {"TLS listener failed", "Missing query key: cert"}},
    {"missing key", "?cert={dir}/server.pem&ca={dir}/ca.pem", {"TLS listener failed", "Missing query key: key"}},
    {"unknown key",
     "?cert={dir}/server.pem&key={dir}/server.key&ca={dir}/ca.pem&pass=x",
     {"TLS listener failed", "Unknown query key: \"pass\""}},
    {"repeated key",
     "?cert={dir}/server.pem&cert={dir}/server.pem",
     {"TLS listener failed", "Repeated query key: cert"}},
    {"unreadable certificate",
     "?cert={dir}/none.pem&key={dir}/server.key&ca={dir}/ca.pem",
     {"TLS listener failed", "Failed to load certificate", "No such file or directory (os error 2)"}},
    {"not a certificate",
     "?cert={dir}/ca.key&key={dir}/server.key&ca={dir}/ca.pem",
     {"TLS listener failed", "Failed to load certificate", "no start line (PEM routines)"}},
    {"key of another certificate",
     "?cert={dir}/server.pem&key={dir}/client.key&ca={dir}/ca.pem",
     {"TLS listener failed", "Failed to load private key", "key values mismatch (x509 certificate routines)"}},
    {"unreadable key",
     "?cert={dir}/server.pem&key={dir}&ca={dir}/ca.pem",
     {"TLS listener failed", "Failed to load private key", "Is a directory (os error 21)"}},
    {"key of another type than the certificate's",
     "?cert={dir}/rsa.pem&key={dir}/server.key&ca={dir}/ca.pem",
     {"TLS listener failed", "Failed to load private key", "key type mismatch (x509 certificate routines)"}},
    {"not a CA bundle",
     "?cert={dir}/server.pem&key={dir}/server.key&ca={dir}/server.key",
     {"TLS listener failed", "Failed to load CA", "no certificate in the file"}},
    {"empty CA file",
     "?cert={dir}/server.pem&key={dir}/server.key&ca={dir}/empty.pem",
     {"TLS listener failed", "Failed to load CA", "no certificate in the file"}},
    {"CA file that is no file",
     "?cert={dir}/server.pem&key={dir}/server.key&ca=/dev/null",
     {"TLS listener failed", "Failed to load CA", "no certificate in the file"}},
    {"unreadable CA",
     "?cert={dir}/server.pem&key={dir}/server.key&ca={dir}/none.pem",
     {"TLS listener failed", "Failed to load CA", "No such file or directory (os error 2)"}},
};

// Status 1 and the chain, before anything listens.
TEST(TlsStartupTest, BadQueryOrFilesEndStartupWithTheChain) {
    TlsCerts certs;
    certs.make_dated("rsa", "localhost", TlsCerts::Use::server, -60s, 24h, TlsCerts::Key::rsa);
    write_file(certs.file("empty.pem"), "");
    for (const auto& row : startup_rows) {
        SCOPED_TRACE(row.name);
        const std::string url = "tls://127.0.0.1:" + std::to_string(free_port()) +
                                std::regex_replace(row.query, std::regex("\\{dir\\}"), certs.dir());
        ServerProcess server(server_binary, {url}, plain());
        const auto status = server.wait_exit();
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
        std::string head = "Error: \n";
        for (std::size_t i = 0; i < row.chain.size() && row.chain[i] != nullptr; ++i)
            head += "   " + std::to_string(i) + ": " + row.chain[i] + "\n";
        head += "\n";
        const std::string err = strip_ansi(server.stderr_text());
        EXPECT_EQ(err.substr(0, head.size()), head) << err;
        EXPECT_EQ(server.stdout_text().find("Listening on"), std::string::npos) << server.stdout_text();
    }
}

// Host, port and bind as for tcp, under the tls context.
TEST(TlsStartupTest, AddressFailuresAreThoseOfTcp) {
    TlsCerts certs;
    const std::string files =
        "?cert=" + certs.file("server.pem") + "&key=" + certs.file("server.key") + "&ca=" + certs.file("ca.pem");
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = tidewire::test::loopback_address(0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string taken = std::to_string(ntohs(address.sin_port));
    struct Row {
        const char* name;
        std::string url;
        std::string head;
        const char* logged;
    };
    const Row rows[] = {
        {"no host", "tls:///x" + files, "Error: \n   0: Host not found\n", nullptr},
        {"no port", "tls://host" + files, "Error: \n   0: Port not found\n", nullptr},
        {"port taken", "tls://127.0.0.1:" + taken + files,
         "Error: \n   0: TLS listener failed\n   1: Failed to bind to socket\n   2: Address already in use (os error "
         "98)\n",
         "INFO Listening on: 127.0.0.1:"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ServerProcess server(server_binary, {row.url}, plain());
        const auto status = server.wait_exit();
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
        const std::string err = strip_ansi(server.stderr_text());
        EXPECT_EQ(err.substr(0, row.head.size()), row.head) << err;
        if (row.logged != nullptr) {
            EXPECT_NE(server.stdout_text().find(row.logged), std::string::npos);
        }
    }
    ::close(holder);
}

// ---------------------------------------------------------------------------

struct ClientSettingsRow {
    const char* name;
    const char* query;  // {dir} is the certificates' directory
    const char* reason;
};

constexpr ClientSettingsRow client_settings_rows[] = {
    {"no certificate", "?key={dir}/client.key&ca={dir}/ca.pem",
     "the socket URL names no cert (query cert= or TIDEWIRE_TLS_CERT)"},
    {"no CA", "?cert={dir}/client.pem&key={dir}/client.key",
     "the socket URL names no ca (query ca= or TIDEWIRE_TLS_CA)"},
    {"unknown key", "?cert={dir}/client.pem&key={dir}/client.key&ca={dir}/ca.pem&verify=no",
     "unknown key 'verify' in the socket URL's query (expected cert, key, ca or name)"},
    {"repeated key", "?ca={dir}/ca.pem&ca={dir}/ca.pem", "the socket URL's query names ca twice"},
    {"empty name",
     "?cert={dir}/client.pem&key={dir}/client.key&ca={dir}/ca.pem&name=", "the socket URL's name is empty"},
    {"unreadable certificate", "?cert={dir}/none.pem&key={dir}/client.key&ca={dir}/ca.pem",
     "cannot load the client certificate {dir}/none.pem: No such file or directory (os error 2)"},
    {"key of another certificate", "?cert={dir}/client.pem&key={dir}/server.key&ca={dir}/ca.pem",
     "cannot load the client key {dir}/server.key: key values mismatch (x509 certificate routines)"},
    {"not a CA bundle", "?cert={dir}/client.pem&key={dir}/client.key&ca={dir}/client.key",
     "cannot load the CA {dir}/client.key: no certificate in the file"},
};

// Settings are checked before connecting: nothing listens on the port.
TEST(TlsClientSettingsTest, BadSettingsAreOneLineAndStatus255) {
    TlsCerts certs;
    const ScopedEnv no_cert("TIDEWIRE_TLS_CERT", nullptr);
    const ScopedEnv no_key("TIDEWIRE_TLS_KEY", nullptr);
    const ScopedEnv no_ca("TIDEWIRE_TLS_CA", nullptr);
    const std::string base = "tls://localhost:" + std::to_string(free_port());
    for (const auto& row : client_settings_rows) {
        SCOPED_TRACE(row.name);
        const auto fill = [&](const char* text) {
            return std::regex_replace(text, std::regex("\\{dir\\}"), certs.dir());
        };
        const std::string url = base + fill(row.query);
        const std::string reason = "cannot connect to " + url + ": " + fill(row.reason);
        auto outcome = client::run_command(url, "true");
        ASSERT_TRUE(std::holds_alternative<client::ClientError>(outcome));
        EXPECT_EQ(std::get<client::ClientError>(outcome).text, reason);
        const CliResult cli = run_cli({url, "true"});
        EXPECT_EQ(cli.status, 255);
        EXPECT_EQ(cli.err, "tidewire-run: " + reason + "\n");
    }
}

}  // namespace
