// One CPU: who runs when.
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "os_fixture.h"

// Checks which task holds the one CPU at each moment, and when the scheduler counts as being at
// rest. Tasks and test bodies record events with note(), and most of the order tests compare the
// whole log with an exact list, so an extra, missing or swapped event fails. Some tests run a
// lambda as a firmware task through run_firmware and go on when it returns. Others create tasks
// first, start them with start_boot, watch from the test thread under a time limit, and end with
// shutdown and then reset.
extern "C" void firmware_poll_loop(unsigned *rounds, unsigned *flag);
extern "C" void firmware_boot_main(void);

namespace {

// Task entries are plain function pointers and cannot capture, so they reach the queue through
// this global. A test that uses it creates the queue before any task reads it.
OsiMsgQ_t g_queue;

// Notes a message only after a successful read, so starting up and blocking leave no trace in the
// log. It never returns.
void highReader(void *) {
    long m = 0;
    for (;;) {
        if (osi_MsgQRead(&g_queue, &m, OSI_WAIT_FOREVER) == OSI_OK) OsTest::note("high got " + std::to_string(m));
    }
}

// The argument is the text itself, not a copy, so it must live as long as the task. The two notes
// on either side of the yield show when the CPU was given away and when it came back.
void peerTask(void *name) {
    OsTest::note(std::string(static_cast<const char *>(name)) + " runs");
    osi_TaskYield();
    OsTest::note(std::string(static_cast<const char *>(name)) + " again");
}

class Scheduling : public OsTest {};

TEST_F(Scheduling, HigherPriorityTaskMadeReadyRunsAtNextPlatformCall) {
    ASSERT_TRUE(hostos::run_firmware([] {
        ASSERT_EQ(osi_MsgQCreate(&g_queue, queue_name("q"), sizeof(long), 1), OSI_OK);
        // A larger number means a higher priority: TasksStartByPriorityOnlyAtStart expects 5, then
        // 3, then 2.
        ASSERT_EQ(osi_TaskCreate(highReader, task_name("high"), 2048, nullptr, 5, nullptr), OSI_OK);
        note("low created high");
        hostos::preemption_point();  // high runs up to its read and blocks
        note("low writes");
        long m = 1;
        // The queue has one place and it is empty, so a wait of 0 is enough. The write makes the
        // reader ready but does not switch to it; that happens at the next preemption point.
        ASSERT_EQ(osi_MsgQWrite(&g_queue, &m, 0), OSI_OK);
        note("low after write");  // plain code: nobody takes the CPU here
        note("low still running");
        hostos::preemption_point();
        note("low after platform call");
    }));
    EXPECT_EQ(log(), (Events{"low created high", "low writes", "low after write", "low still running",
                             "high got 1", "low after platform call"}));
}

TEST_F(Scheduling, EqualPriorityWaitsUntilTheRunningTaskYieldsOrBlocks) {
    // Static, so that the lambda can name it without a capture and the peer can still read it
    // later.
    static char a[] = "peer";
    ASSERT_TRUE(hostos::run_firmware(
        [] {
            ASSERT_EQ(osi_TaskCreate(peerTask, task_name("peer"), 2048, a, 3, nullptr), OSI_OK);
            // The peer has priority 3, the same as the body (the last argument of run_firmware).
            // Three preemption points therefore pass without "peer runs" in the log.
            for (int i = 0; i < 3; ++i) hostos::preemption_point();
            note("body yields");
            osi_TaskYield();
            note("body back");
            // Sleeping blocks the body, which gives the peer the CPU for its second note before
            // the body wakes.
            osi_Sleep(1);
            note("body woke");
        },
        3));
    EXPECT_EQ(log(), (Events{"body yields", "peer runs", "body back", "peer again", "body woke"}));
}

TEST_F(Scheduling, ReleasedTaskLetsOthersRunAndReturnsByPriority) {
    // Atomic because the released body polls it from host code while the low task, holding the
    // CPU, sets it.
    static std::atomic<bool> lowRan;
    static bool bodyBack;
    // Statics keep their values when the test is repeated in one process, so both are set again
    // here.
    lowRan = false;
    bodyBack = false;
    ASSERT_TRUE(hostos::run_firmware(
        [] {
            ASSERT_EQ(osi_TaskCreate(
                          [](void *) {
                              note("low runs");
                              // Set after the note, so the body can't see it before "low runs" is
                              // in the log.
                              lowRan = true;
                              // The body, back from its host work, takes the CPU at one of these calls.
                              while (!bodyBack) hostos::preemption_point();
                              note("low continues");
                          },
                          task_name("low"), 2048, nullptr, 2, nullptr),
                      OSI_OK);
            hostos::run_released([] {
                // Host work with the CPU released: the low task gets it meanwhile.
                for (int i = 0; i < 5000 && !lowRan; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                EXPECT_FALSE(hostos::in_firmware_context());
            });
            note("body back");
            bodyBack = true;
            // The low task has priority 2 against the body's 3, so it can leave its loop and write
            // the last note only while the body is blocked.
            osi_Sleep(5);
        },
        3));
    EXPECT_EQ(log(), (Events{"low runs", "body back", "low continues"}));
}

TEST_F(Scheduling, TasksStartByPriorityOnlyAtStart) {
    OsiMsgQ_t done = nullptr;
    ASSERT_EQ(osi_MsgQCreate(&done, queue_name("done"), sizeof(int), 1), OSI_OK);
    static OsiMsgQ_t s_done;
    // The entry cannot capture the local handle, so the tasks write through this static copy while
    // the test thread reads through the local one.
    s_done = done;
    auto entry = [](void *name) {
        note(static_cast<const char *>(name));
        int one = 1;
        osi_MsgQWrite(&s_done, &one, OSI_WAIT_FOREVER);
        osi_Sleep(1000000);
    };
    static char n2[] = "prio 2", n5[] = "prio 5", n3[] = "prio 3";
    OsiTaskHandle h5 = nullptr;
    // Created in the order 2, 5, 3, which differs from the expected 5, 3, 2, so starting in
    // creation order would fail.
    ASSERT_EQ(osi_TaskCreate(entry, task_name("t2"), 2048, n2, 2, nullptr), OSI_OK);
    ASSERT_EQ(osi_TaskCreate(entry, task_name("t5"), 2048, n5, 5, &h5), OSI_OK);
    ASSERT_EQ(osi_TaskCreate(entry, task_name("t3"), 2048, n3, 3, nullptr), OSI_OK);
    ASSERT_NE(h5, nullptr);
    // Gives a task that starts too early time to show itself in the dispatch count.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    hostos::TaskStats st;
    ASSERT_TRUE(hostos::task_stats(h5, &st));
    EXPECT_EQ(st.dispatches, 0u) << "a task ran before osi_start";
    EXPECT_EQ(st.name, "t5");

    hostos::start_boot(firmware_boot_main);
    int got = 0;
    // Each task notes its name before it writes, so after three messages all three names are in
    // the log. The queue holds one message; a task that finds it full waits for ever for a place.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(osi_MsgQRead(&done, &got, 5000), OSI_OK);  // from the test thread
    hostos::shutdown();
    hostos::reset();  // joins the boot thread, which osi_start released
    EXPECT_EQ(log(), (Events{"prio 5", "prio 3", "prio 2"}));
}

// A busy-wait on state that only spawn work changes: each osi_TaskYield waits without
// CPU until another context ran (or the guard passes), so the loop turns a few times.
TEST_F(Scheduling, PollingLoopWithYieldTurnsOnlyWhenSomethingRan) {
    static unsigned rounds, flag;
    rounds = 0;
    flag = 0;
    std::thread poster;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(hostos::run_firmware(
        [&poster] {
            poster = std::thread([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                // The host thread does not set the flag itself but posts the change, so that it is
                // made as spawn work.
                hostos::post_to_spawn([] { flag = 1; });
            });
            firmware_poll_loop(&rounds, &flag);
            hostos::TaskStats st;
            hostos::task_stats_by_name("firmware", &st);
            std::printf("[ measure  ] polling 300 ms: %u rounds, %.2f ms CPU\n", rounds, st.cpu_ns / 1e6);
        },
        2));
    // A std::thread that is still joinable when destroyed ends the program.
    poster.join();
    // A spinning loop turns thousands of times a millisecond; one that waits turns about once
    // per 50-ms guard, however late a busy machine lets the poster run.
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // The limit grows with the real time: 300 ms allows 20 + 30 = 50 turns, while one turn per 50
    // ms makes about 6.
    EXPECT_LT(rounds, 20u + static_cast<unsigned>(waited.count() / 10)) << "the yield loop spins";
    EXPECT_GE(rounds, 1u);
}

TEST_F(Scheduling, OutsideFirmwareEntriesRunInline) {
    bool ran = false;
    hostos::preemption_point();
    // The caller is not a task and has no CPU to release, so the function has already run when the
    // call returns.
    hostos::run_released([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_FALSE(hostos::in_firmware_context());
    EXPECT_EQ(hostos::current_task_name(), "");
    osi_TaskYield();
    osi_Sleep(1);
    std::string inside;
    ASSERT_TRUE(hostos::run_firmware([&] {
        inside = hostos::current_task_name();
        EXPECT_TRUE(hostos::in_firmware_context());
        EXPECT_FALSE(hostos::in_interrupt_context());
    }));
    EXPECT_EQ(inside, "firmware");
}

// The image's `idle` answer rests on this: quiescent only while every task waits without a
// deadline, and again once the work that an outside event brought is done.
TEST_F(Scheduling, QuiescentOnlyWhenEveryTaskWaitsWithoutADeadline) {
    struct Case {
        const char *what;
        void (*entry)(void *);
        bool quiescent;
    };
    // Counted by the task just before its wait and polled by the test thread, hence atomic.
    static std::atomic<int> reached;
    const Case cases[] = {
        {"a reader waiting for ever on a queue",
         [](void *) {
             long m = 0;
             for (;;) {
                 // Counts each time round: 1 means the first read is coming, 2 that a message was
                 // taken and the reader is about to wait again.
                 ++reached;
                 osi_MsgQRead(&g_queue, &m, OSI_WAIT_FOREVER);
             }
         },
         true},
        {"a task that ended", [](void *) { ++reached; }, true},
        {"a sleeping task",
         [](void *) {
             ++reached;
             osi_Sleep(1000000);
         },
         false},
        {"a reader with a time-out",
         [](void *) {
             long m = 0;
             ++reached;
             osi_MsgQRead(&g_queue, &m, 1000000);
         },
         false},
        {"a polling task",
         [](void *) {
             // Nothing sets this flag, so the loop has no reason to end and the task stays busy.
             static unsigned rounds, flag;
             ++reached;
             firmware_poll_loop(&rounds, &flag);
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clean();
        reached = 0;
        EXPECT_FALSE(hostos::quiescent()) << "before osi_start";
        ASSERT_EQ(osi_MsgQCreate(&g_queue, queue_name("q"), sizeof(long), 1), OSI_OK);
        ASSERT_EQ(VStartSimpleLinkSpawnTask(9), OSI_OK);
        ASSERT_EQ(osi_TaskCreate(c.entry, task_name("t"), 2048, nullptr, 3, nullptr), OSI_OK);
        hostos::start_boot(firmware_boot_main);
        // One limit of 10 s covers all the waits of this case together.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (reached == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GT(reached.load(), 0);
        if (c.quiescent) {
            bool rested = false;
            // The count rises before the task blocks or ends, so rest may come a little later and
            // has to be polled for.
            while (!(rested = hostos::quiescent()) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_TRUE(rested);
        } else {
            // From before its first line to its wait, the task is busy: no moment is quiescent.
            EXPECT_FALSE(hostos::quiescent());
        }
        // Picks the reader that waits for ever by the word in its description, so that word must
        // stay there. The reader with a time-out is already ruled out by its quiescent value.
        if (c.quiescent && reached == 1 && std::string(c.what).find("reader") != std::string::npos) {
            // Woken from outside: busy until it waits again, then at rest.
            bool ok = false;
            hostos::post_to_spawn([&ok] {
                long m = 5;
                ok = osi_MsgQWrite(&g_queue, &m, 0) == OSI_OK;
            });
            while (reached < 2 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(reached.load(), 2);
            bool rested = false;
            while (!(rested = hostos::quiescent()) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_TRUE(rested);
            // Looked at last: once the scheduler is at rest, the posted work that sets it is done.
            EXPECT_TRUE(ok);
        }
        hostos::shutdown();
        EXPECT_FALSE(hostos::quiescent()) << "a stopped scheduler is not at rest";
        hostos::reset();
    }
}

// User and system time of the whole process, all threads included. For example, 1 s and 500000 us
// give 1000 + 500 = 1500 ms.
double processCpuMs() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// A measurement, not a check: run with --gtest_also_run_disabled_tests.
TEST_F(Scheduling, DISABLED_MeasureIdleCpuWithThreeBlockedTasks) {
    ASSERT_EQ(osi_MsgQCreate(&g_queue, queue_name("q"), sizeof(long), 1), OSI_OK);
    ASSERT_EQ(VStartSimpleLinkSpawnTask(9), OSI_OK);
    ASSERT_EQ(osi_TaskCreate(highReader, task_name("reader"), 2048, nullptr, 3, nullptr), OSI_OK);
    ASSERT_EQ(osi_TaskCreate([](void *) { osi_Sleep(1000000); }, task_name("sleeper"), 2048, nullptr, 2, nullptr),
              OSI_OK);
    hostos::start_boot(firmware_boot_main);
    // Lets the tasks start and block first, so that their start-up is not counted as idle cost.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    double before = processCpuMs();
    auto d0 = hostos::scheduler_stats().dispatches;
    std::this_thread::sleep_for(std::chrono::seconds(5));
    double used = processCpuMs() - before;
    // 5 s are 5000 ms, so dividing by 50 gives per cent: 5 ms used is 0.1 %. The third blocked
    // task is the spawn task.
    std::printf("[ measure  ] idle 5 s, three blocked tasks: %.3f ms CPU (%.4f %%), %llu dispatches\n", used,
                used / 50.0, static_cast<unsigned long long>(hostos::scheduler_stats().dispatches - d0));
}

}  // namespace
