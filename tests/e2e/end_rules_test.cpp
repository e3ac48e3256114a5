// How an exchange's connection ends, the same over every transport: unix, tcp and tls (1.3 and 1.2).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback.hpp"
#include "support/raw_client.hpp"
#include "support/server_process.hpp"
#include "support/text_files.hpp"
#include "support/tls_certs.hpp"
#include "tidewire/protocol/protocol.hpp"

using tidewire::test::end_name;
using tidewire::test::frame_of;
using tidewire::test::free_port;
using tidewire::test::RawClient;
using tidewire::test::RawTarget;
using tidewire::test::ServerProcess;
using tidewire::test::SpawnOptions;
using tidewire::test::TempDir;
using tidewire::test::TlsCerts;
using namespace std::chrono_literals;
namespace protocol = tidewire::protocol;

namespace {

constexpr const char* server_binary = TIDEWIRE_SERVER_BINARY;
constexpr const char* run_binary = TIDEWIRE_RUN_BINARY;

enum class Transport { unix_socket, tcp, tls, tls12 };

struct TransportRow {
    Transport transport;
    const char* name;
};
constexpr std::array<TransportRow, 4> transports{{
    {Transport::unix_socket, "unix"},
    {Transport::tcp, "tcp"},
    {Transport::tls, "tls"},
    {Transport::tls12, "tls 1.2"},
}};

int runs() {
    const char* soak = std::getenv("TIDEWIRE_SOAK");
    return soak != nullptr && *soak != '\0' && std::string_view(soak) != "0" ? 50 : 5;
}

std::string stdin_frames(std::size_t octets) {
    const std::string frame = frame_of(protocol::Stdin{protocol::Bytes(64 * 1024, 0)});
    std::string frames;
    for (std::size_t sent = 0; sent < octets; sent += 64 * 1024) frames += frame;
    return frames;
}

std::size_t stdout_octets(const std::vector<protocol::Protocol>& messages) {
    std::size_t total = 0;
    for (const auto& message : messages) {
        if (const auto* out = std::get_if<protocol::Stdout>(&message)) total += out->data.size();
    }
    return total;
}

std::optional<std::int32_t> exit_code(const RawClient& client) {
    if (!client.exit_received()) return std::nullopt;
    return std::get<protocol::Exit>(client.messages().back()).code;
}

// One server per transport, each serving every test of the suite.
class EndRulesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::signal(SIGPIPE, SIG_IGN);
        state_ = new State;
        const SpawnOptions quiet{{"NO_COLOR=1"}, {}, {}, {}};
        state_->unix_server.emplace(server_binary, std::vector<std::string>{"unix://" + unix_path(), "-l", "0"}, quiet);
        state_->tcp_server.emplace(
            server_binary, std::vector<std::string>{"tcp://127.0.0.1:" + std::to_string(state_->tcp_port), "-l", "0"},
            quiet);
        state_->tls_server.emplace(
            server_binary,
            std::vector<std::string>{"tls://127.0.0.1:" + std::to_string(state_->tls_port) +
                                         "?cert=" + certs().file("server.pem") + "&key=" + certs().file("server.key") +
                                         "&ca=" + certs().file("ca.pem"),
                                     "-l", "0"},
            quiet);
    }
    static void TearDownTestSuite() {
        delete state_;
        state_ = nullptr;
    }

    void SetUp() override {
        for (const auto& row : transports) {
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (!RawClient(target(row.transport)).connected()) {
                ASSERT_LT(std::chrono::steady_clock::now(), deadline) << row.name << " server is not serving";
                std::this_thread::sleep_for(20ms);
            }
        }
    }

    static const TlsCerts& certs() { return state_->certs; }
    static std::string unix_path() { return state_->dir.file("s.sock"); }
    static std::string temp_file(std::string_view name) { return state_->dir.file(name); }

    static RawTarget target(Transport transport) {
        switch (transport) {
            case Transport::unix_socket: return RawTarget::unix_socket(unix_path());
            case Transport::tcp: return RawTarget::tcp(state_->tcp_port);
            case Transport::tls:
            case Transport::tls12:
                return RawTarget::tls_with(state_->tls_port, certs().file("ca.pem"), certs().file("client.pem"),
                                           certs().file("client.key"),
                                           transport == Transport::tls12 ? TLS1_2_VERSION : 0);
        }
        return {};
    }

    static std::string url(Transport transport) {
        switch (transport) {
            case Transport::unix_socket: return "unix://" + unix_path();
            case Transport::tcp: return "tcp://127.0.0.1:" + std::to_string(state_->tcp_port);
            case Transport::tls:
            case Transport::tls12:
                return "tls://127.0.0.1:" + std::to_string(state_->tls_port) + "?cert=" + certs().file("client.pem") +
                       "&key=" + certs().file("client.key") + "&ca=" + certs().file("ca.pem") + "&name=localhost";
        }
        return {};
    }

    static std::string server_log(Transport transport) {
        const auto& server = transport == Transport::unix_socket ? state_->unix_server
                             : transport == Transport::tcp       ? state_->tcp_server
                                                                 : state_->tls_server;
        return server->stdout_text() + server->stderr_text();
    }

private:
    struct State {
        TlsCerts certs;
        TempDir dir;
        std::uint16_t tcp_port = free_port();
        std::uint16_t tls_port = free_port();
        std::optional<ServerProcess> unix_server;
        std::optional<ServerProcess> tcp_server;
        std::optional<ServerProcess> tls_server;
    };
    static inline State* state_ = nullptr;
};

// The client streams far more input than the command reads; the command
// writes 4 MB and exits while input still flows. Everything it wrote and
// its code arrive, then an end of stream: the input left over is read and
// dropped, never answered with a reset that would throw output away.
TEST_F(EndRulesTest, StreamingClientGetsEveryOctetTheCodeAndACleanEnd) {
    const std::string command = frame_of(protocol::Command{"head -c 4000000 /dev/zero; exit 3", std::nullopt});
    const std::string chunk = stdin_frames(1 << 20);
    for (const auto& row : transports) {
        for (int run = 0; run < runs(); ++run) {
            SCOPED_TRACE(std::string(row.name) + ", run " + std::to_string(run));
            RawClient client(target(row.transport));
            ASSERT_TRUE(client.connected());
            bool sent = client.send(command);
            // As a client does: input until the exit code comes.
            for (int megabytes = 0; sent && megabytes < 30 && !client.exit_received(); ++megabytes)
                sent = client.send(chunk);
            EXPECT_TRUE(sent) << "a send failed";
            EXPECT_TRUE(client.end_stream());
            const RawClient::End end = client.read_to_end();
            EXPECT_EQ(exit_code(client), 3);
            EXPECT_EQ(stdout_octets(client.messages()), 4'000'000U);
            EXPECT_EQ(end, RawClient::End::clean) << end_name(end);
        }
    }
}

// The same through tidewire-run, which stops sending at the exit code and
// closes.
TEST_F(EndRulesTest, TidewireRunStreamingInputGetsEveryOctetAndTheCode) {
    for (const auto& row : transports) {
        if (row.transport == Transport::tls12) continue;  // tidewire-run speaks the newest version
        for (int run = 0; run < runs(); ++run) {
            SCOPED_TRACE(std::string(row.name) + ", run " + std::to_string(run));
            // The shell's pipe, as an operator types it.
            const std::string script = temp_file("stream.sh");
            tidewire::test::write_file(script, "head -c 30000000 /dev/zero 2>/dev/null | '" + std::string(run_binary) +
                                                   "' '" + url(row.transport) +
                                                   "' 'head -c 4000000 /dev/zero; exit 3' | wc -c\n"
                                                   "exit ${PIPESTATUS[1]}\n");
            FILE* pipe = ::popen(("bash " + script + " 2>&1").c_str(), "r");
            ASSERT_NE(pipe, nullptr);
            std::string out;
            std::array<char, 256> buffer{};
            while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
            const int status = ::pclose(pipe);
            EXPECT_EQ(out, "4000000\n");
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "status " << status << ": " << out;
        }
    }
}

// A refused command's input, sent before the refusal could be seen: the
// refusal, then an end of stream once the client has gone quiet.
TEST_F(EndRulesTest, RefusalWithInputQueuedIsTheReplyThenAnEndOfStream) {
    const std::string request =
        frame_of(protocol::Command{"true", "tidewire-no-such-user:tidewire-no-such-group"}) + stdin_frames(2 << 20);
    for (const auto& row : transports) {
        SCOPED_TRACE(row.name);
        RawClient client(target(row.transport));
        ASSERT_TRUE(client.connected());
        EXPECT_TRUE(client.send(request));
        const RawClient::End end = client.read_to_end();
        ASSERT_EQ(client.messages().size(), 2U) << server_log(row.transport);
        EXPECT_TRUE(std::holds_alternative<protocol::Stderr>(client.messages().front()));
        EXPECT_EQ(exit_code(client), -1);
        EXPECT_EQ(end, RawClient::End::clean) << end_name(end);
    }
}

// Input sent after the exit code is taken and dropped, as over a plain
// socket, not refused with a broken pipe.
TEST_F(EndRulesTest, InputAfterTheExitCodeIsReadAndDropped) {
    const std::string request = frame_of(protocol::Command{"echo done", std::nullopt}) + frame_of(protocol::StdinEOF{});
    const std::string late = stdin_frames(1 << 20);
    for (const auto& row : transports) {
        SCOPED_TRACE(row.name);
        RawClient client(target(row.transport));
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(request));
        ASSERT_TRUE(client.read_until_exit());
        ASSERT_EQ(exit_code(client), 0);
        EXPECT_TRUE(client.send(late)) << "input after the exit code was refused";
        EXPECT_TRUE(client.end_stream());
        const RawClient::End end = client.read_to_end();
        EXPECT_EQ(end, RawClient::End::clean) << end_name(end);
    }
}

}  // namespace
