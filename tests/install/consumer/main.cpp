// Runs commands on a tidewire server through the installed client library:
// consumer SOCKET_URL exits 0 when both the blocking and the streaming API
// return what the commands produce.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <tidewire/client/client.hpp>

namespace client = tidewire::client;

namespace {

int failures = 0;

void expect(bool ok, const char* what, const std::string& seen) {
    if (ok) return;
    std::fprintf(stderr, "consumer: %s; got \"%s\"\n", what, seen.c_str());
    ++failures;
}

void blocking_command(const std::string& url) {
    client::RunOptions options;
    options.input = "hello\n";
    const auto outcome = client::run_command(url, "tr a-z A-Z; echo to-stderr >&2; exit 3", options);
    if (const auto* error = std::get_if<client::ClientError>(&outcome)) {
        expect(false, "run_command failed", error->text);
        return;
    }
    const auto& result = std::get<client::RunResult>(outcome);
    expect(result.code == 3, "run_command: exit code 3 expected", std::to_string(result.code));
    expect(result.out == "HELLO\n", "run_command: standard output HELLO expected", result.out);
    expect(result.err == "to-stderr\n", "run_command: standard error expected", result.err);
}

asio::awaitable<void> streaming_command(std::string url) {
    auto connected = co_await client::connect(url);
    if (const auto* error = std::get_if<client::ClientError>(&connected)) {
        expect(false, "connect failed", error->text);
        co_return;
    }
    client::Socket socket = std::get<client::Socket>(std::move(connected));

    bool sent = false;
    client::InputSource input = [&sent]() -> asio::awaitable<std::optional<tidewire::protocol::Bytes>> {
        if (sent) co_return std::nullopt;
        sent = true;
        co_return tidewire::protocol::Bytes{'a', 'b', 'c'};
    };
    std::string out;
    client::OutputHandlers output{[&out](std::span<const std::uint8_t> data) { out.append(data.begin(), data.end()); },
                                  nullptr};
    // Named before co_await: GCC 12 can destroy a temporary inside a co_await expression twice.
    auto exchange = client::run_exchange(socket, "wc -c", std::nullopt, std::move(input), std::move(output));
    const auto result = co_await std::move(exchange);
    if (const auto* error = std::get_if<client::ClientError>(&result)) {
        expect(false, "run_exchange failed", error->text);
        co_return;
    }
    expect(std::get<std::int32_t>(result) == 0, "run_exchange: exit code 0 expected",
           std::to_string(std::get<std::int32_t>(result)));
    const auto digits = out.find_first_not_of(' ');
    expect(digits != std::string::npos && out.substr(digits) == "3\n", "run_exchange: wc -c of three octets expected",
           out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: consumer SOCKET_URL\n", stderr);
        return 2;
    }
    const std::string url = argv[1];
    blocking_command(url);

    asio::io_context context;
    bool streamed = false;
    asio::co_spawn(context, streaming_command(url),
                   [&streamed](std::exception_ptr error) { streamed = error == nullptr; });
    context.run();
    expect(streamed, "the streaming exchange did not finish", "");

    if (failures == 0) std::puts("consumer: run_command, connect and run_exchange work");
    return failures == 0 ? 0 : 1;
}
