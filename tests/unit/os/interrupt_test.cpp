// Interrupts: handlers run between two platform calls, or at once on an idle CPU.
#include <atomic>
#include <chrono>
#include <thread>

#include "os_fixture.h"

namespace {

constexpr int kLine = 18;
OsiMsgQ_t g_queue;
long g_isrResult;
std::thread::id g_isrThread;
bool g_isrInContext;

void postingHandler() {
    long m = 7;
    g_isrInContext = hostos::in_interrupt_context() && hostos::in_firmware_context();
    g_isrThread = std::this_thread::get_id();
    OsTest::note("isr");
    g_isrResult = osi_MsgQWrite(&g_queue, &m, 0);
}

void reader(void *) {
    long m = 0;
    for (;;) {
        if (osi_MsgQRead(&g_queue, &m, OSI_WAIT_FOREVER) == OSI_OK) OsTest::note("reader got " + std::to_string(m));
    }
}

class Interrupts : public OsTest {
protected:
    void SetUp() override {
        OsTest::SetUp();
        g_isrResult = 99;
        g_isrInContext = false;
        g_isrThread = {};
    }
};

// Raised from another thread while a task runs: the handler waits for the task's next
// platform call, runs on its thread, and the task it readied runs right after it.
TEST_F(Interrupts, HandlerRunsAtNextPlatformCallAndItsTaskRightAfter) {
    std::thread::id bodyThread;
    ASSERT_TRUE(hostos::run_firmware([&] {
        bodyThread = std::this_thread::get_id();
        ASSERT_EQ(osi_MsgQCreate(&g_queue, queue_name("q"), sizeof(long), 1), OSI_OK);
        ASSERT_EQ(osi_TaskCreate(reader, task_name("reader"), 2048, nullptr, 5, nullptr), OSI_OK);
        ASSERT_EQ(osi_InterruptRegister(kLine, postingHandler, 0x20), OSI_OK);
        hostos::preemption_point();  // the reader blocks on the queue
        std::atomic<bool> raised{false};
        std::thread board([&] {
            hostos::raise_interrupt(kLine);
            raised = true;
        });
        while (!raised) {
        }  // a task between platform calls is not interrupted
        board.join();
        note("task before call");
        hostos::preemption_point();
        note("task after call");
    }));
    EXPECT_EQ(log(), (Events{"task before call", "isr", "reader got 7", "task after call"}));
    EXPECT_EQ(g_isrResult, OSI_OK);
    EXPECT_TRUE(g_isrInContext);
    EXPECT_EQ(g_isrThread, bodyThread);
}

// The door-bell case: the one-deep queue is full when the button's handler posts.
TEST_F(Interrupts, WriteToFullQueueFromHandlerFailsAtOnceAndDropsTheMessage) {
    long first = 0, second = 0;
    long emptyRead = 0;
    ASSERT_TRUE(hostos::run_firmware([&] {
        ASSERT_EQ(osi_MsgQCreate(&g_queue, queue_name("q"), sizeof(long), 1), OSI_OK);
        ASSERT_EQ(osi_InterruptRegister(kLine, postingHandler, 0x20), OSI_OK);
        long m = 1;
        ASSERT_EQ(osi_MsgQWrite(&g_queue, &m, 0), OSI_OK);
        hostos::raise_interrupt(kLine);
        hostos::preemption_point();  // the handler runs here and must come back
        note("task after handler");
        EXPECT_EQ(osi_MsgQRead(&g_queue, &first, OSI_WAIT_FOREVER), OSI_OK);
        emptyRead = osi_MsgQRead(&g_queue, &second, 0);
    }));
    EXPECT_EQ(log(), (Events{"isr", "task after handler"}));
    EXPECT_EQ(g_isrResult, OSI_OPERATION_FAILED);
    EXPECT_EQ(first, 1) << "the queued message was overwritten";
    EXPECT_EQ(emptyRead, OSI_TIMEOUT) << "the dropped message arrived after all";
    EXPECT_EQ(second, 0);
}

// Nothing runs: the raising thread takes the CPU for the handler, then the reader runs.
TEST_F(Interrupts, OnIdleCpuHandlerRunsAtOnceOnTheRaisingThread) {
    std::thread::id boardThread;
    long got = 0;
    ASSERT_TRUE(hostos::run_firmware([&] {
        ASSERT_EQ(osi_MsgQCreate(&g_queue, queue_name("q"), sizeof(long), 1), OSI_OK);
        ASSERT_EQ(osi_InterruptRegister(kLine, postingHandler, 0x20), OSI_OK);
        std::thread board([&] {
            boardThread = std::this_thread::get_id();
            // Raised once the CPU is idle: the reader waits in its read, nothing else runs.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!hostos::quiescent() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            hostos::raise_interrupt(kLine);
        });
        EXPECT_EQ(osi_MsgQRead(&g_queue, &got, OSI_WAIT_FOREVER), OSI_OK);
        board.join();
    }));
    EXPECT_EQ(got, 7);
    EXPECT_EQ(g_isrThread, boardThread);
    EXPECT_TRUE(g_isrInContext);
}

// Pending handlers run one after the other, the lower priority number first.
TEST_F(Interrupts, PendingHandlersRunByPriorityWithoutNesting) {
    ASSERT_TRUE(hostos::run_firmware([] {
        ASSERT_EQ(osi_InterruptRegister(17, [] { note("0x40"); }, 0x40), OSI_OK);
        ASSERT_EQ(osi_InterruptRegister(18,
                                        [] {
                                            note("0x20 begins");
                                            hostos::raise_interrupt(19);  // waits for this one to end
                                            hostos::preemption_point();
                                            note("0x20 ends");
                                        },
                                        0x20),
                  OSI_OK);
        ASSERT_EQ(osi_InterruptRegister(19, [] { note("0x00"); }, 0x00), OSI_OK);
        hostos::raise_interrupt(17);
        hostos::raise_interrupt(18);
        note("task");
        hostos::preemption_point();
        note("task again");
    }));
    EXPECT_EQ(log(), (Events{"task", "0x20 begins", "0x20 ends", "0x00", "0x40", "task again"}));
}

TEST_F(Interrupts, DisabledOrUnknownLinesAreIgnored) {
    ASSERT_EQ(osi_MsgQCreate(&g_queue, queue_name("q"), sizeof(long), 1), OSI_OK);
    auto ran = hostos::scheduler_stats().interrupts;
    hostos::raise_interrupt(kLine);  // not registered
    ASSERT_EQ(osi_InterruptRegister(kLine, postingHandler, 0x20), OSI_OK);
    hostos::enable_interrupt(kLine, false);
    hostos::raise_interrupt(kLine);
    EXPECT_EQ(log(), Events{});
    hostos::enable_interrupt(kLine, true);
    hostos::raise_interrupt(kLine);  // outside the scheduler the CPU is idle: runs here
    EXPECT_EQ(log(), Events{"isr"});
    osi_InterruptDeRegister(kLine);
    hostos::raise_interrupt(kLine);
    EXPECT_EQ(log(), Events{"isr"});
    EXPECT_EQ(hostos::scheduler_stats().interrupts, ran + 1);
}

}  // namespace
