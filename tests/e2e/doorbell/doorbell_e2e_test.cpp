// The production image as a process against a world: a press delivers the SMS, the
// button path (arming, bounce, presses during a run, both buttons at once), the runs
// that fail (no network time, a gateway that cannot be reached for a while), and a device whose
// access point is absent at start-up.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <thread>
#include <unistd.h>

#include "bell.h"
#include "doorbell_settings.h"

namespace {

using namespace std::chrono_literals;
using e2e::Bell;
using e2e::BellOptions;
using e2e::count;
using e2e::kEndBanner;
using e2e::kStartBanner;
using e2e::missing_in_order;
using e2e::visible;

const std::string kRetry = "Failed to get time from SNTP server. Retrying.\n\r";
const std::string kStartedAsStation = "Device started as STATION \n\r";

// The console from the start banner of run `n` (1-based) to the end of its end banner.
std::string run_text(const std::string &console, size_t n) {
    size_t at = 0;
    for (size_t i = 0; i < n; ++i) {
        at = console.find(kStartBanner, i == 0 ? 0 : at + 1);
        if (at == std::string::npos) return "";
    }
    size_t end = console.find(kEndBanner, at);
    return end == std::string::npos ? console.substr(at) : console.substr(at, end + kEndBanner.size() - at);
}

TEST(DoorBellRun, PressDeliversTheSmsAndS2WorksAgain) {
    Bell bell;
    // A fixed instant, so the time line is known: the one shown as Sat Jun 15 13:04:05
    // 2024 at the build's offset (2024-06-15 03:04:05 UTC at the default +10 h).
    const long long offset = SETTING_LOCAL_OFFSET_S;
    bell.world.ctl_ok({"ntp-clock", "fixed", std::to_string(3927409445LL + 36000 - offset)});
    ASSERT_TRUE(bell.joined());

    ASSERT_TRUE(bell.press_and_finish("s2", 1));
    const std::string run = run_text(bell.image->console(), 1);
    EXPECT_EQ(missing_in_order(run, {kStartBanner,
                                     "\nGet Host IP succeeded.\n\rHost: " SETTING_NTP_SERVER " IP: 127.0.0.4 \n\r",
                                     "Fetching Time From SNTP Server\n\r",
                                     "Response from server: " SETTING_NTP_SERVER "\n\rSat Jun 15 13:4:5 2024\n\r",
                                     "Server Get Time Successful - RTC Updated\n\n\r",
                                     "Connection to server created successfully\r\n",
                                     "HTTP Status 200\n\r",
                                     "Content-Type : application/json\n\r",
                                     "Successfully parsed 9 JSON tokens\n\r",
                                     "Key: access_token\n\r",
                                     "access_token: 28 characters\n\r",
                                     kEndBanner}),
              "")
        << "in:\n" << visible(run);
    EXPECT_EQ(count(run, "ailed"), 0u) << visible(run);

    ASSERT_TRUE(bell.world.wait_messages(1));
    nlohmann::json messages = bell.world.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["to"], SETTING_RECIPIENT);
    EXPECT_EQ(messages[0]["body"], SETTING_MESSAGE);

    // S2 was re-armed at the end of the run.
    ASSERT_TRUE(bell.press_and_finish("s2", 2));
    EXPECT_TRUE(bell.world.wait_messages(2));
    EXPECT_EQ(bell.runs(), 2u);
}

// Holds the next run in its time step: the NTP responder stays silent until release().
struct HeldRun {
    explicit HeldRun(Bell &b) : bell(b) { bell.world.ctl_ok({"ntp", "silent"}); }
    // Once the run is visibly inside the time step.
    ::testing::AssertionResult inside() {
        if (bell.image->wait_for(kRetry)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the run did not reach its time retry:\n"
                                             << visible(bell.image->console());
    }
    void release() { bell.world.ctl_ok({"ntp", "normal"}); }
    Bell &bell;
};

struct ButtonCase {
    const char *id;  // the test's name
    const char *name;
    bool access_point_at_start;
    // Presses as the case describes; returns when its runs (if any) are over.
    std::function<void(Bell &)> presses;
    std::set<size_t> runs;  // runs the presses may give
};

void PrintTo(const ButtonCase &c, std::ostream *os) { *os << c.name; }

// The image at rest with all it printed in hand: what the presses gave is all they give.
void rest(Bell &bell) { ASSERT_TRUE(bell.idle()); }

// Waits until the trace shows that many more presses of a button that found it disarmed:
// such a press raises no interrupt, so nothing can come of it.
::testing::AssertionResult ignored(Bell &bell, const char *button, size_t before, size_t n) {
    const std::string line = std::string("[platform] button ") + button + ": falling edge (not armed)";
    if (bell.image->wait_for_error(line, before + n, 10s)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not " << n << " ignored edges of " << button << "; stderr:\n"
                                         << bell.image->errors();
}

const ButtonCase kButtonCases[] = {
    {"PressBeforeTheJoin", "a press before the join has no effect, now or later", false,
     [](Bell &bell) {
         ASSERT_TRUE(bell.image->wait_for(kStartedAsStation));
         bell.image->press("s2");
         bell.image->press("s3 3");
         ASSERT_TRUE(ignored(bell, "S2", 0, 1));
         ASSERT_TRUE(ignored(bell, "S3", 0, 3));
         // The join completes only now: the access point appears and the network
         // processor reports the join and the address. Arming forgets the edges latched
         // before it, so the image comes to rest with no run.
         bell.world.ctl_ok({"ap", SETTING_AP_SSID, "up"});
         EXPECT_EQ(bell.image->control("netproc wlan-connect"), "ok");
         EXPECT_EQ(bell.image->control("netproc ip-acquired 192.168.1.5 192.168.1.1"), "ok");
         ASSERT_TRUE(bell.joined());
     },
     {0}},
    {"BouncingPress", "a bouncing press gives one run", true,
     [](Bell &bell) {
         ASSERT_TRUE(bell.press_and_finish("s2 8", 1));
         rest(bell);
     },
     {1}},
    {"S2DuringItsOwnRun", "S2 pressed again during its own run gives nothing", true,
     [](Bell &bell) {
         HeldRun held(bell);
         bell.image->press("s2");
         ASSERT_TRUE(held.inside());
         // A run that waits for its peer is not rest: the waits of these tests rely on it.
         EXPECT_EQ(bell.image->control("idle 200"), "error busy after 200 ms");
         bell.image->press("s2");
         bell.image->press("s2 4");
         ASSERT_TRUE(ignored(bell, "S2", 0, 5)) << "the presses during the run found S2 disarmed";
         held.release();
         ASSERT_TRUE(bell.image->wait_for(kEndBanner, 1, 15s));
         rest(bell);
     },
     {1}},
    {"S3DuringARunOfS2", "S3 during a run started by S2 gives a second run right after", true,
     [](Bell &bell) {
         HeldRun held(bell);
         bell.image->press("s2");
         ASSERT_TRUE(held.inside());
         bell.image->press("s3");
         held.release();
         ASSERT_TRUE(bell.image->wait_for(kEndBanner, 2, 15s)) << visible(bell.image->console());
         const std::string c = bell.image->console();
         // The second run starts after the first one's end banner, never inside it.
         EXPECT_EQ(missing_in_order(c, {kStartBanner, kEndBanner, kStartBanner, kEndBanner}), "")
             << "in:\n" << visible(c);
         rest(bell);
     },
     {2}},
    {"S2AndS3TogetherWhileIdle", "S2 and S3 together while idle give two runs, or one and a report of the press the full queue did not take", true,
     [](Bell &bell) {
         bell.image->press_together({"s2", "s3"});
         ASSERT_TRUE(bell.image->wait_for(kEndBanner, 1, 15s));
         rest(bell);  // a second run, if the queue took S3 too, is over by now
         std::cout << "[ info ] S2 and S3 together gave " << bell.runs() << " run(s)\n";
         // Each press became a run or was reported, naming its button, as not taken.
         const std::string errors = bell.image->errors();
         const size_t reported = count(errors, " pressed while a run already waits in the queue, the press is not taken");
         EXPECT_EQ(bell.runs() + reported, 2u) << "stderr:\n" << errors;
         EXPECT_EQ(count(errors, "pressed while disarmed"), 0u) << "both buttons were armed:\n" << errors;
     },
     {1, 2}},
};

class ButtonPath : public ::testing::TestWithParam<ButtonCase> {};

TEST_P(ButtonPath, PressesGiveTheRunsTheButtonsAllow) {
    const ButtonCase &c = GetParam();
    {
        SCOPED_TRACE(c.name);
        BellOptions options;
        options.access_point = c.access_point_at_start;
        Bell bell(options);
        if (c.access_point_at_start) {
            ASSERT_TRUE(bell.joined());
        }

        c.presses(bell);
        if (::testing::Test::HasFatalFailure()) return;
        const size_t runs = bell.runs();
        EXPECT_TRUE(c.runs.count(runs)) << runs << " runs:\n" << visible(bell.image->console());
        EXPECT_EQ(count(bell.image->console(), kEndBanner), runs);

        // Afterwards both buttons work, one run each, and every run delivered its SMS.
        ASSERT_TRUE(bell.press_and_finish("s2", runs + 1));
        ASSERT_TRUE(bell.press_and_finish("s3", runs + 2));
        rest(bell);
        EXPECT_EQ(bell.runs(), runs + 2);
        EXPECT_TRUE(bell.world.wait_messages(runs + 2));
        EXPECT_EQ(bell.world.messages().size(), runs + 2);
    }
}

std::string case_name(const ::testing::TestParamInfo<ButtonCase> &info) {
    return info.param.id;
}

INSTANTIATE_TEST_SUITE_P(Cases, ButtonPath, ::testing::ValuesIn(kButtonCases), case_name);

TEST(RunFailures, WithoutNetworkTimeTheRunRetriesUntilTheResponderAnswers) {
    Bell bell;
    ASSERT_TRUE(bell.joined());
    bell.world.ctl_ok({"ntp", "silent"});
    bell.image->press("s2");
    ASSERT_TRUE(bell.image->wait_for(kRetry, 2, 15s)) << visible(bell.image->console());
    std::string held = bell.image->console();
    EXPECT_EQ(count(held, kEndBanner), 0u);
    // Each attempt ends in the exchange's own failure lines before the retry line.
    EXPECT_EQ(missing_in_order(held, {kStartBanner, "Did not receive valid response from SNTP server: ",
                                      "Server Get Time failed. Error Number: ", kRetry,
                                      "Did not receive valid response from SNTP server: ",
                                      "Server Get Time failed. Error Number: ", kRetry}),
              "")
        << "in:\n" << visible(held);
    EXPECT_TRUE(bell.world.messages().empty());

    bell.world.ctl_ok({"ntp", "normal"});
    ASSERT_TRUE(bell.image->wait_for(kEndBanner, 1, 15s)) << visible(bell.image->console());
    const std::string run = run_text(bell.image->console(), 1);
    EXPECT_EQ(missing_in_order(run, {kRetry, "Server Get Time Successful - RTC Updated\n\n\r",
                                     "Connection to server created successfully\r\n", kEndBanner}),
              "")
        << "in:\n" << visible(run);
    EXPECT_TRUE(bell.world.wait_messages(1));
    EXPECT_EQ(bell.runs(), 1u);
}

struct GatewayFailure {
    const char *name;
    std::function<void(Bell &)> break_it, mend_it;
    std::vector<std::string> lines;   // in this order within the run
    std::vector<std::string> absent;  // never within the run
};

TEST(RunFailures, AnUnreachableGatewayIsTriedAgainUntilItIsBack) {
    const std::string kTryAgain = "SMS not delivered, trying again in ";
    const GatewayFailure cases[] = {
        {"the gateway refuses the connection after a successful lookup",
         [](Bell &b) { b.world.ctl_ok({"gateway", "refuse"}); },
         [](Bell &b) { b.world.ctl_ok({"gateway", "normal"}); },
         {"Server Get Time Successful - RTC Updated\n\n\r", "Connection to server failed. error(",
          "ConnectHTTPServer Failed.\n\r", "Failed to send HTTP GET request.\n\r", "HTTP GET failed.\n\r",
          "Failed to send HTTP POST request header.\n\r", "HTTP POST failed.\n\r", kTryAgain,
          "Connection to server created successfully\r\n", "SMS accepted, HTTP Status 201\n\r", kEndBanner},
         {"not tried again", "given up"}},
        // The client object is never made while the name is not found: no step uses it.
        {"the gateway's name is not in the name table",
         [](Bell &b) { b.world.ctl_ok({"name", SETTING_GATEWAY_HOST, "absent"}); },
         [](Bell &b) { b.world.ctl_ok({"name", SETTING_GATEWAY_HOST, "present"}); },
         {"Server Get Time Successful - RTC Updated\n\n\r", "ConnectHTTPServer Failed.\n\r", kTryAgain,
          "Connection to server created successfully\r\n", "SMS accepted, HTTP Status 201\n\r", kEndBanner},
         {"Connection to server failed", "HTTP GET failed", "HTTP POST failed", "Failed to send", "not tried again",
          "given up"}},
    };
    for (const GatewayFailure &c : cases) {
        SCOPED_TRACE(c.name);
        Bell bell;
        ASSERT_TRUE(bell.joined());
        c.break_it(bell);
        bell.image->press("s2");
        // Two tries failed: the fault is seen and held through a back-off.
        ASSERT_TRUE(bell.image->wait_for(kTryAgain, 2, 20s)) << visible(bell.image->console());
        EXPECT_TRUE(bell.world.messages().empty());
        c.mend_it(bell);
        ASSERT_TRUE(bell.image->wait_for(kEndBanner, 1, 30s)) << visible(bell.image->console());
        const std::string run = run_text(bell.image->console(), 1);
        EXPECT_EQ(missing_in_order(run, c.lines), "") << "in:\n" << visible(run);
        for (const auto &a : c.absent) EXPECT_EQ(count(run, a), 0u) << a << " in:\n" << visible(run);
        EXPECT_TRUE(bell.world.wait_messages(1));
        EXPECT_EQ(bell.world.messages().size(), 1u);
        // S2 works again at once.
        ASSERT_TRUE(bell.press_and_finish("s2", 2));
        EXPECT_TRUE(bell.world.wait_messages(2));
    }
}

TEST(AccessPointAbsent, ButtonsStayDeadAndTheProcessIdles) {
    BellOptions options;
    options.access_point = false;
    Bell bell(options);
    ASSERT_TRUE(bell.image->wait_for(kStartedAsStation));
    const std::string before = bell.image->console();
    EXPECT_TRUE(before.ends_with(kStartedAsStation)) << visible(before);

    // Every edge reaches its pin and finds it disarmed, so none can start a run.
    bell.image->press("s2");
    bell.image->press("s3");
    bell.image->press("s2 5");
    ASSERT_TRUE(ignored(bell, "S2", 0, 6));
    ASSERT_TRUE(ignored(bell, "S3", 0, 1));
    EXPECT_EQ(bell.image->console(), before);
    EXPECT_TRUE(bell.world.messages().empty());
    EXPECT_EQ(bell.image->errors().find("button S2: interrupt"), std::string::npos) << "armed without a join";

    // Measured, not asserted: the door-bell task waits for the join for ever.
    const long hz = ::sysconf(_SC_CLK_TCK);
    const long t0 = bell.image->cpu_ticks();
    const auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3s);
    const long t1 = bell.image->cpu_ticks();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    const double share = 100.0 * static_cast<double>(t1 - t0) / static_cast<double>(hz) / wall;
    std::cout << "[ measured ] waiting for the access point: " << (t1 - t0) << " CPU ticks (" << hz
              << "/s) in " << wall << " s, " << share << " % of one core\n";
    ::testing::Test::RecordProperty("idle_cpu_percent", std::to_string(share));
    EXPECT_TRUE(bell.image->running());
    // Seconds after the presses, still nothing came of them.
    EXPECT_EQ(bell.image->console(), before);
}

}  // namespace
