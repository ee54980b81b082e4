// The HTTP client's transport over the network processor's sockets: each call is the
// processor's own, so a connection on it puts on the wire what the processor is told.
#include "http_client.h"

#include "client_state.h"

namespace {

int16_t socketOpen(const HTTPCli_Transport *, int16_t domain, int16_t type, int16_t protocol) {
    return sl_Socket(domain, type, protocol);
}

int16_t socketSetOption(const HTTPCli_Transport *, int16_t sd, int16_t level, int16_t name,
                        const void *value, SlSocklen_t len) {
    return sl_SetSockOpt(sd, level, name, value, len);
}

int16_t socketConnect(const HTTPCli_Transport *, int16_t sd, const SlSockAddr_t *addr,
                      int16_t addrLen) {
    return sl_Connect(sd, addr, addrLen);
}

int16_t socketSend(const HTTPCli_Transport *, int16_t sd, const void *buf, int16_t len) {
    return sl_Send(sd, buf, len, 0);
}

int16_t socketReceive(const HTTPCli_Transport *, int16_t sd, void *buf, int16_t len) {
    return sl_Recv(sd, buf, len, 0);
}

int16_t socketClose(const HTTPCli_Transport *, int16_t sd) { return sl_Close(sd); }

} // namespace

namespace httpcli {

constexpr HTTPCli_Transport kProcessorTransport = {socketOpen, socketSetOption, socketConnect,
                                                   socketSend, socketReceive,   socketClose};

} // namespace httpcli
