// The reasons a user is given when the door bell does nothing: the network processor's
// and the board's lines on standard error, without --trace, as a real network processor
// writes its debug log. The console stays the firmware's alone.
#include <gtest/gtest.h>

#include <functional>

#include "bell.h"

namespace {

using namespace std::chrono_literals;
using e2e::Bell;
using e2e::BellOptions;
using e2e::visible;

std::string ssid() { return world_fixture::build_setting("doorbell", "ap_ssid"); }

struct ReasonCase {
    const char *id;
    std::vector<std::string> create_args;  // beside the build's settings
    bool start_world;
    bool trace;  // only where the case must know that the buttons are armed
    // What the user does once the image runs; returns the expected line.
    std::function<std::string(Bell &)> act;
};

void PrintTo(const ReasonCase &c, std::ostream *os) { *os << c.id; }

const ReasonCase kCases[] = {
    {"WrongPassphrase", {"--ap-passphrase", "not-the-built-one"}, true, false,
     [](Bell &) { return "network processor: join \"" + ssid() + "\" refused: wrong passphrase\n"; }},
    {"NoSuchSsid", {"--ap-ssid", "Elsewhere 9"}, true, false,
     [](Bell &) {
         return "network processor: join \"" + ssid() +
                "\" refused: no access point with this SSID in the world (it has \"Elsewhere 9\")\n";
     }},
    {"AccessPointDown", {}, true, false,
     [](Bell &bell) {
         // Down before the image starts: see BellOptions below.
         (void)bell;
         return "network processor: join \"" + ssid() + "\" refused: the access point is not on the air (down in the world)\n";
     }},
    {"WorldNotRunning", {}, false, false,
     [](Bell &bell) {
         const std::string w = bell.world.dir().string();
         return "network processor: the world " + w + " is not running: no " + w + "/run/ready";
     }},
    {"WorldStoppedAfterTheJoin", {}, true, true,
     [](Bell &bell) {
         EXPECT_TRUE(bell.joined());
         EXPECT_EQ(bell.world.stop(), 0);
         bell.image->press("s2");
         // The run's time step waits for an answer that cannot come, and says so.
         return "network processor: the world " + bell.world.dir().string() + " is not running: no ";
     }},
    {"PressBeforeTheJoin", {"--ap-passphrase", "not-the-built-one"}, true, false,
     [](Bell &bell) {
         EXPECT_TRUE(bell.image->wait_for("Device started as STATION \n\r"));
         bell.image->press("s2 3");
         return "buttons: S2 pressed while disarmed, the press is lost (the buttons are armed after the join; a run "
                "re-arms every button at its end)\n";
     }},
    {"CaFileMissing", {}, true, true,
     [](Bell &bell) {
         EXPECT_TRUE(bell.joined());
         const std::string ca = world_fixture::build_setting("doorbell", "ca_file");
         const std::string path = (bell.world.device_dir() / "fs").string() + ca;
         std::filesystem::remove(path);
         bell.image->press("s2");
         return "network processor: CA file \"" + ca + "\" is not on the device's file system (" + path +
                "): no TLS connection to ";
     }},
    {"PressDuringARun", {}, true, true,
     [](Bell &bell) {
         EXPECT_TRUE(bell.joined());
         bell.world.ctl_ok({"ntp", "silent"});
         bell.image->press("s2");
         EXPECT_TRUE(bell.image->wait_for("Failed to get time from SNTP server. Retrying."));
         bell.image->press("s2");
         return "buttons: S2 pressed while disarmed, the press is lost (the buttons are armed after the join; a run "
                "re-arms every button at its end)\n";
     }},
};

class Reasons : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(Reasons, OnStandardErrorNeverOnTheConsole) {
    const ReasonCase &c = GetParam();
    BellOptions options;
    options.world.create_args = c.create_args;
    options.access_point = std::string(c.id) != "AccessPointDown";
    options.image_args = c.trace ? std::vector<std::string>{"--trace"} : std::vector<std::string>{};
    options.start_image = false;
    // A world that is not running: Bell starts one, so this case stops it before the image.
    Bell bell(options);
    if (!c.start_world) {
        ASSERT_EQ(bell.world.stop(), 0);
    }
    bell.start_image();
    const std::string line = c.act(bell);
    EXPECT_TRUE(bell.image->wait_for_error(line, 10s)) << "expected on standard error: " << line
                                                       << "\nstandard error:\n" << bell.image->errors();
    // The reason is written where it arises: a copy on the console would be there by now.
    const std::string console = bell.image->console();
    for (const char *prefix : {"network processor:", "buttons:", "[platform]"})
        EXPECT_EQ(console.find(prefix), std::string::npos) << visible(console);
    // Said once, not at every retry of the firmware.
    const std::string err = bell.image->errors();
    EXPECT_EQ(e2e::count(err, line), 1u) << err;
    if (std::string(c.id) == "PressDuringARun") bell.world.ctl_ok({"ntp", "normal"});
}

INSTANTIATE_TEST_SUITE_P(Cases, Reasons, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ReasonCase> &i) { return std::string(i.param.id); });

}  // namespace
