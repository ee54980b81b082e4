/*
 * Packs messages into checksummed byte frames and recovers them from a byte stream. encode_frame
 * lays out two sync bytes, length, type, sequence number, payload and CRC; FrameDecoder::take
 * hunts for that layout one byte at a time and checks the same CRC. Writer and Reader pack and
 * unpack little-endian integers and length-prefixed blobs. Both latch the first overrun in ok_,
 * after which later calls move no data.
 */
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

// Drops a partly received frame; the counters in counts_ keep their values.
void FrameDecoder::reset() {
    have_ = 0;
    length_ = 0;
}

// The frame in buf_ is bad: dropped whole, the hunt goes on with the next byte. A
// length made bad by noise may so swallow good frames behind it; their calls then end
// at their time-outs, as a lost frame's do.
void FrameDecoder::resync() { have_ = 0; }

// have_ is both the fill level of buf_ and the parser's state. True comes only with the byte that
// completes a good frame.
bool FrameDecoder::take(uint8_t b) {
    if (have_ == 0) {
        if (b != kSync0) {
            ++counts_.skipped;
            return false;
        }
        buf_[have_++] = b;
        return false;
    }
    if (have_ == 1) {
        if (b == kSync1) {
            buf_[have_++] = b;
        } else if (b != kSync0) {
            counts_.skipped += 2;
            have_ = 0;
        } else {
            ++counts_.skipped;  // a new sync byte: start over from it
        }
        return false;
    }
    buf_[have_++] = b;
    if (have_ == 4) {
        length_ = static_cast<size_t>(buf_[2]) | (static_cast<size_t>(buf_[3]) << 8);
        // Checked before any payload byte is stored, so a corrupt length cannot run past the
        // payload limit.
        if (length_ > kLinkPayloadMax) {
            ++counts_.too_long;
            resync();
        }
        return false;
    }
    if (have_ == 5) {
        if (buf_[4] < static_cast<uint8_t>(FrameType::Call) || buf_[4] > static_cast<uint8_t>(FrameType::Reset)) {
            ++counts_.bad_type;
            resync();
        }
        return false;
    }
    if (have_ < kLinkHeader + length_ + kLinkTrailer) return false;
    uint16_t want = static_cast<uint16_t>(buf_[kLinkHeader + length_] | (buf_[kLinkHeader + length_ + 1] << 8));
    if (crc16(buf_ + 2, kLinkHeader - 2 + length_) != want) {
        ++counts_.bad_crc;
        resync();
        return false;
    }
    ++counts_.frames;
    have_ = 0;  // the frame stays readable in buf_ until the next byte
    return true;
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
