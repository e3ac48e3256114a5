// Making certificates for TLS tests with the scripts in tests/support.
#include "tls_certs.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>

namespace tidewire::test {
namespace {

// Runs a script of tests/support with its output kept out of the test's.
void run_script(const std::string& script, const std::string& args) {
    const std::string command = "'" TIDEWIRE_TEST_SUPPORT_DIR "/" + script + "' " + args + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("failed: " + command);
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// The date `offset` from now as openssl ca takes it: YYYYMMDDHHMMSSZ.
std::string certificate_date(std::chrono::seconds offset) {
    const std::time_t when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + offset);
    std::tm utc{};
    ::gmtime_r(&when, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &utc);
    return text;
}

}  // namespace

void TlsCerts::make(const std::string& dir, const std::string& name, const std::string& client) {
    run_script("make-tls-certs", quoted(dir) + " " + quoted(name) + " " + quoted(client));
}

void TlsCerts::make_dated(const std::string& name, const std::string& common_name, Use use, std::chrono::seconds from,
                          std::chrono::seconds until, Key key) const {
    run_script("make-dated-cert", quoted(dir()) + " " + quoted(name) + " " + quoted(common_name) + " " +
                                      (use == Use::client ? "client " : "server ") + certificate_date(from) + " " +
                                      certificate_date(until) + (key == Key::ec ? " ec" : " rsa"));
}

TlsCerts::TlsCerts(const std::string& name) {
    make(dir(), name, "alice");
    run_script("make-expired-cert", quoted(dir()));
    const std::string other = file("other");
    ::mkdir(other.c_str(), 0700);
    make(other, name, "mallory");
}

}  // namespace tidewire::test
