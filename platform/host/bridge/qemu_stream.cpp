/*
 * Converts between the link's byte stream and length-prefixed Ethernet frames, in both directions.
 * The reader keeps an unfinished frame in buf_ between calls, so each connection's bytes must
 * reach one reader in arrival order. The writer holds no state and returns all its frames in one
 * buffer.
 */
#include "qemu_stream.h"

#include <algorithm>

#include "ethernet_carrier.h"

namespace bridge {

namespace ether = netlink::ether;

namespace {

constexpr size_t kLengthBytes = 4;
// Ethernet frames as QEMU hands them on: at least a header, at most a jumbo frame's
// worth (the stream back-end's own bound); the link's own stay far below.
constexpr size_t kFrameLeast = 14;
constexpr size_t kFrameMost = 9216;

}  // namespace

bool QemuStreamReader::take(const uint8_t *p, size_t n, const std::function<void(const uint8_t *, size_t)> &sink,
                            std::string *error) {
    buf_.insert(buf_.end(), p, p + n);
    size_t at = 0;
    bool ok = true;
    while (buf_.size() - at >= kLengthBytes) {
        const uint8_t *h = buf_.data() + at;
        const size_t len = (size_t{h[0]} << 24) | (size_t{h[1]} << 16) | (size_t{h[2]} << 8) | h[3];
        // Checked before waiting for the body, so a bad length fails at once and buf_ never holds
        // back more than one incomplete frame.
        if (len < kFrameLeast || len > kFrameMost) {
            *error = "a frame length of " + std::to_string(len) + " bytes on QEMU's stream (expected " +
                     std::to_string(kFrameLeast) + " to " + std::to_string(kFrameMost) + ")";
            ok = false;
            break;
        }
        if (buf_.size() - at - kLengthBytes < len) break;
        const uint8_t *frame = h + kLengthBytes;
        size_t count = 0;
        if (ether::stream_count(frame, len, ether::kProcessorAddress, &count)) {
            // The pointer leads into buf_, so it is good only during the call and sink must not
            // call take on this reader.
            if (count != 0) sink(frame + ether::kHeader, count);
        } else {
            ++skipped_;
        }
        at += kLengthBytes + len;
    }
    // One erase after the loop keeps frame pointers steady while sink runs; a partial frame moves
    // to the front.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(at));
    if (!ok) buf_.clear();
    return ok;
}

std::vector<uint8_t> qemu_stream_frames(const uint8_t *p, size_t n) {
    std::vector<uint8_t> out;
    while (n != 0) {
        const size_t k = n < ether::kStreamMax ? n : ether::kStreamMax;
        const size_t len = ether::frame_length(k);
        const size_t at = out.size();
        out.resize(at + kLengthBytes + len, 0);
        // Taken after the resize, which may move the buffer.
        uint8_t *h = out.data() + at;
        h[0] = static_cast<uint8_t>(len >> 24);
        h[1] = static_cast<uint8_t>(len >> 16);
        h[2] = static_cast<uint8_t>(len >> 8);
        h[3] = static_cast<uint8_t>(len);
        ether::put_header(h + kLengthBytes, ether::kImageAddress, ether::kProcessorAddress, k);
        std::copy(p, p + k, h + kLengthBytes + ether::kHeader);
        p += k;
        n -= k;
    }
    return out;
}

}  // namespace bridge
