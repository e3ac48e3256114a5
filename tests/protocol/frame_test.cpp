// Frame cutting, the frame reader over sockets, and the frame writer.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "support/async.hpp"
#include "support/proc.hpp"
#include "tidewire/protocol/frame_cutter.hpp"
#include "tidewire/protocol/frame_reader.hpp"
#include "tidewire/protocol/frame_writer.hpp"

using namespace tidewire::protocol;
using tidewire::test::run_until_done;
using tidewire::test::SocketPair;
using Socket = asio::local::stream_protocol::socket;

namespace {

using tidewire::Status;

Bytes frame(const Bytes& body) {
    const auto n = body.size();
    Bytes out;
    out.reserve(4 + n);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes exit0 = {0xa1, 0x64, 'E', 'x', 'i', 't', 0x00};
const Bytes stdin_eof = {0x68, 'S', 't', 'd', 'i', 'n', 'E', 'O', 'F'};
const Bytes stdout_abc = {0xa1, 0x66, 'S', 't', 'd', 'o', 'u', 't', 0x83, 0x18, 'a', 0x18, 'b', 0x18, 'c'};
const Bytes stdin_bytestring = {0xa1, 0x65, 'S', 't', 'd', 'i', 'n', 0x43, 'a', 'b', 'c'};

// Feeds `input` in the given pieces, then end of input twice, and collects every
// result until the second end of stream.
// With `idle_reads`, each piece is preceded by a read that found nothing:
// room asked for and never committed.
std::vector<ReadResult> grind(const Bytes& input, const std::vector<std::size_t>& cuts, bool idle_reads = false) {
    FrameCutter cutter;
    std::vector<ReadResult> out;
    auto drain = [&] {
        while (auto r = cutter.next()) out.push_back(std::move(*r));
    };
    std::size_t pos = 0;
    auto feed_until = [&](std::size_t stop) {
        while (pos < stop) {
            if (idle_reads) (void)cutter.free_space();
            auto space = cutter.free_space();
            const std::size_t n = std::min(space.size(), stop - pos);
            std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(pos), n, space.begin());
            cutter.commit(n);
            pos += n;
            drain();
        }
    };
    for (auto cut : cuts) feed_until(cut);
    feed_until(input.size());
    cutter.commit(0);
    drain();
    cutter.commit(0);
    drain();
    return out;
}

std::string describe(const ReadResult& r) {
    if (std::holds_alternative<EndOfStream>(r)) return "end";
    if (auto* f = std::get_if<IoFailure>(&r)) return "failure: " + f->text;
    return message_log_text(std::get<Protocol>(r));
}

std::vector<std::string> describe_all(const std::vector<ReadResult>& results) {
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(describe(r));
    return out;
}

}  // namespace

TEST(FrameCutterTest, SameResultsAtEverySplitPoint) {
    const Bytes input = concat({frame(exit0), frame({}), frame(stdin_bytestring), frame(stdout_abc), frame(stdin_eof)});
    const std::vector<std::string> expected = {
        "Some(Exit(0))",
        "failure: EOF while parsing a value",
        "failure: invalid type: byte array, expected a sequence",
        "Some(Stdout([97, 98, 99]))",
        "Some(StdinEOF)",
        "end",
        "end",
    };
    EXPECT_EQ(describe_all(grind(input, {})), expected);
    for (std::size_t i = 0; i <= input.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(describe_all(grind(input, {i})), expected);
        for (std::size_t j = i; j <= input.size(); j += 7) {
            ASSERT_EQ(describe_all(grind(input, {i, j})), expected);
        }
    }
    // One octet per read.
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < input.size(); ++i) every.push_back(i);
    EXPECT_EQ(describe_all(grind(input, every)), expected);
}

// Bodies too large for the read buffer are read into their own, and a data
// message's octets are decoded in place there: the results must not change,
// wherever the reads end and whether reads in between find nothing.
TEST(FrameCutterTest, LargeBodiesGiveTheSameMessagesWhereverReadsEnd) {
    Bytes octets(FrameCutter::own_buffer_body * 3 + 5);
    for (std::size_t i = 0; i < octets.size(); ++i)
        octets[i] = static_cast<std::uint8_t>(i * 7);  // 1- and 2-octet forms
    const Protocol large_stdin = Stdin{octets};
    // An indefinite array of octets, which the general path decodes.
    Bytes indefinite = {0xa1, 0x66, 'S', 't', 'd', 'o', 'u', 't', 0x9f};
    for (std::size_t i = 0; i < FrameCutter::own_buffer_body + 1; ++i)
        indefinite.push_back(static_cast<std::uint8_t>(i % 24));
    indefinite.push_back(0xff);
    Bytes truncated = encode_message(large_stdin);
    truncated.pop_back();  // its array now ends early

    const Bytes input = concat(
        {frame(encode_message(large_stdin)), frame(stdout_abc), frame(indefinite), frame(truncated), frame(exit0)});
    std::vector<std::string> expected = {
        message_log_text(large_stdin),
        "Some(Stdout([97, 98, 99]))",
        describe(decode_message(std::span<const std::uint8_t>(indefinite)).value()),
        "failure: " + decode_message(std::span<const std::uint8_t>(truncated)).error().text,
        "Some(Exit(0))",
        "end",
        "end",
    };
    const std::size_t first_body = 4 + encode_message(large_stdin).size();
    for (const std::size_t cut : {std::size_t{2}, std::size_t{4}, std::size_t{5}, std::size_t{70'000}, first_body - 1,
                                  first_body, first_body + 3, input.size() - 9}) {
        SCOPED_TRACE(cut);
        for (const bool idle_reads : {false, true}) {
            ASSERT_EQ(describe_all(grind(input, {cut}, idle_reads)), expected);
            const auto at = [&](std::size_t n) { return std::min(n, input.size()); };
            ASSERT_EQ(describe_all(grind(input, {cut, at(cut + 1000), at(cut + 1001), at(cut + 250'000)}, idle_reads)),
                      expected);
        }
    }
    // The stream ends inside a large body.
    const Bytes cut_short(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(first_body - 10));
    EXPECT_EQ(describe_all(grind(cut_short, {100'000}, true)),
              (std::vector<std::string>{"failure: bytes remaining on stream", "end", "end"}));
}

TEST(FrameCutterTest, EndOfStreamInEveryState) {
    const Bytes whole = concat({frame(exit0), frame(stdout_abc)});
    const std::size_t first = 4 + exit0.size();
    for (std::size_t len = 0; len <= whole.size(); ++len) {
        SCOPED_TRACE(len);
        const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(len));
        std::vector<std::string> expected;
        if (len >= first) expected.push_back("Some(Exit(0))");
        if (len == whole.size()) expected.push_back("Some(Stdout([97, 98, 99]))");
        const std::size_t rest = len >= first ? len - first : len;
        // A closed stream right after a complete header is a clean end: the
        // header has already left the buffer.
        if (rest != 0 && rest != 4 && len != whole.size()) expected.push_back("failure: bytes remaining on stream");
        expected.push_back("end");
        expected.push_back("end");
        ASSERT_EQ(describe_all(grind(cut, {})), expected);
    }
}

TEST(FrameCutterTest, SizeLimitIsInclusive) {
    {
        // The largest frame is accepted: the cutter waits for its whole body.
        FrameCutter cutter;
        const Bytes header = {0x00, 0x80, 0x00, 0x00};
        auto space = cutter.free_space();
        std::copy(header.begin(), header.end(), space.begin());
        cutter.commit(header.size());
        EXPECT_FALSE(cutter.next().has_value());
        std::size_t body = 0;
        while (body < max_frame_size) {
            auto s = cutter.free_space();
            const std::size_t n = std::min(s.size(), max_frame_size - body);
            std::fill_n(s.begin(), n, 0x80);  // empty arrays: not a message
            cutter.commit(n);
            body += n;
            if (body < max_frame_size) {
                ASSERT_FALSE(cutter.next().has_value());
            }
        }
        auto r = cutter.next();
        ASSERT_TRUE(r.has_value());
        ASSERT_TRUE(std::holds_alternative<IoFailure>(*r));
        EXPECT_NE(std::get<IoFailure>(*r).text, "frame size too big");
    }
    {
        // The oversized header stays in the buffer: every look at it after a
        // new read fails again, and the call after each failure is the end.
        const Bytes input = concat({{0x00, 0x80, 0x00, 0x01}, frame(exit0)});
        EXPECT_EQ(describe_all(grind(input, {})),
                  (std::vector<std::string>{"failure: frame size too big", "end", "failure: frame size too big", "end",
                                            "end"}));
    }
}

TEST(FrameCutterTest, AnnouncedBodyCostsWhatArrivedNotWhatWasAnnounced) {
    // A peer may announce the largest frame, send one octet and go silent.
    // Were the room for the body made in advance, these would hold 256 MiB,
    // or 8 MiB with room of 256 KiB per read.
    const long before = tidewire::test::resident_kib(::getpid());
    std::vector<FrameCutter> cutters(32);
    for (auto& cutter : cutters) {
        const Bytes start = {0x00, 0x80, 0x00, 0x00, 0xa1};
        cutter.put(start);
        EXPECT_FALSE(cutter.next().has_value());
        EXPECT_LE(cutter.free_space().size(), 8U * 1024);
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers write shadow memory for all of a reservation.
    EXPECT_LT(tidewire::test::resident_kib(::getpid()) - before, 1024);
#else
    (void)before;
#endif

    // The room then grows with what arrives, to no more than as much again.
    FrameCutter cutter;
    cutter.put(Bytes{0x00, 0x80, 0x00, 0x00});
    ASSERT_FALSE(cutter.next().has_value());
    std::size_t received = 0;
    while (received < 4U << 20) {
        const auto space = cutter.free_space();
        ASSERT_LE(space.size(), std::max<std::size_t>(8U * 1024, received)) << "after " << received << " octets";
        std::fill(space.begin(), space.end(), std::uint8_t{0});
        cutter.commit(space.size());
        received += space.size();
        ASSERT_FALSE(cutter.next().has_value());
    }
}

TEST(FrameReaderTest, MessagesFailuresAndEndOverASocket) {
    asio::io_context ctx;
    SocketPair pair(ctx);
    // Two frames in one write, then a frame that fails to decode, then a valid one.
    const Bytes input = concat({frame(exit0), frame(stdin_eof), frame(stdin_bytestring), frame(stdout_abc)});
    asio::write(pair.b, asio::buffer(input));
    pair.b.shutdown(Socket::shutdown_send);

    FrameReader<Socket> reader(pair.a);
    auto results = run_until_done(ctx, [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        for (int i = 0; i < 6; ++i) seen.push_back(describe(co_await reader.next_message()));
        co_return seen;
    });
    EXPECT_EQ(results, (std::vector<std::string>{"Some(Exit(0))", "Some(StdinEOF)",
                                                 "failure: invalid type: byte array, expected a sequence",
                                                 "Some(Stdout([97, 98, 99]))", "end", "end"}));
}

TEST(FrameReaderTest, AbandonedWaitLosesNothing) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context ctx;
    SocketPair pair(ctx);
    FrameReader<Socket> reader(pair.a);
    const Bytes input = frame(stdout_abc);
    asio::write(pair.b, asio::buffer(input.data(), 6));

    auto outcome = run_until_done(ctx, [&]() -> asio::awaitable<std::string> {
        asio::steady_timer timer(ctx, std::chrono::milliseconds(50));
        auto first = co_await (reader.next_message() || timer.async_wait(asio::use_awaitable));
        if (first.index() == 0) co_return "finished early";
        asio::write(pair.b, asio::buffer(input.data() + 6, input.size() - 6));
        co_return describe(co_await reader.next_message());
    });
    EXPECT_EQ(outcome, "Some(Stdout([97, 98, 99]))");
}

TEST(FrameWriterTest, WritesExactFrameBytes) {
    asio::io_context ctx;
    SocketPair pair(ctx);
    FrameWriter<Socket> writer(pair.a);
    auto sent = run_until_done(ctx, [&]() -> asio::awaitable<Status<IoFailure>> {
        const Protocol exit = Exit{0};
        co_return co_await writer.send_message(exit);
    });
    EXPECT_TRUE(sent.ok());
    std::array<std::uint8_t, 64> got{};
    const auto n = ::recv(pair.b.native_handle(), got.data(), got.size(), MSG_DONTWAIT);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + n),
              (Bytes{0x00, 0x00, 0x00, 0x07, 0xa1, 0x64, 0x45, 0x78, 0x69, 0x74, 0x00}));
}

TEST(FrameWriterTest, TooBigWritesNothingAndNextMessageGoesOut) {
    asio::io_context ctx;
    SocketPair pair(ctx);
    FrameWriter<Socket> writer(pair.a);
    // Octets of 24 or more take two octets each: 4,194,298 of them make a body
    // of 8,388,609 octets, one over the limit; one fewer fits exactly.
    const Bytes too_big(4'194'298, 0xff);
    Bytes largest(4'194'297, 0xff);
    std::size_t received = 0;
    auto outcome = run_until_done(
        ctx,
        [&]() -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> seen;
            const Protocol big = Stdout{too_big};
            auto a = co_await writer.send_message(big);
            seen.push_back(a.failed() ? a.error().text : "ok");
            seen.push_back(std::to_string(writer.pending()));
            // The reader drains concurrently so the large frame can go out.
            FrameReader<Socket> reader(pair.b);
            using namespace asio::experimental::awaitable_operators;
            const Protocol fits = Stdout{largest};
            auto [sent, got] = co_await (writer.send_message(fits) && reader.next_message());
            seen.push_back(sent.failed() ? sent.error().text : "ok");
            if (auto* m = std::get_if<Protocol>(&got)) {
                received = std::get<Stdout>(*m).data.size();
            }
            co_return seen;
        },
        std::chrono::seconds(60));
    EXPECT_EQ(outcome, (std::vector<std::string>{"frame size too big", "0", "ok"}));
    EXPECT_EQ(received, largest.size());
}

TEST(FrameWriterTest, QueuedDataIsMeasuredByItsOctetsNotItsWidestForm) {
    asio::io_context ctx;
    SocketPair pair(ctx);
    FrameWriter<Socket> writer(pair.a);
    // Octets below 24 take one octet each: this body would be over the limit
    // only if every octet needed an argument.
    const Bytes narrow(4'194'298, 0x17);
    EXPECT_TRUE(writer.queue_data(DataKind::stdout_data, narrow).ok());
    EXPECT_EQ(writer.pending(), 4 + data_message_size(DataKind::stdout_data, narrow));
    const Bytes wide(4'194'298, 0x18);
    const auto refused = writer.queue_data(DataKind::stdout_data, wide);
    ASSERT_TRUE(refused.failed());
    EXPECT_EQ(refused.error().text, "frame size too big");
    EXPECT_EQ(writer.pending(), 4 + data_message_size(DataKind::stdout_data, narrow));
}

TEST(FrameWriterTest, PeerGoneIsAnErrorNotSigpipe) {
    asio::io_context ctx;
    SocketPair pair(ctx);
    pair.b.close();
    FrameWriter<Socket> writer(pair.a);
    auto sent = run_until_done(ctx, [&]() -> asio::awaitable<Status<IoFailure>> {
        const Protocol exit = Exit{1};
        co_return co_await writer.send_message(exit);
    });
    ASSERT_TRUE(sent.failed());
    EXPECT_EQ(sent.error().text, "Broken pipe (os error 32)");
    EXPECT_GT(writer.pending(), 0u);
}
