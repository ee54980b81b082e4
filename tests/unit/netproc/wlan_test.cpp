// Joining and leaving the world's access points, and the processor's own reconnection.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "host_faults.h"
#include "host_os.h"
#include "support.h"

using namespace nptest;

namespace {

// Runs each test on a fresh state directory and the default world, with the station started but
// not joined. The directories are members, so they outlast the shutdown in TearDown.
class Wlan : public ::testing::Test {
protected:
    void SetUp() override {
        // The event list is shared by the whole process; leftovers of an earlier test would upset
        // the counts.
        clear_seen();
        write_world(world.path(), default_world());
        start_processor(state.path(), world.path());
    }
    void TearDown() override {
        hostnetproc::shutdown();
        hostfaults::clear();
    }
    // Passes the request on and returns the driver's immediate answer, which says only whether it
    // was taken. Whether the join succeeded shows in the events.
    static _i16 connect(const std::string &ssid, int type, const std::string &key) {
        SlSecParams_t sec{};
        sec.Type = static_cast<_u8>(type);
        // The driver's key pointer is not const, so it gets a local copy that lives through the
        // call. An empty key gives length zero, as an open network needs.
        std::string k = key;
        sec.Key = reinterpret_cast<_i8 *>(k.data());
        sec.KeyLen = static_cast<_u8>(k.size());
        return sl_WlanConnect(reinterpret_cast<const _i8 *>(ssid.data()), static_cast<_i16>(ssid.size()), nullptr,
                              &sec, nullptr);
    }
    // The tests set the policy explicitly before they rely on it, and AccessPointLostAndBack does
    // so per case, so that one case's setting does not carry into the next.
    void set_auto_connect(bool on) {
        ASSERT_EQ(0, sl_WlanPolicySet(SL_POLICY_CONNECTION, on ? 0x11 : 0x00, nullptr, 0));
    }
    TempDir state, world;
};

TEST_F(Wlan, JoinGivesConnectThenAddressWithTheWorldsValues) {
    ASSERT_EQ(0, connect("BN", SL_SEC_TYPE_WPA_WPA2, "HarbourLk42"));
    // settle returns all that was queued, so the count of two also rules out an extra event.
    auto ev = settle();
    ASSERT_EQ(2u, ev.size());
    EXPECT_EQ('w', ev[0].kind);
    EXPECT_EQ(SL_WLAN_CONNECT_EVENT, ev[0].id);
    EXPECT_EQ("BN", ev[0].ssid);
    EXPECT_EQ(2u, ev[0].ssid_len);
    EXPECT_EQ((std::array<uint8_t, 6>{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}), ev[0].bssid);
    EXPECT_EQ('n', ev[1].kind);
    EXPECT_EQ(SL_NETAPP_IPV4_IPACQUIRED_EVENT, ev[1].id);
    EXPECT_EQ(0xC0A80105u, ev[1].ip);
    EXPECT_EQ(0xC0A80101u, ev[1].gateway);
    EXPECT_EQ(0xC0A80101u, ev[1].dns);
}

// A request the access point would turn down is taken (0) and simply never completes.
TEST_F(Wlan, RequestsThatNeverJoinGiveNothing) {
    // Each case departs from the default access point in one respect: the last digit of the key,
    // the name, or the security type.
    struct Case {
        const char *what;
        std::string ssid;
        int type;
        std::string key;
    } cases[] = {
        {"wrong passphrase", "BN", SL_SEC_TYPE_WPA_WPA2, "HarbourLk43"},
        {"absent access point", "Elsewhere", SL_SEC_TYPE_WPA_WPA2, "HarbourLk42"},
        {"wrong security type", "BN", SL_SEC_TYPE_OPEN, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(0, connect(c.ssid, c.type, c.key));
        EXPECT_TRUE(settle().empty());
        // A refused disconnect shows that the station really is not joined, which the missing
        // events alone would not prove.
        EXPECT_NE(0, sl_WlanDisconnect()) << "nothing was joined";
    }
    // A present access point marked absent in the world counts as absent too.
    auto w = default_world();
    w["access_points"][0]["present"] = false;
    write_world(world.path(), w);
    // The new processor starts with the access point already absent, so this tests the join and
    // not the loss of a connection.
    hostnetproc::shutdown();
    start_processor(state.path(), world.path());
    EXPECT_EQ(0, connect("BN", SL_SEC_TYPE_WPA_WPA2, "HarbourLk42"));
    EXPECT_TRUE(settle().empty());
}

TEST_F(Wlan, MalformedConnectRequestsAreRefused) {
    // Unlike a wrong passphrase, which is taken and leads nowhere, these requests fail at once
    // with SL_EINVAL.
    EXPECT_EQ(SL_EINVAL, sl_WlanConnect(nullptr, 2, nullptr, nullptr, nullptr));
    EXPECT_EQ(SL_EINVAL, sl_WlanConnect(reinterpret_cast<const _i8 *>("BN"), 0, nullptr, nullptr, nullptr));
    // An SSID has at most 32 bytes, so 33 is the shortest length that is too long.
    std::string long_ssid(33, 'x');
    EXPECT_EQ(SL_EINVAL, sl_WlanConnect(reinterpret_cast<const _i8 *>(long_ssid.data()), 33, nullptr, nullptr, nullptr));
    // WPA2 is asked for while the key pointer is null and its length zero.
    SlSecParams_t no_key{};
    no_key.Type = SL_SEC_TYPE_WPA_WPA2;
    EXPECT_EQ(SL_EINVAL, sl_WlanConnect(reinterpret_cast<const _i8 *>("BN"), 2, nullptr, &no_key, nullptr));
    // None of the refused requests may have started a join in the background.
    EXPECT_TRUE(settle().empty());
}

TEST_F(Wlan, DisconnectWhenJoinedGivesReason200AndWhenNotNothing) {
    join_bn();
    EXPECT_EQ(0, sl_WlanDisconnect());
    auto ev = settle();
    ASSERT_EQ(1u, ev.size());
    EXPECT_EQ(SL_WLAN_DISCONNECT_EVENT, ev[0].id);
    // Tells a leave the station asked for from a lost access point, where the reason must differ.
    EXPECT_EQ(SL_WLAN_DISCONNECT_USER_INITIATED, ev[0].reason);
    EXPECT_EQ("BN", ev[0].ssid);

    // The first call has already left the network, so a second one fails and adds no event.
    EXPECT_NE(0, sl_WlanDisconnect());
    EXPECT_TRUE(settle().empty());
}

// The world takes the access point away and brings it back: with auto-connect stored the
// processor rejoins by itself, without it the station stays away.
TEST_F(Wlan, AccessPointLostAndBack) {
    struct Case {
        const char *what;
        bool auto_connect;
        bool by_world_file;
    } cases[] = {
        {"auto-connect, world file", true, true},
        {"no auto-connect, world file", false, true},
        {"auto-connect, injected", true, false},  // last: the override outlives the case
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Must come before the join and the loss, since it decides what the processor does when
        // the access point returns.
        set_auto_connect(c.auto_connect);
        join_bn();
        auto w = default_world();
        std::string error;
        if (c.by_world_file) {
            w["access_points"][0]["present"] = false;
            write_world(world.path(), w);
        } else {
            ASSERT_TRUE(hostnetproc::inject("ap-down BN", &error)) << error;
        }
        // The processor notices a changed world file in its own time, so the event has to be
        // awaited first. settle alone covers only what is already queued; it then confirms that
        // nothing else came along.
        ASSERT_TRUE(wait_seen(1));
        auto lost = settle();
        ASSERT_EQ(1u, lost.size());
        EXPECT_EQ(SL_WLAN_DISCONNECT_EVENT, lost[0].id);
        EXPECT_NE(SL_WLAN_DISCONNECT_USER_INITIATED, lost[0].reason);

        // Traffic fails while the station is away.
        _u32 ip = 0;
        // The name is in the world's host table and 15 is its full length, so the lookup can fail
        // here only because the station has no connection.
        EXPECT_LT(sl_NetAppDnsGetHostByName(reinterpret_cast<_i8 *>(const_cast<char *>("sms.example.com")), 15, &ip,
                                            SL_AF_INET),
                  0);

        if (c.by_world_file) {
            w["access_points"][0]["present"] = true;
            write_world(world.path(), w);
        } else {
            ASSERT_TRUE(hostnetproc::inject("ap-up BN", &error)) << error;
        }
        if (c.auto_connect) {
            // Rejoining takes time as well, so both events are awaited before the list is settled.
            ASSERT_TRUE(wait_seen(2));
            auto back = settle();
            ASSERT_EQ(2u, back.size());
            EXPECT_EQ(SL_WLAN_CONNECT_EVENT, back[0].id);
            EXPECT_EQ("BN", back[0].ssid);
            EXPECT_EQ(SL_NETAPP_IPV4_IPACQUIRED_EVENT, back[1].id);
            EXPECT_EQ(0xC0A80105u, back[1].ip);
            // Leaves the network so that the next case can join anew. Its event is awaited and
            // then cleared below, or it would count as that case's loss.
            EXPECT_EQ(0, sl_WlanDisconnect());
            ASSERT_TRUE(wait_seen(1));
        } else {
            EXPECT_TRUE(settle().empty());
            // Confirms by the driver's answer that the station is still away, besides the absence
            // of events.
            EXPECT_NE(0, sl_WlanDisconnect());
        }
        clear_seen();
    }
}

// A station that asked to leave stays away when its access point comes and goes.
TEST_F(Wlan, NoRejoinAfterTheStationAskedToLeave) {
    set_auto_connect(true);
    join_bn();
    ASSERT_EQ(0, sl_WlanDisconnect());
    // Waiting does not remove the event, so settle below still returns it.
    ASSERT_TRUE(wait_seen(1));
    std::string error;
    ASSERT_TRUE(hostnetproc::inject("ap-down BN", &error));
    ASSERT_TRUE(hostnetproc::inject("ap-up BN", &error));
    auto ev = settle();
    // The single entry is the disconnect asked for above; a loss or a rejoin would have added
    // more.
    ASSERT_EQ(1u, ev.size());
    EXPECT_EQ(SL_WLAN_DISCONNECT_USER_INITIATED, ev[0].reason);
}

TEST_F(Wlan, StopClosesEverythingAndSilencesTheProcessor) {
    join_bn();
    _i16 sd = sl_Socket(SL_AF_INET, SL_SOCK_DGRAM, SL_IPPROTO_UDP);
    ASSERT_GE(sd, 0);
    EXPECT_EQ(1u, hostnetproc::open_sockets());
    // The socket is left open on purpose, to see that the stop closes it.
    EXPECT_EQ(0, sl_Stop(200));
    EXPECT_EQ(0u, hostnetproc::open_sockets());
    std::string error;
    EXPECT_FALSE(hostnetproc::inject("wlan-event 9", &error));
    EXPECT_NE(std::string::npos, error.find("not running"));
    // The calls are made while the array is being filled, in the order written, and all of them
    // after the stop. Closing the old socket is refused like the others, since the stop has
    // already disposed of it.
    struct Call {
        const char *what;
        long result;
    } calls[] = {
        {"sl_Socket", sl_Socket(SL_AF_INET, SL_SOCK_DGRAM, SL_IPPROTO_UDP)},
        {"sl_WlanDisconnect", sl_WlanDisconnect()},
        {"sl_WlanSetMode", sl_WlanSetMode(ROLE_STA)},
        {"sl_Close", sl_Close(sd)},
    };
    for (const Call &c : calls) EXPECT_EQ(SL_ERROR_NOT_RUNNING, c.result) << c.what;
    // Started again: a station that is not joined.
    ASSERT_EQ(ROLE_STA, sl_Start(nullptr, nullptr, nullptr));
    EXPECT_NE(0, sl_WlanDisconnect());
    EXPECT_TRUE(settle().empty());
}

TEST_F(Wlan, StopWakesACommandBlockedOnASocket) {
    join_bn();
    _i16 sd = sl_Socket(SL_AF_INET, SL_SOCK_DGRAM, SL_IPPROTO_UDP);
    ASSERT_GE(sd, 0);
    SlSockAddrIn_t local{};
    // Address and port stay zero, so the system picks a free port and no datagram is expected to
    // arrive.
    local.sin_family = SL_AF_INET;
    ASSERT_EQ(0, sl_Bind(sd, reinterpret_cast<SlSockAddr_t *>(&local), sizeof local));
    _i16 got = 0;
    std::thread waiter([&] {
        char buf[48];
        got = sl_RecvFrom(sd, buf, sizeof buf, 0, nullptr, nullptr);  // no time-out set: waits for ever
    });
    // Waits up to a second, 500 rounds of 2 ms, for the thread to enter the call.
    for (int i = 0; i < 500 && hostfaults::calls("sl_RecvFrom") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Having entered the call does not prove that it is blocked yet, so it gets a little longer to
    // reach the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(0, sl_Stop(255));
    // Returns only if the stop woke the receiver; it also makes got readable from this thread.
    waiter.join();
    // Aborted in its wait (or, had the stop come first, refused): never left hanging.
    EXPECT_TRUE(got == SL_EBADF || got == SL_ERROR_NOT_RUNNING) << got;
}

// Through the real OS layer: the caller is a firmware task and the events arrive on the
// spawn task, as in the image.
TEST_F(Wlan, EventsReachAFirmwareTaskThroughTheSpawnTask) {
    bool ok = hostos::run_firmware([&] {
        // A failed ASSERT leaves only this lambda, so the checks after run_firmware still run and
        // show the missing events.
        ASSERT_EQ(0, connect("BN", SL_SEC_TYPE_WPA_WPA2, "HarbourLk42"));
        // The task spins on what the callbacks record, as the firmware spins on its status word.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (seen().size() < 2 && std::chrono::steady_clock::now() < until) (void)sl_Htons(1);
    });
    ASSERT_TRUE(ok);
    auto ev = seen();
    ASSERT_EQ(2u, ev.size());
    EXPECT_EQ('w', ev[0].kind);
    EXPECT_EQ('n', ev[1].kind);
}

// ---- roles ------------------------------------------------------------------------

TEST(Roles, TheRoleIsKeptAcrossRestartsInTheStateDirectory) {
    TempDir state;
    clear_seen();
    start_processor(state.path(), "");
    // Stores the role for the next start without changing the running one, which is why sl_Start
    // still answers ROLE_STA.
    ASSERT_EQ(0, sl_WlanSetMode(ROLE_AP));
    EXPECT_EQ(ROLE_STA, sl_Start(nullptr, nullptr, nullptr)) << "already running: the role is the current one";
    ASSERT_EQ(0, sl_Stop(255));
    hostnetproc::shutdown();

    // A new processor on the same state directory starts as an access point and reports
    // its own address.
    start_processor(state.path(), "", ROLE_AP);
    // As an access point it has nothing to join, so the address event comes alone and without a
    // connect request.
    ASSERT_TRUE(wait_seen(1));
    auto ev = settle();
    ASSERT_EQ(1u, ev.size());
    EXPECT_EQ('n', ev[0].kind);
    EXPECT_EQ(SL_NETAPP_IPV4_IPACQUIRED_EVENT, ev[0].id);
    EXPECT_EQ(0xC0A80101u, ev[0].ip);

    ASSERT_EQ(0, sl_WlanSetMode(ROLE_STA));
    // Stopping and starting is enough to take up the stored role; it does not need a new
    // processor.
    ASSERT_EQ(0, sl_Stop(255));
    EXPECT_EQ(ROLE_STA, sl_Start(nullptr, nullptr, nullptr));
    EXPECT_EQ(SL_EINVAL, sl_WlanSetMode(1));
    hostnetproc::shutdown();
}

TEST(Roles, APreSeededStateFileSetsTheRole) {
    struct Case {
        int role;
    } cases[] = {{ROLE_STA}, {ROLE_AP}, {ROLE_P2P}};
    for (const Case &c : cases) {
        // Each case has its own directory, so the role can come only from the file written here.
        TempDir state;
        write_file(state / "netproc.json", "{\"role\": " + std::to_string(c.role) + "}");
        // The check is inside start_processor, which compares the answer of sl_Start with the
        // expected role.
        start_processor(state.path(), "", c.role);
        hostnetproc::shutdown();
    }
}

// ---- without a world --------------------------------------------------------------

TEST(HostNetwork, AnyAccessPointJoinsWithTheHostsAddress) {
    TempDir state;
    clear_seen();
    // The empty world directory means there is no list of access points to compare the name or key
    // with.
    start_processor(state.path(), "");
    SlSecParams_t sec{};
    sec.Type = SL_SEC_TYPE_WPA_WPA2;
    char key[] = "whatever1";
    sec.Key = reinterpret_cast<_i8 *>(key);
    sec.KeyLen = 9;
    ASSERT_EQ(0, sl_WlanConnect(reinterpret_cast<const _i8 *>("BN"), 2, nullptr, &sec, nullptr));
    ASSERT_TRUE(wait_seen(2));
    auto ev = settle();
    ASSERT_EQ(2u, ev.size());
    EXPECT_EQ("BN", ev[0].ssid);
    // The address is the host's own and differs between machines, so only its being set can be
    // checked.
    EXPECT_NE(0u, ev[1].ip);
    // Names resolve through the host's resolver.
    _u32 ip = 0;
    char name[] = "localhost";
    EXPECT_EQ(0, sl_NetAppDnsGetHostByName(reinterpret_cast<_i8 *>(name), 9, &ip, SL_AF_INET));
    EXPECT_EQ(0x7f000001u, ip);
    hostnetproc::shutdown();
}

}  // namespace
