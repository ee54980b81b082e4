// What the HTTP client's tests share: the library's settings as at start-up, and the
// peer's address (the gateway's port, loopback).
#ifndef DOORBELL_TESTS_HTTPCLI_CLIENT_TEST_SUPPORT_H
#define DOORBELL_TESTS_HTTPCLI_CLIENT_TEST_SUPPORT_H

#include "fake_netproc/sockets.h"
#include "http_client.h"
#include "netproc.h"

// A fresh fake processor, and no TLS parameters, server name or deadline left by
// another test.
inline void resetClientLibrary() {
    fakenp::reset();
    HTTPCli_SecureParams none{};
    HTTPCli_setSecureParams(&none);
    HTTPCli_setServerName(nullptr);
    HTTPCli_setResponseDeadline(HTTPCli_RESP_DEADLINE_S);
}

inline const SlSockAddr_t *gatewayAddress() {
    static const SlSockAddrIn_t in = [] {
        SlSockAddrIn_t a{};
        a.sin_family = SL_AF_INET;
        a.sin_port = sl_Htons(443);
        a.sin_addr.s_addr = sl_Htonl(0x7f000002);
        return a;
    }();
    return reinterpret_cast<const SlSockAddr_t *>(&in);
}

#endif
