// The relay loop: child output to the client, client input to the child.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "child.hpp"
#include "error_report.hpp"
#include "log.hpp"
#include "system_error.hpp"
#include "tidewire/protocol/frame_reader.hpp"
#include "tidewire/protocol/frame_writer.hpp"
#include "unique_fd.hpp"

namespace tidewire {

// A cheap per-thread generator for the fair start position of each look at the sources.
[[nodiscard]] std::uint32_t relay_random() noexcept;

// The three pipe ends the exchange keeps after a launch.
struct ChildPipes {
    UniqueFd input;
    UniqueFd output;
    UniqueFd error;
};

// Relays one running child. The sources are tried without blocking from a
// random start position; only when none is ready does the loop arm readiness
// waits (which consume nothing) and sleep, so losing a race costs no data.
template <class Socket>
class Relay {
public:
    static constexpr auto quiet_period = std::chrono::milliseconds(500);
    // Largest read of a pipe in one pass: cut into chunks of chunk_size.
    static constexpr std::size_t read_size = 64 * 1024;
    static constexpr std::size_t chunk_size = 1024;
    // Stdin messages taken in one pass at most.
    static constexpr int stdin_batch = 64;
    // Capacity of an output pipe once its child writes in bulk.
    static constexpr std::size_t bulk_pipe_size = 1 << 20;

    Relay(Socket& socket, protocol::FrameReader<Socket>& reader, protocol::FrameWriter<Socket>& writer,
          ChildProcess& child, ChildPipes pipes, std::uint32_t thread_id)
        : socket_(socket),
          reader_(reader),
          writer_(writer),
          child_(child),
          thread_id_(thread_id),
          input_(socket.get_executor(), pipes.input.release()),
          output_(socket.get_executor(), pipes.output.release()),
          error_(socket.get_executor(), pipes.error.release()),
          wake_(socket.get_executor()),
          read_buffer_(std::make_unique<std::array<std::uint8_t, read_size>>()) {}

    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Relays until both outputs end, the client's stream ends, or the child has
    // ended and nothing happened for the quiet period. Closes the child's pipes
    // when it returns: nothing reads or feeds them any more, and a child that
    // reads its input to the end, or writes on, must not hold the exchange.
    // What the socket does not take at once stays queued in the writer for
    // the caller's next send (Exit).
    [[nodiscard]] asio::awaitable<std::optional<ErrorReport>> run() {
        auto outcome = co_await loop();
        co_await settle();
        // Output already read goes out now, not only with Exit: the child may
        // run on for long after the relay ends.
        writer_.try_flush();
        for (auto* pipe : {&input_, &output_, &error_}) {
            if (pipe->is_open()) pipe->close();
        }
        co_return outcome;
    }

private:
    enum Source : int { src_stderr, src_stdout, src_client, src_exit, src_quiet, src_count };
    // Not an event source: room in the child's input pipe for pending Stdin data.
    static constexpr int src_input = src_count;
    static constexpr int wait_count = src_count + 1;

    enum class Step : std::uint8_t { none, event, end };

    using Clock = std::chrono::steady_clock;

    asio::awaitable<std::optional<ErrorReport>> loop() {
        for (;;) {
            if (stdout_done_ && stderr_done_) co_return std::nullopt;
            deadline_ = Clock::now() + quiet_period;
            for (;;) {
                if (auto failure = pump_input()) co_return failure;
                Step step = Step::none;
                const int start = static_cast<int>(relay_random() % src_count);
                for (int k = 0; k < src_count && step == Step::none; ++k) {
                    const int source = (start + k) % src_count;
                    if (!enabled(source) || !maybe_ready_[source]) continue;
                    auto result = co_await try_source(source);
                    if (auto* failure = std::get_if<ErrorReport>(&result)) co_return std::move(*failure);
                    step = std::get<Step>(result);
                }
                if (step == Step::end) co_return std::nullopt;
                if (step == Step::event) break;
                if (auto failure = co_await sleep()) co_return failure;
            }
        }
    }

    [[nodiscard]] bool enabled(int source) const noexcept {
        switch (source) {
            case src_stderr: return !stderr_done_;
            case src_stdout: return !stdout_done_;
            // While Stdin data waits for the pipe, the client's next messages wait
            // in the socket: they must not overtake it, and the socket holds them.
            case src_client: return pending_input() == 0;
            case src_exit: return !child_exited_;
            case src_quiet: return child_exited_;
            default: return false;
        }
    }

    asio::awaitable<std::variant<Step, ErrorReport>> try_source(int source) {
        switch (source) {
            case src_stderr: co_return co_await read_output(error_, protocol::DataKind::stderr_data);
            case src_stdout: co_return co_await read_output(output_, protocol::DataKind::stdout_data);
            case src_client: co_return take_client_messages();
            case src_exit:
                if (!child_.poll_exit()) {
                    maybe_ready_[src_exit] = false;
                    co_return Step::none;
                }
                child_exited_ = true;
                TW_LOG(log::Level::debug, "Child exited", log::field::num("thread_id", thread_id_));
                log_event("None");
                co_return Step::event;
            case src_quiet:
                if (Clock::now() < deadline_) co_return Step::none;
                TW_LOG(log::Level::warn, "Child exited but still waiting for stdout and stderr",
                       log::field::num("thread_id", thread_id_));
                co_return Step::end;
            default: co_return Step::none;
        }
    }

    // One read of what the pipe holds, up to read_size, relayed as messages of at
    // most chunk_size in order and written to the client with one call.
    asio::awaitable<std::variant<Step, ErrorReport>> read_output(asio::posix::stream_descriptor& pipe,
                                                                 protocol::DataKind kind) {
        const bool is_err = kind == protocol::DataKind::stderr_data;
        const int source = is_err ? src_stderr : src_stdout;
        const ssize_t n = ::read(pipe.native_handle(), read_buffer_->data(), read_size);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                maybe_ready_[source] = errno == EINTR;
                co_return Step::none;
            }
            co_return ErrorReport::wrap(is_err ? "Failed to read from child stderr" : "Failed to read from child stdout",
                                        SystemError::from_errno(errno).display());
        }
        if (static_cast<std::size_t>(n) == read_size) grow_pipe(pipe, source);
        const std::span<const std::uint8_t> data(read_buffer_->data(), static_cast<std::size_t>(n));
        if (n == 0) {
            log_output(is_err, data, true);
            (is_err ? stderr_done_ : stdout_done_) = true;
            if (auto failure = writer_.queue_data(kind, data)) co_return send_failure(*failure);
        }
        for (std::size_t at = 0; at < data.size(); at += chunk_size) {
            const auto chunk = data.subspan(at, std::min(chunk_size, data.size() - at));
            log_output(is_err, chunk, false);
            if (auto failure = writer_.queue_data(kind, chunk)) co_return send_failure(*failure);
        }
        // Written when the loop is about to sleep, or now once a full read is
        // queued: messages of one pass share a call without waiting for more data.
        if (writer_.pending() >= read_size) {
            if (auto failure = co_await writer_.flush()) co_return send_failure(*failure);
        }
        co_return Step::event;
    }

    // A child that fills the pipe between two reads writes in bulk: a larger
    // pipe lets it run on while we relay, with fewer wake-ups on both sides.
    // Only such pipes grow, as pipe memory counts against the user's limits;
    // where the system refuses, the pipe stays as it is.
    void grow_pipe(asio::posix::stream_descriptor& pipe, int source) noexcept {
        if (grown_[source]) return;
        grown_[source] = true;
        (void)::fcntl(pipe.native_handle(), F_SETPIPE_SZ, static_cast<int>(bulk_pipe_size));
    }

    void log_output(bool is_err, std::span<const std::uint8_t> chunk, bool at_end) {
        using namespace log;
        if (!log::enabled(Level::debug)) return;
        const auto n = chunk.size();
        write_event(Level::debug, is_err ? "read data from stderr" : "read data from stdout",
                    {field::num("thread_id", thread_id_), field::num("data", n)});
        if (at_end) {
            write_event(Level::debug,
                        is_err ? "EOF from stderr, stopping stderr read loop" : "EOF from stdout, stopping stdout read loop",
                        {field::num("thread_id", thread_id_)});
        }
        const std::string octets = protocol::bytes_debug_text(chunk);
        if (log::enabled(Level::trace)) {
            write_event(Level::trace, fmt::format("{}: {}", is_err ? "stderr" : "stdout", octets),
                        {field::num("thread_id", thread_id_), field::num("data", n)});
        }
        log_event(fmt::format("{}({})", is_err ? "Stderr" : "Stdout", octets));
    }

    void log_event(std::string_view event) {
        TW_LOG(log::Level::debug, "event", log::field::num("thread_id", thread_id_), log::field::debug("event", event));
    }

    static ErrorReport send_failure(const protocol::IoFailure& failure) {
        return ErrorReport::wrap("Failed to send to stream", failure.text);
    }

    // Takes the client's next message and, while they are Stdin and already
    // there, the ones after it, so their data goes to the child in one write.
    std::variant<Step, ErrorReport> take_client_messages() {
        bool took = false;
        for (int i = 0; i < stdin_batch; ++i) {
            std::optional<protocol::ReadResult> next;
            if (deferred_) {
                next = std::move(deferred_);
                deferred_.reset();
            } else {
                next = reader_.try_next_message();
            }
            if (!next) {
                maybe_ready_[src_client] = false;
                break;
            }
            auto* message = std::get_if<protocol::Protocol>(&*next);
            if (took && !(message && std::holds_alternative<protocol::Stdin>(*message))) {
                // Acted on only once the Stdin data before it has reached the pipe.
                deferred_ = std::move(next);
                break;
            }
            took = true;
            if (auto* failure = std::get_if<protocol::IoFailure>(&*next)) {
                return ErrorReport::wrap("Failed to read from stream", failure->text);
            }
            if (!message) return Step::end;  // the client's stream ended
            if (auto* in = std::get_if<protocol::Stdin>(message)) {
                take_stdin(in->data);
                if (pending_input() >= read_size) break;
                continue;
            }
            take_other(*message);
            break;
        }
        return took ? Step::event : Step::none;
    }

    void take_stdin(const protocol::Bytes& data) {
        using namespace log;
        if (log::enabled(Level::debug)) {
            write_event(Level::debug, "read data from stdin",
                        {field::num("thread_id", thread_id_), field::num("len", data.size())});
            const std::string octets = protocol::bytes_debug_text(data);
            if (log::enabled(Level::trace)) {
                write_event(Level::trace, fmt::format("stdin: {}", octets),
                            {field::num("thread_id", thread_id_), field::debug("data", octets)});
            }
            log_event(fmt::format("Stdin({})", octets));
        }
        // After StdinEOF the child's input is gone and further data is dropped.
        if (!input_.is_open() || data.empty()) return;
        if (input_sent_ == input_pending_.size()) {
            input_pending_.clear();
            input_sent_ = 0;
        }
        input_pending_.insert(input_pending_.end(), data.begin(), data.end());
        maybe_ready_[src_input] = true;
    }

    void take_other(const protocol::Protocol& message) {
        if (std::holds_alternative<protocol::StdinEOF>(message)) {
            log_event("StdinEOF");
            if (input_.is_open()) input_.close();
            return;
        }
        TW_LOG(log::Level::warn, "Unexpected event: " + protocol::message_log_text(message));
        log_event("None");
    }

    [[nodiscard]] std::size_t pending_input() const noexcept { return input_pending_.size() - input_sent_; }

    // Writes pending Stdin data as far as the pipe takes it, without waiting.
    std::optional<ErrorReport> pump_input() {
        while (pending_input() > 0 && maybe_ready_[src_input]) {
            const ssize_t n = ::write(input_.native_handle(), input_pending_.data() + input_sent_, pending_input());
            if (n > 0) {
                input_sent_ += static_cast<std::size_t>(n);
            } else if (n == 0) {
                return ErrorReport::wrap("Failed to write to child stdin", "failed to write whole buffer");
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                maybe_ready_[src_input] = false;
            } else if (errno != EINTR) {
                return ErrorReport::wrap("Failed to write to child stdin", SystemError::from_errno(errno).display());
            }
        }
        if (pending_input() == 0 && input_sent_ > 0) {
            input_pending_.clear();
            input_sent_ = 0;
        }
        return std::nullopt;
    }

    // Writes what is queued, arms a readiness wait for every source that was
    // found not ready, then sleeps until one fires or the quiet period ends.
    asio::awaitable<std::optional<ErrorReport>> sleep() {
        if (any_ready()) co_return std::nullopt;
        if (writer_.pending() > 0) {
            if (auto failure = co_await writer_.flush()) co_return send_failure(*failure);
            // A wait that fired during the flush found no sleeper to wake.
            if (any_ready()) co_return std::nullopt;
        }
        if (!stderr_done_) arm(src_stderr, error_, asio::posix::stream_descriptor::wait_read);
        if (!stdout_done_) arm(src_stdout, output_, asio::posix::stream_descriptor::wait_read);
        if (enabled(src_client)) arm(src_client, socket_, Socket::wait_read);
        if (!child_exited_) arm(src_exit, child_.exit_descriptor(), asio::posix::stream_descriptor::wait_read);
        if (pending_input() > 0) arm(src_input, input_, asio::posix::stream_descriptor::wait_write);
        if (child_exited_) {
            maybe_ready_[src_quiet] = true;
            wake_.expires_at(deadline_);
        } else {
            wake_.expires_at(Clock::time_point::max());
        }
        co_await wake_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        co_return std::nullopt;
    }

    // A source left ready (an interrupted call, or a wait that fired while the
    // loop was busy) is tried again at once.
    [[nodiscard]] bool any_ready() const noexcept {
        for (int source = 0; source < wait_count; ++source) {
            if (source != src_quiet && maybe_ready_[source] && (source == src_input ? pending_input() > 0 : enabled(source)))
                return true;
        }
        return false;
    }

    template <class Object, class WaitType>
    void arm(int source, Object& object, WaitType type) {
        if (maybe_ready_[source] || armed_[source]) return;
        armed_[source] = true;
        ++armed_count_;
        object.async_wait(type, [this, source](const std::error_code& ec) {
            armed_[source] = false;
            --armed_count_;
            if (!ec) maybe_ready_[source] = true;
            wake_.cancel();
        });
    }

    // Cancels the waits still armed and lets their handlers run, so nothing
    // refers to this relay once run() returns.
    asio::awaitable<void> settle() {
        if (armed_count_ == 0) co_return;
        if (armed_[src_stderr]) error_.cancel();
        if (armed_[src_stdout]) output_.cancel();
        if (armed_[src_client]) socket_.cancel();
        if (armed_[src_exit]) child_.exit_descriptor().cancel();
        if (armed_[src_input]) input_.cancel();
        while (armed_count_ > 0) {
            wake_.expires_at(Clock::time_point::max());
            co_await wake_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        }
    }

    Socket& socket_;
    protocol::FrameReader<Socket>& reader_;
    protocol::FrameWriter<Socket>& writer_;
    ChildProcess& child_;
    const std::uint32_t thread_id_;

    asio::posix::stream_descriptor input_;
    asio::posix::stream_descriptor output_;
    asio::posix::stream_descriptor error_;
    asio::steady_timer wake_;
    std::unique_ptr<std::array<std::uint8_t, read_size>> read_buffer_;

    protocol::Bytes input_pending_;
    std::size_t input_sent_ = 0;
    std::optional<protocol::ReadResult> deferred_;

    std::array<bool, 2> grown_{};  // by source: stderr, stdout
    bool stdout_done_ = false;
    bool stderr_done_ = false;
    bool child_exited_ = false;
    Clock::time_point deadline_{};

    std::array<bool, wait_count> maybe_ready_{true, true, true, true, true, true};
    std::array<bool, wait_count> armed_{};
    int armed_count_ = 0;
};

}  // namespace tidewire
