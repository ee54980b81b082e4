// The door bell's button path and notification run, with the steps it calls replaced
// by scripted stand-ins, on the real one-CPU scheduler, queue and button driver.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app_common.h"
#include "buttons.h"
#include "doorbell.h"
#include "sntp.h"
#include "fake_steps.h"
#include "host_board.h"
#include "host_console.h"
#include "host_os.h"
#include "network_status.h"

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
    struct Case {
        const char *name;
        long connect, get, post;
        std::string between;  // what comes between the time step and the end
    } const cases[] = {
        {"token request fails", 0, -104, 0,
         "{ConnectToHTTPServer}\n{HTTPGetMethod}\nHTTP GET failed.\n\r{HTTPPostMethod}\n{cleanUp}\n"},
        {"SMS request fails", 0, 0, -103,
         "{ConnectToHTTPServer}\n{HTTPGetMethod}\n{HTTPPostMethod}\nHTTP POST failed.\n\r{cleanUp}\n"},
        {"connection fails after the lookup", HTTPCli_ECONNECTFAILURE, HTTPCli_ESENDFAILURE, HTTPCli_ESENDFAILURE,
         "{ConnectToHTTPServer}\nConnectHTTPServer Failed.\n\r{HTTPGetMethod}\nHTTP GET failed.\n\r"
         "{HTTPPostMethod}\nHTTP POST failed.\n\r{cleanUp}\n"},
        // The client object was never constructed: nothing may use it.
        {"lookup fails", GET_HOST_IP_FAILED, 0, 0, "{ConnectToHTTPServer}\nConnectHTTPServer Failed.\n\r"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fakesteps::reset();
        fakesteps::connect_result(c.connect);
        fakesteps::get_result(c.get);
        fakesteps::post_result(c.post);
        Console console;
        runOnce();

        EXPECT_EQ(console.text(), kStart + "{GetCurrentTime}\n" + c.between + kEnd);
        EXPECT_EQ(console.armedAtEnd(), std::vector<unsigned>{kBoardButtonMask});
    }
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
