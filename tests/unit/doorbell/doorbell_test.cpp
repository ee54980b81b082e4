// The door bell's button path and notification run, with the steps it calls replaced
// by scripted stand-ins, on the real one-CPU scheduler, queue and button driver.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app_common.h"
#include "buttons.h"
#include "doorbell.h"
#include "doorbell_settings.h"
#include "sntp.h"
#include "fake_steps.h"
#include "host_board.h"
#include "host_console.h"
#include "host_os.h"
#include "network_status.h"
#include "watchdog.h"

// Created by start-up on the device; here by each test that needs it.
OsiMsgQ_t g_PBQueue;

namespace {

constexpr unsigned kButtonTaskPriority = 3;
constexpr unsigned kDoorBellPriority = 2;

const std::string kStart = "\n\r******** Button Pressed Start ********\n\r";
const std::string kEndBanner = "******** Button Pressed End ********\n\r";
const std::string kEnd = "\n\r" + kEndBanner;
const std::string kRetry = "Failed to get time from SNTP server. Retrying.\n\r";

// The switch mask of the buttons of the board's table armed now.
unsigned armedButtons() {
    unsigned mask = 0;
    for (const ButtonInfo &b : kBoardButtons) {
        if (hostboard::button(b.mask).unmasked) mask |= b.mask;
    }
    return mask;
}

// The console, and the buttons' arming as it was when the end banner went out.
class Console {
public:
    Console() {
        hostconsole::set_sink([this](std::string_view bytes) { write(bytes); });
    }
    ~Console() { hostconsole::set_sink(nullptr); }

    std::string text() {
        std::lock_guard<std::mutex> g(lock_);
        return text_;
    }
    // The buttons armed (their switch mask) when each end banner was printed.
    std::vector<unsigned> armedAtEnd() {
        std::lock_guard<std::mutex> g(lock_);
        return armedAtEnd_;
    }
    unsigned ends() {
        std::lock_guard<std::mutex> g(lock_);
        return static_cast<unsigned>(armedAtEnd_.size());
    }
    uint64_t retryLineMs() {
        std::lock_guard<std::mutex> g(lock_);
        return retryMs_;
    }

private:
    void write(std::string_view bytes) {
        std::lock_guard<std::mutex> g(lock_);
        text_.append(bytes);
        if (bytes == kEndBanner)
            armedAtEnd_.push_back(armedButtons());
        if (bytes == kRetry && retryMs_ == 0) retryMs_ = hostos::now_ms();
    }

    std::mutex lock_;
    std::string text_;
    std::vector<unsigned> armedAtEnd_;
    uint64_t retryMs_ = 0;
};

void noCallback() {}

// The console with each back-off's length, which is random, as N.
std::string withoutWaits(std::string text) {
    const std::string marker = "trying again in ";
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        const size_t digits = at + marker.size();
        size_t end = digits;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        text.replace(digits, end - digits, "N");
    }
    return text;
}

class DoorBell : public ::testing::Test {
protected:
    void SetUp() override {
        fakesteps::reset();
        hostboard::reset_buttons();
        InitializeAppVariables();
    }
    void TearDown() override {
        hostboard::reset_buttons();
    }

    // One run as the button-handler task would make it, after a press of every button
    // has left them disarmed.
    void runOnce() {
        ASSERT_TRUE(hostos::run_firmware(
            [] {
                Button_IF_Init(noCallback, noCallback);
                Button_IF_DisableInterrupt(kBoardButtonMask);
                PushButtonSmsSend(nullptr);
            },
            kButtonTaskPriority, 10000));
    }
};

TEST_F(DoorBell, RunTakesEveryStepOnOneClientObjectAndRearmsBothButtons) {
    Console console;
    runOnce();

    EXPECT_EQ(console.text(), kStart + "{GetCurrentTime}\n{ConnectToHTTPServer}\n{HTTPGetMethod}\n"
                                       "{HTTPPostMethod}\n{cleanUp}\n" + kEnd);
    std::vector<HTTPCli_Handle> handles = fakesteps::handles();
    ASSERT_EQ(handles.size(), 4u);
    EXPECT_NE(handles[0], nullptr);
    for (HTTPCli_Handle h : handles) EXPECT_EQ(h, handles[0]);
    EXPECT_EQ(console.armedAtEnd(), std::vector<unsigned>{kBoardButtonMask});
}

TEST_F(DoorBell, FailedStepsArePrintedAndTheRunGoesOn) {
    const std::string kSecondTry =
        "SMS not delivered, trying again in N ms\n\r{ConnectToHTTPServer}\n{HTTPPostMethod}\n{cleanUp}\n";
    struct Case {
        const char *name;
        long connect, get, post;  // of the first try; every later step succeeds
        std::string between;      // what comes between the time step and the end
    } const cases[] = {
        // The token of an earlier run (if any) still goes out; the SMS is accepted.
        {"token request fails", 0, -104, 0,
         "{ConnectToHTTPServer}\n{HTTPGetMethod}\nHTTP GET failed.\n\r{HTTPPostMethod}\n{cleanUp}\n"},
        {"SMS request fails", 0, 0, -103,
         "{ConnectToHTTPServer}\n{HTTPGetMethod}\n{HTTPPostMethod}\nHTTP POST failed.\n\r{cleanUp}\n" + kSecondTry},
        // No token was taken on the first try: the second asks again.
        {"connection fails after the lookup", HTTPCli_ECONNECTFAILURE, HTTPCli_ESENDFAILURE, HTTPCli_ESENDFAILURE,
         "{ConnectToHTTPServer}\nConnectHTTPServer Failed.\n\r{HTTPGetMethod}\nHTTP GET failed.\n\r"
         "{HTTPPostMethod}\nHTTP POST failed.\n\r{cleanUp}\n"
         "SMS not delivered, trying again in N ms\n\r{ConnectToHTTPServer}\n{HTTPGetMethod}\n{HTTPPostMethod}\n{cleanUp}\n"},
        // The client object was never constructed: nothing may use it.
        {"lookup fails", GET_HOST_IP_FAILED, 0, 0,
         "{ConnectToHTTPServer}\nConnectHTTPServer Failed.\n\r"
         "SMS not delivered, trying again in N ms\n\r{ConnectToHTTPServer}\n{HTTPGetMethod}\n{HTTPPostMethod}\n{cleanUp}\n"},
    };
    hostos::set_time_scale(0.001);  // the back-off in device time, not the wall clock's
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fakesteps::reset();
        fakesteps::connect_results({c.connect});
        fakesteps::get_results({c.get});
        fakesteps::post_results({c.post});
        Console console;
        runOnce();

        EXPECT_EQ(withoutWaits(console.text()), kStart + "{GetCurrentTime}\n" + c.between + kEnd);
        EXPECT_EQ(console.armedAtEnd(), std::vector<unsigned>{kBoardButtonMask});
    }
    hostos::set_time_scale(1.0);
}

TEST(SmsTryVerdict, EachOutcomeOfATry) {
    struct Case {
        long connect;
        bool peerRefused;
        long sms;
        SmsTryVerdict verdict;
    } const cases[] = {
        {0, false, 201, SMS_TRY_DELIVERED},
        {0, false, 200, SMS_TRY_DELIVERED},
        {0, false, 299, SMS_TRY_DELIVERED},
        {GET_HOST_IP_FAILED, false, 0, SMS_TRY_AGAIN},
        {HTTPCli_ECONNECTFAILURE, false, HTTPCli_ESENDFAILURE, SMS_TRY_AGAIN},  // refused, reset, timed out
        {HTTPCli_ECONNECTFAILURE, true, HTTPCli_ESENDFAILURE, SMS_TRY_PEER_REFUSED},
        {0, false, HTTPCli_ERECVFAILURE, SMS_TRY_AGAIN},
        {0, false, HTTPCli_EDEADLINE, SMS_TRY_AGAIN},
        {0, false, HTTPCli_ESENDFAILURE, SMS_TRY_AGAIN},
        {0, false, 408, SMS_TRY_AGAIN},
        {0, false, 429, SMS_TRY_AGAIN},
        {0, false, 500, SMS_TRY_AGAIN},
        {0, false, 502, SMS_TRY_AGAIN},
        {0, false, 503, SMS_TRY_AGAIN},
        {0, false, 504, SMS_TRY_AGAIN},
        {0, false, 401, SMS_TRY_FRESH_TOKEN},
        {0, false, 400, SMS_TRY_REFUSED},
        {0, false, 403, SMS_TRY_REFUSED},
        {0, false, 404, SMS_TRY_REFUSED},
        {0, false, 422, SMS_TRY_REFUSED},
        {0, false, 501, SMS_TRY_REFUSED},
        {0, false, 505, SMS_TRY_REFUSED},
        {0, false, 302, SMS_TRY_REFUSED},
        {0, false, 100, SMS_TRY_REFUSED},
        // A connected try is judged by its answer, whatever an earlier connect said.
        {0, true, 201, SMS_TRY_DELIVERED},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(JudgeSmsTry(c.connect, c.peerRefused, c.sms), c.verdict)
            << "connect " << c.connect << ", peer refused " << c.peerRefused << ", SMS " << c.sms;
    }
}

TEST(RetryBackoff, DoublesFromTheFirstUpToTheLongestWithHalfOfItRandom) {
    unsigned long base = SETTING_RETRY_MIN_MS;
    for (unsigned retry = 0; retry < 40; ++retry) {
        SCOPED_TRACE(retry);
        for (unsigned long random : {0UL, 1UL, 12345UL, 0x7FFFFFFFUL, 0xFFFFFFFFUL}) {
            const unsigned long wait = RetryBackoffMs(retry, random);
            EXPECT_GE(wait, base - base / 2);
            EXPECT_LE(wait, base);
        }
        EXPECT_EQ(RetryBackoffMs(retry, base / 2), base);  // the whole half at its top
        base = base * 2 > SETTING_RETRY_MAX_MS ? SETTING_RETRY_MAX_MS : base * 2;
    }
    EXPECT_EQ(RetryBackoffMs(1000, 0), SETTING_RETRY_MAX_MS - SETTING_RETRY_MAX_MS / 2);
}

// Device time in the SMS tests runs a thousand times faster than the wall clock, so a
// window of minutes passes in well under a second.
class DeliveryWindow : public DoorBell {
protected:
    void SetUp() override {
        DoorBell::SetUp();
        hostos::set_time_scale(kScale);
    }
    void TearDown() override {
        hostos::set_time_scale(1.0);
        DoorBell::TearDown();
    }
    static constexpr double kScale = 0.001;

    static size_t count(const std::string &text, const std::string &what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
};

TEST_F(DeliveryWindow, AnAnswerThatMayPassIsTriedAgainUntilAccepted) {
    fakesteps::sms_answers({{500, false, 0}, {HTTPCli_ERECVFAILURE, false, 0}, {503, false, 0}});
    Console console;
    runOnce();

    const std::string text = withoutWaits(console.text());
    EXPECT_EQ(count(text, "SMS not delivered, trying again in N ms\n\r"), 3u) << text;
    EXPECT_EQ(count(text, "{HTTPPostMethod}"), 4u);
    // The token of the first try serves every later one.
    EXPECT_EQ(count(text, "{HTTPGetMethod}"), 1u);
    EXPECT_EQ(text.find("given up"), std::string::npos);
    EXPECT_EQ(console.armedAtEnd(), std::vector<unsigned>{kBoardButtonMask});
    // One key for the press, on every try.
    const std::vector<std::string> keys = fakesteps::sms_keys();
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(keys[0].size(), 16u);
    for (const std::string &k : keys) EXPECT_EQ(k, keys[0]);
}

TEST_F(DeliveryWindow, EachPressHasAKeyOfItsOwn) {
    Console console;
    runOnce();
    runOnce();
    const std::vector<std::string> keys = fakesteps::sms_keys();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_NE(keys[0], keys[1]);
    for (const std::string &k : keys) EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos) << k;
}

TEST_F(DeliveryWindow, FinalFailuresAreNotTriedAgain) {
    struct Case {
        const char *name;
        std::vector<SmsAnswer> answers;
        bool peerRefused;
        long connect;
        std::string last;  // the line before the end
        size_t posts, gets;
    } const cases[] = {
        {"400", {{400, false, 0}}, false, 0, "SMS refused by the gateway, not tried again.\n\r", 1, 1},
        {"404 with a Retry-After", {{404, true, 1}}, false, 0, "SMS refused by the gateway, not tried again.\n\r", 1, 1},
        {"certificate refused", {}, true, HTTPCli_ECONNECTFAILURE, "Gateway not trusted, SMS not tried again.\n\r", 1, 1},
        // A 401 gets one fresh token; a second 401 is final.
        {"401 twice", {{401, false, 0}, {401, false, 0}}, false, 0,
         "SMS refused by the gateway, not tried again.\n\r", 2, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fakesteps::reset();
        fakesteps::sms_answers(c.answers);
        fakesteps::peer_refused(c.peerRefused);
        fakesteps::connect_result(c.connect);
        if (c.connect < 0) fakesteps::post_result(HTTPCli_ESENDFAILURE);
        Console console;
        runOnce();
        const std::string text = console.text();
        EXPECT_EQ(count(text, c.last + kEnd), 1u) << text;
        EXPECT_EQ(count(text, "trying again in"), 0u) << text;
        EXPECT_EQ(count(text, "{HTTPPostMethod}"), c.posts);
        EXPECT_EQ(count(text, "{HTTPGetMethod}"), c.gets);
    }
}

TEST_F(DeliveryWindow, A401IsTriedOnceMoreWithAFreshToken) {
    fakesteps::sms_answers({{401, false, 0}});
    Console console;
    runOnce();
    EXPECT_EQ(console.text(), kStart + "{GetCurrentTime}\n{ConnectToHTTPServer}\n{HTTPGetMethod}\n{HTTPPostMethod}\n"
                                       "HTTP POST failed.\n\r{cleanUp}\nSMS refused as unauthorised, trying again with a fresh token.\n\r"
                                       "{ConnectToHTTPServer}\n{HTTPGetMethod}\n{HTTPPostMethod}\n{cleanUp}\n" + kEnd);
}

TEST_F(DeliveryWindow, RetryAfterIsWaitedOutInFull) {
    fakesteps::sms_answers({{429, true, 5}});
    Console console;
    runOnce();
    const std::vector<uint64_t> posts = fakesteps::post_calls_ms();
    ASSERT_EQ(posts.size(), 2u) << console.text();
    // Five seconds of device time at least; the back-off's jitter at most on top.
    const double deviceMs = static_cast<double>(posts[1] - posts[0]) / kScale;
    EXPECT_GE(deviceMs, 5000.0 - 1.0 / kScale);
    EXPECT_EQ(count(console.text(), "SMS not delivered, trying again in "), 1u);
}

// A long wait is slept in short slices; at a small time scale each slice oversleeps by
// more than it asks for (a thread's wake-up, a tick), and summing the slices made a
// minute's wait last several. The wait ends by device time instead.
TEST_F(DeliveryWindow, ALongWaitLastsItsTimeNotItsSlicesSum) {
    fakesteps::sms_answers({{429, true, 60}});
    Console console;
    runOnce();
    const std::vector<uint64_t> posts = fakesteps::post_calls_ms();
    ASSERT_EQ(posts.size(), 2u) << console.text();
    const double deviceMs = static_cast<double>(posts[1] - posts[0]) / kScale;
    EXPECT_GE(deviceMs, 60000.0 - 1.0 / kScale);
    // The jitter (half the first back-off at most), the try and a wake-up on a busy machine.
    EXPECT_LT(deviceMs, 60000.0 + SETTING_RETRY_MIN_MS / 2 + 20000.0);
}

TEST_F(DeliveryWindow, AWaitPastTheWindowEndsThePressAtOnce) {
    fakesteps::sms_answers({{503, true, SETTING_DELIVERY_WINDOW_S}});
    Console console;
    runOnce();
    EXPECT_EQ(count(console.text(), "{HTTPPostMethod}"), 1u);
    EXPECT_NE(console.text().find("SMS not delivered within " + std::to_string(SETTING_DELIVERY_WINDOW_S) +
                                  " s, given up.\n\r" + kEnd),
              std::string::npos)
        << console.text();
}

TEST_F(DeliveryWindow, AFailureThatNeverPassesEndsWithTheWindow) {
    fakesteps::post_result(HTTPCli_ERECVFAILURE);
    Console console;
    const uint64_t before = hostos::now_ms();
    runOnce();
    const double deviceMs = static_cast<double>(hostos::now_ms() - before) / kScale;
    const std::string text = console.text();
    EXPECT_NE(text.find("SMS not delivered within " + std::to_string(SETTING_DELIVERY_WINDOW_S) + " s, given up.\n\r" +
                        kEnd),
              std::string::npos)
        << text;
    EXPECT_GE(deviceMs, SETTING_DELIVERY_WINDOW_S * 1000.0);
    // Back-off doubles: a handful of tries, not one per first back-off.
    const size_t tries = count(text, "{HTTPPostMethod}");
    EXPECT_GE(tries, 3u);
    EXPECT_LT(tries, SETTING_DELIVERY_WINDOW_S * 1000UL / SETTING_RETRY_MIN_MS);
    EXPECT_EQ(console.armedAtEnd(), std::vector<unsigned>{kBoardButtonMask});
}

TEST_F(DeliveryWindow, WithoutAClockSetSinceStartTheTimeStepEndsWithTheWindow) {
    // A power-up: nothing retained, so the start-up finds the clock never set.
    size_t len = 0;
    void *retained = Board_RetainedMemory(&len);
    memset(retained, 0, len);
    ASSERT_TRUE(hostos::run_firmware([] { SmsDoorBell(nullptr); }, kDoorBellPriority, 2000));
    hostboard::reset_buttons();
    fakesteps::time_results(std::vector<long>(100000, -1));
    Console console;
    runOnce();
    const std::string text = console.text();
    EXPECT_EQ(text.find("{ConnectToHTTPServer}"), std::string::npos);
    EXPECT_NE(text.find("No time from SNTP server within " + std::to_string(SETTING_DELIVERY_WINDOW_S) +
                        " s, press given up.\n\r" + kEnd),
              std::string::npos)
        << text.substr(text.size() > 400 ? text.size() - 400 : 0);
    EXPECT_EQ(console.armedAtEnd(), std::vector<unsigned>{kBoardButtonMask});
}

TEST_F(DeliveryWindow, WithTheClockSetSinceStartTheRunGoesOnAfterThreeFailedTries) {
    Console console;
    runOnce();  // sets the clock
    fakesteps::time_results({-1, -1, -1, -1});
    const size_t from = console.text().size();
    runOnce();
    EXPECT_EQ(console.text().substr(from),
              kStart + "{GetCurrentTime}\n" + kRetry + "{GetCurrentTime}\n" + kRetry + "{GetCurrentTime}\n" +
                  "No time from SNTP server, going on with the device clock.\n\r{ConnectToHTTPServer}\n"
                  "{HTTPGetMethod}\n{HTTPPostMethod}\n{cleanUp}\n" + kEnd);
}

TEST_F(DoorBell, FailedTimeStepIsRetriedAfterAPause) {
    fakesteps::time_results({-1, 0});
    Console console;
    runOnce();

    EXPECT_EQ(console.text(), kStart + "{GetCurrentTime}\n" + kRetry +
                                  "{GetCurrentTime}\n{ConnectToHTTPServer}\n{HTTPGetMethod}\n"
                                  "{HTTPPostMethod}\n{cleanUp}\n" + kEnd);
    std::vector<uint64_t> attempts = fakesteps::time_calls_ms();
    ASSERT_EQ(attempts.size(), 2u);
    // The line first, then the pause.
    EXPECT_GE(attempts[1] - console.retryLineMs(), DOORBELL_TIME_RETRY_PAUSE_MS - 1);
}

// What the handler task ran, in order, and how many had run when each one started.
std::mutex g_ranLock;
std::vector<std::pair<long, size_t>> g_ran;

size_t ranCount() {
    std::lock_guard<std::mutex> g(g_ranLock);
    return g_ran.size();
}

void recordRun(void *p) {
    std::lock_guard<std::mutex> g(g_ranLock);
    if (g_ran.size() < 100) g_ran.emplace_back(reinterpret_cast<long>(p), g_ran.size());
}

int g_notAQueue;
OsiMsgQ_t g_realQueue;

// Leaves the handler reading from a handle that is no queue: each read fails at once,
// while the handler's record still holds this message.
void switchAway(void *p) {
    recordRun(p);
    g_PBQueue = &g_notAQueue;
}

// Posts two more while it runs: the one-deep queue takes the first and drops the
// second, and the taken one waits until the running call has returned.
void postTwoMore(void *p) {
    recordRun(p);
    tPushButtonMsg next{recordRun, reinterpret_cast<void *>(3L)};
    EXPECT_EQ(osi_MsgQWrite(&g_PBQueue, &next, OSI_NO_WAIT), OSI_OK);
    next.pValue = reinterpret_cast<void *>(4L);
    EXPECT_EQ(osi_MsgQWrite(&g_PBQueue, &next, OSI_NO_WAIT), OSI_OPERATION_FAILED);
    osi_Sleep(5);
    EXPECT_EQ(ranCount(), 2u);
}

OsiTaskHandle startHandlerTask() {
    OsiTaskHandle task = nullptr;
    EXPECT_EQ(osi_TaskCreate(PushButtonHandler, reinterpret_cast<const signed char *>("PushButtonHandler"), 2048,
                             nullptr, kButtonTaskPriority, &task),
              OSI_OK);
    return task;
}

TEST_F(DoorBell, HandlerTaskRunsOneMessagePerRead) {
    {
        std::lock_guard<std::mutex> g(g_ranLock);
        g_ran.clear();
    }
    // Above the handler, so this task decides when the handler gets the CPU.
    ASSERT_TRUE(hostos::run_firmware(
        [] {
            ASSERT_EQ(osi_MsgQCreate(&g_realQueue, const_cast<char *>("PBQueue"), sizeof(tPushButtonMsg), 1), OSI_OK);
            g_PBQueue = g_realQueue;
            startHandlerTask();

            tPushButtonMsg msg{switchAway, reinterpret_cast<void *>(1L)};
            ASSERT_EQ(osi_MsgQWrite(&g_PBQueue, &msg, OSI_NO_WAIT), OSI_OK);
            osi_Sleep(20);  // the handler's reads fail meanwhile, and must run nothing
            g_PBQueue = g_realQueue;

            msg = {postTwoMore, reinterpret_cast<void *>(2L)};
            ASSERT_EQ(osi_MsgQWrite(&g_PBQueue, &msg, OSI_NO_WAIT), OSI_OK);
            for (int i = 0; i < 500 && ranCount() < 3; ++i) osi_Sleep(1);
            osi_Sleep(20);  // room for a run that should not come
        },
        kButtonTaskPriority + 1, 5000));

    std::lock_guard<std::mutex> g(g_ranLock);
    EXPECT_EQ(g_ran, (std::vector<std::pair<long, size_t>>{{1, 0}, {2, 1}, {3, 2}}));
}

TEST_F(DoorBell, InterruptCallbackPostsWithoutWaitingAndDropsWhenFull) {
    ASSERT_TRUE(hostos::run_firmware(
        [] {
            ASSERT_EQ(osi_MsgQCreate(&g_PBQueue, const_cast<char *>("PBQueue"), sizeof(tPushButtonMsg), 1), OSI_OK);
            SendSmsInterruptHandler();
            SendSmsInterruptHandler();  // the queue is full: dropped, at once

            tPushButtonMsg msg{nullptr, &msg};
            ASSERT_EQ(osi_MsgQRead(&g_PBQueue, &msg, OSI_NO_WAIT), OSI_OK);
            EXPECT_EQ(msg.pEntry, PushButtonSmsSend);
            EXPECT_EQ(msg.pValue, nullptr);
            EXPECT_NE(osi_MsgQRead(&g_PBQueue, &msg, OSI_NO_WAIT), OSI_OK);
        },
        kDoorBellPriority, 2000));
}

TEST_F(DoorBell, StartUpArmsBothButtonsAndEachPressRunsOnce) {
    Console console;
    g_ulStatus = STATUS_CONNECTED | STATUS_IP_ACQUIRED;  // left from before a reset

    std::atomic<bool> stop{false};
    // Presses come from outside the firmware, like the board's input: S3 twice, each
    // after the previous run ended, so the second shows S3 was armed again.
    std::thread presser([&] {
        auto waitFor = [&](auto cond) {
            for (int i = 0; i < 4000 && !stop && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        waitFor([] { return hostboard::button(SW3).unmasked; });
        hostboard::press(SW3);
        waitFor([&] { return console.ends() >= 1 && hostboard::button(SW3).unmasked; });
        hostboard::press(SW3);
    });

    bool ok = hostos::run_firmware(
        [&] {
            ASSERT_EQ(osi_MsgQCreate(&g_PBQueue, const_cast<char *>("PBQueue"), sizeof(tPushButtonMsg), 1), OSI_OK);
            startHandlerTask();
            SmsDoorBell(nullptr);
            for (int i = 0; i < 4000 && console.ends() < 2; ++i) osi_Sleep(1);
            osi_Sleep(50);  // room for a run that should not come
        },
        kDoorBellPriority, 8000);
    stop = true;
    presser.join();
    ASSERT_TRUE(ok);

    EXPECT_EQ(fakesteps::join_calls(), 1u);
    EXPECT_EQ(fakesteps::status_at_join(), 0UL);  // the record was reset before the join
    EXPECT_EQ(console.ends(), 2u);
    EXPECT_EQ(hostboard::button(SW3).fired, 2u);
    const std::string run = kStart + "{GetCurrentTime}\n{ConnectToHTTPServer}\n{HTTPGetMethod}\n"
                                     "{HTTPPostMethod}\n{cleanUp}\n" + kEnd;
    EXPECT_EQ(console.text(), "{ConnectToAP}\n" + run + run);
}

// A run cut short (its SMS step never returns, as when the watchdog resets the device)
// leaves its press in the retained memory: the next start-up delivers it first, with the
// key its cut-short try carried, and only then arms the buttons for new presses.
TEST_F(DoorBell, APressCutShortIsDeliveredAtTheNextStartUpWithItsKey) {
    Console console;
    fakesteps::hang_next_post();
    EXPECT_FALSE(hostos::run_firmware([] { PushButtonSmsSend(nullptr); }, kButtonTaskPriority, 300));
    hostboard::reset_buttons();
    ASSERT_EQ(fakesteps::sms_keys().size(), 1u);
    const std::string key = fakesteps::sms_keys()[0];

    const size_t from = console.text().size();
    ASSERT_TRUE(hostos::run_firmware(
        [&] {
            ASSERT_EQ(osi_MsgQCreate(&g_PBQueue, const_cast<char *>("PBQueue"), sizeof(tPushButtonMsg), 1), OSI_OK);
            startHandlerTask();
            SmsDoorBell(nullptr);
            for (int i = 0; i < 4000 && console.ends() < 1; ++i) osi_Sleep(1);
        },
        kDoorBellPriority, 8000));
    EXPECT_EQ(console.text().substr(from),
              "{ConnectToAP}\nPress from before the reset, delivering it.\n\r" + kStart +
                  "{GetCurrentTime}\n{ConnectToHTTPServer}\n{HTTPGetMethod}\n{HTTPPostMethod}\n{cleanUp}\n" + kEnd);
    const std::vector<std::string> keys = fakesteps::sms_keys();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[1], key);

    // Delivered, nothing is kept: a later start-up has nothing to resume.
    hostboard::reset_buttons();
    const size_t again = console.text().size();
    ASSERT_TRUE(hostos::run_firmware([] { SmsDoorBell(nullptr); }, kDoorBellPriority, 2000));
    EXPECT_EQ(console.text().substr(again), "{ConnectToAP}\n");
}

TEST_F(DoorBell, FailedJoinLeavesTheButtonsDead) {
    fakesteps::join_result(-1);
    Console console;

    // The task never returns from a failed join.
    EXPECT_FALSE(hostos::run_firmware([] { SmsDoorBell(nullptr); }, kDoorBellPriority, 200));

    EXPECT_EQ(console.text(), "{ConnectToAP}\n");
    for (const ButtonInfo &b : kBoardButtons) EXPECT_FALSE(hostboard::button(b.mask).has_handler) << b.name;
    hostboard::press(kBoardButtonMask);
    for (const ButtonInfo &b : kBoardButtons) EXPECT_EQ(hostboard::button(b.mask).fired, 0u) << b.name;
}

}  // namespace
