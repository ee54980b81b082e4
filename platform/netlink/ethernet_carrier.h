// The link's byte stream carried in Ethernet frames, between the image's Ethernet
// controller and the bridge: each frame is a 14-byte Ethernet header (fixed local MAC
// addresses, the local experimental EtherType 0x88B5), a 2-byte big-endian count of the
// stream bytes it carries, then those bytes (at most kStreamMax), padded with zeros to
// the 60-byte minimum. The count makes the padding harmless. The link's own frames, with
// their CRC and sequence numbers, run inside this stream as they run on a UART: a link
// frame may span Ethernet frames, and one Ethernet frame may carry several.
#ifndef DOORBELL_ETHERNET_CARRIER_H
#define DOORBELL_ETHERNET_CARRIER_H

#include <stddef.h>
#include <stdint.h>

namespace netlink::ether {

constexpr size_t kAddress = 6;
constexpr size_t kHeader = 16;  // destination, source, type, stream count
constexpr size_t kStreamMax = 1400;
constexpr size_t kFrameMin = 60;  // without the frame check sequence
constexpr size_t kFrameMax = kHeader + kStreamMax;
constexpr uint16_t kType = 0x88B5;
constexpr uint8_t kImageAddress[kAddress] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr uint8_t kProcessorAddress[kAddress] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

// The length on the wire of a frame carrying n stream bytes (n at most kStreamMax).
constexpr size_t frame_length(size_t n) { return kHeader + n < kFrameMin ? kFrameMin : kHeader + n; }

// Writes the header of a frame from src to dst carrying n stream bytes.
inline void put_header(uint8_t out[kHeader], const uint8_t *dst, const uint8_t *src, size_t n) {
    for (size_t i = 0; i < kAddress; ++i) {
        out[i] = dst[i];
        out[kAddress + i] = src[i];
    }
    out[12] = static_cast<uint8_t>(kType >> 8);
    out[13] = static_cast<uint8_t>(kType & 0xFF);
    out[14] = static_cast<uint8_t>(n >> 8);
    out[15] = static_cast<uint8_t>(n & 0xFF);
}

// The stream bytes a frame of len bytes (its frame check sequence left out) carries, by
// its header: false for a frame that is not the link's (too short, another type, not
// addressed to to) or whose count runs past the frame or past kStreamMax.
inline bool stream_count(const uint8_t *header, size_t len, const uint8_t *to, size_t *n) {
    if (len < kHeader) return false;
    for (size_t i = 0; i < kAddress; ++i) {
        if (header[i] != to[i]) return false;
    }
    if (header[12] != (kType >> 8) || header[13] != (kType & 0xFF)) return false;
    const size_t count = (size_t{header[14]} << 8) | header[15];
    if (count > kStreamMax || count > len - kHeader) return false;
    *n = count;
    return true;
}

}  // namespace netlink::ether

#endif
