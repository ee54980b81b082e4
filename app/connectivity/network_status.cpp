#include "network_status.h"

#include <string.h>

#include "app_common.h"
#include "console.h"
#include "link_rejoin.h"

volatile unsigned long g_ulStatus = 0;
unsigned char g_ucConnectionSSID[SSID_LEN_MAX + 1];
unsigned char g_ucConnectionBSSID[BSSID_LEN_MAX];
unsigned long g_ulGatewayIP = 0;

namespace {

// Byte n of an IPv4 address in host order, n = 3 being the first dotted part.
constexpr int ipByte(_u32 addr, unsigned n) { return static_cast<int>((addr >> (8U * n)) & 0xFFU); }

constexpr _i16 kCloseFailedStatus = SL_ECLOSE;

// Zeroing the whole arrays also leaves the name an empty, terminated string, so ssidText stays
// printable when nothing is joined.
void forgetAccessPoint() {
    memset(g_ucConnectionSSID, 0, sizeof g_ucConnectionSSID);
    memset(g_ucConnectionBSSID, 0, sizeof g_ucConnectionBSSID);
}

// The SSID as the console shows it: it comes from the network, so its control bytes
// are escaped (app_common.h).
char g_ssidShown[SSID_LEN_MAX * 4 + 1];

const char *ssidText() {
    const char *ssid = reinterpret_cast<const char *>(g_ucConnectionSSID);
    (void)EscapePeerText(ssid, strlen(ssid), g_ssidShown, sizeof g_ssidShown);
    return g_ssidShown;
}

}  // namespace

void InitializeAppVariables(void) {
    g_ulStatus = 0;
    g_ulGatewayIP = 0;
    forgetAccessPoint();
}

extern "C" void SimpleLinkWlanEventHandler(SlWlanEvent_t *pWlanEvent) {
    // The driver owns the record; a missing one carries nothing to act on.
    if (pWlanEvent == NULL) return;

    switch (pWlanEvent->Event) {
    case SL_WLAN_CONNECT_EVENT: {
        const slWlanConnectAsyncResponse_t &data = pWlanEvent->EventData.STAandP2PModeWlanConnected;
        SET_STATUS_BIT(g_ulStatus, STATUS_CONNECTED);
        // Cut an over-long SSID so the last byte of the buffer stays its terminator, and
        // clear the tail so a join without a disconnect before it shows no older name.
        const unsigned len = data.ssid_len > SSID_LEN_MAX ? SSID_LEN_MAX : data.ssid_len;
        memcpy(g_ucConnectionSSID, data.ssid_name, len);
        memset(g_ucConnectionSSID + len, 0, sizeof g_ucConnectionSSID - len);
        memcpy(g_ucConnectionBSSID, data.bssid, BSSID_LEN_MAX);
        Report("[WLAN EVENT] STA Connected to the AP: %s , BSSID: %x:%x:%x:%x:%x:%x\n\r",
               ssidText(), g_ucConnectionBSSID[0], g_ucConnectionBSSID[1], g_ucConnectionBSSID[2],
               g_ucConnectionBSSID[3], g_ucConnectionBSSID[4], g_ucConnectionBSSID[5]);
        break;
    }
    case SL_WLAN_DISCONNECT_EVENT: {
        const slWlanConnectAsyncResponse_t &data = pWlanEvent->EventData.STAandP2PModeDisconnected;
        CLR_STATUS_BIT(g_ulStatus, STATUS_CONNECTED | STATUS_IP_ACQUIRED);
        // The lines name the access point remembered from the join, not the record's.
        if (data.reason_code == SL_WLAN_DISCONNECT_USER_INITIATED) {
            Report("[WLAN EVENT]Device disconnected from the AP: %s,BSSID: %x:%x:%x:%x:%x:%x on "
                   "application's request \n\r",
                   ssidText(), g_ucConnectionBSSID[0], g_ucConnectionBSSID[1], g_ucConnectionBSSID[2],
                   g_ucConnectionBSSID[3], g_ucConnectionBSSID[4], g_ucConnectionBSSID[5]);
        } else {
            Report("[WLAN ERROR]Device disconnected from the AP AP: %s,BSSID: %x:%x:%x:%x:%x:%x on an "
                   "ERROR..!! \n\r",
                   ssidText(), g_ucConnectionBSSID[0], g_ucConnectionBSSID[1], g_ucConnectionBSSID[2],
                   g_ucConnectionBSSID[3], g_ucConnectionBSSID[4], g_ucConnectionBSSID[5]);
        }
        forgetAccessPoint();
        AnnounceLinkLoss();
        break;
    }
    default:
        Report("[WLAN EVENT] Unexpected event [0x%x]\n\r", static_cast<unsigned>(pWlanEvent->Event));
        break;
    }
}

extern "C" void SimpleLinkNetAppEventHandler(SlNetAppEvent_t *pNetAppEvent) {
    if (pNetAppEvent == NULL) return;

    switch (pNetAppEvent->Event) {
    case SL_NETAPP_IPV4_IPACQUIRED_EVENT: {
        const SlIpV4AcquiredAsync_t &data = pNetAppEvent->EventData.ipAcquiredV4;
        SET_STATUS_BIT(g_ulStatus, STATUS_IP_ACQUIRED);
        g_ulGatewayIP = data.gateway;
        // Addresses arrive in host order, so byte 3 is printed first: 0xC0A80001 gives
        // 192.168.0.1.
        Report("[NETAPP EVENT] IP Acquired: IP=%d.%d.%d.%d , Gateway=%d.%d.%d.%d\n\r",
               ipByte(data.ip, 3), ipByte(data.ip, 2), ipByte(data.ip, 1), ipByte(data.ip, 0),
               ipByte(data.gateway, 3), ipByte(data.gateway, 2), ipByte(data.gateway, 1),
               ipByte(data.gateway, 0));
        break;
    }
    default:
        Report("[NETAPP EVENT] Unexpected event [0x%x] \n\r", static_cast<unsigned>(pNetAppEvent->Event));
        break;
    }
}

extern "C" void SimpleLinkSockEventHandler(SlSockEvent_t *pSock) {
    if (pSock == NULL) return;

    switch (pSock->Event) {
    case SL_SOCKET_TX_FAILED_EVENT: {
        const SlSockTxFailEventData_t &data = pSock->socketAsyncEvent.SockTxFailData;
        // A close that could not send all its queued data arrives as the same event as an ordinary
        // transmit failure, and only the status tells them apart. Both are just reported; no
        // socket is closed here.
        if (data.status == kCloseFailedStatus) {
            Report("[SOCK ERROR] - close socket (%d) operation failed to transmit all queued packets\n\r",
                   static_cast<int>(data.sd));
        } else {
            Report("[SOCK ERROR] - TX FAILED : socket %d , reason(%d) \n\r", static_cast<int>(data.sd),
                   static_cast<int>(data.status));
        }
        break;
    }
    default:
        // The id in hexadecimal followed by the two characters "0x": the line's own shape.
        Report("[SOCK EVENT] - Unexpected Event [%x0x]\n\r", static_cast<unsigned>(pSock->Event));
        break;
    }
}

extern "C" void SimpleLinkGeneralEventHandler(SlDeviceEvent_t *pDevEvent) {
    if (pDevEvent == NULL) return;
    Report("[GENERAL EVENT] - ID=[%d] Sender=[%d]\n\r", static_cast<int>(pDevEvent->EventData.deviceEvent.status),
           static_cast<int>(pDevEvent->EventData.deviceEvent.sender));
}

extern "C" void SimpleLinkHttpServerCallback(SlHttpServerEvent_t *pHttpEvent,
                                             SlHttpServerResponse_t *pHttpResponse) {
    // The processor's internal web server is not used by this firmware.
    (void)pHttpEvent;
    (void)pHttpResponse;
}
