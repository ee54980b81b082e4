// The fault table and injected events: what tests of the firmware lean on.
#include <gtest/gtest.h>

#include "host_faults.h"
#include "support.h"

using namespace nptest;

namespace {

// The fault table is global, so it is cleared on both sides of a test to keep one test's faults
// out of the next. The directories are members and outlive TearDown, so the processor is shut down
// before they are destroyed.
class Faults : public ::testing::Test {
protected:
    void SetUp() override {
        clear_seen();
        hostfaults::clear();
    }
    void TearDown() override {
        hostnetproc::shutdown();
        hostfaults::clear();
    }
    TempDir state, world;
};

TEST_F(Faults, AnOperationReturnsTheStatusTheTableGives) {
    start_processor(state.path(), "");
    hostfaults::add("sl_WlanProfileDel", -5);
    // The third argument picks the one call that fails, counted from 1; without it, as for
    // sl_WlanProfileDel, the fault applies on each call made here.
    hostfaults::add("sl_Socket", -23, 2);
    EXPECT_EQ(-5, sl_WlanProfileDel(0xFF));
    EXPECT_EQ(-5, sl_WlanProfileDel(0xFF));
    _i16 first = sl_Socket(SL_AF_INET, SL_SOCK_DGRAM, SL_IPPROTO_UDP);
    EXPECT_GE(first, 0);
    EXPECT_EQ(-23, sl_Socket(SL_AF_INET, SL_SOCK_DGRAM, SL_IPPROTO_UDP)) << "only the second call";
    _i16 third = sl_Socket(SL_AF_INET, SL_SOCK_DGRAM, SL_IPPROTO_UDP);
    EXPECT_GE(third, 0);
    // The first and third sockets are still open, so the count is 2 and 2 - 1 = 1; a socket leaked
    // by the failed call would make it 2.
    EXPECT_EQ(1u, hostnetproc::open_sockets() - 1) << "the failed call opened nothing";
    // A fault on sl_Start leaves the processor stopped.
    ASSERT_EQ(0, sl_Stop(0));
    hostfaults::add("sl_Start", -2018);
    EXPECT_EQ(-2018, sl_Start(nullptr, nullptr, nullptr));
    EXPECT_EQ(SL_ERROR_NOT_RUNNING, sl_WlanSetMode(ROLE_STA));
}

TEST_F(Faults, TheWorldsFaultsApplyFromTheStart) {
    auto w = default_world();
    // In the world file a fault is written name=status, with @n to limit it to the nth call. The
    // disconnect fault is for call 1, so join_bn must not use that call up.
    w["faults"] = {"sl_NetAppDnsGetHostByName=-159", "sl_WlanDisconnect=3@1"};
    write_world(world.path(), w);
    start_processor(state.path(), world.path());
    join_bn();
    _u32 ip = 0;
    char name[] = "ntp.example.net";
    EXPECT_EQ(SL_NET_APP_DNS_QUERY_NO_RESPONSE,
              sl_NetAppDnsGetHostByName(reinterpret_cast<_i8 *>(name), 15, &ip, SL_AF_INET));
    EXPECT_EQ(3, sl_WlanDisconnect());
    EXPECT_TRUE(settle().empty()) << "the failed disconnect did nothing";
    EXPECT_EQ(0, sl_WlanDisconnect());
}

TEST_F(Faults, InjectedEventsReachTheCallbacks) {
    start_processor(state.path(), "");
    // The rows share one running processor and their order matters: the disconnect row expects the
    // SSID "BN" that the first row set. The wlan-event, netapp-event and sock-event commands take
    // the event id as their argument, while the others imply it.
    struct Case {
        const char *command;
        char kind;
        uint32_t id;
    } cases[] = {
        {"wlan-connect BN 00:1a:2b:3c:4d:5e", 'w', 1},
        {"ip-acquired 192.168.1.5 192.168.1.1", 'n', 1},
        {"wlan-disconnect 201", 'w', 2},
        {"wlan-event 9", 'w', 9},
        {"netapp-event 4", 'n', 4},
        {"sock-tx-failed 3 -15", 's', 1},
        {"sock-event 2", 's', 2},
    };
    for (const Case &c : cases) {
        std::string error;
        ASSERT_TRUE(hostnetproc::inject(c.command, &error)) << error;
        // Each row expects exactly one event, so settle() must not hand back those of earlier
        // rows.
        auto ev = settle();
        ASSERT_EQ(1u, ev.size()) << c.command;
        EXPECT_EQ(c.kind, ev[0].kind) << c.command;
        EXPECT_EQ(c.id, ev[0].id) << c.command;
        std::string cmd = c.command;
        if (cmd.rfind("wlan-connect", 0) == 0) {
            EXPECT_EQ("BN", ev[0].ssid);
            EXPECT_EQ((std::array<uint8_t, 6>{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}), ev[0].bssid);
        } else if (cmd.rfind("ip-acquired", 0) == 0) {
            EXPECT_EQ(0xC0A80105u, ev[0].ip);
            EXPECT_EQ(0xC0A80101u, ev[0].gateway);
        } else if (cmd.rfind("wlan-disconnect", 0) == 0) {
            EXPECT_EQ(201, ev[0].reason);
            EXPECT_EQ("BN", ev[0].ssid) << "the access point it was joined to";
        } else if (cmd.rfind("sock-tx-failed", 0) == 0) {
            EXPECT_EQ(3, ev[0].sd);
            EXPECT_EQ(-15, ev[0].status);
        }
    }
    // A 32-byte SSID fills the record's field; a longer one keeps its length for the
    // firmware to cut.
    std::string error;
    ASSERT_TRUE(hostnetproc::inject("wlan-connect " + std::string(40, 'S'), &error)) << error;
    auto ev = settle();
    ASSERT_EQ(1u, ev.size());
    EXPECT_EQ(40u, ev[0].ssid_len);
    EXPECT_EQ(std::string(32, 'S'), ev[0].ssid);
}

TEST_F(Faults, BadInjectionsAreRefusedWithAReason) {
    std::string error;
    EXPECT_FALSE(hostnetproc::inject("ap-down BN", &error)) << "before init";
    start_processor(state.path(), "");
    // The rows cover missing arguments, non-numbers, values out of range (300, 999) and incomplete
    // addresses. The BSSID may be left out, as the 40-byte SSID case above does, but one that is
    // given must be whole.
    const char *bad[] = {
        "", "reboot", "wlan-disconnect", "wlan-disconnect 300", "wlan-disconnect five", "ip-acquired 1.2.3 1.2.3.4",
        "sock-tx-failed 3", "sock-tx-failed 999 -1", "wlan-event", "wlan-connect BN 00:11", "ap-down",
    };
    for (const char *c : bad) {
        // Cleared so that the text found below comes from this command and not the previous one.
        error.clear();
        EXPECT_FALSE(hostnetproc::inject(c, &error)) << c;
        EXPECT_NE(std::string::npos, error.find("inject")) << c << ": " << error;
    }
    // Checked once after all rows: no refused command may have raised an event before it was
    // turned down.
    EXPECT_TRUE(settle().empty());
}

}  // namespace
