#include "link_frame.h"

#include <string.h>

namespace netlink {

// Bitwise CRC, high bit first, polynomial 0x1021. From a crc of 0, the byte 0x01 gives 0x0100,
// shifts to 0x8000 after seven rounds, and the eighth leaves 0x1021.
uint16_t crc16(const uint8_t *data, size_t len, uint16_t crc) {
    for (size_t i = 0; i < len; ++i) {
        crc = static_cast<uint16_t>(crc ^ (static_cast<uint16_t>(data[i]) << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000U) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021U) : static_cast<uint16_t>(crc << 1);
        }
    }
    return crc;
}

// Returns the whole frame's size, or 0 with nothing written when the payload is over the limit or
// out is too small.
size_t encode_frame(FrameType type, uint8_t seq, const uint8_t *payload, size_t len, uint8_t *out, size_t room) {
    if (len > kLinkPayloadMax || room < kLinkHeader + len + kLinkTrailer) return 0;
    out[0] = kSync0;
    out[1] = kSync1;
    out[2] = static_cast<uint8_t>(len & 0xFF);
    out[3] = static_cast<uint8_t>(len >> 8);
    out[4] = static_cast<uint8_t>(type);
    out[5] = seq;
    if (len != 0) memcpy(out + kLinkHeader, payload, len);
    // The sync bytes stay outside the CRC; take() must check the same span from the same starting
    // value.
    uint16_t crc = crc16(out + 2, kLinkHeader - 2 + len);
    out[kLinkHeader + len] = static_cast<uint8_t>(crc & 0xFF);
    out[kLinkHeader + len + 1] = static_cast<uint8_t>(crc >> 8);
    return kLinkHeader + len + kLinkTrailer;
}

size_t shorten_answer(const uint8_t *answer, size_t len, uint8_t *out, size_t room) {
    if (len < 4 || room < len - 3) return 0;
    const uint32_t word = static_cast<uint32_t>(answer[0]) | (static_cast<uint32_t>(answer[1]) << 8) |
                          (static_cast<uint32_t>(answer[2]) << 16) | (static_cast<uint32_t>(answer[3]) << 24);
    const auto result = static_cast<int32_t>(word);
    if (result < -128 || result > 127) return 0;
    out[0] = answer[0];
    if (len > 4) memmove(out + 1, answer + 4, len - 4);
    return len - 3;
}

size_t widen_answer(const uint8_t *shortAnswer, size_t len, uint8_t *out, size_t room) {
    if (len < 1 || room < len + 3) return 0;
    const uint8_t result = shortAnswer[0];
    if (len > 1) memmove(out + 4, shortAnswer + 1, len - 1);
    const uint8_t fill = (result & 0x80) != 0 ? 0xFF : 0x00;
    out[0] = result;
    out[1] = out[2] = out[3] = fill;
    return len + 3;
}

void FrameDecoder::reset() {
    have_ = 0;
    length_ = 0;
    ready_ = false;
}

// The first n bytes held go; the rest move to the front.
void FrameDecoder::drop(size_t n) {
    if (n >= have_) {
        have_ = 0;
        return;
    }
    memmove(buf_, buf_ + n, have_ - n);
    have_ -= n;
}

// The frame at the front is bad, or never came whole: its sync goes, and the hunt goes
// on from the next byte held.
void FrameDecoder::dropFrame() { drop(1); }

// Looks for a good frame at the front of what is held: true once one is there whole.
bool FrameDecoder::scan() {
    while (have_ != 0) {
        if (buf_[0] != kSync0) {
            size_t n = 1;
            while (n < have_ && buf_[n] != kSync0) ++n;
            counts_.skipped += static_cast<uint32_t>(n);
            drop(n);
            continue;
        }
        if (have_ < 2) return false;
        if (buf_[1] != kSync1) {
            ++counts_.skipped;  // a lone first sync byte; the next may begin a sync
            drop(1);
            continue;
        }
        if (have_ < 4) return false;
        length_ = static_cast<size_t>(buf_[2]) | (static_cast<size_t>(buf_[3]) << 8);
        if (length_ > kLinkPayloadMax) {
            ++counts_.too_long;
            dropFrame();
            continue;
        }
        if (have_ < 5) return false;
        if (buf_[4] < static_cast<uint8_t>(FrameType::Call) || buf_[4] > static_cast<uint8_t>(FrameType::ShortAnswer)) {
            ++counts_.bad_type;
            dropFrame();
            continue;
        }
        if (have_ < kLinkHeader + length_ + kLinkTrailer) return false;
        const uint16_t want = static_cast<uint16_t>(buf_[kLinkHeader + length_] | (buf_[kLinkHeader + length_ + 1] << 8));
        if (crc16(buf_ + 2, kLinkHeader - 2 + length_) != want) {
            ++counts_.bad_crc;
            dropFrame();
            continue;
        }
        ++counts_.frames;
        ready_ = true;
        return true;
    }
    return false;
}

bool FrameDecoder::next() {
    if (!ready_) return false;
    ready_ = false;
    drop(kLinkHeader + length_ + kLinkTrailer);
    return scan();
}

bool FrameDecoder::take(uint8_t b) {
    // The frame handed on before stays readable until now; bytes after it are scanned
    // by next(), which a caller that skipped it is spared here.
    while (ready_) (void)next();
    // What is held is at most one frame under way, short of its last byte; the guard
    // only keeps a broken invariant from writing past the buffer.
    if (have_ == sizeof buf_) dropFrame();
    buf_[have_++] = b;
    return scan();
}

bool FrameDecoder::expire() {
    if (!partial()) return false;
    ++counts_.expired;
    dropFrame();
    return scan();
}

bool Writer::put(const void *p, size_t n) {
    // Subtracting, rather than adding n to used_, keeps a huge n from wrapping round the check.
    if (!ok_ || room_ - used_ < n) {
        ok_ = false;
        return false;
    }
    if (n != 0) memcpy(buf_ + used_, p, n);
    used_ += n;
    return true;
}

Writer &Writer::u8(uint8_t v) {
    put(&v, 1);
    return *this;
}

Writer &Writer::u16(uint16_t v) {
    uint8_t b[2] = {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8)};
    put(b, 2);
    return *this;
}

Writer &Writer::u32(uint32_t v) {
    uint8_t b[4] = {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>((v >> 8) & 0xFF),
                    static_cast<uint8_t>((v >> 16) & 0xFF), static_cast<uint8_t>(v >> 24)};
    put(b, 4);
    return *this;
}

// A null pointer travels as length 0xFFFF with no bytes, distinct from an empty blob's 0, so real
// lengths end at 0xFFFE.
Writer &Writer::blob(const void *p, size_t len) {
    if (p == nullptr) return u16(0xFFFF);
    if (len >= 0xFFFF) {
        ok_ = false;
        return *this;
    }
    u16(static_cast<uint16_t>(len));
    put(p, len);
    return *this;
}

bool Reader::get(void *p, size_t n) {
    if (!ok_ || len_ - pos_ < n) {
        ok_ = false;
        return false;
    }
    memcpy(p, buf_ + pos_, n);
    pos_ += n;
    return true;
}

uint8_t Reader::u8() {
    uint8_t v = 0;
    get(&v, 1);
    return v;
}

uint16_t Reader::u16() {
    uint8_t b[2] = {0, 0};
    if (!get(b, 2)) return 0;
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

uint32_t Reader::u32() {
    uint8_t b[4] = {0, 0, 0, 0};
    if (!get(b, 4)) return 0;
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
           (static_cast<uint32_t>(b[3]) << 24);
}

// The result points into the reader's own buffer, not a copy. On nullptr, *isNull tells a sent
// null from truncated input.
const uint8_t *Reader::blob(size_t *len, bool *isNull) {
    *len = 0;
    if (isNull != nullptr) *isNull = false;
    uint16_t n = u16();
    if (!ok_) return nullptr;
    if (n == 0xFFFF) {
        if (isNull != nullptr) *isNull = true;
        return nullptr;
    }
    if (len_ - pos_ < n) {
        ok_ = false;
        return nullptr;
    }
    const uint8_t *p = buf_ + pos_;
    pos_ += n;
    *len = n;
    return p;
}

}  // namespace netlink
