// The link's Ethernet carrier as QEMU's stream network back-end delivers it: each
// Ethernet frame preceded by its length, 4 bytes big-endian. What comes off the socket
// is cut into frames (a frame may come in pieces, several in one read), each frame's
// link stream bytes handed on; what goes back is wrapped the same way.
#ifndef DOORBELL_QEMU_STREAM_H
#define DOORBELL_QEMU_STREAM_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bridge {

class QemuStreamReader {
public:
    // Takes n bytes off the socket; the stream bytes of every whole frame of the link go
    // to sink, in order (frames of another kind are skipped). False, with *error the
    // reason, for a length no Ethernet frame has: the stream cannot be followed after it
    // and the connection is to be closed.
    bool take(const uint8_t *p, size_t n, const std::function<void(const uint8_t *, size_t)> &sink,
              std::string *error);
    // Frames skipped: not of the link's type, not addressed to the processor, or whose
    // count runs past the frame.
    unsigned long skipped() const { return skipped_; }

private:
    std::vector<uint8_t> buf_;
    unsigned long skipped_ = 0;
};

// The stream bytes as QEMU takes them: Ethernet frames of at most the carrier's stream
// bytes each, from the processor to the image, each preceded by its length.
std::vector<uint8_t> qemu_stream_frames(const uint8_t *p, size_t n);

}  // namespace bridge

#endif
