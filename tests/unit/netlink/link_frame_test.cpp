// The link's frames: what a receiver hands on from a stream of good, damaged, too long
// and interleaved frames; and the argument reader's bounds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link_frame.h"

namespace {

using netlink::FrameDecoder;
using netlink::FrameType;
using Bytes = std::vector<uint8_t>;

// encode_frame returns the frame's size, or 0 when it refuses, in which case the result here is
// empty.
Bytes frame(FrameType type, uint8_t seq, const std::string &payload) {
    Bytes out(netlink::kLinkFrameMax);
    size_t n = netlink::encode_frame(type, seq, reinterpret_cast<const uint8_t *>(payload.data()), payload.size(),
                                     out.data(), out.size());
    out.resize(n);
    return out;
}

struct Got {
    FrameType type;
    uint8_t seq;
    std::string payload;
    // Lets whole vectors of frames be compared, so order, number and content are checked at once.
    bool operator==(const Got &) const = default;
};

std::vector<Got> feed(FrameDecoder &d, const Bytes &stream) {
    std::vector<Got> got;
    for (uint8_t b : stream) {
        // One byte can release several frames: when it completes a damaged frame, the good ones
        // found among that frame's bytes come out through next(). The payload is copied before the
        // decoder moves on.
        for (bool more = d.take(b); more; more = d.next())
            got.push_back({d.type(), d.seq(), std::string(reinterpret_cast<const char *>(d.payload()), d.length())});
    }
    return got;
}

// a is taken by value, so joining frames for one case leaves them unchanged for the next.
Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(LinkFrames, CrcIsCcittFalse) {
    // 0x29B1 is the published check value of this CRC for these nine digits (polynomial 0x1021,
    // start value 0xFFFF). Starting from 0 would give 0x31C3 instead.
    const std::string check = "123456789";
    EXPECT_EQ(netlink::crc16(reinterpret_cast<const uint8_t *>(check.data()), check.size()), 0x29B1);
}

TEST(LinkFrames, ReceiverHandsOnOnlyCheckedFrames) {
    const Bytes a = frame(FrameType::Call, 7, "hello");
    // The explicit length 3 is needed: made from the bare literal, the string would end at its
    // leading zero byte.
    const Bytes b = frame(FrameType::Answer, 7, std::string("\0\xD5\x3C", 3));  // sync bytes inside
    const Bytes e = frame(FrameType::Event, 0, "");
    // The payload starts at offset 6, behind two sync bytes, two length bytes, the type and the
    // sequence number. Offset 8 is thus the first "l" of "hello", with one bit flipped.
    Bytes bad_crc = a;
    bad_crc[8] ^= 0x01;
    Bytes bad_type = frame(FrameType::Call, 1, "x");
    bad_type[4] = 9;
    // The length bytes FF 7F are 32767, low byte first. Waiting for that many bytes would swallow
    // the frames behind, so the header alone has to be enough to drop it.
    Bytes too_long = {netlink::kSync0, netlink::kSync1, 0xFF, 0x7F, 1, 0};
    // These five bytes end after the type and still claim a 5-byte payload, 13 bytes in all.
    // Followed by the 8 bytes of e, the false frame ends exactly with e, and e has to be found
    // again inside it.
    Bytes cut = Bytes(a.begin(), a.begin() + 5);

    struct Case {
        const char *name;
        Bytes stream;
        std::vector<Got> want;
    } cases[] = {
        {"back to back", a + b + e,
         {{FrameType::Call, 7, "hello"}, {FrameType::Answer, 7, std::string("\0\xD5\x3C", 3)}, {FrameType::Event, 0, ""}}},
        {"noise before and between", Bytes{1, 2, netlink::kSync0, 3} + a + Bytes{netlink::kSync0, netlink::kSync0} + e,
         {{FrameType::Call, 7, "hello"}, {FrameType::Event, 0, ""}}},
        {"a damaged frame is dropped, the next one taken", bad_crc + e, {{FrameType::Event, 0, ""}}},
        {"an unknown type is dropped", bad_type + e, {{FrameType::Event, 0, ""}}},
        {"a length over the bound is dropped at once", too_long + e, {{FrameType::Event, 0, ""}}},
        {"a cut frame is dropped, the frames its bytes ran into are found again", cut + e + a,
         {{FrameType::Event, 0, ""}, {FrameType::Call, 7, "hello"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FrameDecoder d;
        EXPECT_EQ(feed(d, c.stream), c.want);
    }
    // One decoder takes all the damaged frames in a row. Each adds to one counter only, and frames
    // counts just the good one.
    FrameDecoder d;
    feed(d, bad_crc + bad_type + too_long + a);
    EXPECT_EQ(d.counts().bad_crc, 1u);
    EXPECT_EQ(d.counts().bad_type, 1u);
    EXPECT_EQ(d.counts().too_long, 1u);
    EXPECT_EQ(d.counts().frames, 1u);
}

// Frames from take(), next() and, once the line is quiet, expire().
std::vector<Got> feedThenQuiet(FrameDecoder &d, const Bytes &stream) {
    std::vector<Got> got = feed(d, stream);
    // expire() gives up on a frame whose claimed bytes never came. In the first case below only 28
    // of 1608 bytes arrive, so without this step the two frames among them would stay held.
    for (bool more = d.expire(); more; more = d.next())
        got.push_back({d.type(), d.seq(), std::string(reinterpret_cast<const char *>(d.payload()), d.length())});
    return got;
}

TEST(LinkFrames, AWrongLengthOrNoiseCostsNoFrameBehindIt) {
    const Bytes a = frame(FrameType::Answer, 7, std::string("\0\0\0\0", 4));
    const Bytes e = frame(FrameType::Event, 0, "ev");
    // A header whose length (the bound, 1600) is far longer than what follows it.
    const Bytes wrong = {netlink::kSync0, netlink::kSync1, 0x40, 0x06, 2, 5};
    Bytes many;
    for (int i = 0; i < 300; ++i) many = many + e;  // 3000 bytes, more than the wrong frame takes
    Bytes noise(1 << 20);
    // A fixed start value gives the same noise in every run. Bits 16 to 23 are taken because the
    // low bits of such a generator repeat after a short period. Unsigned overflow wraps, as the
    // generator needs.
    uint32_t x = 12345;
    for (uint8_t &b : noise) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    struct Case {
        const char *name;
        Bytes stream;
        std::vector<Got> want;
    } cases[] = {
        // The answer and the event come, then nothing: the line goes quiet.
        {"a wrong length, then quiet: the frames it held are found", wrong + a + e,
         {{FrameType::Answer, 7, std::string("\0\0\0\0", 4)}, {FrameType::Event, 0, "ev"}}},
        {"a wrong length on a busy line: found once its length is in", wrong + many, std::vector<Got>(300, {FrameType::Event, 0, "ev"})},
        {"1 MB of noise, then a frame", noise + a, {{FrameType::Answer, 7, std::string("\0\0\0\0", 4)}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FrameDecoder d;
        EXPECT_EQ(feedThenQuiet(d, c.stream), c.want);
        // Once the line is quiet, nothing of the stream may still be held.
        EXPECT_FALSE(d.partial());
    }
    // On a busy line the frames behind a wrong length come as soon as the bytes it
    // claimed are in, not later.
    FrameDecoder d;
    const size_t claimed = netlink::kLinkFrameMax;
    // The wrong header claims 1608 bytes and 6 of them are its own, so 1602 bytes of events
    // follow: 160 whole ones of 10 bytes, and 2 bytes of the next, which the division below drops.
    const std::vector<Got> early = feed(d, wrong + Bytes(many.begin(), many.begin() + (claimed - wrong.size())));
    EXPECT_EQ(early.size(), (claimed - wrong.size()) / e.size());
    EXPECT_EQ(d.counts().bad_crc, 1u);
}

TEST(LinkFrames, BoundsOfTheEncoder) {
    Bytes big(netlink::kLinkPayloadMax + 1, 'x');
    Bytes out(netlink::kLinkFrameMax + 8);
    EXPECT_EQ(netlink::encode_frame(FrameType::Call, 0, big.data(), big.size(), out.data(), out.size()), 0u);
    // The longest payload allowed fills the largest frame exactly; one byte more was refused
    // above.
    EXPECT_EQ(netlink::encode_frame(FrameType::Call, 0, big.data(), big.size() - 1, out.data(), out.size()),
              netlink::kLinkFrameMax);
    // 10 bytes of payload need 18. The refusal must also leave out untouched, because it still
    // holds the largest frame, which the receiver is fed next.
    EXPECT_EQ(netlink::encode_frame(FrameType::Call, 0, big.data(), 10, out.data(), 17), 0u) << "room too small";
    // The largest frame goes through a receiver.
    FrameDecoder d;
    out.resize(netlink::kLinkFrameMax);
    EXPECT_EQ(feed(d, out).size(), 1u);
}

TEST(LinkArguments, RoundTripAndNoReadPastTheEnd) {
    uint8_t buf[64];
    netlink::Writer w(buf, sizeof buf);
    const char key[] = "secret";
    // The last two blobs differ only in their pointer: one is null, the other empty but there. The
    // reader below has to tell them apart.
    w.u8(0xAB).u16(0x1234).u32(0xDEADBEEF).blob(key, 6).blob(nullptr, 0).blob("", 0);
    ASSERT_TRUE(w.ok());
    netlink::Reader r(buf, w.size());
    EXPECT_EQ(r.u8(), 0xAB);
    EXPECT_EQ(r.u16(), 0x1234);
    EXPECT_EQ(r.u32(), 0xDEADBEEFu);
    size_t len = 0;
    bool isNull = true;
    const uint8_t *p = r.blob(&len, &isNull);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(p), len), "secret");
    EXPECT_FALSE(isNull);
    EXPECT_EQ(r.blob(&len, &isNull), nullptr);
    EXPECT_TRUE(isNull);
    r.blob(&len, &isNull);
    EXPECT_FALSE(isNull);
    EXPECT_EQ(len, 0u);
    EXPECT_TRUE(r.at_end());
    // A read past the end gives 0, which could also be a real value; only ok() tells the
    // difference.
    EXPECT_EQ(r.u8(), 0);
    EXPECT_FALSE(r.ok()) << "past the end";

    // A blob whose length runs past the payload is refused, not read.
    netlink::Writer w2(buf, sizeof buf);
    // A blob starts with a 16-bit length, so this claims 40 bytes where one follows.
    w2.u16(40).u8('x');
    netlink::Reader r2(buf, w2.size());
    // A null blob also reads as nullptr, so ok() has to be asked to know that this one was
    // refused.
    EXPECT_EQ(r2.blob(&len), nullptr);
    EXPECT_FALSE(r2.ok());
    // A writer without room says so.
    netlink::Writer w3(buf, 4);
    // The u32 fills the four bytes exactly; the u8 is the one that finds no room.
    w3.u32(1).u8(2);
    EXPECT_FALSE(w3.ok());
}

}  // namespace
