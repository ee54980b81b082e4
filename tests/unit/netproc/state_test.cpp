// What the processor keeps in its state directory: the settings the default state writes,
// the device's names and clock, and a broken state file left exactly as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include <unistd.h>

#include "host_faults.h"
#include "support.h"

using namespace nptest;
using nlohmann::json;

namespace {

// Reads the file again on each call, so a test compares what is on disk and not what the processor
// holds in memory. json::parse throws on incomplete text, which gtest turns into a failed test.
json stored(const TempDir &state) { return json::parse(read_file(state / "netproc.json")); }

// No role or MAC address is given here, so both values checked below are the ones a new directory
// gets.
TEST(StateFile, ANewDirectoryStartsAsAStationAndIsWrittenOut) {
    TempDir parent;
    std::string state = parent / "device";  // not there yet
    start_processor(state, "", ROLE_STA);
    hostnetproc::shutdown();
    // The path is put together by hand because stored() takes a TempDir, and this directory is a
    // plain string below one.
    json j = json::parse(read_file(state + "/netproc.json"));
    EXPECT_EQ(0, j["role"]);
    EXPECT_EQ("08:00:28:5a:0b:c1", j["mac"]);
}

// A refused file may be the user's only copy of the settings. init must therefore fail, name both
// the file and the fault, and keep the bytes as they are, without falling back to defaults and
// writing over them.
TEST(StateFile, ACorruptFileIsReportedAndLeftUntouched) {
    struct Case {
        const char *what;
        std::string bytes;
        const char *fault;  // part of the message
    } cases[] = {
        {"not JSON", "{\"role\": 2,", "not valid JSON"},
        {"not an object", "[1, 2]", "top level"},
        {"role of the wrong type", "{\"role\": \"ap\"}", "role"},
        {"role out of range", "{\"role\": 1}", "role"},
        {"bad MAC address", "{\"mac\": \"08:00:28\"}", "mac"},
        {"profiles not a list", "{\"profiles\": 3}", "profiles"},
        {"transmit power out of range", "{\"tx_power\": 16}", "tx_power"},
        {"bad clock", "{\"clock\": {\"set\": \"yesterday\", \"host_unix_ms\": 0}}", "clock"},
        // A copy of a deep value recursed once per level, out of the stack.
        {"a key nested 20000 deep", "{\"x\": " + std::string(20000, '[') + std::string(20000, ']') + "}",
         "nested deeper than 64 levels"},
        {"a key nested 65 deep", "{\"x\": " + std::string(64, '[') + std::string(64, ']') + "}",
         "nested deeper than 64 levels"},
    };
    // The last case is one level over the bound: the outer object is level 1 and the 64 arrays
    // inside it reach level 65. Each case gets its own directory, so the entry count below starts
    // from nothing.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir state;
        std::string file = state / "netproc.json";
        write_file(file, c.bytes);
        std::string error;
        // The braces fill the state directory and the world directory, in that order; an empty
        // second string means no world.
        EXPECT_FALSE(hostnetproc::init({state.path(), ""}, &error));
        EXPECT_NE(std::string::npos, error.find(file)) << error;
        EXPECT_NE(std::string::npos, error.find(c.fault)) << error;
        EXPECT_EQ(c.bytes, read_file(file));
        // One entry is netproc.json itself. A second would be a backup or a temporary file left
        // behind by the refused start.
        EXPECT_EQ(1u, std::distance(std::filesystem::directory_iterator(state.path()),
                                    std::filesystem::directory_iterator()))
            << "nothing else written";
    }
    // Unreadable: a directory where the file should be.
    TempDir state;
    // A directory cannot be read as a file whatever rights the user has, while cleared permission
    // bits would not stop root.
    std::filesystem::create_directory(state / "netproc.json");
    std::string error;
    EXPECT_FALSE(hostnetproc::init({state.path(), ""}, &error));
    EXPECT_NE(std::string::npos, error.find(state / "netproc.json")) << error;
}

// Here the state directory is empty and fine, and the world alone is broken. The message has to
// point at world.json, so that nobody looks for the fault in the settings.
TEST(StateFile, ABrokenWorldIsReportedWithItsFile) {
    struct Case {
        const char *what;
        std::string bytes;
        const char *fault;
    } cases[] = {
        {"not JSON", "{", "not valid JSON"},
        {"time scale zero", "{\"time_scale\": 0}", "time_scale"},
        {"access point without address", "{\"access_points\": [{\"ssid\": \"BN\", \"security\": 0}]}", "ip"},
        {"bad port map", "{\"hosts\": [{\"name\": \"a\", \"address\": \"127.0.0.2\", \"ports\": {\"x\": 1}}]}", "port"},
        {"bad fault", "{\"faults\": [\"sl_Socket\"]}", "sl_Socket"},
        {"nested 20000 deep", "{\"faults\": [], \"x\": " + std::string(20000, '[') + std::string(20000, ']') + "}", "nested deeper than 64"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir state, world;
        write_file(world / "world.json", c.bytes);
        std::string error;
        EXPECT_FALSE(hostnetproc::init({state.path(), world.path()}, &error));
        EXPECT_NE(std::string::npos, error.find(world / "world.json")) << error;
        EXPECT_NE(std::string::npos, error.find(c.fault)) << error;
        // The world must be checked before the default settings are written, or a refused start
        // would leave a new netproc.json behind.
        EXPECT_FALSE(std::filesystem::exists(state / "netproc.json"));
    }
    // Some of these worlds carry a fault list. Clearing it keeps it from reaching tests that run
    // later in the same process.
    hostfaults::clear();
}

// The default-state sequence, step by step, and what the next start finds.
TEST(StateFile, TheDefaultStateIsStoredAndSurvivesARestart) {
    TempDir state;
    // 64 levels deep, the bound: kept like any other key.
    const std::string deep = std::string(63, '[') + std::string(63, ']');
    // Each setting starts at a value other than the one the calls below give it, so a call that
    // returned 0 without storing anything would show. The 63 arrays of the deep key plus the outer
    // object make 64 levels, the most that is accepted.
    write_file(state / "netproc.json", R"({
        "deep_but_allowed": )" + deep + R"(,
        "connection_policy": 3,
        "profiles": [{"ssid": "Old", "security": 2, "key": "OldKey123"}],
        "dhcp": false, "tx_power": 7, "scan_policy": 1, "pm_policy": 2,
        "mdns_services": [{"name": "a._x._udp.local", "text": "t", "port": 1, "ttl": 2, "options": 3}],
        "rx_filters": [3, 63, 64, 100],
        "kept_for_later": {"by": "someone else"}
    })");
    start_processor(state.path(), "");
    _u8 on = 1, power = 0;
    _WlanRxFilterOperationCommandBuff_t mask{};
    // Eight bytes of 0xFF select filters 0 to 63, and the braces above left the rest of the mask
    // zero. Of the stored 3, 63, 64 and 100, the first two go and the last two stay, which tests
    // both sides of the byte 7 to byte 8 edge.
    std::memset(mask.FilterIdMask, 0xFF, 8);
    // The first argument lands in bit 0 and the fifth in bit 4, which gives the 0x11 expected in
    // the file.
    ASSERT_EQ(0, sl_WlanPolicySet(SL_POLICY_CONNECTION, SL_CONNECTION_POLICY(1, 0, 0, 0, 1), nullptr, 0));
    // 0xFF stands for all profiles and not for an index; an index out of range, such as 9, is
    // refused.
    ASSERT_EQ(0, sl_WlanProfileDel(0xFF));
    ASSERT_EQ(0, sl_NetCfgSet(SL_IPV4_STA_P2P_CL_DHCP_ENABLE, 1, 1, &on));
    ASSERT_EQ(0, sl_WlanPolicySet(SL_POLICY_SCAN, SL_SCAN_POLICY(0), nullptr, 0));
    ASSERT_EQ(0, sl_WlanSet(SL_WLAN_CFG_GENERAL_PARAM_ID, WLAN_GENERAL_PARAM_OPT_STA_TX_POWER, 1, &power));
    ASSERT_EQ(0, sl_WlanPolicySet(SL_POLICY_PM, SL_NORMAL_POLICY, nullptr, 0));
    // With no name and length 0 the call drops all registered services, while an unknown name is
    // an error.
    ASSERT_EQ(0, sl_NetAppMDNSUnRegisterService(nullptr, 0));
    ASSERT_EQ(0, sl_WlanRxFilterSet(SL_REMOVE_RX_FILTER, reinterpret_cast<_u8 *>(&mask), sizeof mask));
    ASSERT_EQ(0, sl_Stop(200));
    hostnetproc::shutdown();

    json j = stored(state);
    EXPECT_EQ(0x11, j["connection_policy"]);
    // An emptied list must be stored as []. If the key were missing, operator[] would add a null
    // here, and the comparison would fail.
    EXPECT_EQ(json::array(), j["profiles"]);
    EXPECT_EQ(true, j["dhcp"]);
    EXPECT_EQ(0, j["scan_policy"]);
    EXPECT_EQ(0, j["tx_power"]);
    EXPECT_EQ(0, j["pm_policy"]);
    EXPECT_EQ(json::array(), j["mdns_services"]);
    EXPECT_EQ(json::array({64, 100}), j["rx_filters"]);
    // Keys the processor does not know have to come through its rewrites of the file, so the
    // settings cannot simply be written out from the known fields.
    EXPECT_EQ("someone else", j["kept_for_later"]["by"]);
    EXPECT_EQ(json::parse(deep), j["deep_but_allowed"]);

    start_processor(state.path(), "");
    _u16 opt = WLAN_GENERAL_PARAM_OPT_STA_TX_POWER, len = 1;
    // Starts at a value the device cannot return, so the 0 checked below must have been written by
    // sl_WlanGet.
    _u8 value = 99;
    EXPECT_EQ(0, sl_WlanGet(SL_WLAN_CFG_GENERAL_PARAM_ID, &opt, &len, &value));
    EXPECT_EQ(0, value);
    hostnetproc::shutdown();
}

TEST(StateFile, BadSettingsAreRefusedAndNothingIsStored) {
    TempDir state;
    start_processor(state.path(), "");
    // The start has already written the defaults, so there is a real file to compare with after
    // the refused calls.
    std::string before = read_file(state / "netproc.json");
    _u8 big = 16, two = 2;
    _u8 short_mask[8] = {};
    // The calls run while this table is being filled, in the order listed; the loop after it
    // merely compares the results. The SSID literal has 34 characters, so the 33 bytes passed lie
    // inside it, one more than an SSID may have.
    struct Call {
        const char *what;
        long result;
    } calls[] = {
        {"connection policy bit 5", sl_WlanPolicySet(SL_POLICY_CONNECTION, 0x20, nullptr, 0)},
        {"unknown policy type", sl_WlanPolicySet(0x40, 0, nullptr, 0)},
        {"profile index 9", sl_WlanProfileDel(9)},
        {"transmit power 16", sl_WlanSet(SL_WLAN_CFG_GENERAL_PARAM_ID, WLAN_GENERAL_PARAM_OPT_STA_TX_POWER, 1, &big)},
        {"DHCP value 2", sl_NetCfgSet(SL_IPV4_STA_P2P_CL_DHCP_ENABLE, 1, 1, &two)},
        {"filter mask too short", sl_WlanRxFilterSet(SL_REMOVE_RX_FILTER, short_mask, sizeof short_mask)},
        {"SSID of 33 bytes", sl_WlanSet(SL_WLAN_CFG_AP_ID, WLAN_AP_OPT_SSID, 33,
                                        reinterpret_cast<const _u8 *>("0123456789012345678901234567890123"))},
        {"unregister unknown name", sl_NetAppMDNSUnRegisterService(reinterpret_cast<const _i8 *>("x"), 1)},
    };
    for (const Call &c : calls) EXPECT_EQ(SL_EINVAL, c.result) << c.what;
    // Comparing raw bytes also catches a refused call that changed a neighbouring setting or added
    // a key.
    EXPECT_EQ(before, read_file(state / "netproc.json"));
    hostnetproc::shutdown();
}

TEST(DeviceValues, NamesMacAndServicesAreStoredAndReadBack) {
    TempDir state;
    start_processor(state.path(), "");
    // The length counts the characters without the terminator: 12 for this name, 13 for the SSID
    // and 32 for the service name below.
    ASSERT_EQ(0, sl_NetAppSet(SL_NET_APP_DEVICE_CONFIG_ID, NETAPP_SET_GET_DEV_CONF_OPT_DEVICE_URN, 12,
                              reinterpret_cast<const _u8 *>("TOVELIN_TEST")));
    ASSERT_EQ(0, sl_WlanSet(SL_WLAN_CFG_AP_ID, WLAN_AP_OPT_SSID, 13, reinterpret_cast<const _u8 *>("tovelintest01")));
    const char text[] = "mac=08:00:28:5A:0B:C1;ver=1.0.0;man=TOVELIN;mod=CC3200";
    // The text goes in with sizeof, so its closing zero byte is part of the value, unlike the
    // names. The check on the stored service relies on this.
    ASSERT_EQ(0, sl_NetAppMDNSRegisterService(reinterpret_cast<const _i8 *>("TOVELIN_TEST._control._udp.local"), 32,
                                              reinterpret_cast<const _i8 *>(text), sizeof text, 4000, 120, 1));
    hostnetproc::shutdown();
    start_processor(state.path(), "");

    // Read back into buffers larger than the value: the length comes back, nothing is
    // written past the space offered.
    _u8 name[35];
    // The fill makes writes visible. EXPECT_STREQ passes only if the call put a zero after the 12
    // characters, and the 'z' at index 20 shows that it stayed within the 20 bytes offered.
    std::memset(name, 'z', sizeof name);
    _u8 len = 20;
    ASSERT_EQ(0, sl_NetAppGet(SL_NET_APP_DEVICE_CONFIG_ID, NETAPP_SET_GET_DEV_CONF_OPT_DEVICE_URN, &len, name));
    EXPECT_EQ(12, len);
    EXPECT_STREQ("TOVELIN_TEST", reinterpret_cast<char *>(name));
    EXPECT_EQ('z', name[20]);
    std::memset(name, 'z', sizeof name);
    // A buffer that is too small is no error: the name is cut to "TOVEL", len comes back as 5, and
    // there is no room for a terminator. The result must not be used as a C string.
    len = 5;
    ASSERT_EQ(0, sl_NetAppGet(SL_NET_APP_DEVICE_CONFIG_ID, NETAPP_SET_GET_DEV_CONF_OPT_DEVICE_URN, &len, name));
    EXPECT_EQ(5, len);
    EXPECT_EQ('L', name[4]);
    EXPECT_EQ('z', name[5]) << "nothing past the five bytes offered";

    // One byte longer than the longest SSID and zeroed, so the text ends in a zero even if the
    // call writes none.
    _u8 ssid[33] = {};
    _u16 opt = WLAN_AP_OPT_SSID, slen = 32;
    ASSERT_EQ(0, sl_WlanGet(SL_WLAN_CFG_AP_ID, &opt, &slen, ssid));
    EXPECT_EQ(13, slen);
    EXPECT_STREQ("tovelintest01", reinterpret_cast<char *>(ssid));

    _u8 mac[6];
    _u8 mlen = 6;
    ASSERT_EQ(0, sl_NetCfgGet(SL_MAC_ADDRESS_GET, nullptr, &mlen, mac));
    // This test sets no address, so these are the default bytes, in the order they are written in
    // the text form.
    EXPECT_EQ(0, std::memcmp(mac, "\x08\x00\x28\x5a\x0b\xc1", 6));
    hostnetproc::shutdown();

    // The service was registered before the restart, so finding it here shows that the second run
    // loaded it and kept it in the file.
    json services = stored(state)["mdns_services"];
    ASSERT_EQ(1u, services.size());
    EXPECT_EQ("TOVELIN_TEST._control._udp.local", services[0]["name"]);
    // The length is given explicitly because a string built from text alone would stop before the
    // zero byte.
    EXPECT_EQ(std::string(text, sizeof text), services[0]["text"].get<std::string>()) << "terminator kept";
    EXPECT_EQ(4000, services[0]["port"]);
    EXPECT_EQ(120, services[0]["ttl"]);
    EXPECT_EQ(1, services[0]["options"]);
}

TEST(DeviceValues, VersionRecordFillsItsFortyFourBytes) {
    TempDir state;
    start_processor(state.path(), "");
    SlVersionFull v;
    // Filled with a non-zero pattern, so the zero found in Padding must come from the call.
    std::memset(&v, 0xAA, sizeof v);
    _u8 opt = SL_DEVICE_GENERAL_VERSION, len = sizeof v;
    static_assert(sizeof(SlVersionFull) == 44);
    ASSERT_EQ(0, sl_DevGet(SL_DEVICE_GENERAL_CONFIGURATION, &opt, &len, reinterpret_cast<_u8 *>(&v)));
    EXPECT_EQ(44, len);
    EXPECT_EQ(3u, v.NwpVersion[0]);
    EXPECT_EQ(0, v.Padding);
    // Four bytes short of the record: a fixed structure is refused when it does not fit, where a
    // name is cut to the space offered.
    len = 40;
    EXPECT_EQ(SL_EINVAL, sl_DevGet(SL_DEVICE_GENERAL_CONFIGURATION, &opt, &len, reinterpret_cast<_u8 *>(&v)));
    hostnetproc::shutdown();
}

// Checks nothing, so the tests can build impossible dates with it. The weekday and day of the year
// stay zero; the processor works them out, as the reads below show.
SlDateTime_t date(unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
    SlDateTime_t t{};
    t.sl_tm_year = y;
    t.sl_tm_mon = mo;
    t.sl_tm_day = d;
    t.sl_tm_hour = h;
    t.sl_tm_min = mi;
    t.sl_tm_sec = s;
    return t;
}

// len carries the space offered in and the size written out, both 44. A failed read is reported
// without ending the test, and the caller then gets whatever is in t, which starts as zeros.
SlDateTime_t read_clock() {
    SlDateTime_t t{};
    _u8 opt = SL_DEVICE_GENERAL_CONFIGURATION_DATE_TIME, len = sizeof t;
    EXPECT_EQ(0, sl_DevGet(SL_DEVICE_GENERAL_CONFIGURATION, &opt, &len, reinterpret_cast<_u8 *>(&t)));
    EXPECT_EQ(44, len);
    return t;
}

TEST(DeviceClock, RunsOnFromTheLastSetAndAcrossARestart) {
    TempDir state;
    start_processor(state.path(), "");
    // One second before midnight, so the rollover of the day and weekday can fall inside the test.
    SlDateTime_t t = date(2024, 6, 15, 23, 59, 59);
    ASSERT_EQ(0, sl_DevSet(SL_DEVICE_GENERAL_CONFIGURATION, SL_DEVICE_GENERAL_CONFIGURATION_DATE_TIME, 44,
                           reinterpret_cast<_u8 *>(&t)));
    SlDateTime_t now = read_clock();
    EXPECT_EQ(2024u, now.sl_tm_year);
    EXPECT_EQ(6u, now.sl_tm_mon);
    EXPECT_TRUE(now.sl_tm_day == 15 || now.sl_tm_day == 16);  // a second may pass
    // Weekdays count from Sunday as 0: Saturday the 15th is 6, and if midnight has passed, Sunday
    // the 16th is 0.
    EXPECT_EQ(now.sl_tm_day == 15 ? 6u : 0u, now.sl_tm_week_day) << "15 June 2024 was a Saturday";
    hostnetproc::shutdown();

    // The stored value, and the clock still running from it after a restart.
    json clock = stored(state)["clock"];
    // The file keeps the value as it was set, not a later reading, so this text is exact however
    // long the test took.
    EXPECT_EQ("2024-06-15T23:59:59", clock["set"]);
    start_processor(state.path(), "");
    now = read_clock();
    EXPECT_EQ(2024u, now.sl_tm_year);
    // Day and time are joined into seconds so that a rollover still compares as later: the 15th at
    // 23:59:59 gives 1382399 and the 16th at 00:00:00 gives 1382400.
    EXPECT_GE(now.sl_tm_day * 86400 + now.sl_tm_hour * 3600 + now.sl_tm_min * 60 + now.sl_tm_sec,
              15u * 86400 + 23 * 3600 + 59 * 60 + 59);

    struct Case {
        const char *what;
        SlDateTime_t t;
        _u8 len;
    } bad[] = {
        {"29 February 2023", date(2023, 2, 29, 0, 0, 0), 44},
        {"month 13", date(2024, 13, 1, 0, 0, 0), 44},
        {"hour 24", date(2024, 1, 1, 24, 0, 0), 44},
        {"year 1969", date(1969, 12, 31, 0, 0, 0), 44},
        {"short record", date(2024, 1, 1, 0, 0, 0), 40},
    };
    // The reference is not const because reinterpret_cast to a plain _u8 pointer cannot drop
    // const.
    for (Case &c : bad)
        EXPECT_EQ(SL_EINVAL, sl_DevSet(SL_DEVICE_GENERAL_CONFIGURATION, SL_DEVICE_GENERAL_CONFIGURATION_DATE_TIME,
                                       c.len, reinterpret_cast<_u8 *>(&c.t)))
            << c.what;
    // A leap day that exists, against the refused one in 2023. January's 31 days plus 29 give day
    // 60, so days of the year count from 1.
    SlDateTime_t leap = date(2016, 2, 29, 12, 0, 0);
    ASSERT_EQ(0, sl_DevSet(SL_DEVICE_GENERAL_CONFIGURATION, SL_DEVICE_GENERAL_CONFIGURATION_DATE_TIME, 44,
                           reinterpret_cast<_u8 *>(&leap)));
    now = read_clock();
    EXPECT_EQ(2u, now.sl_tm_mon);
    EXPECT_EQ(29u, now.sl_tm_day);
    EXPECT_EQ(1u, now.sl_tm_week_day) << "a Monday";
    EXPECT_EQ(60u, now.sl_tm_year_day);
    hostnetproc::shutdown();
}

// Takes its own copy, so callers can pass a temporary while sl_DevSet gets a pointer to writable
// memory.
int set_clock(SlDateTime_t t) {
    return sl_DevSet(SL_DEVICE_GENERAL_CONFIGURATION, SL_DEVICE_GENERAL_CONFIGURATION_DATE_TIME, sizeof t,
                     reinterpret_cast<_u8 *>(&t));
}

// Must match the form of clock.set in the state file character for character, zero padding
// included, since the tests compare the two as strings.
std::string set_text(const SlDateTime_t &t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u", t.sl_tm_year, t.sl_tm_mon, t.sl_tm_day,
                  t.sl_tm_hour, t.sl_tm_min, t.sl_tm_sec);
    return buf;
}

// Counts every entry, whatever its name, so a result of 1 beside a present netproc.json means no
// temporary file remains.
size_t entries(const TempDir &dir) {
    return static_cast<size_t>(
        std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()));
}

// The clock is written behind the caller's back: each way of stopping must leave it on
// disk, and the next start in the same directory runs on from it.
TEST(DeviceClock, EveryCleanStopLeavesTheLastSetOnDisk) {
    struct Case {
        const char *what;
        bool stop_first;  // sl_Stop, then shutdown; else shutdown alone
    } cases[] = {{"sl_Stop", true}, {"shutdown", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir state;
        start_processor(state.path(), "");
        ASSERT_EQ(0, set_clock(date(2031, 3, 4, 5, 6, 7)));
        // The file is checked before shutdown runs, because shutdown writes a waiting clock too
        // and would hide an sl_Stop that returned too early.
        if (c.stop_first) {
            ASSERT_EQ(0, sl_Stop(0));
            EXPECT_EQ("2031-03-04T05:06:07", stored(state)["clock"]["set"]) << "on disk before sl_Stop returns";
        }
        hostnetproc::shutdown();
        EXPECT_EQ("2031-03-04T05:06:07", stored(state)["clock"]["set"]);
        EXPECT_EQ(1u, entries(state)) << "no temporary file left";

        start_processor(state.path(), "");
        SlDateTime_t now = read_clock();
        EXPECT_EQ(2031u, now.sl_tm_year);
        EXPECT_EQ(3u, now.sl_tm_mon);
        EXPECT_EQ(4u, now.sl_tm_day);
        // A lower bound, as the clock runs on while the processor is stopped: 05:06:07 is 18367
        // seconds into the day.
        EXPECT_GE(now.sl_tm_hour * 3600 + now.sl_tm_min * 60 + now.sl_tm_sec, 5u * 3600 + 6 * 60 + 7);
        hostnetproc::shutdown();
    }
}

// While the processor runs, sync is the moment a reader may rely on: once it returns, the
// file holds the last clock set before it, with the settings written at once beside it.
TEST(DeviceClock, SyncReturnsOnceTheLastSetIsOnDisk) {
    TempDir state;
    start_processor(state.path(), "");
    std::string error;
    // The second differs in each round, so a sync that returned before its write would find the
    // previous round's text.
    for (unsigned s = 0; s < 20; ++s) {
        ASSERT_EQ(0, set_clock(date(2030, 1, 2, 3, 4, s)));
        ASSERT_TRUE(hostnetproc::sync_settings(&error)) << error;
        ASSERT_EQ(set_text(date(2030, 1, 2, 3, 4, s)), stored(state)["clock"]["set"]) << "set " << s;
    }
    _u8 power = 7;
    ASSERT_EQ(0, sl_WlanSet(SL_WLAN_CFG_GENERAL_PARAM_ID, WLAN_GENERAL_PARAM_OPT_STA_TX_POWER, 1, &power));
    ASSERT_TRUE(hostnetproc::sync_settings(&error)) << error;
    EXPECT_EQ(7, stored(state)["tx_power"]);
    // Storing the power rewrites the file, and the clock in it must still be the loop's last one,
    // second 19.
    EXPECT_EQ("2030-01-02T03:04:19", stored(state)["clock"]["set"]);
    EXPECT_EQ(1u, entries(state)) << "no temporary file left";
    hostnetproc::shutdown();

    // Without a state directory nothing can be on disk, and sync does not pretend it is.
    start_processor("", "");
    ASSERT_EQ(0, set_clock(date(2030, 1, 2, 3, 4, 5)));
    EXPECT_FALSE(hostnetproc::sync_settings(&error));
    EXPECT_NE(std::string::npos, error.find("no state directory")) << error;
    hostnetproc::shutdown();
}

// A burst of sets: each read sees its own set at once, a reader of the file only ever
// finds a whole file holding one of the values set, and the burst ends as the last one.
TEST(DeviceClock, ManySetsInARowEndAsOneFileHoldingTheLast) {
    TempDir state;
    start_processor(state.path(), "");
    constexpr int kSets = 300;
    std::set<std::string> values;
    // Day stays within 1 to 28, so each date is valid in February too. For i = 299 the month is 1
    // + 10 = 11, the day 1 + 19 = 20 and the minute 59. As 300 is less than 12 * 28 = 336, no date
    // repeats.
    for (int i = 0; i < kSets; ++i) values.insert(set_text(date(2025, 1 + i / 28 % 12, 1 + i % 28, 10, i % 60, 0)));

    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, strange{0};
    std::thread reader([&] {
        // The bound on n ends the thread even if done is not set.
        for (int n = 0; n < 100000 && !done.load(); ++n) {
            json j;
            try {
                j = json::parse(read_file(state / "netproc.json"));
            } catch (...) {
                // Anything thrown counts as torn: at no moment may the file be cut short, which
                // calls for replacing it whole and not writing into it.
                ++torn;
                continue;
            }
            if (j.contains("clock") && !values.count(j["clock"]["set"].get<std::string>())) ++strange;
        }
    });
    SlDateTime_t last{};
    for (int i = 0; i < kSets; ++i) {
        last = date(2025, 1 + i / 28 % 12, 1 + i % 28, 10, i % 60, 0);
        ASSERT_EQ(0, set_clock(last));
        // Read without a sync in between, so the answer has to come from memory and not wait for
        // the writer.
        SlDateTime_t now = read_clock();
        ASSERT_EQ(last.sl_tm_mon, now.sl_tm_mon) << i;
        ASSERT_EQ(last.sl_tm_day, now.sl_tm_day) << i;
        ASSERT_EQ(last.sl_tm_min, now.sl_tm_min) << i;
    }
    // A setting written at once meanwhile must not lose the clock, nor the clock it.
    _u8 power = 9;
    ASSERT_EQ(0, sl_WlanSet(SL_WLAN_CFG_GENERAL_PARAM_ID, WLAN_GENERAL_PARAM_OPT_STA_TX_POWER, 1, &power));
    last = date(2025, 12, 31, 23, 59, 58);
    values.insert(set_text(last));
    ASSERT_EQ(0, set_clock(last));
    hostnetproc::shutdown();
    // Set after shutdown, so the reader can still be watching during the last write.
    done = true;
    reader.join();

    EXPECT_EQ(0, torn.load()) << "the file was seen half written";
    EXPECT_EQ(0, strange.load()) << "the file held a clock never set";
    json j = stored(state);
    EXPECT_EQ("2025-12-31T23:59:58", j["clock"]["set"]);
    EXPECT_EQ(9, j["tx_power"]);
    EXPECT_EQ(1u, entries(state)) << "no temporary file left";
}

// A write that fails is reported on standard error, leaves the file as it was, and is
// tried again when the processor stops.
TEST(DeviceClock, AFailedWriteIsReportedAndTheFileStaysWhole) {
    TempDir state;
    start_processor(state.path(), "");
    ASSERT_EQ(0, set_clock(date(2024, 1, 2, 3, 4, 5)));
    // sl_Stop puts the January clock on disk, so the copy taken below is settled and no earlier
    // write can change the file afterwards.
    ASSERT_EQ(0, sl_Stop(0));
    ASSERT_EQ(ROLE_STA, sl_Start(nullptr, nullptr, nullptr));
    std::string before = read_file(state / "netproc.json");
    // The temporary file's name taken by a directory: no write can succeed, even as root.
    std::string blocker = state / ("netproc.json.tmp." + std::to_string(::getpid()));
    std::filesystem::create_directory(blocker);

    // Capture begins before the set, as the writer may report its failure at any time after it.
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, set_clock(date(2024, 7, 8, 9, 10, 11))) << "the caller does not wait for the disk";
    EXPECT_EQ(7u, read_clock().sl_tm_mon) << "in memory at once";
    std::string why;
    EXPECT_FALSE(hostnetproc::sync_settings(&why)) << "a sync that could not write says so";
    EXPECT_NE(std::string::npos, why.find(blocker + ": cannot be written")) << why;
    EXPECT_EQ(before, read_file(state / "netproc.json"));
    hostnetproc::shutdown();
    // Collected after shutdown so that reports from the last attempt are included.
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("network processor: " + blocker + ": cannot be written")) << err;
    EXPECT_EQ(before, read_file(state / "netproc.json"));

    // Once the disk takes writes again, the next start writes normally.
    std::filesystem::remove(blocker);
    start_processor(state.path(), "");
    // The July clock was in memory alone and went with the stopped processor, so this start finds
    // January in the file.
    EXPECT_EQ(1u, read_clock().sl_tm_mon);
    ASSERT_EQ(0, set_clock(date(2024, 7, 8, 9, 10, 11)));
    hostnetproc::shutdown();
    EXPECT_EQ("2024-07-08T09:10:11", stored(state)["clock"]["set"]);
}

// A clock still waiting for the writer goes to its own directory, never into a corrupt
// file the next init finds.
TEST(DeviceClock, APendingWriteNeverLandsInACorruptFile) {
    TempDir first, second;
    // Cut off after the comma: it looks like a clock entry but does not parse.
    std::string corrupt = "{\"clock\": {\"set\": \"2024-06-15T13:04:05\",";
    write_file(second / "netproc.json", corrupt);
    start_processor(first.path(), "");
    for (unsigned s = 0; s < 50; ++s) ASSERT_EQ(0, set_clock(date(2030, 1, 1, 0, 0, s)));
    std::string error;
    // The first processor is still running here. init has to finish that one's waiting write in
    // its own directory before it turns to the new one, even though it then fails.
    EXPECT_FALSE(hostnetproc::init({second.path(), ""}, &error));
    EXPECT_NE(std::string::npos, error.find(second / "netproc.json")) << error;
    EXPECT_EQ("2030-01-01T00:00:49", stored(first)["clock"]["set"]);

    // The same directory turned corrupt after the processor on it stopped.
    write_file(first / "netproc.json", corrupt);
    EXPECT_FALSE(hostnetproc::init({first.path(), ""}, &error));
    EXPECT_NE(std::string::npos, error.find("not valid JSON")) << error;
    // Follows a failed init, so there are no settings to save, and the corrupt file has to come
    // through this call as well.
    hostnetproc::shutdown();
    EXPECT_EQ(corrupt, read_file(first / "netproc.json"));
    EXPECT_EQ(corrupt, read_file(second / "netproc.json"));
    EXPECT_EQ(1u, entries(first));
    EXPECT_EQ(1u, entries(second));
}

// A full partition must not stop the start: a setting whose write fails holds in memory
// and is reported, and the first write after space returns stores everything.
TEST(StateFile, AFailedWriteKeepsTheSettingAndTheNextWriteStoresIt) {
    struct Case {
        const char *what;
        bool existing;  // a settings file from an earlier start
    } cases[] = {{"a new directory: even the first write fails", false},
                 {"a directory with its settings: a change fails", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir state;
        // A normal start and stop leaves a good file with connection policy 0, the value looked
        // for after the failed change.
        if (c.existing) {
            start_processor(state.path(), "");
            hostnetproc::shutdown();
        }
        // The temporary file's name taken by a directory: no write can succeed, even as
        // root, as with no space left.
        const std::string blocker = state / ("netproc.json.tmp." + std::to_string(::getpid()));
        std::filesystem::create_directory(blocker);
        testing::internal::CaptureStderr();
        start_processor(state.path(), "");
        // Returns 0 although nothing reached the disk: a failed write is reported on standard
        // error and not to the caller.
        EXPECT_EQ(0, sl_WlanPolicySet(SL_POLICY_CONNECTION, 0x11, nullptr, 0)) << "the setting is taken";
        EXPECT_EQ(0, sl_WlanProfileDel(0xFF));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, err.find("network processor: " + blocker + ": cannot be written")) << err;
        EXPECT_NE(std::string::npos, err.find("kept in memory")) << err;
        EXPECT_EQ(1u, std::count(err.begin(), err.end(), '\n')) << "said once, not per write:\n" << err;
        // With the temporary name blocked, a new directory still has no settings file, and an
        // existing file is still in place.
        EXPECT_EQ(c.existing, std::filesystem::exists(state / "netproc.json"));
        if (c.existing) {
            EXPECT_EQ(0, stored(state)["connection_policy"]) << "the file stays whole";
        }

        std::filesystem::remove(blocker);
        std::string why;
        // No setting has changed since the name was freed, so sync itself must write what was kept
        // in memory.
        ASSERT_TRUE(hostnetproc::sync_settings(&why)) << why;
        EXPECT_EQ(0x11, stored(state)["connection_policy"]);
        hostnetproc::shutdown();
    }
}

}  // namespace
