// The relay loop: child output to the client, client input to the child, and when it ends.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "tidewire/common/result.hpp"
#include "tidewire/server/child/child.hpp"
#include "tidewire/server/daemon/error_report.hpp"
#include "tidewire/server/child/launch.hpp"
#include "tidewire/server/exchange/pass_scheduler.hpp"
#include "tidewire/server/exchange/readiness.hpp"
#include "tidewire/protocol/frame_reader.hpp"
#include "tidewire/protocol/frame_writer.hpp"

namespace tidewire {

// A cheap per-thread generator for the fair start position of each look at the sources.
[[nodiscard]] std::uint32_t relay_random() noexcept;

// Relays one running child. Each direction has a state of its own, and one
// place, finished(), decides from them when nothing more can flow. The
// sources are tried without blocking from a random start position; only when
// none is ready does the loop arm readiness waits and sleep.
class Relay {
public:
    using Socket = asio::generic::stream_protocol::socket;
    using Clock = std::chrono::steady_clock;

    static constexpr auto quiet_period = std::chrono::milliseconds(500);
    // Largest read of a pipe in one pass: cut into chunks of chunk_size.
    static constexpr std::size_t read_size = 64 * 1024;
    static constexpr std::size_t chunk_size = 1024;
    // Stdin messages taken in one pass at most.
    static constexpr int stdin_batch = 64;
    // Busy passes between two chances for readiness handlers to run.
    static constexpr int yield_every = 16;
    // Octets a busy relay moves before the worker's other connections get a turn.
    static constexpr std::size_t yield_budget = 256 * 1024;
    // Capacity of an output pipe once its child writes in bulk.
    static constexpr std::size_t bulk_pipe_size = 1 << 20;

    Relay(Socket& socket, protocol::FrameReader<Socket>& reader, protocol::FrameWriter<Socket>& writer,
          ChildProcess& child, ChildEnds ends, std::uint32_t thread_id);
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Relays until finished() holds, then closes the child's pipes: nothing
    // feeds or reads them any more. Output already read is written as far as
    // the socket takes it now; the rest stays queued in the writer for the
    // caller's next send (Exit). An ErrorReport means the connection or a
    // pipe failed.
    [[nodiscard]] asio::awaitable<Status<ErrorReport>> run();

private:
    // The child's standard input: fed while open; closed after StdinEOF or the
    // client's end of stream; gone once the child stopped taking it.
    enum class Input : std::uint8_t { open, closed_by_client, gone_at_child };
    // One of the child's outputs: relayed to the client until its end of file.
    enum class Output : std::uint8_t { relayed, done };
    enum class Child : std::uint8_t { running, exited };
    enum class Client : std::uint8_t { reading, ended };

    // Event sources, in the order the fair start position counts them.
    enum Source : int { src_stderr, src_stdout, src_client, src_exit, src_quiet, src_count };
    // Not an event source: room in the child's input pipe for pending Stdin data.
    static constexpr int slot_input = src_count;

    enum class Step : std::uint8_t { none, progress };
    using Tried = Result<Step, ErrorReport>;

    [[nodiscard]] bool finished() const noexcept;
    [[nodiscard]] bool enabled(int source) const noexcept;
    [[nodiscard]] ReadinessSet::Slots waiting_slots() const noexcept;

    asio::awaitable<Status<ErrorReport>> loop();
    asio::awaitable<Status<ErrorReport>> run_pass();
    asio::awaitable<Tried> look_at_sources();
    asio::awaitable<Tried> try_source(int source);
    asio::awaitable<Tried> read_output(asio::posix::stream_descriptor& pipe, Output& state, protocol::DataKind kind);
    Tried take_client_messages();
    Step take_child_exit();
    Step take_quiet();
    asio::awaitable<Tried> try_every_source();
    void take_stdin(protocol::Bytes&& data);
    void take_other(const protocol::Protocol& message);
    void client_ended();
    void close_input(Input why);
    [[nodiscard]] Status<ErrorReport> pump_input();
    [[nodiscard]] int input_fd() noexcept {
        return input_pipe_.is_open() ? input_pipe_.native_handle() : input_end_.get();
    }
    void arm_waits();
    asio::awaitable<Status<ErrorReport>> sleep();

    void grow_pipe(asio::posix::stream_descriptor& pipe, int source) noexcept;
    void log_output(bool is_err, std::span<const std::uint8_t> chunk, bool at_end);
    void log_event(std::string_view event);
    [[nodiscard]] std::size_t pending_input() const noexcept { return input_pending_.size() - input_sent_; }

    Socket& socket_;
    protocol::FrameReader<Socket>& reader_;
    protocol::FrameWriter<Socket>& writer_;
    ChildProcess& child_;
    const std::uint32_t thread_id_;

    // The child's input joins the reactor only once the pipe is full: most
    // commands take all their input at once, or none.
    UniqueFd input_end_;
    bool input_non_blocking_ = false;
    asio::posix::stream_descriptor input_pipe_;
    asio::posix::stream_descriptor output_pipe_;
    asio::posix::stream_descriptor error_pipe_;
    ReadinessSet readiness_;
    PassScheduler scheduler_;

    protocol::Bytes input_pending_;
    std::size_t input_sent_ = 0;
    std::optional<protocol::ReadResult> deferred_;
    std::size_t moved_ = 0;  // octets relayed in this pass

    Input input_ = Input::open;
    Output stdout_ = Output::relayed;
    Output stderr_ = Output::relayed;
    Child child_state_ = Child::running;
    Client client_ = Client::reading;
    std::array<bool, 2> grown_{};  // by source: stderr, stdout
};

}  // namespace tidewire
