// State bits of HTTPCli_Struct shared by the request and response halves of the library.
#ifndef DOORBELL_HTTPCLI_CLIENT_STATE_H
#define DOORBELL_HTTPCLI_CLIENT_STATE_H

#include <stdint.h>

#include "http_client.h"

namespace httpcli {

// What is known of the response being read. Cleared by each status line.
constexpr uint16_t kHeaderDone = 1u << 0;  // the empty line ending the header was read
constexpr uint16_t kHaveLength = 1u << 1;  // a valid Content-Length was seen
constexpr uint16_t kLengthBad = 1u << 2;   // a Content-Length that cannot frame the body
constexpr uint16_t kChunked = 1u << 3;     // Transfer-Encoding: chunked
constexpr uint16_t kInChunk = 1u << 4;     // bodyLen counts the rest of a chunk's data
constexpr uint16_t kBodyDone = 1u << 5;    // the whole body has been read
constexpr uint16_t kBroken = 1u << 6;      // framing lost: nothing more can be read
constexpr uint16_t kResponseBits =
    kHeaderDone | kHaveLength | kLengthBad | kChunked | kInChunk | kBodyDone | kBroken;
// What is known of the connection: kept from one response to the next.
constexpr uint16_t kCloseAfter = 1u << 7;  // a response said the connection closes after it
constexpr uint16_t kPeerClosed = 1u << 8;  // a receive found the peer's close

inline bool statusHasNoBody(uint16_t status) {
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// The response parser's only ways out to the connection, kept apart from it so that
// the parser can be fed from memory (the fuzz target defines its own):
// One receive of at most len bytes on cli's transport: the count, 0 when the peer has closed
// (noted in cli->flags), or HTTPCli_EDEADLINE / HTTPCli_ERECVFAILURE.
int receive(HTTPCli_Handle cli, char *buf, uint32_t len);
// Starts cli's deadline for the response about to be read.
void startDeadline(HTTPCli_Handle cli);

// The network processor's sockets, the transport of a connection given no other.
extern const HTTPCli_Transport kProcessorTransport;

// The object without a connection. What it was given (its transport) stays, and so
// does the deadline it last connected with.
inline void resetObject(HTTPCli_Handle cli) {
    cli->sd = -1;
    cli->flags = 0;
    cli->status = 0;
    cli->rbufLen = 0;
    cli->rbufPos = 0;
    cli->fields = nullptr;
    cli->respFields = nullptr;
    cli->bodyLen = 0;
    cli->headerBytes = 0;
    cli->error = 0;
}

} // namespace httpcli

#endif
