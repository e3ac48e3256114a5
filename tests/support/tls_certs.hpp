// Certificates for TLS tests, made by the README's openssl commands in a temporary directory.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "support/server_process.hpp"

namespace tidewire::test {

// In dir(): ca.pem, server.pem and server.key for `name`, client.pem and
// client.key for CN=alice; other/ holds the same from a second CA (client
// CN=mallory); expired.pem and expired.key are a client certificate of the
// first CA that expired in 2020. Throws when openssl fails.
class TlsCerts {
public:
    explicit TlsCerts(const std::string& name = "localhost");

    [[nodiscard]] const std::string& dir() const noexcept { return dir_.path(); }
    [[nodiscard]] std::string file(std::string_view name) const { return dir_.file(name); }

    // Makes the README's set for `name` and `client` in `dir` (which must exist).
    static void make(const std::string& dir, const std::string& name, const std::string& client);

    enum class Use { client, server };
    enum class Key { ec, rsa };
    // Makes `name`.pem and `name`.key in dir(), signed by its CA, for
    // `common_name`, valid from `from` to `until` (offsets from now, in the
    // past when negative).
    void make_dated(const std::string& name, const std::string& common_name, Use use, std::chrono::seconds from,
                    std::chrono::seconds until, Key key = Key::ec) const;

private:
    TempDir dir_;
};

}  // namespace tidewire::test
