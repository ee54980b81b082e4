// A press delivered through faults that pass: each case breaks the world, presses S2,
// mends the world (or lets a timed fault run out) and checks the run's lines, exactly one
// SMS at the gateway, and the buttons armed again. Each case prints one line with the
// time from the fault's end to the SMS's arrival, in the world's seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bell.h"
#include "doorbell_settings.h"

namespace {

using namespace std::chrono_literals;
using e2e::Bell;
using e2e::BellOptions;
using e2e::count;
using e2e::kEndBanner;
using e2e::missing_in_order;
using e2e::visible;
using Clock = std::chrono::steady_clock;

const std::string kTryAgain = "SMS not delivered, trying again in ";

// The console from the start banner of the last run.
std::string last_run(const std::string &console) {
    const size_t at = console.rfind(e2e::kStartBanner);
    return at == std::string::npos ? console : console.substr(at);
}

long long duplicates(const Bell &bell) {
    const auto r = bell.world.ctl({"duplicates"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return std::stoll(r.out.empty() ? "0" : r.out);
}

struct Case {
    const char *name;
    std::function<void(Bell &)> break_it;
    // The line after which the fault is mended (mend_it), or the fault runs out by itself
    // `lasts` world seconds after the line first shows.
    std::string seen;
    size_t seen_count = 1;
    std::function<void(Bell &)> mend_it;
    double lasts = 0;
    std::vector<std::string> lines;   // in this order within the run
    std::vector<std::string> absent;  // never within the run
    long long duplicates = 0;         // requests the gateway did not keep again
    bool earlier_run = false;         // a run before the fault set the clock
};

void run_case(const Case &c) {
    SCOPED_TRACE(c.name);
    Bell bell;
    ASSERT_TRUE(bell.joined());
    size_t runs = 0;
    if (c.earlier_run) {
        ASSERT_TRUE(bell.press_and_finish("s2", ++runs));
        ASSERT_TRUE(bell.world.wait_messages(1));
    }
    const size_t before = bell.world.messages().size();
    c.break_it(bell);
    bell.image->press("s2");
    ++runs;
    ASSERT_TRUE(bell.image->wait_for(c.seen, count(bell.image->console(), c.seen) + c.seen_count, 60s))
        << visible(bell.image->console());
    const double scale = bell.world.description().value("time_scale", 1.0);
    Clock::time_point fault_end = Clock::now();
    if (c.mend_it) {
        c.mend_it(bell);
        fault_end = Clock::now();
    } else {
        fault_end += std::chrono::microseconds(static_cast<long long>(c.lasts * scale * 1e6));
    }
    ASSERT_TRUE(bell.world.wait_messages(before + 1, 60s)) << visible(bell.image->console());
    const double after_s = std::chrono::duration<double>(Clock::now() - fault_end).count() / scale;
    ASSERT_TRUE(bell.image->wait_for(kEndBanner, runs, 30s)) << visible(bell.image->console());
    const std::string run = last_run(bell.image->console());
    EXPECT_EQ(missing_in_order(run, c.lines), "") << "in:\n" << visible(run);
    for (const auto &a : c.absent) EXPECT_EQ(count(run, a), 0u) << a << " in:\n" << visible(run);
    // At rest: one message for the press, however often it was tried.
    ASSERT_TRUE(bell.idle());
    EXPECT_EQ(bell.world.messages().size(), before + 1);
    EXPECT_EQ(duplicates(bell), c.duplicates);
    std::printf("case | %-52s | tries %zu | SMS at the gateway %zu | duplicates %lld | fault end to SMS %.1f s\n",
                c.name, count(run, "SMS accepted") + count(run, "HTTP POST failed."),
                bell.world.messages().size() - before, duplicates(bell), after_s);
    // The buttons work again at once.
    ASSERT_TRUE(bell.press_and_finish("s2", runs + 1));
    EXPECT_TRUE(bell.world.wait_messages(before + 2));
}

void ctl(Bell &b, std::vector<std::string> words) { b.world.ctl_ok(words); }
std::function<void(Bell &)> world(std::vector<std::string> words) {
    return [words](Bell &b) { ctl(b, words); };
}

const std::string kAccepted = "SMS accepted, HTTP Status 201\n\r";

TEST(Delivery, TheGatewayFailsForAWhile) {
    const Case cases[] = {
        {"SMS answered 500 for 20 s", world({"gateway", "sms-500", "20"}), "SMS refused, HTTP Status 500\n\r", 1, {}, 20,
         {"SMS refused, HTTP Status 500\n\r", "HTTP POST failed.\n\r", kTryAgain, kAccepted}, {"given up", "not tried"}},
        {"SMS not answered (silent), then answered", world({"gateway", "sms-silent"}), kTryAgain, 1,
         world({"gateway", "normal"}), 0,
         {"No answer to the SMS request, error(-104)\n\r", "HTTP POST failed.\n\r", kTryAgain, kAccepted},
         {"given up"}},
        {"429 with Retry-After 5", world({"gateway", "sms-429", "5"}), "SMS refused, HTTP Status 429\n\r", 1, {}, 5,
         {"SMS refused, HTTP Status 429\n\r", kTryAgain, kAccepted}, {"given up"}},
        {"503 with an HTTP-date Retry-After (5 s)", world({"gateway", "sms-503", "5"}),
         "SMS refused, HTTP Status 503\n\r", 1, {}, 5, {"SMS refused, HTTP Status 503\n\r", kTryAgain, kAccepted},
         {"given up"}},
        {"401 with a stale token", world({"gateway", "sms-401-stale"}), "SMS refused, HTTP Status 401\n\r", 1, {}, 0,
         {"SMS refused, HTTP Status 401\n\r", "SMS refused as unauthorised, trying again with a fresh token.\n\r",
          "HTTP Status 200\n\r", kAccepted},
         {"not tried again", kTryAgain}},
        // The SMS was kept, its answer lost: the next try carries the same key, and the
        // gateway answers it without keeping a second message.
        {"reset before the answer (SMS kept)", world({"gateway", "sms-lost-answer"}), kTryAgain, 1, {}, 0,
         {"No answer to the SMS request, error(", "HTTP POST failed.\n\r", kTryAgain, kAccepted}, {"given up"}, 1},
        {"gateway name not found for 30 s", world({"name", SETTING_GATEWAY_HOST, "absent"}), kTryAgain, 1,
         [](Bell &b) {
             // Thirty world seconds from the first failed lookup.
             const double scale = b.world.description().value("time_scale", 1.0);
             std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long long>(30e6 * scale)));
             ctl(b, {"name", SETTING_GATEWAY_HOST, "present"});
         },
         0, {"ConnectHTTPServer Failed.\n\r", kTryAgain, "Connection to server created successfully\r\n", kAccepted},
         {"given up", "HTTP GET failed"}},
    };
    for (const Case &c : cases) run_case(c);
}

TEST(Delivery, TheNetworkTimeOrTheAccessPointIsAway) {
    const Case cases[] = {
        {"NTP silent for 2 min (fresh device)", world({"ntp", "silent"}),
         "Failed to get time from SNTP server. Retrying.\n\r", 1,
         [](Bell &b) {
             const double scale = b.world.description().value("time_scale", 1.0);
             std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long long>(120e6 * scale)));
             ctl(b, {"ntp", "normal"});
         },
         0, {"Failed to get time from SNTP server. Retrying.\n\r", "Server Get Time Successful - RTC Updated\n\n\r", kAccepted},
         {"going on with the device clock", "given up"}},
        {"NTP name retired after an earlier run set the clock", world({"name", SETTING_NTP_SERVER, "absent"}),
         "No time from SNTP server, going on with the device clock.\n\r", 1, world({"name", SETTING_NTP_SERVER, "absent"}),
         0, {"DNS lookup failed.", "No time from SNTP server, going on with the device clock.\n\r", kAccepted},
         {"given up"}, 0, true},
        {"access point down 60 s during a press", world({"ntp", "silent"}), "Fetching Time From SNTP Server", 1,
         [](Bell &b) {
             b.world.ctl_ok({"ap", b.ap_ssid(), "down"});
             b.world.ctl_ok({"ntp", "normal"});
             const double scale = b.world.description().value("time_scale", 1.0);
             std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long long>(60e6 * scale)));
             b.world.ctl_ok({"ap", b.ap_ssid(), "up"});
         },
         0, {"[WLAN ERROR]Device disconnected from the AP", "[WLAN EVENT] STA Connected to the AP", kAccepted},
         {"given up"}},
        {"access point down 60 s before a press (clock set)", [](Bell &b) { b.world.ctl_ok({"ap", b.ap_ssid(), "down"}); }, "DNS lookup failed.", 1,
         [](Bell &b) {
             const double scale = b.world.description().value("time_scale", 1.0);
             std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long long>(60e6 * scale)));
             b.world.ctl_ok({"ap", b.ap_ssid(), "up"});
         },
         0, {"DNS lookup failed.", "[WLAN EVENT] STA Connected to the AP", kAccepted}, {"given up"}, 0, true},
    };
    for (const Case &c : cases) run_case(c);
}

// Without a clock set since power-up and no NTP server to be found, the press ends with
// the window and the next press starts afresh.
TEST(Delivery, NtpNameRetiredOnAFreshDeviceEndsThePressWithTheWindow) {
    BellOptions options;
    // A window of 600 world seconds in a few real ones.
    options.world = e2e::with_time_scale(world_fixture::machine_time_scale(0.01));
    Bell bell(options);
    ASSERT_TRUE(bell.joined());
    bell.world.ctl_ok({"name", SETTING_NTP_SERVER, "absent"});
    const std::string given_up =
        "No time from SNTP server within " + std::to_string(SETTING_DELIVERY_WINDOW_S) + " s, press given up.\n\r";
    ASSERT_TRUE(bell.press_and_finish("s2", 1, 120s)) << visible(bell.image->console());
    const std::string run = last_run(bell.image->console());
    EXPECT_EQ(missing_in_order(run, {"DNS lookup failed.", "Failed to get time from SNTP server. Retrying.\n\r", given_up,
                                     kEndBanner}),
              "")
        << visible(run.substr(run.size() > 2000 ? run.size() - 2000 : 0));
    EXPECT_EQ(count(run, "Connection to server"), 0u);
    EXPECT_TRUE(bell.world.messages().empty());
    // The name back, the next press delivers.
    bell.world.ctl_ok({"name", SETTING_NTP_SERVER, "present"});
    ASSERT_TRUE(bell.press_and_finish("s2", 2));
    EXPECT_TRUE(bell.world.wait_messages(1));
}

// A driver call that never returns holds the run; the watchdog resets the device, which
// boots, joins again and delivers the press it kept, with the same key.
TEST(Delivery, ACallThatNeverReturnsEndsInAResetAndThePressIsDeliveredAfterTheBoot) {
    BellOptions options;
    // The watchdog's bound of 120 world seconds in a little over one real one.
    options.world = e2e::with_time_scale(world_fixture::machine_time_scale(0.01));
    Bell bell(options);
    ASSERT_TRUE(bell.joined());
    const std::string banner = std::string(SETTING_APP_TITLE);
    const size_t boots = count(bell.image->console(), banner);
    // The gateway's lookup (the press's second) never comes back. A fault of the
    // control socket: a reset forgets it, as the chip forgets a hung call.
    ASSERT_EQ(bell.image->control("fault sl_NetAppDnsGetHostByName=hang@2"), "ok");
    const auto pressed = Clock::now();
    bell.image->press("s2");
    ASSERT_TRUE(bell.image->wait_for("Press from before the reset, delivering it.\n\r", 1, 60s))
        << visible(bell.image->console()) << "\nstderr:\n" << bell.image->errors();
    ASSERT_TRUE(bell.world.wait_messages(1, 30s)) << visible(bell.image->console());
    const double scale = bell.world.description().value("time_scale", 1.0);
    const double press_to_sms = std::chrono::duration<double>(Clock::now() - pressed).count() / scale;
    ASSERT_TRUE(bell.image->wait_for(kEndBanner, 1, 30s));
    EXPECT_EQ(count(bell.image->console(), banner), boots + 1) << "one boot more";
    EXPECT_NE(bell.image->errors().find("watchdog: no progress within its bound, resetting the device"),
              std::string::npos)
        << bell.image->errors();
    const std::string after = bell.image->console().substr(bell.image->console().rfind(banner));
    EXPECT_EQ(missing_in_order(after, {"Connected to the AP: ", "Press from before the reset, delivering it.\n\r",
                                       e2e::kStartBanner, kAccepted, kEndBanner}),
              "")
        << visible(after);
    ASSERT_TRUE(bell.idle());
    EXPECT_EQ(bell.world.messages().size(), 1u);
    EXPECT_EQ(duplicates(bell), 0);
    std::printf("case | %-52s | SMS at the gateway %zu | press to SMS %.1f s (bound %d s)\n",
                "a call that never returns (watchdog)", bell.world.messages().size(), press_to_sms,
                static_cast<int>(SETTING_WATCHDOG_S));
    // Nothing is left to resume: the next press is an ordinary one.
    ASSERT_TRUE(bell.press_and_finish("s2", 2));
    EXPECT_TRUE(bell.world.wait_messages(2));
    EXPECT_EQ(count(bell.image->console(), "Press from before the reset"), 1u);
}

}  // namespace
