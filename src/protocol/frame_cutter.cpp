// FrameCutter: length-prefixed frame cutting over a reusable read buffer.
#include "tidewire/protocol/frame_cutter.hpp"

#include <algorithm>
#include <cstring>

#include "tidewire/protocol/io_text.hpp"

namespace tidewire::protocol {

namespace {
constexpr std::size_t initial_capacity = 8192;
constexpr std::size_t header_size = 4;
// The first room made in a body's own buffer; it doubles as octets arrive.
constexpr std::size_t own_buffer_step = 4096;
}  // namespace

FrameCutter::FrameCutter() = default;

std::span<std::uint8_t> FrameCutter::free_space() {
    if (state_ == State::own_body) {
        // Only up to the body's end: what follows is the next frame's. The
        // body's size is reserved, and room is made (zero-filled) as octets
        // come: at most as much again as has arrived, so that a peer that
        // announces a large body and sends little costs what it sent.
        if (own_filled_ == own_.size())
            own_.resize(std::min(body_size_, own_filled_ + std::max(own_buffer_step, own_filled_)));
        return {own_.data() + own_filled_, own_.size() - own_filled_};
    }
    // Allocated on first use, so a connection that never sends costs nothing here.
    if (capacity_ == 0) reallocate(initial_capacity);
    if (begin_ == end_) begin_ = end_ = 0;
    // Room for the whole announced body at once, and always for one more octet.
    std::size_t needed = end_ - begin_ + 1;
    if (state_ == State::body) needed = std::max(needed, body_size_);
    if (capacity_ - begin_ < needed || end_ == capacity_) {
        if (begin_ > 0) {
            std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (capacity_ < needed) reallocate(std::max(needed, capacity_ * 2));
    }
    return {buffer_.get() + end_, capacity_ - end_};
}

void FrameCutter::reallocate(std::size_t capacity) {
    // Left uninitialised: a large body's pages are only touched as its octets
    // arrive, so a header alone does not commit megabytes.
    auto larger = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (end_ > begin_) std::memcpy(larger.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    buffer_ = std::move(larger);
    capacity_ = capacity;
}

void FrameCutter::put(std::span<const std::uint8_t> octets) {
    while (!octets.empty()) {
        const auto space = free_space();
        const std::size_t n = std::min(space.size(), octets.size());
        std::memcpy(space.data(), octets.data(), n);
        commit(n);
        octets = octets.subspan(n);
    }
}

void FrameCutter::commit(std::size_t n) {
    if (state_ == State::own_body) own_filled_ += n;
    if (n == 0) {
        if (at_end_) {
            pending_end_ = true;
            return;
        }
        at_end_ = true;
    } else {
        if (state_ != State::own_body) end_ += n;
        at_end_ = false;
    }
    readable_ = true;
}

void FrameCutter::fail(std::string text) {
    failed_ = true;
    pending_failure_ = IoFailure{std::move(text)};
}

std::optional<ReadResult> FrameCutter::next() {
    if (pending_failure_) {
        auto failure = std::move(*pending_failure_);
        pending_failure_.reset();
        return failure;
    }
    if (pending_end_) {
        pending_end_ = false;
        return EndOfStream{};
    }
    if (failed_) {
        failed_ = false;
        readable_ = false;
        return EndOfStream{};
    }
    if (!readable_) return std::nullopt;
    if (auto result = cut_frame()) return result;
    readable_ = false;
    if (!at_end_) return std::nullopt;
    if (buffered() == 0) return EndOfStream{};
    failed_ = true;
    return IoFailure{"bytes remaining on stream"};
}

std::optional<ReadResult> FrameCutter::cut_frame() {
    if (state_ == State::header) {
        if (buffered() < header_size) return std::nullopt;
        const std::uint8_t* p = buffer_.get() + begin_;
        const std::size_t size =
            (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | std::size_t{p[3]};
        if (size > max_frame_size) {
            failed_ = true;
            return IoFailure{"frame size too big"};
        }
        begin_ += header_size;
        body_size_ = size;
        state_ = State::body;
        if (size > own_buffer_body && end_ - begin_ < size) {
            // Whatever is buffered belongs to this body. Reserved, not touched.
            own_.reserve(size);
            own_.assign(buffer_.get() + begin_, buffer_.get() + end_);
            own_filled_ = own_.size();
            begin_ = end_ = 0;
            state_ = State::own_body;
        }
    }
    Result<Protocol, DecodeError> decoded = DecodeError{};
    if (state_ == State::own_body) {
        if (own_filled_ < body_size_) return std::nullopt;
        decoded = decode_message(std::move(own_));
        own_ = Bytes{};
        own_filled_ = 0;
    } else {
        if (end_ - begin_ < body_size_) return std::nullopt;
        decoded = decode_message({buffer_.get() + begin_, body_size_});
        begin_ += body_size_;
    }
    state_ = State::header;
    if (auto* message = std::get_if<Protocol>(&decoded)) return std::move(*message);
    return IoFailure{std::move(std::get<DecodeError>(decoded).text)};
}

}  // namespace tidewire::protocol
