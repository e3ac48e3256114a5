// What the tls:// edge trusts and what it costs: sessions that end with their certificate, files that can
// serve, accepts that never wait, and pending handshakes with a bound.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback.hpp"
#include "support/proc.hpp"
#include "support/raw_client.hpp"
#include "support/server_process.hpp"
#include "support/text_files.hpp"
#include "support/tls_certs.hpp"
#include "tidewire/client/client.hpp"
#include "tidewire/protocol/protocol.hpp"

using tidewire::test::connect_loopback;
using tidewire::test::eventually;
using tidewire::test::frame_of;
using tidewire::test::free_port;
using tidewire::test::RawClient;
using tidewire::test::RawTarget;
using tidewire::test::read_file;
using tidewire::test::resident_kib;
using tidewire::test::ServerProcess;
using tidewire::test::SpawnOptions;
using tidewire::test::strip_ansi;
using tidewire::test::TempDir;
using tidewire::test::TlsCerts;
using tidewire::test::write_file;
using namespace std::chrono_literals;
namespace client = tidewire::client;
namespace protocol = tidewire::protocol;

namespace {

constexpr const char* server_binary = TIDEWIRE_SERVER_BINARY;
using Use = TlsCerts::Use;

long descriptor_count(pid_t pid) {
    long count = 0;
    if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return count;
}

std::size_t count_of(const std::string& haystack, std::string_view needle) {
    std::size_t count = 0;
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size()))
        ++count;
    return count;
}

// A tls:// server on the files in `dir`, whose listener answers once this returns.
class TlsServer {
public:
    TlsServer(const std::string& dir, std::vector<std::string> env = {}) : port_(free_port()) {
        env.emplace_back("NO_COLOR=1");
        server_.emplace(server_binary,
                        std::vector<std::string>{"tls://127.0.0.1:" + std::to_string(port_) + "?cert=" + dir +
                                                 "/server.pem&key=" + dir + "/server.key&ca=" + dir + "/ca.pem"},
                        SpawnOptions{env, {}, {}, {}});
        (void)server_->wait_for_output("Listening on");
        // The listener binds just after its line.
        (void)eventually([&] {
            const int fd = connect_loopback(port_);
            if (fd >= 0) ::close(fd);
            return fd >= 0;
        });
    }

    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
    [[nodiscard]] ServerProcess& process() { return *server_; }
    [[nodiscard]] std::string log() const { return strip_ansi(server_->stdout_text()); }
    [[nodiscard]] bool wait_for_count(std::string_view text, std::size_t times, std::chrono::milliseconds limit = 10s) {
        return eventually([&] { return count_of(log(), text) >= times; }, limit);
    }
    // The client library's URL for the client certificate in `dir`,
    // checking the server's against the CA in `ca_dir`.
    [[nodiscard]] std::string url(const std::string& dir, const std::string& ca_dir,
                                  const std::string& name = "client") const {
        return "tls://127.0.0.1:" + std::to_string(port_) + "?name=localhost&cert=" + dir + "/" + name +
               ".pem&key=" + dir + "/" + name + ".key&ca=" + ca_dir + "/ca.pem";
    }
    [[nodiscard]] std::string url(const std::string& dir) const { return url(dir, dir); }

private:
    std::uint16_t port_;
    std::optional<ServerProcess> server_;
};

// "ok\n", or why the command did not run.
std::string run_echo(const std::string& url, client::Options options = {}) {
    auto outcome = client::run_command(url, "echo ok", {}, options);
    if (auto* error = std::get_if<client::ClientError>(&outcome)) return error->text;
    return std::get<client::RunResult>(outcome).out;
}

// ---------------------------------------------------------------------------
// Sessions

struct Attempt {
    bool connected = false;
    bool ran = false;
    bool resumed = false;
    std::unique_ptr<SSL_SESSION, void (*)(SSL_SESSION*)> session{nullptr, SSL_SESSION_free};
};

// Runs `true` over a connection that offers `offered`.
Attempt run_true(RawTarget target, SSL_SESSION* offered) {
    target.session = offered;
    RawClient client(target);
    Attempt attempt;
    attempt.connected = client.connected();
    if (!attempt.connected) return attempt;
    attempt.resumed = client.resumed();
    (void)client.send(frame_of(protocol::Command{"true", std::nullopt}) + frame_of(protocol::StdinEOF{}));
    (void)client.read_to_end(10s);
    attempt.ran = client.exit_received();
    attempt.session = client.session();
    return attempt;
}

struct VersionRow {
    const char* name;
    int max_version;
};
constexpr std::array<VersionRow, 2> versions{{{"tls 1.3", 0}, {"tls 1.2", TLS1_2_VERSION}}};

// A client certificate valid for a few more seconds: its session resumes,
// and so does each new one of a TLS 1.3 chain, until the certificate
// expires; then nothing resumes, and the full handshake is refused.
TEST(TlsSessionTest, ResumptionEndsWithTheClientCertificate) {
    TlsCerts certs;
    TlsServer server(certs.dir());
    for (const auto& row : versions) {
        SCOPED_TRACE(row.name);
        const auto expiry = std::chrono::system_clock::now() + 5s;
        certs.make_dated("short", "short-lived", Use::client, -60s, 5s);
        const RawTarget target = RawTarget::tls_with(server.port(), certs.file("ca.pem"), certs.file("short.pem"),
                                                     certs.file("short.key"), row.max_version);
        Attempt first = run_true(target, nullptr);
        ASSERT_TRUE(first.ran);
        EXPECT_FALSE(first.resumed);
        Attempt second = run_true(target, first.session.get());
        ASSERT_TRUE(second.ran);
        EXPECT_TRUE(second.resumed);
        Attempt third = run_true(target, second.session.get());
        ASSERT_TRUE(third.ran);
        EXPECT_TRUE(third.resumed);
        if (row.max_version == 0) {
            // The ticket says so too: not beyond the certificate.
            EXPECT_LE(SSL_SESSION_get_ticket_lifetime_hint(third.session.get()), 5U);
        }

        std::this_thread::sleep_until(expiry + 1500ms);
        const Attempt late = run_true(target, third.session.get());
        EXPECT_FALSE(late.ran) << "a session outlived its certificate";
        EXPECT_FALSE(late.resumed);
        EXPECT_TRUE(server.wait_for_count("certificate has expired", 1)) << server.log();
    }
    EXPECT_EQ(count_of(server.log(), "resumed=true"), 4U) << server.log();
}

// A ticket names at most an hour, and no more than the certificate has left.
TEST(TlsSessionTest, TicketsLastAnHourAtMost) {
    TlsCerts certs;
    TlsServer server(certs.dir());
    const RawTarget lasting =
        RawTarget::tls_with(server.port(), certs.file("ca.pem"), certs.file("client.pem"), certs.file("client.key"));
    const Attempt first = run_true(lasting, nullptr);
    ASSERT_TRUE(first.ran);
    EXPECT_EQ(SSL_SESSION_get_ticket_lifetime_hint(first.session.get()), 3600U);
    const Attempt resumed = run_true(lasting, first.session.get());
    ASSERT_TRUE(resumed.resumed);
    EXPECT_LE(SSL_SESSION_get_ticket_lifetime_hint(resumed.session.get()), 3600U);

    certs.make_dated("ending", "ending", Use::client, -60s, 120s);
    const RawTarget ending =
        RawTarget::tls_with(server.port(), certs.file("ca.pem"), certs.file("ending.pem"), certs.file("ending.key"));
    const Attempt near_its_end = run_true(ending, nullptr);
    ASSERT_TRUE(near_its_end.ran);
    EXPECT_LE(SSL_SESSION_get_ticket_lifetime_hint(near_its_end.session.get()), 120U);
    EXPECT_GE(SSL_SESSION_get_ticket_lifetime_hint(near_its_end.session.get()), 100U);
}

// ---------------------------------------------------------------------------
// Files

void copy_into(const std::string& from, const std::string& to) {
    for (const char* name : {"server.pem", "server.key", "ca.pem"})
        std::filesystem::copy_file(from + "/" + name, to + "/" + name,
                                   std::filesystem::copy_options::overwrite_existing);
}

// Writes `data` into the file in place: the same inode, its modification
// time put back as it was.
void rewrite_in_place(const std::string& path, const std::string& data) {
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct ReloadRow {
    const char* name;
    std::function<void(const TlsCerts&, const std::string& live)> change;
    const char* logged;     // after the change
    bool first_ca_served;   // alice, of the first CA
    bool second_ca_served;  // mallory, of the other
};

// A changed set is taken within a second or two if it can serve; one that
// cannot is reported and the set before stays.
TEST(TlsFilesTest, ReloadTakesOnlyFilesThatCanServe) {
    TlsCerts certs;
    certs.make_dated("rsa", "localhost", Use::server, -60s, 24h * 365, TlsCerts::Key::rsa);
    certs.make_dated("expired-server", "localhost", Use::server, -48h, -24h);
    const std::vector<ReloadRow> rows = {
        {"a certificate of another key type than the key",
         [](const TlsCerts& c, const std::string& live) {
             std::filesystem::copy_file(c.file("rsa.pem"), live + "/server.pem",
                                        std::filesystem::copy_options::overwrite_existing);
         },
         "ERROR Failed to reload TLS files e=\n   0: Failed to load private key\n   1: key type mismatch", true, false},
        {"a CA file emptied in place",
         [](const TlsCerts&, const std::string& live) { rewrite_in_place(live + "/ca.pem", ""); },
         "ERROR Failed to reload TLS files e=\n   0: Failed to load CA\n   1: no certificate in the file", true, false},
        {"another CA written in place, same size and modification time",
         [](const TlsCerts& c, const std::string& live) {
             const std::string first = read_file(live + "/ca.pem");
             std::string second = read_file(c.file("other/ca.pem"));
             // Text outside the certificate's lines is not read.
             ASSERT_LE(second.size() + 1, first.size());
             second.resize(first.size() - 1, '#');
             second += '\n';
             rewrite_in_place(live + "/ca.pem", second);
         },
         "INFO Reloaded TLS files", false, true},
        {"an expired server certificate",
         [](const TlsCerts& c, const std::string& live) {
             std::filesystem::copy_file(c.file("expired-server.key"), live + "/server.key.new");
             std::filesystem::copy_file(c.file("expired-server.pem"), live + "/server.pem.new");
             std::filesystem::rename(live + "/server.key.new", live + "/server.key");
             std::filesystem::rename(live + "/server.pem.new", live + "/server.pem");
         },
         "WARN TLS certificate has expired", false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir live;
        copy_into(certs.dir(), live.path());
        // Room to write another CA over this one in place: two CAs' PEM
        // differ by a few bytes either way (serial, signature length).
        write_file(live.file("ca.pem"), read_file(live.file("ca.pem")) + std::string(63, '#') + '\n');
        TlsServer server(live.path());
        ASSERT_EQ(run_echo(server.url(certs.dir())), "ok\n");
        row.change(certs, live.path());
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_TRUE(server.wait_for_count(row.logged, 1, 5s)) << server.log();
        EXPECT_EQ(run_echo(server.url(certs.dir())) == "ok\n", row.first_ca_served);
        EXPECT_EQ(run_echo(server.url(certs.file("other"), certs.dir())) == "ok\n", row.second_ca_served);
        // Once reported, a broken set is not reported again.
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(count_of(server.log(), "Failed to reload TLS files"), row.logged[0] == 'E' ? 1U : 0U) << server.log();
    }
}

struct ExpiryRow {
    const char* name;
    std::chrono::seconds from;
    std::chrono::seconds until;
    const char* warning;  // nullptr: none
};

// An operator hears of the server's certificate a month before its end,
// and after it, at start-up as at every reload.
TEST(TlsFilesTest, ServerCertificateNearItsEndIsWarnedAbout) {
    TlsCerts certs;
    const std::vector<ExpiryRow> rows = {
        {"expired", -48h, -24h, "WARN TLS certificate has expired file=\""},
        {"ends in 10 days", -60s, 24h * 10, "WARN TLS certificate expires soon file=\""},
        {"ends in 60 days", -60s, 24h * 60, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir live;
        copy_into(certs.dir(), live.path());
        certs.make_dated("dated", "localhost", Use::server, row.from, row.until);
        std::filesystem::copy_file(certs.file("dated.pem"), live.file("server.pem"),
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(certs.file("dated.key"), live.file("server.key"),
                                   std::filesystem::copy_options::overwrite_existing);
        TlsServer server(live.path());
        const std::string log = server.log();
        if (row.warning == nullptr) {
            EXPECT_EQ(log.find("TLS certificate"), std::string::npos) << log;
            continue;
        }
        EXPECT_TRUE(std::regex_search(
            log,
            std::regex(std::string(row.warning) + R"([^"]*/server.pem" not_after=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
            << log;
        EXPECT_LT(log.find(row.warning), log.find("Listening on")) << "warned before serving";
    }
}

// A certificate's subject is the peer's own text: the log takes 1 KiB of it.
TEST(TlsLogTest, LongSubjectIsCutInTheLog) {
    TlsCerts certs;
    std::string subject = "/CN=long";
    for (int i = 0; i < 40; ++i) subject += "/OU=" + std::string(60, static_cast<char>('a' + i % 26));
    const std::string command = "cd '" + certs.dir() +
                                "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc -days 1 "
                                "-subj '" +
                                subject +
                                "' -addext extendedKeyUsage=clientAuth -addext basicConstraints=critical,CA:FALSE "
                                "-CA ca.pem -CAkey ca.key -keyout long.key -out long.pem >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    TlsServer server(certs.dir());
    ASSERT_EQ(run_echo(server.url(certs.dir(), certs.dir(), "long")), "ok\n");
    std::smatch logged;
    const std::string log = server.log();
    ASSERT_TRUE(
        std::regex_search(log, logged, std::regex("TLS client authenticated thread_id=\\d+ subject=\"([^\"]*)\"")))
        << log;
    EXPECT_LE(logged[1].length(), 1024U + 3);
    EXPECT_TRUE(logged[1].str().ends_with("...")) << logged[1];
}

// ---------------------------------------------------------------------------
// Accepting

// Account look-ups that never end fill the blocking pool; the TLS files
// are still looked at every second, and a client that names no account is
// still served, as over tcp.
TEST(TlsAcceptTest, StuckLookUpsDoNotHoldUpAccepting) {
    TlsCerts certs;
    TlsServer server(certs.dir(),
                     {"LD_PRELOAD=" TIDEWIRE_STUCK_DIRECTORY, "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"});
    const RawTarget target =
        RawTarget::tls_with(server.port(), certs.file("ca.pem"), certs.file("client.pem"), certs.file("client.key"));
    std::vector<std::unique_ptr<RawClient>> stuck;
    for (int i = 0; i < 24; ++i) {
        stuck.push_back(std::make_unique<RawClient>(target));
        ASSERT_TRUE(stuck.back()->connected());
        ASSERT_TRUE(
            stuck.back()->send(frame_of(protocol::Command{"true", "tidewire-stuck-user:tidewire-stuck-group"})));
    }
    ASSERT_TRUE(server.wait_for_count("Received command", stuck.size())) << server.log();
    // Past the next look at the files.
    std::this_thread::sleep_for(1500ms);
    client::Options options;
    options.connect_timeout = 5s;
    EXPECT_EQ(run_echo(server.url(certs.dir()), options), "ok\n");
}

// ---------------------------------------------------------------------------
// Pending handshakes

// A connection that sent its ClientHello and waits for the rest of its
// handshake, which never comes.
int stalled_handshake(std::uint16_t port, SSL_CTX* ctx) {
    const int fd = connect_loopback(port);
    if (fd < 0) return -1;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    (void)SSL_connect(ssl);  // sends the hello, then would wait
    SSL_free(ssl);
    return fd;
}

int flood_size() {
    const char* soak = std::getenv("TIDEWIRE_SOAK");
    return soak != nullptr && *soak != '\0' && std::string_view(soak) != "0" ? 1500 : 200;
}

// Silent peers and peers that stop after their ClientHello, more of them
// than may be pending: the oldest are closed for the newest, a good client
// is served meanwhile, and once the flood is gone the server holds what it
// held before it.
TEST(TlsFloodTest, PendingHandshakesAreBoundedAndTheirMemoryGoesBack) {
    TlsCerts certs;
    TlsServer server(certs.dir());
    const pid_t pid = server.process().pid();
    ASSERT_EQ(run_echo(server.url(certs.dir())), "ok\n");
    ASSERT_TRUE(server.wait_for_count("Connection closed", 2)) << server.log();  // the probe's and the echo's
    std::this_thread::sleep_for(300ms);
    const long idle_kib = resident_kib(pid);
    const long idle_descriptors = descriptor_count(pid);

    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    std::vector<int> flood;
    for (int i = 0; i < flood_size(); ++i) {
        flood.push_back(connect_loopback(server.port()));
        flood.push_back(stalled_handshake(server.port(), ctx));
        ASSERT_GE(flood.back(), 0);
    }
    SSL_CTX_free(ctx);
    ASSERT_TRUE(server.wait_for_count("Accepted connection", flood.size() + 2)) << server.log();
    EXPECT_EQ(run_echo(server.url(certs.dir())), "ok\n") << "a good client during the flood";
    // Each pending handshake holds its socket; the rest are closed.
    EXPECT_TRUE(eventually([&] { return descriptor_count(pid) <= idle_descriptors + 256; }))
        << descriptor_count(pid) << " descriptors, " << idle_descriptors << " idle";
    // Once per burst: a burst may end and begin again while the flood arrives
    // (pending handshakes may end while the accept loop lags behind), and
    // may still be on here.
    const std::size_t bursts =
        count_of(server.log(), "Too many TLS handshakes in progress, closing the oldest limit=256");
    const std::size_t ended = count_of(server.log(), "TLS handshakes below their limit again");
    EXPECT_GE(bursts, 1U);
    EXPECT_TRUE(bursts == ended || bursts == ended + 1) << bursts << " bursts, " << ended << " ended\n" << server.log();
    EXPECT_NE(server.log().find("reason=\"closed for a newer handshake: 256 were pending\""), std::string::npos);

    for (const int fd : flood) ::close(fd);
    EXPECT_TRUE(eventually([&] { return descriptor_count(pid) <= idle_descriptors; }))
        << descriptor_count(pid) << " descriptors, " << idle_descriptors << " idle";
    // A few seconds for what the server gives back once the flood is over.
    std::this_thread::sleep_for(3s);
    const long after_kib = resident_kib(pid);
    ::testing::Test::RecordProperty("rss_kib_idle_before_tls_flood", static_cast<int>(idle_kib));
    ::testing::Test::RecordProperty("rss_kib_after_tls_flood", static_cast<int>(after_kib));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LE(after_kib, 2 * idle_kib) << idle_kib << " KiB idle before the flood";
#endif
}

}  // namespace
