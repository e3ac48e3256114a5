// The relay loop: its sources, its per-direction states and its end.
#include "tidewire/server/exchange/relay.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <utility>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tidewire/server/child/platform.hpp"
#include "tidewire/server/daemon/log.hpp"
#include "tidewire/common/system_error.hpp"

namespace tidewire {

using log::Level;
namespace field = log::field;

std::uint32_t relay_random() noexcept {
    // xorshift32: the start position only needs to be spread, not unpredictable.
    thread_local std::uint32_t state = [] {
        std::random_device device;
        const std::uint32_t seed = device();
        return seed == 0 ? 0x9e3779b9u : seed;
    }();
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

namespace {

// One read buffer per thread, not per exchange: a read's octets are encoded
// into the writer's buffer before the relay can suspend, so exchanges that
// share a thread never share its contents.
std::uint8_t* read_buffer() {
    thread_local const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(Relay::read_size);
    return buffer.get();
}

ErrorReport send_failure(const protocol::IoFailure& failure) {
    return ErrorReport::wrap("Failed to send to stream", failure.text);
}

}  // namespace

Relay::Relay(Socket& socket, protocol::FrameReader<Socket>& reader, protocol::FrameWriter<Socket>& writer,
             ChildProcess& child, ChildEnds ends, std::uint32_t thread_id)
    : socket_(socket),
      reader_(reader),
      writer_(writer),
      child_(child),
      thread_id_(thread_id),
      input_end_(std::move(ends.input)),
      input_pipe_(socket.get_executor()),
      output_pipe_(socket.get_executor(), ends.output.release()),
      error_pipe_(socket.get_executor(), ends.error.release()),
      readiness_(socket.get_executor()),
      scheduler_(src_count, quiet_period, yield_every, yield_budget, relay_random) {
    // Through Asio, which then knows and sets it no second time; a pipe of
    // our own takes the request.
    std::error_code ignored;
    output_pipe_.non_blocking(true, ignored);
    error_pipe_.non_blocking(true, ignored);
    // A child just started has had no time to write or to exit: its waits go
    // in at once, rather than after tries that find nothing. An armed wait
    // fires at once for what is already there.
    for (const int source : {int{src_stderr}, int{src_stdout}, int{src_exit}}) readiness_.clear(source);
}

asio::awaitable<Status<ErrorReport>> Relay::run() {
    auto outcome = co_await loop();
    co_await readiness_.settle();
    // Output already read goes out now, not only with Exit, if the child runs
    // on after the relay ends; once it has exited, Exit follows at once and
    // goes out with it in one write.
    if (child_state_ == Child::running) writer_.try_flush();
    input_end_.reset();
    for (auto* pipe : {&input_pipe_, &output_pipe_, &error_pipe_}) {
        std::error_code ignored;
        if (pipe->is_open()) pipe->close(ignored);
    }
    co_return outcome;
}

// Every way the relay ends, bar failures. Output is relayed to its end, and
// input flows while the child can take it; once the child has exited, output
// that stays away for the quiet period ends it, so that a grandchild holding
// the pipes cannot hold the exchange. The client's end of stream only ends
// the input: a half-closed client still reads.
bool Relay::finished() const noexcept {
    if (scheduler_.quiet_confirmed()) return true;
    const bool outputs_done = stdout_ == Output::done && stderr_ == Output::done;
    return outputs_done && (child_state_ == Child::exited || input_ != Input::open);
}

bool Relay::enabled(int source) const noexcept {
    switch (source) {
        case src_stderr: return stderr_ != Output::done;
        case src_stdout: return stdout_ != Output::done;
        // While Stdin data waits for the pipe, the client's next messages wait
        // in the socket: they must not overtake it, and the socket holds them.
        case src_client: return client_ == Client::reading && pending_input() == 0;
        case src_exit: return child_state_ == Child::running;
        case src_quiet: return child_state_ == Child::exited;
        case slot_input: return input_ == Input::open && pending_input() > 0;
        default: return false;
    }
}

ReadinessSet::Slots Relay::waiting_slots() const noexcept {
    ReadinessSet::Slots slots = 0;
    for (const int slot : {int{src_stderr}, int{src_stdout}, int{src_client}, int{src_exit}, slot_input}) {
        if (enabled(slot)) slots |= 1U << slot;
    }
    return slots;
}

asio::awaitable<Status<ErrorReport>> Relay::loop() {
    while (!finished()) {
        scheduler_.begin_pass(Clock::now());
        moved_ = 0;
        if (auto pass = co_await run_pass(); pass.failed()) co_return pass;
        if (scheduler_.should_yield(readiness_.armed() > 0, moved_))
            co_await asio::post(socket_.get_executor(), asio::use_awaitable);
    }
    co_return Ok{};
}

// Looks at the sources until one of them moves something, sleeping while
// none is ready.
asio::awaitable<Status<ErrorReport>> Relay::run_pass() {
    for (;;) {
        if (auto pumped = pump_input(); pumped.failed()) co_return pumped;
        if (finished()) co_return Ok{};
        auto looked = co_await look_at_sources();
        if (looked.failed()) co_return std::move(looked).error();
        if (finished()) co_return Ok{};
        // A source found empty is watched from now on, not only once the
        // relay sleeps: a client that floods us must not hide the others.
        arm_waits();
        if (looked.value() == Step::progress) co_return Ok{};
        scheduler_.slept();
        if (auto slept = co_await sleep(); slept.failed()) co_return slept;
    }
}

// Tries the ready sources from a fresh random start until one moves
// something. The quiet period ends only if every source is then found empty
// by a try of its own: a wait whose handler has not run yet, on a worker busy
// with other connections, must not lose output.
asio::awaitable<Relay::Tried> Relay::look_at_sources() {
    const int start = scheduler_.start();
    for (int k = 0; k < src_count; ++k) {
        const int source = (start + k) % src_count;
        if (!enabled(source) || (source != src_quiet && !readiness_.ready(source))) continue;
        auto tried = co_await try_source(source);
        if (tried.failed() || tried.value() == Step::progress) co_return tried;
    }
    if (!scheduler_.take_quiet_due()) co_return Step::none;
    auto tried = co_await try_every_source();
    if (tried.failed() || tried.value() == Step::progress) co_return tried;
    TW_LOG(Level::warn, "Child exited but still waiting for stdout and stderr", field::num("thread_id", thread_id_));
    scheduler_.confirm_quiet();
    co_return Step::none;
}

asio::awaitable<Relay::Tried> Relay::try_source(int source) {
    switch (source) {
        case src_stderr: co_return co_await read_output(error_pipe_, stderr_, protocol::DataKind::stderr_data);
        case src_stdout: co_return co_await read_output(output_pipe_, stdout_, protocol::DataKind::stdout_data);
        case src_client: co_return take_client_messages();
        case src_exit: co_return take_child_exit();
        case src_quiet: co_return take_quiet();
        default: co_return Step::none;  // not a source: enabled() lets no other number through
    }
}

// One read of what the pipe holds, up to read_size, relayed as messages of at
// most chunk_size in order and written to the client with one call.
asio::awaitable<Relay::Tried> Relay::read_output(asio::posix::stream_descriptor& pipe, Output& state,
                                                 protocol::DataKind kind) {
    const bool is_err = kind == protocol::DataKind::stderr_data;
    const int source = is_err ? src_stderr : src_stdout;
    std::uint8_t* const buffer = read_buffer();
    const ssize_t n = ::read(pipe.native_handle(), buffer, read_size);
    if (n < 0) {
        if (errno == EINTR) co_return Step::none;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            readiness_.clear(source);
            co_return Step::none;
        }
        co_return ErrorReport::wrap(is_err ? "Failed to read from child stderr" : "Failed to read from child stdout",
                                    SystemError::from_errno(errno).display());
    }
    moved_ += static_cast<std::size_t>(n);
    if (static_cast<std::size_t>(n) == read_size) grow_pipe(pipe, source);
    const std::span<const std::uint8_t> data(buffer, static_cast<std::size_t>(n));
    if (n == 0) {
        log_output(is_err, data, true);
        state = Output::done;
        // A child closes its outputs together as it exits: look at the other
        // one and for the exit at once, rather than after a flush and a wait,
        // so Exit can go out with the last messages in one write.
        readiness_.set(is_err ? src_stdout : src_stderr);
        readiness_.set(src_exit);
        if (auto queued = writer_.queue_data(kind, data); queued.failed()) co_return send_failure(queued.error());
        co_return Step::progress;
    }
    for (std::size_t at = 0; at < data.size(); at += chunk_size) {
        const auto chunk = data.subspan(at, std::min(chunk_size, data.size() - at));
        log_output(is_err, chunk, false);
        if (auto queued = writer_.queue_data(kind, chunk); queued.failed()) co_return send_failure(queued.error());
    }
    // Written when the loop is about to sleep, or now once a full read is
    // queued: messages of one pass share a call without waiting for more data.
    if (writer_.pending() >= read_size) {
        if (auto flushed = co_await writer_.flush(); flushed.failed()) co_return send_failure(flushed.error());
    }
    co_return Step::progress;
}

// A child that fills the pipe between two reads writes in bulk: a larger
// pipe lets it run on while we relay, with fewer wake-ups on both sides.
// Only such pipes grow, as pipe memory counts against the user's limits;
// where the system refuses, the pipe stays as it is.
void Relay::grow_pipe(asio::posix::stream_descriptor& pipe, int source) noexcept {
    if (grown_[source]) return;
    grown_[source] = true;
    platform::grow_pipe(pipe.native_handle(), bulk_pipe_size);
}

Relay::Step Relay::take_child_exit() {
    if (!child_.poll_exit()) {
        readiness_.clear(src_exit);
        return Step::none;
    }
    child_state_ = Child::exited;
    TW_LOG(Level::debug, "Child exited", field::num("thread_id", thread_id_));
    log_event("None");
    return Step::progress;
}

// The deadline alone: the relay confirms the quiet with a try of every source.
Relay::Step Relay::take_quiet() {
    scheduler_.check_quiet(Clock::now());
    return Step::none;
}

asio::awaitable<Relay::Tried> Relay::try_every_source() {
    for (int source = 0; source < src_count; ++source) {
        if (source == src_quiet || !enabled(source)) continue;
        readiness_.set(source);
        auto tried = co_await try_source(source);
        if (tried.failed() || tried.value() == Step::progress) co_return tried;
    }
    co_return Step::none;
}

// Takes the client's next message and, while they are Stdin and already
// there, the ones after it, so their data goes to the child in one write.
Relay::Tried Relay::take_client_messages() {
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
            readiness_.clear(src_client);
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
        if (!message) {
            client_ended();
            break;
        }
        if (auto* in = std::get_if<protocol::Stdin>(message)) {
            take_stdin(std::move(in->data));
            if (pending_input() >= read_size) break;
            continue;
        }
        take_other(*message);
        break;
    }
    return took ? Step::progress : Step::none;
}

// The client will send nothing more: the child reads end of file, as after
// StdinEOF. Its output is still relayed; a client that has gone shows through
// the next send failing, which ends the exchange and leaves the child to
// meet closed pipes.
void Relay::client_ended() {
    client_ = Client::ended;
    if (input_ == Input::open) close_input(Input::closed_by_client);
}

void Relay::take_stdin(protocol::Bytes&& data) {
    if (log::enabled(Level::debug)) {
        log::write_event(Level::debug, "read data from stdin",
                         {field::num("thread_id", thread_id_), field::num("len", data.size())});
        const std::string octets = protocol::bytes_debug_text(data);
        if (log::enabled(Level::trace)) {
            log::write_event(Level::trace, fmt::format("stdin: {}", octets),
                             {field::num("thread_id", thread_id_), field::debug("data", octets)});
        }
        log_event(fmt::format("Stdin({})", octets));
    }
    // After StdinEOF, or once the child stopped reading, data is dropped.
    if (input_ != Input::open || data.empty()) return;
    if (input_sent_ == input_pending_.size()) {
        // Taken over, not copied: a large frame then costs its size once.
        input_pending_ = std::move(data);
        input_sent_ = 0;
    } else {
        input_pending_.insert(input_pending_.end(), data.begin(), data.end());
    }
    readiness_.set(slot_input);
}

void Relay::take_other(const protocol::Protocol& message) {
    if (std::holds_alternative<protocol::StdinEOF>(message)) {
        log_event("StdinEOF");
        if (input_ == Input::open) close_input(Input::closed_by_client);
        return;
    }
    TW_LOG(Level::warn, "Unexpected event: " + protocol::message_log_text(message));
    log_event("None");
}

void Relay::close_input(Input why) {
    input_ = why;
    input_pending_ = protocol::Bytes{};
    input_sent_ = 0;
    input_end_.reset();
    std::error_code ignored;
    if (input_pipe_.is_open()) input_pipe_.close(ignored);
}

// Writes pending Stdin data as far as the pipe takes it, without waiting. A
// child that has closed its input takes no more: what waits, and what comes
// later, is dropped, and the exchange goes on to the child's own exit code.
Status<ErrorReport> Relay::pump_input() {
    if (input_ == Input::open && pending_input() > 0 && !input_non_blocking_) {
        // A fresh pipe has no status flags to keep, so F_SETFL needs no F_GETFL first.
        if (::fcntl(input_end_.get(), F_SETFL, O_NONBLOCK) != 0)
            return ErrorReport::wrap("Failed to write to child stdin", SystemError::from_errno(errno).display());
        input_non_blocking_ = true;
    }
    while (input_ == Input::open && pending_input() > 0 && readiness_.ready(slot_input)) {
        const ssize_t n = ::write(input_fd(), input_pending_.data() + input_sent_, pending_input());
        if (n > 0) {
            input_sent_ += static_cast<std::size_t>(n);
            moved_ += static_cast<std::size_t>(n);
        } else if (n == 0) {
            return ErrorReport::wrap("Failed to write to child stdin", "failed to write whole buffer");
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            readiness_.clear(slot_input);
            if (!input_pipe_.is_open()) {
                // Full: from now on the reactor says when it has room.
                std::error_code ec;
                input_pipe_.assign(input_end_.get(), ec);
                if (ec)
                    return ErrorReport::wrap("Failed to write to child stdin",
                                             SystemError::from_errno(ec.value()).display());
                static_cast<void>(input_end_.release());
            }
        } else if (errno == EPIPE) {
            TW_LOG(Level::debug, "Child closed stdin, dropping input", field::num("thread_id", thread_id_),
                   field::num("data", pending_input()));
            close_input(Input::gone_at_child);
        } else if (errno != EINTR) {
            return ErrorReport::wrap("Failed to write to child stdin", SystemError::from_errno(errno).display());
        }
    }
    if (pending_input() == 0 && input_sent_ > 0) {
        // A large buffer goes back once written; a small one is kept for the next.
        if (input_pending_.capacity() > read_size)
            input_pending_ = protocol::Bytes{};
        else
            input_pending_.clear();
        input_sent_ = 0;
    }
    return Ok{};
}

void Relay::arm_waits() {
    using Wait = asio::posix::stream_descriptor::wait_type;
    if (enabled(src_stderr)) readiness_.arm(src_stderr, error_pipe_, Wait::wait_read);
    if (enabled(src_stdout)) readiness_.arm(src_stdout, output_pipe_, Wait::wait_read);
    if (enabled(src_client)) readiness_.arm(src_client, socket_, Socket::wait_read);
    if (enabled(src_exit)) readiness_.arm(src_exit, child_.exit_descriptor(), Wait::wait_read);
    if (enabled(slot_input)) readiness_.arm(slot_input, input_pipe_, Wait::wait_write);
}

// Writes what is queued, then sleeps until a readiness wait fires or the
// quiet period ends.
asio::awaitable<Status<ErrorReport>> Relay::sleep() {
    if (readiness_.any_ready(waiting_slots())) co_return Ok{};
    if (writer_.pending() > 0) {
        if (auto flushed = co_await writer_.flush(); flushed.failed()) co_return send_failure(flushed.error());
        // A wait that fired during the flush found no sleeper to wake.
        if (readiness_.any_ready(waiting_slots())) co_return Ok{};
    }
    arm_waits();
    co_await readiness_.sleep_until(enabled(src_quiet) ? scheduler_.deadline() : Clock::time_point::max());
    co_return Ok{};
}

void Relay::log_output(bool is_err, std::span<const std::uint8_t> chunk, bool at_end) {
    if (!log::enabled(Level::debug)) return;
    const auto n = chunk.size();
    log::write_event(Level::debug, is_err ? "read data from stderr" : "read data from stdout",
                     {field::num("thread_id", thread_id_), field::num("data", n)});
    if (at_end) {
        log::write_event(
            Level::debug,
            is_err ? "EOF from stderr, stopping stderr read loop" : "EOF from stdout, stopping stdout read loop",
            {field::num("thread_id", thread_id_)});
    }
    const std::string octets = protocol::bytes_debug_text(chunk);
    if (log::enabled(Level::trace)) {
        log::write_event(Level::trace, fmt::format("{}: {}", is_err ? "stderr" : "stdout", octets),
                         {field::num("thread_id", thread_id_), field::num("data", n)});
    }
    log_event(fmt::format("{}({})", is_err ? "Stderr" : "Stdout", octets));
}

void Relay::log_event(std::string_view event) {
    TW_LOG(Level::debug, "event", field::num("thread_id", thread_id_), field::debug("event", event));
}

}  // namespace tidewire
