// FrameCutter: length-prefixed frame cutting over a reusable read buffer.
#include "tidewire/protocol/frame_cutter.hpp"

#include <algorithm>
#include <cstring>

#include "tidewire/protocol/io_text.hpp"

namespace tidewire::protocol {

namespace {
constexpr std::size_t initial_capacity = 8192;
constexpr std::size_t header_size = 4;
}  // namespace

FrameCutter::FrameCutter() = default;

std::span<std::uint8_t> FrameCutter::free_space() {
    // Allocated on first use, so a connection that never sends costs nothing here.
    if (buffer_.empty()) buffer_.resize(initial_capacity);
    if (begin_ == end_) begin_ = end_ = 0;
    // Always room for one more octet. The buffer doubles as octets arrive rather
    // than taking the announced body size at once: a header alone must not
    // make a silent peer cost megabytes.
    const std::size_t needed = buffered() + 1;
    if (buffer_.size() - begin_ < needed || end_ == buffer_.size()) {
        if (begin_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + begin_, buffered());
            end_ -= begin_;
            begin_ = 0;
        }
        if (buffer_.size() < needed) buffer_.resize(std::max(needed, buffer_.size() * 2));
    }
    return {buffer_.data() + end_, buffer_.size() - end_};
}

void FrameCutter::commit(std::size_t n) {
    if (n == 0) {
        if (at_end_) {
            pending_end_ = true;
            return;
        }
        at_end_ = true;
    } else {
        end_ += n;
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
        const std::uint8_t* p = buffer_.data() + begin_;
        const std::size_t size = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) |
                                 (std::size_t{p[2]} << 8) | std::size_t{p[3]};
        if (size > max_frame_size) {
            failed_ = true;
            return IoFailure{"frame size too big"};
        }
        begin_ += header_size;
        body_size_ = size;
        state_ = State::body;
    }
    if (buffered() < body_size_) return std::nullopt;
    auto decoded = decode_message({buffer_.data() + begin_, body_size_});
    begin_ += body_size_;
    state_ = State::header;
    if (auto* message = std::get_if<Protocol>(&decoded)) return std::move(*message);
    return IoFailure{std::move(std::get<DecodeError>(decoded).text)};
}

std::string os_error_text(int code) {
    char buf[256];
    const char* text = ::strerror_r(code, buf, sizeof buf);
    std::string out = text;
    out += " (os error ";
    out += std::to_string(code);
    out += ')';
    return out;
}

}  // namespace tidewire::protocol
