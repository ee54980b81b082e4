// The network-processor link over the board's Ethernet controller (board/link_ethernet.cpp):
// the link's byte stream in Ethernet frames (see ethernet_carrier.h), a whole frame taken
// at once from the controller's receive FIFO, in its receive interrupt.
#ifndef DOORBELL_LINK_ETHERNET_H
#define DOORBELL_LINK_ETHERNET_H

#include <stddef.h>
#include <stdint.h>

namespace linkether {

// Where received stream bytes go, in the receive interrupt, a frame's bytes in order.
using Sink = void (*)(const uint8_t *bytes, size_t n);

// Resets the controller and starts it, its received stream bytes going to sink. False
// when no controller of the kind answers at its address.
bool start(Sink sink);

// Sends n stream bytes, in as few frames as they fit. A transmit FIFO that does not drain
// within stallMs is given up on: the rest is not sent (the peer drops the frame cut short).
void send(const uint8_t *p, size_t n, uint32_t stallMs);

}  // namespace linkether

#endif
