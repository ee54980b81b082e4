// Message queues: copies by value, never-waiting writes, waits that use no CPU.
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "os_fixture.h"

namespace {

// Two pointers wide, so a queue that copied only one word of a message would lose value.
struct Msg {
    void (*entry)(void *);
    void *value;
};

// At file scope because task entries without captures use it. Each test creates its queue anew, as
// a handle left by an earlier test is no longer valid.
OsiMsgQ_t g_queue;

class Queues : public OsTest {};

// The same checks from a task and from a plain host thread (the test itself).
class QueueContexts : public OsTest, public ::testing::WithParamInterface<bool> {
protected:
    // A failed ASSERT inside body leaves only body, not the test that called this.
    void inContext(const std::function<void()> &body) {
        if (GetParam()) {
            ASSERT_TRUE(hostos::run_firmware(body));
        } else {
            body();
        }
    }
};

// Never called; only its address is compared after a trip through the queue.
void marker(void *) {}

TEST_P(QueueContexts, CopiesByValueInOrderAndAFullQueueFailsAtOnce) {
    inContext([] {
        ASSERT_EQ(osi_MsgQCreate(&g_queue, queue_name("three"), sizeof(Msg), 3), OSI_OK);
        // The messages carry the addresses of these elements, so each one can be told apart on
        // reading.
        int values[4] = {1, 2, 3, 4};
        Msg m{marker, nullptr};
        for (int i = 0; i < 3; ++i) {
            m.value = &values[i];
            ASSERT_EQ(osi_MsgQWrite(&g_queue, &m, 0), OSI_OK);
        }
        // The fourth message meets a full queue and must be refused without pushing out an older
        // one: the reads below still return elements 0, 1 and 2 in order.
        m.value = &values[3];
        EXPECT_EQ(osi_MsgQWrite(&g_queue, &m, 0), OSI_OPERATION_FAILED);
        m.value = nullptr;  // the queue holds copies
        for (int i = 0; i < 3; ++i) {
            Msg out{};
            ASSERT_EQ(osi_MsgQRead(&g_queue, &out, OSI_WAIT_FOREVER), OSI_OK);
            EXPECT_EQ(out.entry, marker);
            EXPECT_EQ(out.value, &values[i]);
        }
        Msg out{};
        // An empty queue gives OSI_TIMEOUT with or without a wait. A full one differs:
        // OSI_OPERATION_FAILED without a wait, OSI_TIMEOUT after one.
        EXPECT_EQ(osi_MsgQRead(&g_queue, &out, 0), OSI_TIMEOUT);
        EXPECT_EQ(osi_MsgQRead(&g_queue, &out, 20), OSI_TIMEOUT);
        // The queue is empty again, so three writes fill it and the fourth has to wait in vain.
        m.value = &values[0];
        ASSERT_EQ(osi_MsgQWrite(&g_queue, &m, 0), OSI_OK);
        EXPECT_EQ(osi_MsgQWrite(&g_queue, &m, 0), OSI_OK);
        EXPECT_EQ(osi_MsgQWrite(&g_queue, &m, 0), OSI_OK);
        EXPECT_EQ(osi_MsgQWrite(&g_queue, &m, 20), OSI_TIMEOUT);  // full for the whole wait
    });
}

INSTANTIATE_TEST_SUITE_P(FromTaskAndThread, QueueContexts, ::testing::Values(true, false),
                         [](const auto &p) { return p.param ? "task" : "thread"; });

// The button-handler task's wait: no wake-up, no CPU hand-over while nothing comes.
TEST_F(Queues, ReadThatWaitsForeverDoesNotSpin) {
    static OsiTaskHandle reader;
    static long got;
    got = 0;
    hostos::TaskStats before, after, done;
    ASSERT_TRUE(hostos::run_firmware([&] {
        ASSERT_EQ(osi_MsgQCreate(&g_queue, queue_name("q"), sizeof(long), 1), OSI_OK);
        ASSERT_EQ(osi_TaskCreate(
                      [](void *) {
                          for (;;) osi_MsgQRead(&g_queue, &got, OSI_WAIT_FOREVER);
                      },
                      task_name("reader"), 2048, nullptr, 4, &reader),
                  OSI_OK);
        osi_Sleep(1);  // the reader runs and blocks
        // Taken once the reader is blocked, so its first dispatch is not counted in the
        // comparison.
        ASSERT_TRUE(hostos::task_stats(reader, &before));
        osi_Sleep(300);  // now every task is blocked
        ASSERT_TRUE(hostos::task_stats(reader, &after));
        long m = 42;
        ASSERT_EQ(osi_MsgQWrite(&g_queue, &m, 0), OSI_OK);
        // The write alone need not switch tasks. Here the reader gets the CPU, takes the message
        // and blocks again before done is read.
        hostos::preemption_point();
        ASSERT_TRUE(hostos::task_stats(reader, &done));
    }));
    // CPU time is only printed, since it varies with the host. The test passes or fails on the
    // wake-up and dispatch counts.
    std::printf("[ measure  ] reader blocked 300 ms: %.3f ms CPU, %llu wake-ups\n",
                (after.cpu_ns - before.cpu_ns) / 1e6, static_cast<unsigned long long>(after.wakeups - before.wakeups));
    EXPECT_EQ(after.wakeups, before.wakeups) << "the waiting reader's thread woke up";
    EXPECT_EQ(after.dispatches, before.dispatches) << "the waiting reader was given the CPU";
    // One message costs exactly one dispatch: the reader stores 42, loops and blocks again within
    // the same turn.
    EXPECT_EQ(done.dispatches, before.dispatches + 1);
    EXPECT_EQ(got, 42);
}

TEST_F(Queues, BlockedWriterGoesOnWhenTheReaderMakesRoom) {
    ASSERT_TRUE(hostos::run_firmware(
        [] {
            ASSERT_EQ(osi_MsgQCreate(&g_queue, queue_name("q"), sizeof(long), 1), OSI_OK);
            ASSERT_EQ(osi_TaskCreate(
                          [](void *) {
                              // The same variable serves all three messages, which works because
                              // the queue copies the value before the write returns.
                              for (long i = 1; i <= 3; ++i) {
                                  note("write " + std::to_string(i));
                                  EXPECT_EQ(osi_MsgQWrite(&g_queue, &i, OSI_WAIT_FOREVER), OSI_OK);
                              }
                          },
                          task_name("writer"), 2048, nullptr, 4, nullptr),
                      OSI_OK);
            for (int i = 0; i < 3; ++i) {
                long m = 0;
                ASSERT_EQ(osi_MsgQRead(&g_queue, &m, 1000), OSI_OK);
                note("read " + std::to_string(m));
            }
        },
        3));
    // The writer (higher) refills the queue as soon as the reader empties it.
    EXPECT_EQ(log(), (Events{"write 1", "write 2", "read 1", "write 3", "read 2", "read 3"}));
}

TEST_F(Queues, CreationChargesTheHeapAndBadHandlesAreRefused) {
    size_t before = hostheap::in_use();
    // Four slots of 1000 bytes are charged at creation, before any message is written.
    ASSERT_EQ(osi_MsgQCreate(&g_queue, queue_name("big"), 1000, 4), OSI_OK);
    EXPECT_GE(hostheap::in_use() - before, 4000u);
    long m = 0;
    // Not null, yet never returned by osi_MsgQCreate, so a null check alone would not refuse it.
    OsiMsgQ_t bogus = &m;
    EXPECT_EQ(osi_MsgQWrite(&bogus, &m, 0), OSI_INVALID_PARAMS);
    EXPECT_EQ(osi_MsgQRead(nullptr, &m, 0), OSI_INVALID_PARAMS);
    EXPECT_EQ(osi_MsgQWrite(&g_queue, nullptr, 0), OSI_INVALID_PARAMS);
    OsiMsgQ_t unused = nullptr;
    EXPECT_EQ(osi_MsgQCreate(&unused, queue_name("none"), 0, 1), OSI_INVALID_PARAMS);
    // With a 64-bit size the product 2^80 wraps to 0, so an unchecked multiplication would ask for
    // no storage and might succeed. The expected status is the one for a full heap, not for a bad
    // argument.
    EXPECT_EQ(osi_MsgQCreate(&unused, queue_name("huge"), 1UL << 40, 1UL << 40), OSI_OPERATION_FAILED);
    // The reset returns the queue's heap but does not touch g_queue, which still holds the old
    // non-null handle for the last check.
    hostos::reset();
    EXPECT_EQ(hostheap::in_use(), before);
    EXPECT_EQ(osi_MsgQWrite(&g_queue, &m, 0), OSI_INVALID_PARAMS) << "a handle from before the reset";
}

}  // namespace
