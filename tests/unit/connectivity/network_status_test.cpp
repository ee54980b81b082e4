// The event callbacks: the console line of each event and what it leaves in the
// connection record. Events are dispatched straight from the test thread here; the
// station tests deliver them through the spawn task.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake_netproc/wlan.h"
#include "host_console.h"
#include "network_status.h"

namespace {

namespace wlan = fakenp::wlan;

// The handlers take a pointer to a record that is not const, so they get a copy and the caller's
// event stays as built. kind picks the one record that is passed on.
void send(const wlan::Event &ev) {
    wlan::Event copy = ev;
    switch (copy.kind) {
    case wlan::Event::Kind::Wlan: SimpleLinkWlanEventHandler(&copy.wlan); break;
    case wlan::Event::Kind::NetApp: SimpleLinkNetAppEventHandler(&copy.netapp); break;
    case wlan::Event::Kind::Sock: SimpleLinkSockEventHandler(&copy.sock); break;
    }
}

// kind is left at its default, so send() hands the event to the WLAN handler. Only the id is
// filled in.
wlan::Event wlanId(uint32_t id) {
    wlan::Event ev;
    ev.wlan.Event = id;
    return ev;
}

wlan::Event netappId(uint32_t id) {
    wlan::Event ev;
    ev.kind = wlan::Event::Kind::NetApp;
    ev.netapp.Event = id;
    return ev;
}

// The transmit-failure data is filled in whatever the id, so a row with another id also passes a
// status and a socket, both 0 in the table.
wlan::Event sockEvent(uint32_t id, int16_t status, uint8_t sd) {
    wlan::Event ev;
    ev.kind = wlan::Event::Kind::Sock;
    ev.sock.Event = id;
    ev.sock.socketAsyncEvent.SockTxFailData.status = status;
    ev.sock.socketAsyncEvent.SockTxFailData.sd = sd;
    return ev;
}

// Takes the whole array rather than the text up to the first zero, so bytes left behind a
// terminator show up in a comparison.
std::string ssidBuffer() { return std::string(reinterpret_cast<const char *>(g_ucConnectionSSID), sizeof g_ucConnectionSSID); }

bool allZero(const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// Each address byte is printed in hex without padding, so 0x00 shows as 0 and not 00.
const std::string kConnectedBN = "[WLAN EVENT] STA Connected to the AP: BN , BSSID: 0:1a:2b:3c:4d:5e\n\r";
// The address is a number with its first part in the top byte: 0xC0A80105 is C0.A8.01.05, or
// 192.168.1.5.
const std::string kIp = "[NETAPP EVENT] IP Acquired: IP=192.168.1.5 , Gateway=192.168.1.1\n\r";

struct Case {
    const char *name;
    std::vector<wlan::Event> events;  // the last one's line is the one checked
    std::string line;
    // A join sets 0x2 and an acquired address sets 0x8, so both together read 0xA; a disconnect
    // clears both.
    unsigned long status;               // g_ulStatus afterwards
    std::string ssid;                   // the SSID text afterwards
};

class NetworkStatus : public ::testing::Test {
protected:
    void SetUp() override {
        InitializeAppVariables();
        hostconsole::capture(true);
    }
    // Runs even when an ASSERT leaves a test early, so the console capture does not stay on for
    // the tests after it.
    void TearDown() override { hostconsole::capture(false); }
};

TEST_F(NetworkStatus, EachEventPrintsItsLineAndKeepsTheRecord) {
    const std::string s32(32, 'S');
    wlan::Event longSsid = wlan::wlan_connected(s32);
    // A record claiming more SSID than the field holds.
    wlan::Event overlong = wlan::wlan_connected(std::string(32, 'L'));
    // The length claims 200 bytes where the field holds 32. The peer name and its length are
    // filled with X so that a copy running on past the SSID would show in the line or the record,
    // which must hold 32 L's and no more.
    overlong.wlan.EventData.STAandP2PModeWlanConnected.ssid_len = 200;
    overlong.wlan.EventData.STAandP2PModeWlanConnected.go_peer_device_name_len = 'X';
    std::memset(overlong.wlan.EventData.STAandP2PModeWlanConnected.go_peer_device_name, 'X', 32);

    // Reason 200 alone gives this text in the table; 0, 1 and 201, its direct neighbour, give the
    // error text below. Both are compared character for character, spaces included.
    const std::string appRequest =
        "[WLAN EVENT]Device disconnected from the AP: BN,BSSID: 0:1a:2b:3c:4d:5e on application's request \n\r";
    const std::string onError =
        "[WLAN ERROR]Device disconnected from the AP AP: BN,BSSID: 0:1a:2b:3c:4d:5e on an ERROR..!! \n\r";

    const std::vector<Case> cases = {
        {"connect, BSSID without leading zeros", {wlan::wlan_connected("BN")}, kConnectedBN, 0x2, "BN"},
        {"connect leaves the address bit", {wlan::ip_acquired(0xC0A80105, 0xC0A80101), wlan::wlan_connected("BN")},
         kConnectedBN, 0xA, "BN"},
        {"ip acquired sets only bit 3", {wlan::ip_acquired(0xC0A80105, 0xC0A80101)}, kIp, 0x8, ""},
        {"disconnect on request (200)",
         {wlan::wlan_connected("BN"), wlan::ip_acquired(0xC0A80105, 0xC0A80101), wlan::wlan_disconnected(200)},
         appRequest, 0x0, ""},
        {"disconnect reason 0", {wlan::wlan_connected("BN"), wlan::ip_acquired(1, 1), wlan::wlan_disconnected(0)},
         onError, 0x0, ""},
        {"disconnect reason 1", {wlan::wlan_connected("BN"), wlan::wlan_disconnected(1)}, onError, 0x0, ""},
        {"disconnect reason 201", {wlan::wlan_connected("BN"), wlan::wlan_disconnected(201)}, onError, 0x0, ""},
        {"disconnect before any connect",
         {wlan::wlan_disconnected(0)},
         "[WLAN ERROR]Device disconnected from the AP AP: ,BSSID: 0:0:0:0:0:0 on an ERROR..!! \n\r", 0x0, ""},
        {"32-byte SSID",
         {wlan::wlan_connected(s32)},
         "[WLAN EVENT] STA Connected to the AP: " + s32 + " , BSSID: 0:1a:2b:3c:4d:5e\n\r", 0x2, s32},
        {"SSID length over 32 is cut",
         {overlong},
         "[WLAN EVENT] STA Connected to the AP: " + std::string(32, 'L') + " , BSSID: 0:1a:2b:3c:4d:5e\n\r", 0x2,
         std::string(32, 'L')},
        {"an SSID with control bytes is shown escaped, kept as it came",
         {wlan::wlan_connected("B\x1b[2JN\r\n\x7f")},
         "[WLAN EVENT] STA Connected to the AP: B\\x1B[2JN\\x0D\\x0A\\x7F , BSSID: 0:1a:2b:3c:4d:5e\n\r", 0x2,
         "B\x1b[2JN\r\n\x7f"},
        {"32 control bytes fit the line escaped",
         {wlan::wlan_connected(std::string(32, '\x1b'))},
         "[WLAN EVENT] STA Connected to the AP: " + [] {
             std::string t;
             // Each control byte becomes four characters, so a full SSID grows from 32 to 128, the
             // longest it can get in a line.
             for (int i = 0; i < 32; ++i) t += "\\x1B";
             return t;
         }() + " , BSSID: 0:1a:2b:3c:4d:5e\n\r",
         0x2, std::string(32, '\x1b')},
        {"a disconnect names the SSID escaped", {wlan::wlan_connected("B\x1bN"), wlan::wlan_disconnected(1)},
         "[WLAN ERROR]Device disconnected from the AP AP: B\\x1BN,BSSID: 0:1a:2b:3c:4d:5e on an ERROR..!! \n\r", 0x0,
         ""},
        {"shorter SSID after a longer one keeps no tail", {longSsid, wlan::wlan_disconnected(3), wlan::wlan_connected("BN")},
         kConnectedBN, 0x2, "BN"},
        {"a join without a disconnect before it shows no older name",
         {wlan::wlan_connected("LongerName"), wlan::wlan_connected("BN")}, kConnectedBN, 0x2, "BN"},
        {"WLAN id 9", {wlan::wlan_connected("BN"), wlanId(9)}, "[WLAN EVENT] Unexpected event [0x9]\n\r", 0x2, "BN"},
        {"NetApp id 2", {netappId(2)}, "[NETAPP EVENT] Unexpected event [0x2] \n\r", 0x0, ""},
        {"socket close failed (-15)",
         {sockEvent(SL_SOCKET_TX_FAILED_EVENT, -15, 3)},
         "[SOCK ERROR] - close socket (3) operation failed to transmit all queued packets\n\r", 0x0, ""},
        {"socket transmit failed (-11)",
         {sockEvent(SL_SOCKET_TX_FAILED_EVENT, -11, 3)},
         "[SOCK ERROR] - TX FAILED : socket 3 , reason(-11) \n\r", 0x0, ""},
        {"socket id 2", {sockEvent(2, 0, 0)}, "[SOCK EVENT] - Unexpected Event [20x]\n\r", 0x0, ""},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from an empty record, so a status or SSID left by the row before cannot
        // pass for its own result.
        InitializeAppVariables();
        // Sends all events but the last, whose line is the one compared. Writing i + 1 < size()
        // avoids taking 1 from an unsigned size, but back() below still needs a row to have at
        // least one event.
        for (size_t i = 0; i + 1 < c.events.size(); ++i) send(c.events[i]);
        // Throws away the lines of the leading events, so that the next take() returns the last
        // event's line alone.
        hostconsole::take();
        send(c.events.back());
        EXPECT_EQ(hostconsole::take(), c.line);
        EXPECT_EQ(g_ulStatus, c.status);
        EXPECT_STREQ(reinterpret_cast<const char *>(g_ucConnectionSSID), c.ssid.c_str());
        // Index 32 is the last byte of the array. It must stay zero even for a 32-byte SSID, or
        // the text would have no end.
        EXPECT_EQ(g_ucConnectionSSID[32], 0);
    }
}

TEST_F(NetworkStatus, DisconnectForgetsTheAccessPointAndInitResetsEverything) {
    send(wlan::wlan_connected(std::string(32, 'S')));
    send(wlan::ip_acquired(0xC0A80105, 0xC0A80101));
    // Makes sure there is a gateway to lose; otherwise the zero expected after the reset at the
    // end would prove nothing.
    ASSERT_EQ(g_ulGatewayIP, 0xC0A80101UL);

    send(wlan::wlan_disconnected(200));
    // The 32 S's filled the array up to its terminator, so comparing all 33 bytes shows that the
    // whole name was wiped and not just its first byte.
    EXPECT_EQ(ssidBuffer(), std::string(33, '\0'));
    EXPECT_TRUE(allZero(g_ucConnectionBSSID, sizeof g_ucConnectionBSSID));

    // The disconnect has already emptied the SSID and BSSID, so they are filled again to give
    // InitializeAppVariables something to clear.
    send(wlan::wlan_connected("BN"));
    send(wlan::ip_acquired(0xC0A80105, 0xC0A80101));
    InitializeAppVariables();
    EXPECT_EQ(g_ulStatus, 0UL);
    EXPECT_EQ(g_ulGatewayIP, 0UL);
    EXPECT_EQ(ssidBuffer(), std::string(33, '\0'));
    EXPECT_TRUE(allZero(g_ucConnectionBSSID, sizeof g_ucConnectionBSSID));
}

TEST_F(NetworkStatus, GeneralAndWebServerCallbacksChangeNothing) {
    send(wlan::wlan_connected("BN"));
    hostconsole::take();

    SlDeviceEvent_t dev{};
    dev.EventData.deviceEvent.status = -3;
    dev.EventData.deviceEvent.sender = 5;
    SimpleLinkGeneralEventHandler(&dev);
    EXPECT_EQ(hostconsole::take(), "[GENERAL EVENT] - ID=[-3] Sender=[5]\n\r");

    SlHttpServerEvent_t req{};
    SlHttpServerResponse_t resp{};
    SimpleLinkHttpServerCallback(&req, &resp);
    EXPECT_EQ(hostconsole::take(), "");
    // resp started out zeroed, so a 0 here means the callback left the response alone.
    EXPECT_EQ(resp.Response, 0U);

    // A driver that hands no record gets nothing done, rather than a fault.
    SimpleLinkWlanEventHandler(nullptr);
    SimpleLinkNetAppEventHandler(nullptr);
    SimpleLinkSockEventHandler(nullptr);
    SimpleLinkGeneralEventHandler(nullptr);
    EXPECT_EQ(hostconsole::take(), "");
    // The join at the top is still the only thing recorded: neither the general event, the web
    // request nor the null records touched the status.
    EXPECT_EQ(g_ulStatus, STATUS_CONNECTED);
}

}  // namespace
