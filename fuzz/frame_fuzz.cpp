// Fuzz target: FrameCutter yields the same results however the stream is split.
// Input: one octet n, then n piece lengths (one octet each), then the stream.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "tidewire/protocol/frame_cutter.hpp"

namespace protocol = tidewire::protocol;

namespace {

class Feeder {
public:
    std::vector<protocol::ReadResult> results;

    // Feeds one read's worth of octets; false once the stream has ended.
    bool feed(std::span<const std::uint8_t> piece) {
        while (!piece.empty() && !ended_) {
            const std::span<std::uint8_t> space = cutter_.free_space();
            if (space.empty()) std::abort();
            const std::size_t n = std::min(space.size(), piece.size());
            std::memcpy(space.data(), piece.data(), n);
            cutter_.commit(n);
            drain();
            piece = piece.subspan(n);
        }
        return !ended_;
    }

    void finish() {
        if (ended_) return;
        cutter_.commit(0);
        drain();
        if (!ended_) std::abort();  // end of input must end the stream
    }

private:
    void drain() {
        while (!ended_) {
            std::optional<protocol::ReadResult> result = cutter_.next();
            if (!result) return;
            ended_ = std::holds_alternative<protocol::EndOfStream>(*result);
            results.push_back(std::move(*result));
        }
    }

    protocol::FrameCutter cutter_;
    bool ended_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece_count = std::min<std::size_t>(data[0] % 16, size - 1);
    const std::span<const std::uint8_t> lengths(data + 1, piece_count);
    const std::span<const std::uint8_t> stream(data + 1 + piece_count, size - 1 - piece_count);

    Feeder whole;
    whole.feed(stream);
    whole.finish();

    Feeder split;
    std::span<const std::uint8_t> rest = stream;
    for (const std::uint8_t length : lengths) {
        // A zero-length read would mean end of input, so every piece holds an octet.
        const std::size_t n = std::min<std::size_t>(length + 1u, rest.size());
        if (n == 0 || !split.feed(rest.first(n))) break;
        rest = rest.subspan(n);
    }
    split.feed(rest);
    split.finish();

    if (whole.results != split.results) std::abort();
    return 0;
}
