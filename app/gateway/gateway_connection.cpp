#include "gateway_connection.h"

#include <string.h>

#include "app_common.h"
#include "doorbell_settings.h"
#include "netproc.h"

namespace {

constexpr char kGatewayHost[] = SETTING_GATEWAY_HOST;
constexpr char kCaFile[] = SETTING_CA_FILE;
constexpr _u16 kHttpsPort = 443;

// The library hands the processor all 16 bytes of the field; the name and its NUL must fit.
static_assert(sizeof(kCaFile) <= HTTPCli_FILE_NAME_SIZE, "CA file name over 15 characters");
static_assert(sizeof(kGatewayHost) - 1 <= HTTPCli_SERVER_NAME_MAX, "gateway host name too long");

constexpr HTTPCli_SecureParams kNoSecureParams = {};

}  // namespace

long ConnectToHTTPServer(HTTPCli_Handle httpClient) {
    long lRetVal;
    _u32 ulIP = 0;

    lRetVal = sl_NetAppDnsGetHostByName(reinterpret_cast<_i8 *>(const_cast<char *>(kGatewayHost)),
                                        static_cast<_u16>(sizeof(kGatewayHost) - 1), &ulIP,
                                        SL_AF_INET);
    if (lRetVal < 0) {
        ERR_PRINT(GET_HOST_IP_FAILED);
        return GET_HOST_IP_FAILED;
    }
    g_ulDestinationIP = ulIP;

    HTTPCli_SecureParams sparams = kNoSecureParams;
    sparams.method = SL_SO_SEC_METHOD_TLSV1_2;
    sparams.mask = SL_SEC_MASK_TLS_RSA_WITH_AES_256_CBC_SHA;
    memcpy(sparams.cafile, kCaFile, sizeof(kCaFile));
    HTTPCli_setSecureParams(&sparams);
    // However a gateway paces its bytes, one answer may hold the run only so long.
    HTTPCli_setResponseDeadline(static_cast<uint16_t>(SETTING_RESPONSE_DEADLINE_S));

    // The certificate must be the gateway's own, not just any from the same CA.
    lRetVal = HTTPCli_setServerName(kGatewayHost);

    SlSockAddrIn_t addr = {};
    addr.sin_family = SL_AF_INET;
    addr.sin_port = sl_Htons(kHttpsPort);
    addr.sin_addr.s_addr = sl_Htonl(static_cast<_u32>(g_ulDestinationIP));

    // Constructed whatever follows, so that the caller may always take it to cleanUp.
    HTTPCli_construct(httpClient);

    if (lRetVal >= 0) {
        lRetVal = HTTPCli_connect(httpClient, reinterpret_cast<const SlSockAddr_t *>(&addr),
                                  HTTPCli_TYPE_TLS, nullptr);
    }
    if (lRetVal < 0) {
        Report("Connection to server failed. error(%d)\n\r", static_cast<int>(lRetVal));
        return lRetVal;
    }

    Report("Connection to server created successfully\r\n");
    return 0;
}

bool GatewayPeerRefused(void) {
    const int why = HTTPCli_lastConnectError();
    return why == SL_ESECHANDSHAKE || why == SL_ESECDOMAINMISMATCH || why == SL_ESECNOTTRUSTED ||
           why == SL_ESECBADCAFILE;
}

int cleanUp(HTTPCli_Handle httpClient) {
    HTTPCli_disconnect(httpClient);
    HTTPCli_destruct(httpClient);
    return 0;
}
