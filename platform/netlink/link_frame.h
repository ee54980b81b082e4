// Frames of the serial link between the application core and its network processor.
// Portable code (firmware rules: no heap, no exceptions), used by both ends.
//
//   sync 0xD5 0x3C | length u16 | type u8 | sequence u8 | payload | crc u16
//
// Little-endian. length counts the payload alone, at most kLinkPayloadMax. The CRC is
// CRC-16/CCITT-FALSE (polynomial 0x1021, initial 0xFFFF) over length, type, sequence
// and payload. A receiver hunts for the sync; a frame whose length is over the bound,
// whose type is unknown or whose CRC is wrong is dropped and the hunt goes on from the
// byte after its sync, through the bytes it had taken for it, so that a length made
// wrong by noise costs no good frame behind it; no byte of a bad frame is handed on.
// A frame is sent whole: one that stops coming (a length longer than what follows) is
// given up by expire(), which the receiver calls once the line has been quiet for a
// while, and the hunt goes on through its bytes as for a bad one.
#ifndef DOORBELL_LINK_FRAME_H
#define DOORBELL_LINK_FRAME_H

#include <stddef.h>
#include <stdint.h>

namespace netlink {

constexpr uint8_t kSync0 = 0xD5;
constexpr uint8_t kSync1 = 0x3C;
constexpr size_t kLinkPayloadMax = 1600;  // a 1460-byte send and its arguments
constexpr size_t kLinkHeader = 6;         // sync, length, type, sequence
constexpr size_t kLinkTrailer = 2;        // crc
constexpr size_t kLinkFrameMax = kLinkHeader + kLinkPayloadMax + kLinkTrailer;

enum class FrameType : uint8_t {
    Call = 1,    // application core -> processor: one driver call
    Answer = 2,  // processor -> core: the call's result, same sequence number
    Event = 3,   // processor -> core: an asynchronous event
    Reset = 4,   // either way: "I (re)started": calls in flight are void
    // processor -> core: an answer whose result (-128 to 127) is one signed byte, then
    // the outputs; sent only to an image whose reset frame said it takes them
    ShortAnswer = 5,
};

// The image's reset frame: one byte of what it takes (an empty one takes nothing new).
constexpr uint8_t kTakesShortAnswers = 0x01;

// An answer's payload (result i32, then the outputs) as a short answer's, into out
// (room for len - 3 bytes): its size, or 0 when the result does not fit a signed byte.
size_t shorten_answer(const uint8_t *answer, size_t len, uint8_t *out, size_t room);
// A short answer's payload as an answer's, into out: its size, or 0 when it has no
// result or does not fit room.
size_t widen_answer(const uint8_t *shortAnswer, size_t len, uint8_t *out, size_t room);

uint16_t crc16(const uint8_t *data, size_t len, uint16_t crc = 0xFFFF);

// Writes a whole frame into out (room for kLinkHeader + len + kLinkTrailer bytes);
// returns its size, or 0 when len is over the bound.
size_t encode_frame(FrameType type, uint8_t seq, const uint8_t *payload, size_t len, uint8_t *out, size_t room);

// Takes received bytes one at a time; a checked frame is there when take() says so,
// until the next take().
class FrameDecoder {
public:
    struct Counts {
        uint32_t frames;     // good frames
        uint32_t bad_crc;    // dropped: CRC
        uint32_t too_long;   // dropped: length over the bound
        uint32_t bad_type;   // dropped: unknown type
        uint32_t skipped;    // bytes outside any frame
        uint32_t expired;    // dropped: the rest never came
    };

    // True when b completed a good frame.
    bool take(uint8_t b);
    // True when the bytes taken after the frame just handed on hold another good one.
    // After each take() that gave a frame, call this until it says false.
    bool next();
    // Gives up the frame under way (see the top): true when its bytes hold a good one
    // (then call next() as after take()).
    bool expire();
    // Bytes of a frame under way, held for it.
    bool partial() const { return !ready_ && have_ != 0; }
    void reset();

    FrameType type() const { return static_cast<FrameType>(buf_[4]); }
    uint8_t seq() const { return buf_[5]; }
    const uint8_t *payload() const { return buf_ + kLinkHeader; }
    size_t length() const { return length_; }
    const Counts &counts() const { return counts_; }

private:
    bool scan();
    void drop(size_t n);
    void dropFrame();
    uint8_t buf_[kLinkFrameMax];
    size_t have_ = 0;
    size_t length_ = 0;
    bool ready_ = false;  // buf_ begins with a good frame, handed on
    Counts counts_{};
};

// Arguments and results inside a payload: fixed-width integers and blobs (u16 length,
// 0xFFFF for a null pointer, then the bytes). The reader never reads past the payload:
// past the end every read fails and ok() turns false for good.
class Writer {
public:
    Writer(uint8_t *buf, size_t room) : buf_(buf), room_(room) {}
    Writer &u8(uint8_t v);
    Writer &u16(uint16_t v);
    Writer &u32(uint32_t v);
    Writer &blob(const void *p, size_t len);  // p null: a null blob
    bool ok() const { return ok_; }
    size_t size() const { return used_; }

private:
    bool put(const void *p, size_t n);
    uint8_t *buf_;
    size_t room_;
    size_t used_ = 0;
    bool ok_ = true;
};

class Reader {
public:
    Reader(const uint8_t *buf, size_t len) : buf_(buf), len_(len) {}
    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    // A blob: its bytes (null for a null blob, or on failure) and *len.
    const uint8_t *blob(size_t *len, bool *isNull = nullptr);
    bool ok() const { return ok_; }
    bool at_end() const { return ok_ && pos_ == len_; }

private:
    bool get(void *p, size_t n);
    const uint8_t *buf_;
    size_t len_;
    size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace netlink

#endif
