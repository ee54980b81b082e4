#include "qemu_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ethernet_carrier.h"

namespace ether = netlink::ether;
using bridge::QemuStreamReader;
using Bytes = std::vector<uint8_t>;

namespace {

// One frame of the image to the processor, as QEMU writes it on the socket.
Bytes imageFrame(const Bytes &stream, const uint8_t *to = ether::kProcessorAddress, uint16_t type = ether::kType) {
    const size_t len = ether::frame_length(stream.size());
    Bytes out(4 + len, 0);  // zeros: the padding up to the minimum frame
    out[0] = static_cast<uint8_t>(len >> 24);
    out[1] = static_cast<uint8_t>(len >> 16);
    out[2] = static_cast<uint8_t>(len >> 8);
    out[3] = static_cast<uint8_t>(len);
    ether::put_header(out.data() + 4, to, ether::kImageAddress, stream.size());
    out[4 + 12] = static_cast<uint8_t>(type >> 8);
    out[4 + 13] = static_cast<uint8_t>(type);
    std::copy(stream.begin(), stream.end(), out.begin() + 4 + ether::kHeader);
    return out;
}

Bytes concat(const std::vector<Bytes> &parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes counting(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
    return b;
}

// What the reader hands on, the socket's bytes given in reads of the sizes in cuts (the
// rest in one read after them).
struct Fed {
    Bytes stream;
    bool ok = true;
    std::string error;
};

Fed feed(QemuStreamReader &r, const Bytes &wire, const std::vector<size_t> &cuts) {
    Fed f;
    const auto sink = [&](const uint8_t *p, size_t n) { f.stream.insert(f.stream.end(), p, p + n); };
    size_t at = 0;
    for (size_t cut : cuts) {
        if (!f.ok || at + cut > wire.size()) break;
        f.ok = r.take(wire.data() + at, cut, sink, &f.error);
        at += cut;
    }
    if (f.ok && at < wire.size()) f.ok = r.take(wire.data() + at, wire.size() - at, sink, &f.error);
    return f;
}

struct Case {
    const char *name;
    std::vector<Bytes> streams;  // each one frame
    std::vector<size_t> cuts;
};

class QemuStreamReading : public ::testing::TestWithParam<Case> {};

// However the socket's reads cut the frames, the stream comes out whole and in order,
// the padding of short frames left out.
TEST_P(QemuStreamReading, HandsOnEachFramesStreamInOrder) {
    const Case &c = GetParam();
    std::vector<Bytes> frames;
    for (const Bytes &s : c.streams) frames.push_back(imageFrame(s));
    QemuStreamReader r;
    const Fed f = feed(r, concat(frames), c.cuts);
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.stream, concat(c.streams));
    EXPECT_EQ(r.skipped(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, QemuStreamReading,
    ::testing::Values(Case{"one_frame_one_read", {counting(100)}, {}},
                      Case{"short_frame_padded", {counting(3)}, {}},
                      Case{"split_in_its_length", {counting(100)}, {2}},
                      Case{"split_in_its_header", {counting(100)}, {4 + 9}},
                      Case{"byte_by_byte", {counting(40)}, std::vector<size_t>(200, 1)},
                      Case{"two_frames_one_read", {counting(20), counting(500)}, {}},
                      Case{"second_frame_split", {counting(20), counting(500)}, {4 + 60 + 100}},
                      Case{"largest_frames", {counting(ether::kStreamMax), counting(ether::kStreamMax)}, {1000}}),
    [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// Frames that are not the link's (another type, another address, a count past the
// frame) are skipped; the frames around them are not lost.
TEST(QemuStreamSkipping, OtherFramesLeaveTheLinksAlone) {
    Bytes longCount = imageFrame(counting(10));
    longCount[4 + 15] = 200;  // says 200 stream bytes in a 60-byte frame
    const uint8_t elsewhere[ether::kAddress] = {0x02, 0, 0, 0, 0, 0x09};
    const Bytes wire = concat({imageFrame({1, 2}), imageFrame(counting(30), ether::kProcessorAddress, 0x0806),
                               longCount, imageFrame(counting(30), elsewhere), imageFrame({3})});
    QemuStreamReader r;
    const Fed f = feed(r, wire, {});
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.stream, (Bytes{1, 2, 3}));
    EXPECT_EQ(r.skipped(), 3u);
}

// A length no Ethernet frame has: refused with its reason, and nothing of or after it
// handed on (the stream cannot be followed past it).
TEST(QemuStreamLengths, ImpossibleLengthIsRefused) {
    for (const Bytes &length : {Bytes{0, 0, 0, 0}, Bytes{0, 0, 0, 13}, Bytes{0, 0x10, 0, 0}, Bytes{0xFF, 0, 0, 0}}) {
        QemuStreamReader r;
        const Bytes wire = concat({imageFrame({1, 2}), length, imageFrame({3})});
        const Fed f = feed(r, wire, {});
        EXPECT_FALSE(f.ok);
        EXPECT_NE(f.error.find("frame length of "), std::string::npos) << f.error;
        EXPECT_EQ(f.stream, (Bytes{1, 2}));
    }
}

// What the bridge writes back reads as the image's driver reads it: frames addressed to
// the image, each at most the carrier's stream bytes, the minimum length kept.
TEST(QemuStreamWriting, FramesCarryTheStreamToTheImage) {
    for (size_t n : {size_t{1}, size_t{44}, size_t{45}, ether::kStreamMax, ether::kStreamMax + 1, size_t{3000}}) {
        const Bytes stream = counting(n);
        const Bytes wire = bridge::qemu_stream_frames(stream.data(), stream.size());
        Bytes got;
        size_t frames = 0;
        for (size_t at = 0; at < wire.size(); ++frames) {
            ASSERT_GE(wire.size() - at, 4u);
            const size_t len = (size_t{wire[at]} << 24) | (size_t{wire[at + 1]} << 16) | (size_t{wire[at + 2]} << 8) |
                               wire[at + 3];
            ASSERT_GE(len, ether::kFrameMin);
            ASSERT_LE(len, ether::kFrameMax);
            ASSERT_LE(at + 4 + len, wire.size());
            size_t count = 0;
            ASSERT_TRUE(ether::stream_count(wire.data() + at + 4, len, ether::kImageAddress, &count));
            got.insert(got.end(), wire.begin() + static_cast<long>(at + 4 + ether::kHeader),
                       wire.begin() + static_cast<long>(at + 4 + ether::kHeader + count));
            at += 4 + len;
        }
        EXPECT_EQ(got, stream) << n;
        EXPECT_EQ(frames, (n + ether::kStreamMax - 1) / ether::kStreamMax) << n;
    }
}

}  // namespace
