// The fault matrix: the production image against a world of its own per row, each
// fault injected once. For every row: the console lines of the faulted run, the run
// reaching its end banner (or holding in the time step until the fault is gone), the
// messages the gateway accepted, both buttons delivering again afterwards, and the
// arena, the network processor's sockets and the descriptors back at their idle level.
// Rows run in parallel; the table is printed in row order, one line per row.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bell_session.h"
#include "console_match.h"
#include "world_fixture.h"

namespace {

using namespace std::chrono_literals;
using bell::kEndBanner;

// A whole run, generous for sanitizer builds (stretched on a smaller or busier machine).
const auto kRunTimeout = bell::stretched(30s);

struct Bench {
    // The row's scale is the one it was tuned at; a smaller or busier machine stretches it.
    explicit Bench(double time_scale) : world(world_fixture::machine_time_scale(time_scale)), image(world) {}
    bell::World world;
    bell::Image image;
};

using Action = std::function<void(Bench &)>;

enum class Shape { Ends, Holds };

struct Row {
    std::string fault;
    Action inject;             // before the press
    std::string trigger;       // a console line of the run at which `during` acts ("" none)
    Action during;
    // Holds the run in the step of `trigger` until `during` is done. World: the world is
    // paused the moment the line shows, so the device waits for its peer. Console: the
    // console stops taking bytes, so the firmware waits at its next line. Either way
    // `not_yet` must not have been printed when the hold began.
    enum class Hold { None, World, Console } hold = Hold::None;
    std::string not_yet;
    // The world's time scale for this row: the processor's 10-s receive time-outs become
    // 0.5 s, long enough for a TLS answer while eight rows run at once on a loaded machine.
    double time_scale = 0.05;
    Shape shape = Shape::Ends;
    std::string hold_line;     // Holds: repeats while the run is held
    Action restore;            // the fault gone
    std::vector<std::string> expect;  // in this order within the faulted run ('*' any text)
    std::vector<std::string> absent;  // never within the faulted run
    int delivered = 0;         // messages the faulted press (and those during it) give
    int runs = 1;              // runs they give
    // A press of S2 made by `during`: it must find S2 disarmed (Disarmed), or whichever it
    // found is accounted for (Counted: re-armed, it gives one more run and message).
    enum class S2 { None, Disarmed, Counted } s2 = S2::None;
};

struct Result {
    bool ok = false;
    std::string outcome;
    std::string detail;
};

[[noreturn]] void fail(const std::string &what) { throw std::runtime_error(what); }

// The row's hold began too late (the step was already over): a miss of the harness on a
// busy machine, not of the device; the row is made again in a fresh world.
struct HoldMissed : std::runtime_error {
    using std::runtime_error::runtime_error;
};
constexpr int kAttempts = 3;

Action world_ctl(std::vector<std::string> args) {
    return [args](Bench &b) { b.world.ctl(args); };
}

Action control(std::vector<std::string> commands) {
    return [commands](Bench &b) {
        for (const auto &c : commands) {
            const std::string answer = b.image.control(c);
            if (answer != "ok") fail("control '" + c + "': " + answer);
        }
    };
}

Action both(Action a, Action b) {
    return [a, b](Bench &x) {
        a(x);
        b(x);
    };
}

Action press(std::vector<std::string> buttons) {
    return [buttons](Bench &b) {
        for (const auto &s : buttons) b.image.press(s);
    };
}

std::string dns_fault(int call) { return "fault sl_NetAppDnsGetHostByName=-161@" + std::to_string(call); }

// What a normal gateway conversation prints; a run that has these has reached the gateway.
using bell::kDelivering;

const std::vector<std::string> kNoConnection = {
    "Server Get Time Successful - RTC Updated", "Connection to server failed. error(-102)", "ConnectHTTPServer Failed.",
    "Failed to send HTTP GET request.",         "HTTP GET failed.",
    "Failed to send HTTP POST request header.", "HTTP POST failed."};

std::vector<std::string> then(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Row ntp_row(const std::string &fault, const std::string &mode, const std::string &error) {
    Row r;
    r.fault = fault;
    r.inject = world_ctl({"ntp", mode});
    r.shape = Shape::Holds;
    r.hold_line = "Failed to get time from SNTP server. Retrying.";
    r.restore = world_ctl({"ntp", "normal"});
    r.expect = then({"Fetching Time From SNTP Server", "Server Get Time failed. Error Number: " + error,
                     "Failed to get time from SNTP server. Retrying.", "Fetching Time From SNTP Server"},
                    kDelivering);
    r.delivered = 1;
    return r;
}

const std::string kTryAgain = "SMS not delivered, trying again in * ms";

Row connection_row(const std::string &fault, const std::string &mode) {
    Row r;
    r.fault = fault;
    r.inject = world_ctl({"gateway", mode});
    r.restore = world_ctl({"gateway", "normal"});
    r.expect = then(kNoConnection, {"Gateway not trusted, SMS not tried again."});
    r.absent = {"Connection to server created successfully", kTryAgain};
    return r;
}

// A fault that may pass: the SMS is tried again, with back-off, until the fault is gone.
Row transient_row(Row r) {
    r.shape = Shape::Holds;
    r.hold_line = kTryAgain;
    r.expect = then(r.expect, {kTryAgain, "Connection to server created successfully", "SMS accepted, HTTP Status 201"});
    std::erase(r.absent, std::string("SMS accepted*"));
    std::erase(r.absent, std::string("Connection to server created successfully"));
    r.absent.push_back("SMS not delivered within*");
    r.delivered = 1;
    return r;
}

Row token_row(const std::string &fault, const std::string &mode, std::vector<std::string> lines,
              std::vector<std::string> absent = {}) {
    Row r;
    r.fault = fault;
    r.inject = world_ctl({"gateway", mode});
    r.restore = world_ctl({"gateway", "normal"});
    r.expect = then({"Server Get Time Successful - RTC Updated", "Connection to server created successfully"}, lines);
    r.absent = std::move(absent);
    // A fresh image has no earlier token to fall back on: the gateway refuses "Bearer ".
    r.delivered = 0;
    return r;
}

// S2 and S3 pressed when `trigger` shows: S2 is disarmed for the whole run and its press
// is forgotten; S3 is armed and its press gives exactly one more run.
Row press_during(const std::string &step, const std::string &trigger, Action inject = {}, Action after = {}) {
    Row r;
    r.fault = "press S2+S3 during the " + step;
    r.inject = inject;
    r.trigger = trigger;
    r.during = after ? both(press({"S2", "S3"}), after) : press({"S2", "S3"});
    r.expect = kDelivering;
    r.delivered = 2;
    r.runs = 2;
    r.s2 = Row::S2::Disarmed;
    return r;
}

std::vector<Row> matrix() {
    std::vector<Row> rows;
    {
        Row r;
        r.fault = "DNS failure, NTP server";
        r.inject = control({"faults clear", dns_fault(1)});
        r.restore = control({"faults clear"});
        r.expect = then({"DNS lookup failed. Error Number: -161", "Failed to get time from SNTP server. Retrying.",
                         "Get Host IP succeeded.", "Host: ntp.example.net IP: 127.0.0.4", "Fetching Time From SNTP Server"},
                        kDelivering);
        r.delivered = 1;
        rows.push_back(r);
    }
    {
        Row r;
        r.fault = "DNS failure, gateway";
        r.inject = control({"faults clear", dns_fault(2)});
        r.restore = control({"faults clear"});
        r.expect = {"Server Get Time Successful - RTC Updated", "Error [-2012] at line [*] in function [ConnectToHTTPServer]",
                    "ConnectHTTPServer Failed.", kTryAgain, "Connection to server created successfully",
                    "SMS accepted, HTTP Status 201"};
        // The client object was never made: the later steps are skipped, not run on it;
        // the lookup may work next time, and does.
        r.absent = {"Connection to server failed*", "Failed to send HTTP GET request.", "HTTP GET failed.",
                    "Failed to send HTTP POST request header.", "HTTP POST failed."};
        r.delivered = 1;
        rows.push_back(r);
    }
    rows.push_back(ntp_row("NTP silent", "silent", "-11"));
    rows.back().expect.insert(rows.back().expect.begin() + 1, "Did not receive valid response from SNTP server: -11");
    rows.push_back(ntp_row("NTP wrong mode", "wrong-mode", "-1"));
    rows.push_back(ntp_row("NTP kiss-o'-death", "kiss-o-death", "-1"));
    // A datagram from another port is not the reply: passed over, the wait runs out.
    rows.push_back(ntp_row("NTP spoofed sender (wrong port)", "wrong-port", "-11"));
    rows.back().expect.insert(rows.back().expect.begin() + 1, "Did not receive valid response from SNTP server: -11");
    rows.push_back(ntp_row("NTP wrong originate", "wrong-origin", "-1"));
    rows.push_back(ntp_row("NTP leap indicator 3", "leap3", "-1"));
    rows.push_back(ntp_row("NTP short reply", "short", "-1"));
    {
        Row r = connection_row("gateway refuses the connection", "refuse");
        r.expect = kNoConnection;
        r.absent = {};
        rows.push_back(transient_row(r));
    }
    rows.push_back(connection_row("TLS, unknown CA", "tls-other-ca"));
    rows.push_back(connection_row("TLS, wrong host name", "tls-wrong-name"));
    rows.push_back(connection_row("TLS, no common suite", "tls-no-common-suite"));
    // Without a token the SMS goes out with "Bearer " alone, and the gateway's refusal shows.
    const std::vector<std::string> kRefusedSms = {"SMS refused, HTTP Status 401", "HTTP POST failed."};
    rows.push_back(token_row("token answered 401", "token-401", then({"HTTP Status 401", "HTTP GET failed."}, kRefusedSms),
                             {"HTTP Status 200"}));
    rows.push_back(token_row("token answered 500", "token-500", then({"HTTP Status 500", "HTTP GET failed."}, kRefusedSms),
                             {"HTTP Status 200"}));
    rows.push_back(token_row("token malformed JSON", "token-malformed",
                             then({"HTTP Status 200", "Failed to initialize JSON parser", "HTTP GET failed."}, kRefusedSms)));
    rows.push_back(token_row("token oversized (40 characters)", "token-oversized",
                             then({"HTTP Status 200", "Access token over 28 characters, not taken",
                                   "access_token: 40 characters", "HTTP GET failed."},
                                  kRefusedSms)));
    rows.push_back(token_row("token decoding to a control character", "token-control",
                             then({"HTTP Status 200", "Access token holds a control character, not taken", "HTTP GET failed."},
                                  kRefusedSms)));
    // An answer not read to its end leaves the connection out of step: the SMS gets a new one.
    rows.push_back(token_row("token body cut short", "token-cut",
                             then({"HTTP Status 200", "Mismatch in content length and received data length", "HTTP GET failed.",
                                   "Connection to server created successfully"},
                                  kRefusedSms)));
    rows.push_back(token_row("token body larger than the heap", "token-huge",
                             then({"HTTP Status 200", "Failed to allocate memory", "HTTP GET failed.",
                                   "Connection to server created successfully"},
                                  kRefusedSms)));
    // A byte a second: each within the receive time-out, the whole answer past its deadline.
    rows.push_back(token_row("token answer dripping a byte a second", "token-drip",
                             then({"HTTP Status 200", "Failed to received response body", "Response not complete within 30 s",
                                   "HTTP GET failed.", "Connection to server created successfully"},
                                  kRefusedSms)));
    // Answers a real gateway may give: all taken, the SMS delivered.
    for (const auto &[fault, mode, line] : std::vector<std::array<std::string, 3>>{
             {"token with expires_in of a year", "token-year", "expires_in over 7 characters, not taken"},
             {"token with an escaped /", "token-slash", "access_token: 29 characters"},
             {"token with an escaped \"", "token-quote", "access_token: 29 characters"},
             // The line reads the same whatever the value: the peer's text stays off the console.
             {"token Content-Type with an escape sequence", "token-type-escape", "Content-Type : application/json"}}) {
        rows.push_back(token_row(fault, mode, {"HTTP Status 200", line, "SMS accepted, HTTP Status 201"},
                                 {"HTTP GET failed.", "HTTP POST failed.", "Content-Type : application/json;*"}));
        rows.back().delivered = 1;
    }
    rows.push_back(token_row("gateway closes after the token answer", "token-close",
                             {"HTTP Status 200", "Connection to server created successfully", "SMS accepted, HTTP Status 201"},
                             {"HTTP GET failed.", "HTTP POST failed."}));
    rows.back().delivered = 1;
    // The SMS answer is read: a refusal, a reset and silence all show as a failed SMS. A
    // refusal is final (a 401 after one fresh token); the rest is tried again.
    for (const auto &[fault, mode, line, last] : std::vector<std::array<std::string, 4>>{
             {"SMS answered 400", "sms-400", "SMS refused, HTTP Status 400", ""},
             {"SMS answered 401", "sms-401", "SMS refused, HTTP Status 401",
              "SMS refused as unauthorised, trying again with a fresh token."},
             {"SMS answered 500", "sms-500", "SMS refused, HTTP Status 500", "transient"},
             {"SMS not answered within the receive time-out", "sms-silent", "No answer to the SMS request, error(-104)",
              "transient"}}) {
        Row r = token_row(fault, mode, {"HTTP Status 200", "access_token: 28 characters", line, "HTTP POST failed."},
                          {"HTTP GET failed.", "SMS accepted*"});
        if (last == "transient") {
            rows.push_back(transient_row(r));
            continue;
        }
        if (!last.empty()) r.expect = then(r.expect, {last, "HTTP Status 200", line, "HTTP POST failed."});
        r.expect.push_back("SMS refused by the gateway, not tried again.");
        r.absent.push_back(kTryAgain);
        rows.push_back(r);
    }
    // The reset comes as the request arrives: the body's send or the answer's read fails,
    // whichever the timing makes it; either way the SMS shows as failed, and is tried again.
    rows.push_back(transient_row(token_row("SMS connection reset before the answer", "sms-reset",
                                           {"HTTP Status 200", "access_token: 28 characters", "HTTP POST failed."},
                                           {"HTTP GET failed.", "SMS accepted*"})));
    {
        Row r;
        r.fault = "access point lost in the time step, then back";
        // The server stays silent until the access point has gone, so the run is caught
        // inside the time step.
        r.inject = world_ctl({"ntp", "silent"});
        r.trigger = "Fetching Time From SNTP Server";
        r.during = both(world_ctl({"ap", bell::settings().ap_ssid, "down"}), world_ctl({"ntp", "normal"}));
        r.shape = Shape::Holds;
        r.hold_line = "DNS lookup failed. Error Number: *";
        r.restore = world_ctl({"ap", bell::settings().ap_ssid, "up"});
        r.expect = then({"Fetching Time From SNTP Server", "[WLAN ERROR]Device disconnected from the AP*",
                         "Failed to get time from SNTP server. Retrying.", "DNS lookup failed. Error Number: *",
                         "Failed to get time from SNTP server. Retrying.", "[WLAN EVENT] STA Connected to the AP: " + bell::settings().ap_ssid + "*",
                         "[NETAPP EVENT] IP Acquired*"},
                        kDelivering);
        r.delivered = 1;
        rows.push_back(r);
    }
    // The time step is held by a silent server until both presses are in.
    rows.push_back(press_during("time step", "Fetching Time From SNTP Server", world_ctl({"ntp", "silent"}),
                                world_ctl({"ntp", "normal"})));
    // On loopback the gateway steps take a few milliseconds. In the connection step the
    // world is paused from its first line, so the handshake waits (up to a second); the
    // gateway answers the token request within a millisecond, faster than any pause, so
    // there the console holds the firmware at its next line, inside the token step.
    rows.push_back(press_during("connection step (world paused)", "Server Get Time Successful - RTC Updated"));
    rows.back().hold = Row::Hold::World;
    rows.back().not_yet = "Connection to server*";
    rows.back().time_scale = 0.1;
    rows.push_back(press_during("token step (console held)", "Connection to server created successfully"));
    rows.back().hold = Row::Hold::Console;
    rows.back().not_yet = "SMS";  // the token trace's last line
    rows.back().time_scale = 0.01;  // the console hold was timed at this scale
    {
        // The last line of the token trace. On loopback the SMS request, the clean-up and
        // the re-arm take well under a millisecond and nothing in them waits for the peer,
        // so the press may land before or after the re-arm; either way it counts once.
        // S2 alone: with S3 too, a press of S2 after the re-arm would take the queue's one
        // place and S3's would be dropped, or not, by a race of its own.
        Row r;
        r.fault = "press S2 as the SMS step begins";
        r.trigger = "SMS";
        r.during = press({"S2"});
        r.expect = kDelivering;
        r.delivered = 1;
        r.s2 = Row::S2::Counted;
        rows.push_back(r);
    }
    {
        Row r;
        r.fault = "press S2 at the end banner";
        r.trigger = kEndBanner;
        r.during = press({"S2"});
        r.expect = kDelivering;
        r.delivered = 2;  // S2 was re-armed before the banner: the press starts the next run
        r.runs = 2;
        rows.push_back(r);
    }
    return rows;
}

using console_match::missing_in_order;

bool wait_messages(const bell::World &w, size_t n, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + bell::stretched(timeout);
    for (;;) {
        if (w.messages().size() >= n) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

size_t wait_end(const bell::Image &img, size_t from, const std::string &what) {
    size_t at = img.console().wait_line(kEndBanner, from, kRunTimeout);
    if (at == std::string::npos) fail(what + ": no end banner");
    return at;
}

// What must never reach the console: the secrets, and nothing that looks like a token.
void check_no_leak(const std::string &console) {
    const bell::Settings &s = bell::settings();
    for (const std::string &secret : {s.client_id, s.client_secret, s.passphrase})
        if (console.find(secret) != std::string::npos) fail("the console shows a secret setting");
    size_t run = 0;
    for (char c : console) {
        run = std::isalnum(static_cast<unsigned char>(c)) ? run + 1 : 0;
        if (run >= 24) fail("the console shows a token-like word");
    }
}

Result run_attempt(const Row &row, std::ostringstream &outcome) {
    Result res;
    std::unique_ptr<Bench> bench;
    try {
        bench = std::make_unique<Bench>(row.time_scale);
        Bench &b = *bench;
        const bell::Stream &console = b.image.console();
        bell::Figures idle = b.image.figures();
        idle.descriptors = b.image.descriptors_at_rest();
        const bell::Stream &trace = b.image.trace();
        const char *s2Ignored = "[platform] button S2: falling edge (not armed)";
        const char *s2Edge = "[platform] button S2: falling edge*";
        int runs = row.runs;
        int delivered = row.delivered;

        if (row.inject) row.inject(b);
        const size_t from = console.size();
        // The pause is made on the console's reading thread, which wakes the waiters
        // below before it runs the hook: the presses and the resume wait until the world
        // is stopped, or a resume sent first would leave it stopped for good.
        std::mutex pausedLock;
        std::condition_variable pausedCv;
        bool paused = false;
        if (row.hold == Row::Hold::World) {
            const bell::World &w = b.world;
            console.on_line(row.trigger, from, [&] {
                w.pause();
                std::lock_guard<std::mutex> g(pausedLock);
                paused = true;
                pausedCv.notify_all();
            });
        }
        if (row.hold == Row::Hold::Console) console.stall_at_line(row.trigger, from);
        b.image.press("S2");
        if (!row.trigger.empty()) {
            if (console.wait_line(row.trigger, from, kRunTimeout) == std::string::npos)
                fail("the run never printed '" + row.trigger + "'");
            if (row.hold == Row::Hold::Console && !console.wait_stalled(kRunTimeout)) fail("the console was not held");
            if (row.hold == Row::Hold::World) {
                std::unique_lock<std::mutex> l(pausedLock);
                if (!pausedCv.wait_for(l, kRunTimeout, [&] { return paused; })) fail("the world was not paused");
            }
            const size_t ignoredBefore = trace.count_lines(s2Ignored);
            const size_t s2Edges = trace.count_lines(s2Edge);
            row.during(b);
            if (row.s2 != Row::S2::None) {
                if (!trace.wait_lines(s2Edge, s2Edges + 1, 0, bell::stretched(10s))) fail("no trace of the press of S2");
                const bool ignored = trace.count_lines(s2Ignored) == ignoredBefore + 1;
                if (!ignored && row.s2 == Row::S2::Disarmed) {
                    if (row.hold != Row::Hold::None) throw HoldMissed("S2 was re-armed before the hold");
                    fail("the press of S2 found S2 armed during the run");
                }
                if (!ignored) {
                    ++runs;
                    ++delivered;
                }
                outcome << (ignored ? "S2 found disarmed and was forgotten, " : "S2 found re-armed and ran, ");
            }
            if (row.hold == Row::Hold::World) {
                const bool over = console.count_lines(row.not_yet, from) > 0;
                b.world.resume();
                if (over) throw HoldMissed("the step was over before the world paused");
            }
            if (row.hold == Row::Hold::Console) {
                console.release();
                const size_t at = console.wait_stall_offset(kRunTimeout);
                if (at == std::string::npos) fail("the console hold never ended");
                for (const auto &l : console_match::lines_of(console.text().substr(from, at - from)))
                    if (console_match::line_matches(row.not_yet, l)) throw HoldMissed("the step was over before the console held it");
            }
        }
        if (row.shape == Shape::Holds) {
            if (!console.wait_lines(row.hold_line, 2, from, kRunTimeout)) fail("the run did not try again");
            if (bell::run_after(console, from).end != std::string::npos) fail("the run ended while the fault was on");
            outcome << "held, trying again (" << console.count_lines(row.hold_line, from) << "x '" << row.hold_line
                    << "'), ";
            row.restore(b);
        }
        const size_t firstEnd = wait_end(b.image, from, "the faulted run");
        const bell::Run run = bell::run_after(console, from);
        if (std::string m = missing_in_order(run.lines, row.expect); !m.empty())
            fail("the faulted run, in its order: " + m);
        for (const auto &a : row.absent)
            for (const auto &l : run.lines)
                if (console_match::line_matches(a, l)) fail("the faulted run printed '" + l + "'");
        size_t lastEnd = firstEnd;
        for (int i = 1; i < runs; ++i) lastEnd = wait_end(b.image, lastEnd, "run " + std::to_string(i + 1));
        outcome << "ended";
        if (runs > 1) outcome << " + " << runs - 1 << " more run" << (runs > 2 ? "s" : "");
        if (delivered > 0 && !wait_messages(b.world, static_cast<size_t>(delivered), 10s))
            fail("the faulted press was not delivered");
        outcome << "; delivered " << delivered;
        if (row.shape == Shape::Ends && row.restore) row.restore(b);

        // The fault gone: both buttons are armed again and each press delivers once.
        size_t want = static_cast<size_t>(delivered);
        for (const char *button : {"S2", "S3"}) {
            const size_t off = console.size();
            b.image.press(button);
            wait_end(b.image, off, std::string("the next press of ") + button);
            const bell::Run next = bell::run_after(console, off);
            if (std::string m = missing_in_order(next.lines, kDelivering); !m.empty())
                fail(std::string("the next press of ") + button + ", in its order: " + m);
            ++want;
            if (!wait_messages(b.world, want, 10s)) fail(std::string("the next press of ") + button + " was not delivered");
        }
        // At rest, no run is under way or still to come: the banners are final.
        b.image.idle();
        const size_t starts = console.count_lines(bell::kStartBanner, from);
        if (starts != static_cast<size_t>(runs) + 2)
            fail(std::to_string(starts) + " runs, not " + std::to_string(runs + 2));

        bell::Figures after = b.image.figures();
        after.descriptors = b.image.descriptors_at_rest();
        if (after.heap_in_use != idle.heap_in_use)
            fail("arena at " + std::to_string(after.heap_in_use) + ", idle " + std::to_string(idle.heap_in_use));
        if (after.sockets != idle.sockets) fail("network processor holds " + std::to_string(after.sockets) + " sockets");
        if (after.descriptors != idle.descriptors)
            fail(std::to_string(after.descriptors) + " descriptors, idle " + std::to_string(idle.descriptors));
        outcome << "; arena " << after.heap_in_use << "=idle, sockets " << after.sockets << ", fds " << after.descriptors;
        check_no_leak(console.text());
        // Both stop cleanly, and no sanitizer spoke while they ran.
        if (const int code = b.image.stop(); code != 0) fail("the image exited with " + std::to_string(code));
        if (std::string r = bell::sanitizer_report(trace.text()); !r.empty()) fail("the image: " + r);
        if (const int code = b.world.stop(); code != 0) fail("the world exited with " + std::to_string(code));
        if (std::string r = bell::sanitizer_report(b.world.errors()); !r.empty()) fail("the world: " + r);
        // Both gone, the gateway's store is final: no message more than the presses gave.
        const nlohmann::json messages = b.world.messages();
        if (messages.size() != want)
            fail("the gateway holds " + std::to_string(messages.size()) + " messages, not " + std::to_string(want));
        for (const auto &m : messages)
            if (m.value("to", "") != bell::settings().recipient || m.value("body", "") != bell::settings().message)
                fail("a message is not the setting's text for the recipient: " + m.dump());
        outcome << "; S2, S3 next delivered, " << want << " messages in all";
        res.ok = true;
    } catch (const HoldMissed &) {
        throw;
    } catch (const std::exception &e) {
        res.detail = e.what();
        if (bench) {
            res.detail += "\n--- console ---\n" + bench->image.console().text();
            res.detail += "\n--- trace ---\n" + bench->image.trace().text();
            res.detail += "\n--- world log ---\n" + bench->world.log();
            res.detail += "\n--- world errors ---\n" + bench->world.errors();
        }
        outcome << " FAILED: " << e.what();
    }
    return res;
}

Result run_row(const Row &row) {
    for (int attempt = 1;; ++attempt) {
        std::ostringstream outcome;
        try {
            Result res = run_attempt(row, outcome);
            if (attempt > 1) outcome << " (hold made on attempt " << attempt << ")";
            res.outcome = outcome.str();
            return res;
        } catch (const HoldMissed &e) {
            if (attempt == kAttempts) {
                Result res;
                res.detail = std::string("the hold was missed on every attempt: ") + e.what();
                res.outcome = "FAILED: " + res.detail;
                return res;
            }
        }
    }
}

// Half the cores this process may use (taskset and cgroups included), at most 8.
unsigned jobs() {
    if (const char *j = std::getenv("DOORBELL_MATRIX_JOBS"); j && *j) return std::max(1, std::atoi(j));
    cpu_set_t set;
    CPU_ZERO(&set);
    const unsigned cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set))
                                                                        : std::thread::hardware_concurrency();
    return std::clamp(cores / 2, 1u, 8u);
}

// DOORBELL_MATRIX_ROWS=TEXT keeps the rows whose fault contains TEXT (for a local look).
std::vector<Row> selected() {
    std::vector<Row> rows = matrix();
    if (const char *only = std::getenv("DOORBELL_MATRIX_ROWS"); only && *only)
        std::erase_if(rows, [only](const Row &r) { return r.fault.find(only) == std::string::npos; });
    return rows;
}

TEST(FaultMatrix, EveryFaultOnceThenTheNextPressIsDelivered) {
    const std::vector<Row> rows = selected();
    std::vector<Result> results(rows.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < std::min<size_t>(jobs(), rows.size()); ++w)
        workers.emplace_back([&] {
            for (size_t i; (i = next++) < rows.size();) results[i] = run_row(rows[i]);
        });
    for (auto &t : workers) t.join();

    size_t width = 0;
    for (const auto &r : rows) width = std::max(width, r.fault.size());
    std::printf("\nfault matrix (%zu rows)\n", rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
        std::printf("  %-*s | %s\n", static_cast<int>(width), rows[i].fault.c_str(), results[i].outcome.c_str());
    std::fflush(stdout);
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE(results[i].ok) << rows[i].fault << ": " << results[i].detail;
}

}  // namespace
