// Start-up against a world: the console lines of the default state and the join, and
// what the network processor keeps in the device's state directory afterwards.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "bell.h"

namespace {

using namespace std::chrono_literals;
using e2e::Bell;
using e2e::BellOptions;
using e2e::visible;

const std::string kBootLines =
    "Host Driver Version: 1\\.0\\.0\\.10\n\r"
    "Build Version \\d+\\.\\d+\\.\\d+\\.\\d+\\.31\\.\\d+\\.\\d+\\.\\d+\\.\\d+\\.\\d+\\.\\d+\\.\\d+\\.\\d+\n\r"
    "Device is configured in default state \n\r"
    "Device started as STATION \n\r";
// The build's SSID as a pattern that matches it literally.
std::string literal(const std::string &text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}
const std::string kSsid = literal(world_fixture::build_setting("doorbell", "ap_ssid"));
const std::string kJoinLines =
    "\\[WLAN EVENT\\] STA Connected to the AP: " + kSsid + " , BSSID: 0:1a:2b:3c:4d:5e\n\r"
    "\\[NETAPP EVENT\\] IP Acquired: IP=192\\.168\\.1\\.5 , Gateway=192\\.168\\.1\\.1\n\r"
    "Connected to the AP: " + kSsid + "\r\n";

struct StartCase {
    const char *id;
    bool access_point;
    bool second_start;      // a power cycle on the state the first start left
    std::string after_banner;  // the whole console after the banner, as a pattern
};

void PrintTo(const StartCase &c, std::ostream *os) { *os << c.id; }

class StartUp : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartUp, ConsoleShowsTheDefaultStateAndTheJoin) {
    const StartCase &c = GetParam();
    BellOptions options;
    options.access_point = c.access_point;
    Bell bell(options);
    if (c.second_start) {
        ASSERT_TRUE(bell.joined());
        bell.power_cycle();
    }
    ASSERT_TRUE(bell.image->wait_for("Device started as STATION \n\r"));
    // Joined, the image comes to rest with everything printed; without the access point it
    // keeps waiting for it, and the last boot line is the console's last.
    if (c.access_point) {
        ASSERT_TRUE(bell.joined());
    }
    const std::string console = bell.image->console();
    const size_t at = console.find("Host Driver Version");
    ASSERT_NE(at, std::string::npos) << visible(console);
    EXPECT_EQ(console.substr(0, 4), "\n\n\n\r");
    EXPECT_TRUE(std::regex_match(console.substr(at), std::regex(c.after_banner)))
        << "console after the banner:\n" << visible(console.substr(at));
}

INSTANTIATE_TEST_SUITE_P(Cases, StartUp,
                         ::testing::Values(StartCase{"FreshState", true, false, kBootLines + kJoinLines},
                                           StartCase{"SecondStart", true, true, kBootLines + kJoinLines},
                                           // The join never happens, so nothing follows.
                                           StartCase{"AccessPointAbsent", false, false, kBootLines}),
                         [](const auto &param_info) { return std::string(param_info.param.id); });

nlohmann::json stored(const world_fixture::World &world) {
    std::ifstream in(world.device_dir() / "netproc.json");
    return nlohmann::json::parse(in);
}

struct StateCase {
    const char *id;
    int role;  // -1: no state file before the start
};

void PrintTo(const StateCase &c, std::ostream *os) { *os << c.id; }

class DefaultState : public ::testing::TestWithParam<StateCase> {};

// Whatever the network processor kept from earlier use, after the join it holds the
// default state: station role, connection policy auto-connect and auto smart-config
// only, no profiles, DHCP on, scan and power policies off, highest transmit power, no
// mDNS services, no receive filters.
TEST_P(DefaultState, StoredSettingsAfterTheJoin) {
    const StateCase &c = GetParam();
    BellOptions options;
    options.start_image = false;
    Bell bell(options);
    if (c.role >= 0) {
        nlohmann::json used = {
            {"role", c.role},
            {"connection_policy", 0x06},
            {"profiles", {{{"ssid", "OldNet"}, {"security", 2}}, {{"ssid", "Cafe"}, {"security", 0}}}},
            {"scan_policy", 1},
            {"pm_policy", 2},
            {"dhcp", false},
            {"tx_power", 9},
            {"mdns_services",
             {{{"name", "porch._http._tcp.local"}, {"text", "v=1"}, {"port", 80}, {"ttl", 120}, {"options", 1}}}},
            {"rx_filters", {3, 17, 63}},
            {"device_name", "porch-bell"},
        };
        std::filesystem::create_directories(bell.world.device_dir());
        std::ofstream(bell.world.device_dir() / "netproc.json") << used.dump(2) << "\n";
    }
    bell.start_image();
    ASSERT_TRUE(bell.joined());
    ASSERT_TRUE(bell.settings_on_disk());

    const nlohmann::json s = stored(bell.world);
    EXPECT_EQ(s["role"], 0);
    EXPECT_EQ(s["connection_policy"], 0x11);
    EXPECT_EQ(s["profiles"], nlohmann::json::array());
    EXPECT_EQ(s["dhcp"], true);
    EXPECT_EQ(s["scan_policy"], 0);
    EXPECT_EQ(s["pm_policy"], 0);
    EXPECT_EQ(s["tx_power"], 0);
    EXPECT_EQ(s["mdns_services"], nlohmann::json::array());
    EXPECT_EQ(s["rx_filters"], nlohmann::json::array());
    // What the default state does not name stays as it was.
    if (c.role >= 0) {
        EXPECT_EQ(s["device_name"], "porch-bell");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DefaultState,
                         ::testing::Values(StateCase{"NoStateYet", -1}, StateCase{"UsedAsStation", 0},
                                           StateCase{"LeftInAccessPointRole", 2},
                                           StateCase{"LeftInPeerToPeerRole", 3}),
                         [](const auto &param_info) { return std::string(param_info.param.id); });

}  // namespace
