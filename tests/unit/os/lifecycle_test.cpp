// The spawn task, shutdown and repeated runs in one process.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "os_fixture.h"

// Declared by hand to match the definitions in firmware_loop.cpp. With C linkage the linker does
// not compare parameter types, so a change there must be repeated here.
extern "C" void firmware_sleep_loop(unsigned *rounds);
extern "C" void firmware_poll_loop(unsigned *rounds, unsigned *flag);
extern "C" void firmware_boot_main(void);

namespace {

class Spawn : public OsTest {};

// Three host threads post 50 items each, and the single spawn task works through all 150. The
// counters are plain ints because only that work changes them while it runs.
TEST_F(Spawn, RunsPostedWorkInOrderOneAtATimeFromAnyThread) {
    static int running, maxRunning;
    running = maxRunning = 0;
    static std::vector<int> order[3];
    for (auto &o : order) o.clear();
    ASSERT_TRUE(hostos::run_firmware([] {
        std::vector<std::thread> posters;
        for (int p = 0; p < 3; ++p) {
            posters.emplace_back([p] {
                for (int i = 0; i < 50; ++i) {
                    ASSERT_TRUE(hostos::post_to_spawn([p, i] {
                        maxRunning = std::max(maxRunning, ++running);
                        // If a second item could start during this call, running would reach 2 and
                        // maxRunning would record it.
                        osi_Sleep(0);  // a platform call in the middle of the work
                        order[p].push_back(i);
                        --running;
                    }));
                }
            });
        }
        for (auto &t : posters) t.join();
        // Posted from a task too; the spawn task outranks it and runs at the next call.
        ASSERT_TRUE(hostos::post_to_spawn([] { note("last item"); }));
        note("task posted");
        osi_Sleep(1);
        note("task done");
    }));
    EXPECT_EQ(maxRunning, 1);
    // Order is promised per poster only, since the three threads may interleave in any way. Each
    // list must therefore read 0 to 49.
    for (auto &o : order) {
        ASSERT_EQ(o.size(), 50u);
        for (int i = 0; i < 50; ++i) EXPECT_EQ(o[static_cast<size_t>(i)], i);
    }
    EXPECT_EQ(log(), (Events{"task posted", "last item", "task done"}));
}

TEST_F(Spawn, WorkPostedBeforeStartWaitsForIt) {
    EXPECT_FALSE(hostos::post_to_spawn([] {})) << "no spawn task yet";
    ASSERT_EQ(VStartSimpleLinkSpawnTask(9), OSI_OK);
    // Static, because the posted work has no captures and runs outside this function's stack
    // frame.
    static OsiMsgQ_t done;
    ASSERT_EQ(osi_MsgQCreate(&done, queue_name("done"), sizeof(int), 1), OSI_OK);
    static std::string name;
    ASSERT_TRUE(hostos::post_to_spawn([] {
        name = hostos::current_task_name();
        int one = 1;
        osi_MsgQWrite(&done, &one, 0);
    }));
    int got = 0;
    // This thread is no task, so it can wait on the queue although the scheduler has not started.
    // The 20 ms give wrongly started work time to show itself.
    EXPECT_EQ(osi_MsgQRead(&done, &got, 20), OSI_TIMEOUT) << "spawn work ran before osi_start";
    // The boot function never returns, so it has to run apart from this thread, which goes on to
    // wait for the message. The work sets name before it writes, so a successful read means that
    // name is ready.
    hostos::start_boot(firmware_boot_main);
    ASSERT_EQ(osi_MsgQRead(&done, &got, 5000), OSI_OK);
    hostos::reset();
    EXPECT_EQ(name, "spawn");
}

class Shutdown : public OsTest {};

// Tasks blocked, sleeping, polling and inside run_released all stop; the loops are
// compiled like firmware (no exceptions), so stopping unwinds through such frames.
TEST_F(Shutdown, StopsEveryKindOfTaskAndTheNextRunStartsClean) {
    // The task entries have no captures and need statics. never stays 0, which keeps the polling
    // loop from ending by itself.
    static unsigned sleeps, polls, never;
    sleeps = polls = never = 0;
    static OsiMsgQ_t q;
    auto start = hostos::now_ms();
    // The body runs at priority 3 with a limit of 300 ms. Sleeper (4) and reader (5) outrank it,
    // while the poller (2) gets the CPU only when the others are waiting.
    bool finished = hostos::run_firmware(
        [] {
            ASSERT_EQ(osi_MsgQCreate(&q, queue_name("q"), 4, 1), OSI_OK);
            osi_TaskCreate([](void *) { firmware_sleep_loop(&sleeps); }, task_name("sleeper"), 2048, nullptr, 4,
                           nullptr);
            osi_TaskCreate([](void *) { firmware_poll_loop(&polls, &never); }, task_name("poller"), 2048, nullptr, 2,
                           nullptr);
            osi_TaskCreate(
                [](void *) {
                    int m;
                    osi_MsgQRead(&q, &m, OSI_WAIT_FOREVER);
                },
                task_name("reader"), 2048, nullptr, 5, nullptr);
            // The body gives up the CPU during this host sleep, so even the lower-priority poller
            // can run.
            hostos::run_released([] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
            for (;;) osi_Sleep(10);  // never returns: run_firmware times out
        },
        3, 300);
    EXPECT_FALSE(finished);
    // A wide margin over the 300 ms limit: it catches a stop that hangs without failing on a slow
    // host.
    EXPECT_LT(hostos::now_ms() - start, 5000u);
    EXPECT_GT(sleeps, 0u);
    EXPECT_GT(polls, 0u);
    EXPECT_EQ(hostheap::in_use(), 0u) << "stacks of stopped tasks stay charged";

    std::string name;
    EXPECT_TRUE(hostos::run_firmware([&] { name = hostos::current_task_name(); }));
    EXPECT_EQ(name, "firmware");
}

TEST_F(Shutdown, ManyRunsInOneProcess) {
    for (int run = 0; run < 20; ++run) {
        int value = 0;
        ASSERT_TRUE(hostos::run_firmware([&] {
            OsiMsgQ_t q = nullptr;
            ASSERT_EQ(osi_MsgQCreate(&q, queue_name("q"), sizeof(int), 1), OSI_OK);
            // Capturing q by reference works because the body stays in the read below until this
            // work has written.
            ASSERT_TRUE(hostos::post_to_spawn([&q] {
                int v = 5;
                osi_MsgQWrite(&q, &v, 0);
            }));
            ASSERT_EQ(osi_MsgQRead(&q, &value, OSI_WAIT_FOREVER), OSI_OK);
        }));
        ASSERT_EQ(value, 5) << "run " << run;
        // The body never deletes its queue, so the end of each run must return that charge, or 20
        // runs would add up.
        ASSERT_EQ(hostheap::in_use(), 0u) << "run " << run;
    }
}

}  // namespace

