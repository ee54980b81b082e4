// Default state and join against the scripted network processor, run as the door-bell
// task (priority 2) under the one-CPU scheduler; events arrive through the spawn task.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "app_common.h"
#include "doorbell_settings.h"
#include "fake_netproc/device.h"
#include "fake_netproc/wlan.h"
#include "host_console.h"
#include "host_os.h"
#include "network_status.h"
#include "station_connect.h"

namespace {

namespace wlan = fakenp::wlan;

constexpr unsigned kDoorBellPriority = 2;
// run() hands this back when the called function did not return in time; it differs from the
// results the tests expect, so the two cannot be confused.
constexpr long kNotReturned = 123456;

const std::string kSsid = SETTING_AP_SSID;
const std::string kHostDriver = "Host Driver Version: 1.0.0.10\n\r";
const std::string kVersions = kHostDriver + fakenp::device::kBuildVersionLine;
const std::string kDefaultState = "Device is configured in default state \n\r";
const std::string kStarted = "Device started as STATION \n\r";
const std::string kConnected = "[WLAN EVENT] STA Connected to the AP: " + kSsid + " , BSSID: 0:1a:2b:3c:4d:5e\n\r";
const std::string kIp = "[NETAPP EVENT] IP Acquired: IP=192.168.1.5 , Gateway=192.168.1.1\n\r";
const std::string kJoined = "Connected to the AP: " + kSsid + "\r\n";

// Builds an error line as console() returns it, with the source line blanked to N, so edits that
// shift the firmware's lines do not break the tests.
std::string errorLine(long status, const char *function) {
    return "Error [" + std::to_string(status) + "] at line [N] in function [" + function + "]  \n\r";
}

// The joins that the processor reports once it accepted a connect request.
void scriptJoin(wlan::Timing timing = wlan::Timing::Later) {
    // The count 1 ties both events to the first sl_WlanConnect, so they have to be scripted before
    // the firmware runs. The connection comes first, then the address, and the expected console
    // text relies on that order.
    wlan::deliver_after("sl_WlanConnect", 1,
                        {wlan::wlan_connected(kSsid), wlan::ip_acquired(0xC0A80105, 0xC0A80101)}, timing);
}

long indexOf(const std::vector<std::string> &log, const std::string &entry) {
    auto it = std::find(log.begin(), log.end(), entry);
    return it == log.end() ? -1 : static_cast<long>(it - log.begin());
}

// The calls from the version query to the closing stop, in the order they must appear in the log.
// sl_WlanPolicySet occurs three times (16, 32, 48), which the occurrence numbers in the failure
// table count.
const std::vector<std::string> kDefaultStateCalls = {
    "sl_DevGet(1,12,44)",
    "sl_WlanPolicySet(16,17,null,0)",
    "sl_WlanProfileDel(255)",
    "sl_WlanDisconnect()",
    "sl_NetCfgSet(4,1,1,01)",
    "sl_WlanPolicySet(32,0,null,0)",
    "sl_WlanSet(1,10,1,00)",
    "sl_WlanPolicySet(48,0,null,0)",
    "sl_NetAppMDNSUnRegisterService(null,0)",
    "sl_WlanRxFilterSet(1,ffffffffffffffff000000000000000000000000,20)",
    "sl_Stop(200)",
};

class StationConnect : public ::testing::Test {
protected:
    void SetUp() override { fresh(); }
    void TearDown() override {
        wlan::settle();
        hostconsole::capture(false);
    }

    // Also called inside loops, so that each case begins with reset app variables and its own
    // script. Results and events are scripted after it.
    void fresh() {
        fakenp::reset();
        InitializeAppVariables();
        hostconsole::capture(true);
    }

    // Runs fn as the door-bell task; finished tells whether it returned in time.
    long run(long (*fn)(), unsigned timeout_ms = 5000, bool *finished = nullptr) {
        // Written only if fn returns, so a timeout leaves the marker in place.
        long r = kNotReturned;
        bool done = hostos::run_firmware([&] { r = fn(); }, kDoorBellPriority, timeout_ms);
        wlan::settle();
        // A caller that passes finished judges the timeout itself; for the others a timeout is a
        // test failure. EXPECT is used because ASSERT needs a function returning void.
        if (finished != nullptr) {
            *finished = done;
        } else {
            EXPECT_TRUE(done) << "did not return within " << timeout_ms << " ms";
        }
        return r;
    }

    // What was printed, with the source line of error lines blanked.
    static std::string console() {
        // Turns "at line [212]" into "at line [N]", the form errorLine() builds. Static, so the
        // pattern is compiled once.
        static const std::regex line(R"(at line \[[0-9]+\])");
        return std::regex_replace(hostconsole::take(), line, "at line [N]");
    }
};

TEST_F(StationConnect, StartFromStationRoleJoinsAfterBothEvents) {
    scriptJoin();

    EXPECT_EQ(run(ConnectToAP), 0);

    // The join line comes only after both events, delivered well after the request.
    EXPECT_EQ(console(), kVersions + kDefaultState + kStarted + kConnected + kIp + kJoined);

    // The whole log is compared, so an extra, missing or reordered call fails: the first start,
    // the default state that ends in a stop, the second start, the connect request, then the two
    // events.
    std::vector<std::string> expected = {"sl_Start"};
    expected.insert(expected.end(), kDefaultStateCalls.begin(), kDefaultStateCalls.end());
    // sizeof counts the passphrase's terminating NUL, so one is taken off to get the key length.
    expected.insert(expected.end(),
                    {"sl_Start", "sl_WlanConnect(" + kSsid + "," + std::to_string(kSsid.size()) +
                                     ",mac=null,type=2,key=" + SETTING_AP_PASSPHRASE + "," +
                                     std::to_string(sizeof(SETTING_AP_PASSPHRASE) - 1) + ",ext=null)",
                     "event wlan 1", "event netapp 1"});
    EXPECT_EQ(fakenp::log(), expected);

    // Equality, not a bit test: any further status bit left set would fail here too.
    EXPECT_EQ(g_ulStatus, STATUS_CONNECTED | STATUS_IP_ACQUIRED);
    EXPECT_STREQ(reinterpret_cast<const char *>(g_ucConnectionSSID), kSsid.c_str());
    EXPECT_EQ(g_ulGatewayIP, 0xC0A80101UL);
}

// Compares leaving two non-station roles. As an access point the firmware gets its address event
// before it changes the mode; in the peer-to-peer role no event is scripted, so a wait there would
// run into the timeout of run().
TEST_F(StationConnect, RoleChangeWaitsOnlyInAccessPointRole) {
    struct Case {
        const char *name;
        long firstRole;
        bool addressEvent;  // the processor reports its own access point's address
        std::vector<std::string> calls;
        std::string console;
    } const cases[] = {
        {"access point", ROLE_AP, true,
         {"sl_Start", "event netapp 1", "sl_WlanSetMode(0)", "sl_Stop(255)", "sl_Start", "sl_DevGet(1,12,44)"},
         kIp + kVersions + kDefaultState + kStarted + kConnected + kIp + kJoined},
        {"peer to peer", ROLE_P2P, false,
         {"sl_Start", "sl_WlanSetMode(0)", "sl_Stop(255)", "sl_Start", "sl_DevGet(1,12,44)"},
         kVersions + kDefaultState + kStarted + kConnected + kIp + kJoined},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        // One role for each sl_Start in turn: the first start, the restart after the mode change,
        // and the start that follows the default state.
        wlan::start_results({c.firstRole, ROLE_STA, ROLE_STA});
        if (c.addressEvent)
            wlan::deliver_after("sl_Start", 1, {wlan::ip_acquired(0xC0A80105, 0xC0A80101)});
        // Joined at once, the address only later: a bit left over from the access-point
        // role must not end the join's wait early.
        wlan::deliver_after("sl_WlanConnect", 1, {wlan::wlan_connected(kSsid)}, wlan::Timing::DuringCall);
        wlan::deliver_after("sl_WlanConnect", 1, {wlan::ip_acquired(0xC0A80105, 0xC0A80101)});

        EXPECT_EQ(run(ConnectToAP), 0);

        std::vector<std::string> log = fakenp::log();
        // Only the opening calls are compared, up to the version query; this check keeps the
        // iterator range below inside the log.
        ASSERT_GE(log.size(), c.calls.size());
        EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + static_cast<long>(c.calls.size())), c.calls);
        EXPECT_EQ(console(), c.console);
    }
}

// The mode change is accepted, but the restart reports the access-point role again. The direct
// call returns the code without printing, and no call follows the second sl_Start; ConnectToAP
// turns the same code into -1 and prints it as -2000.
TEST_F(StationConnect, RestartStillInAccessPointRoleFails) {
    // Kept as a lambda because fresh() runs between the two halves, and the script has to be set
    // up again after it.
    auto script = [] {
        wlan::start_results({ROLE_AP, ROLE_AP});
        wlan::deliver_after("sl_Start", 1, {wlan::ip_acquired(0xC0A80105, 0xC0A80101)});
    };

    script();
    EXPECT_EQ(run(ConfigureSimpleLinkToDefaultState), DEVICE_NOT_IN_STATION_MODE);
    EXPECT_EQ(console(), kIp);  // no line of its own
    EXPECT_EQ(fakenp::log(), (std::vector<std::string>{"sl_Start", "event netapp 1", "sl_WlanSetMode(0)",
                                                       "sl_Stop(255)", "sl_Start"}));

    fresh();
    script();
    EXPECT_EQ(run(ConnectToAP), -1);
    EXPECT_EQ(console(), kIp + "Failed to configure the device in its default state, Error-code: -2000\n\r");
}

// Fails one call at a time with -5 through both entry points. The direct call returns -5 and
// ConnectToAP returns -1, yet the console is the same, so ConnectToAP adds no line of its own
// here. sl_WlanDisconnect is not in the table, because a nonzero result from it does not stop the
// sequence.
TEST_F(StationConnect, FailedGuardedStepStopsTheDefaultState) {
    struct Case {
        const char *op;
        // Which call of op fails, counted from 1. With 2, sl_WlanPolicySet gets through with 16
        // and fails with 32.
        unsigned nth;
        std::string call;  // the failing call, the last one made
        // Starts in the peer-to-peer role, which is needed to reach sl_WlanSetMode, sl_Stop(255)
        // and the restart. It also decides which stop is the first one: 255 with a role change,
        // 200 without.
        bool roleChange;
        // The version lines come out after sl_DevGet succeeds, so they are absent for failures up
        // to and including that call.
        bool versionsPrinted;
    } const cases[] = {
        {"sl_Start", 1, "sl_Start", false, false},
        {"sl_WlanSetMode", 1, "sl_WlanSetMode(0)", true, false},
        {"sl_Stop", 1, "sl_Stop(255)", true, false},
        {"sl_Start", 2, "sl_Start", true, false},
        {"sl_DevGet", 1, "sl_DevGet(1,12,44)", false, false},
        {"sl_WlanPolicySet", 1, "sl_WlanPolicySet(16,17,null,0)", false, true},
        {"sl_WlanProfileDel", 1, "sl_WlanProfileDel(255)", false, true},
        {"sl_NetCfgSet", 1, "sl_NetCfgSet(4,1,1,01)", false, true},
        {"sl_WlanPolicySet", 2, "sl_WlanPolicySet(32,0,null,0)", false, true},
        {"sl_WlanSet", 1, "sl_WlanSet(1,10,1,00)", false, true},
        {"sl_WlanPolicySet", 3, "sl_WlanPolicySet(48,0,null,0)", false, true},
        {"sl_NetAppMDNSUnRegisterService", 1, "sl_NetAppMDNSUnRegisterService(null,0)", false, true},
        {"sl_WlanRxFilterSet", 1, "sl_WlanRxFilterSet(1,ffffffffffffffff000000000000000000000000,20)", false, true},
        {"sl_Stop", 1, "sl_Stop(200)", false, true},
    };
    const std::string line = errorLine(-5, "ConfigureSimpleLinkToDefaultState");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call + " #" + std::to_string(c.nth));
        const std::string printed = (c.versionsPrinted ? kVersions : "") + line;
        auto script = [&c] {
            if (c.roleChange) wlan::start_results({ROLE_P2P, ROLE_STA});
            fakenp::fail(c.op, -5, c.nth);
        };

        fresh();
        script();
        EXPECT_EQ(run(ConfigureSimpleLinkToDefaultState), -5);
        EXPECT_EQ(console(), printed);
        // Nothing after the failing step: the processor stays as that step left it.
        EXPECT_EQ(fakenp::log().back(), c.call);

        fresh();
        script();
        EXPECT_EQ(run(ConnectToAP), -1);
        EXPECT_EQ(console(), printed);
    }
}

// Neither -1 nor 1 means a disconnect is under way; 0 is the result that makes the firmware wait
// for the event, as the next test shows.
TEST_F(StationConnect, DisconnectWithNothingToDisconnectNeitherWaitsNorFails) {
    for (long result : {-1L, 1L}) {
        SCOPED_TRACE(result);
        fresh();
        // Joined by the processor's own auto-connect, yet the disconnect finds nothing:
        // no event will clear the bit, so a wait here would never end.
        wlan::deliver_after("sl_Start", 1, {wlan::wlan_connected(kSsid)}, wlan::Timing::DuringCall);
        // fail() sets the result of the chosen call whatever its sign, so it serves for 1 here and
        // for 0 in the next test.
        fakenp::fail("sl_WlanDisconnect", result, 1);
        scriptJoin();

        EXPECT_EQ(run(ConnectToAP, 3000), 0);
        // kConnected is expected twice: once from the auto-connect during the first start, once
        // from the scripted join.
        EXPECT_EQ(console(), kConnected + kVersions + kDefaultState + kStarted + kConnected + kIp + kJoined);
    }
}

// The disconnect returns 0, so its event is still due and the firmware has to wait for it. The
// console must show the disconnection before the default-state line.
TEST_F(StationConnect, DisconnectOnRequestEndsBeforeTheDefaultStateGoesOn) {
    wlan::deliver_after("sl_Start", 1, {wlan::wlan_connected(kSsid)}, wlan::Timing::DuringCall);
    fakenp::fail("sl_WlanDisconnect", 0, 1);
    wlan::deliver_after("sl_WlanDisconnect", 1, {wlan::wlan_disconnected(SL_WLAN_DISCONNECT_USER_INITIATED)});
    scriptJoin();

    EXPECT_EQ(run(ConnectToAP), 0);

    const std::string onRequest = "[WLAN EVENT]Device disconnected from the AP: " + kSsid +
                                  ",BSSID: 0:1a:2b:3c:4d:5e on application's request \n\r";
    EXPECT_EQ(console(), kConnected + kVersions + onRequest + kDefaultState + kStarted + kConnected + kIp + kJoined);
    std::vector<std::string> log = fakenp::log();
    // "event wlan 2" is the disconnection. It must fall between sl_WlanDisconnect and
    // sl_NetCfgSet, the next call of the default state.
    EXPECT_LT(indexOf(log, "sl_WlanDisconnect()"), indexOf(log, "event wlan 2"));
    EXPECT_LT(indexOf(log, "event wlan 2"), indexOf(log, "sl_NetCfgSet(4,1,1,01)"));
}

// A wrong role and a negative start result end alike: the code printed is -2001, and the log stops
// at sl_Start, so no connect request is sent.
TEST_F(StationConnect, StartAfterDefaultStateMustBeStation) {
    for (long role : {static_cast<long>(ROLE_AP), -7L}) {
        SCOPED_TRACE(role);
        fresh();
        wlan::start_results({ROLE_STA, role});

        EXPECT_EQ(run(ConnectToAP), DEVICE_START_FAILED);
        EXPECT_EQ(console(), kVersions + kDefaultState + errorLine(-2001, "ConnectToAP"));
        EXPECT_EQ(fakenp::log().back(), "sl_Start");
    }
}

// The error line names WlanConnect, and ConnectToAP passes -71 on unchanged without a second line.
TEST_F(StationConnect, RefusedConnectRequestIsReturned) {
    fakenp::fail("sl_WlanConnect", -71, 1);

    EXPECT_EQ(run(ConnectToAP), -71);
    EXPECT_EQ(console(), kVersions + kDefaultState + kStarted + errorLine(-71, "WlanConnect"));
}

// The request is accepted but no event is scripted, so the wait goes on past the 300 ms given
// here. Passing finished keeps run() from counting that as a failure.
TEST_F(StationConnect, AbsentAccessPointKeepsWaitingQuietly) {
    bool finished = true;
    EXPECT_EQ(run(ConnectToAP, 300, &finished), kNotReturned);
    EXPECT_FALSE(finished);
    EXPECT_EQ(console(), kVersions + kDefaultState + kStarted);
}

// The processor does not join an access point that comes back by itself: a device
// that started while it was away must ask again, or it never arms its buttons.
TEST_F(StationConnect, AccessPointAwayAtStartIsAskedForAgainUntilJoined) {
    hostos::set_time_scale(0.001);  // the back-offs in device time: 2 s and 4 s pass in ms
    // Away for the first two requests, back for the third. The join's events come while
    // the third request is in the processor: later, on a loaded machine, they could miss
    // the 4 ms back-off and draw a fourth request.
    wlan::deliver_after("sl_WlanConnect", 3,
                        {wlan::wlan_connected(kSsid), wlan::ip_acquired(0xC0A80105, 0xC0A80101)},
                        wlan::Timing::DuringCall);

    const long r = run(ConnectToAP, 2000);
    hostos::set_time_scale(1.0);
    EXPECT_EQ(r, 0);
    // Nothing more on the console than a join at the first request prints.
    EXPECT_EQ(console(), kVersions + kDefaultState + kStarted + kConnected + kIp + kJoined);
    const std::vector<std::string> log = fakenp::log();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string &e) { return e.rfind("sl_WlanConnect(", 0) == 0; }),
              3);
    EXPECT_EQ(g_ulStatus, STATUS_CONNECTED | STATUS_IP_ACQUIRED);
}

}  // namespace
