// FrameCutter: the read buffer and decoding state of a frame reader, without I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "tidewire/protocol/protocol.hpp"

namespace tidewire::protocol {

// Any failure of the reader or writer, with the text a caller reports.
struct IoFailure {
    std::string text;
    friend bool operator==(const IoFailure&, const IoFailure&) = default;
};
struct EndOfStream {
    friend bool operator==(const EndOfStream&, const EndOfStream&) = default;
};

// What next_message yields.
using ReadResult = std::variant<Protocol, IoFailure, EndOfStream>;

// Cuts length-prefixed frames out of the octets read so far and decodes them.
// The reader's socket loop feeds it; it keeps a partial frame across calls, so
// an abandoned wait loses nothing.
class FrameCutter {
public:
    FrameCutter();

    // Free space to read into, at least one octet.
    [[nodiscard]] std::span<std::uint8_t> free_space();
    // Records that `n` octets were read into free_space(); 0 is end of input.
    void commit(std::size_t n);
    // Whether no octet has come yet: the buffer is made only then, so a reader
    // may read into storage of its own until it is, and put() what came.
    [[nodiscard]] bool unused() const noexcept { return capacity_ == 0; }
    // Takes octets read elsewhere, as free_space() and commit() would.
    void put(std::span<const std::uint8_t> octets);
    // Records a failed read with its text.
    void fail(std::string text);

    // The next result that needs no further read, or nothing when the buffer
    // holds no complete frame and more octets are needed.
    [[nodiscard]] std::optional<ReadResult> next();

    [[nodiscard]] std::size_t buffered() const noexcept { return end_ - begin_ + own_filled_; }

    // Bodies larger than this are read into a buffer of their own, which the
    // decoded message takes over: a large Stdin costs its size once, and the
    // read buffer never grows past twice this.
    static constexpr std::size_t own_buffer_body = 64 * 1024;

private:
    enum class State : std::uint8_t { header, body, own_body };
    std::optional<ReadResult> cut_frame();

    void reallocate(std::size_t capacity);

    Bytes own_;                   // the body in State::own_body: octets received, then room
    std::size_t own_filled_ = 0;  // octets of own_ received
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;  // first unconsumed octet
    std::size_t end_ = 0;    // one past the last octet read
    State state_ = State::header;
    std::size_t body_size_ = 0;
    bool at_end_ = false;
    bool readable_ = false;
    bool failed_ = false;
    bool pending_end_ = false;  // a second end of input in a row
    std::optional<IoFailure> pending_failure_;
};

}  // namespace tidewire::protocol
