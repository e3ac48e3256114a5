// Making certificates for TLS tests with the scripts in tests/support.
#include "tls_certs.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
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

}  // namespace

void TlsCerts::make(const std::string& dir, const std::string& name, const std::string& client) {
    run_script("make-tls-certs", quoted(dir) + " " + quoted(name) + " " + quoted(client));
}

TlsCerts::TlsCerts(const std::string& name) {
    make(dir(), name, "alice");
    run_script("make-expired-cert", quoted(dir()));
    const std::string other = file("other");
    ::mkdir(other.c_str(), 0700);
    make(other, name, "mallory");
}

}  // namespace tidewire::test
