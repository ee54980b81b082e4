// The host's watchdog: a thread of its own counts device time since the last feed and,
// past the bound, makes the reset the program set (re-executing the image), as the
// chip's watchdog resets the chip whatever its tasks are doing.
#include "watchdog.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "host_os.h"
#include "host_watchdog.h"

namespace {

// Never destroyed: the watch thread still waits on them while the program exits, and
// destroying a condition variable with a waiter on it blocks the exit.
std::mutex &g_lock = *new std::mutex;
std::condition_variable &g_wake = *new std::condition_variable;  // a rest ended, or the bound may have come
std::function<void()> g_reset;
std::atomic<bool> g_running{false};
std::atomic<unsigned long> g_boundMs{0};
std::atomic<uint64_t> g_fedAt{0};  // device ms of the last feed
bool g_threadStarted = false;

uint64_t deviceMs() { return static_cast<uint64_t>(static_cast<double>(hostos::now_ms()) / hostos::time_scale()); }

// Sleeps until the bound can have passed (or a rest ends), never polling: an idle door
// bell costs the host no wake-ups. The device's time is read without g_lock held: reading
// it may wait for the scheduler, whose CPU a feeding task holds.
void watch() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(g_lock);
            g_wake.wait(lock, [] { return g_running.load(); });
        }
        const uint64_t since = deviceMs() - g_fedAt.load();
        if (since <= g_boundMs.load()) {
            const double left_device_ms = static_cast<double>(g_boundMs.load() - since) + 1.0;
            const auto left = std::chrono::microseconds(
                static_cast<long long>(left_device_ms * 1000.0 * hostos::time_scale()) + 1);
            std::unique_lock<std::mutex> lock(g_lock);
            // A feed in between only moves the deadline later: the next turn looks again.
            g_wake.wait_for(lock, left);
            continue;
        }
        std::function<void()> reset;
        {
            std::lock_guard<std::mutex> g(g_lock);
            if (!g_running.load()) continue;  // rested meanwhile
            reset = g_reset;
            g_running = false;
        }
        if (reset) reset();
    }
}

}  // namespace

namespace hostwatchdog {

void set_reset(std::function<void()> reset) {
    std::lock_guard<std::mutex> g(g_lock);
    g_reset = std::move(reset);
}

bool running() { return g_running.load(); }

}  // namespace hostwatchdog

extern "C" void Watchdog_Start(unsigned long ulBoundMs) {
    hostos::preemption_point();
    std::lock_guard<std::mutex> g(g_lock);
    g_boundMs = ulBoundMs;
    g_running = false;
    if (!g_threadStarted) {
        g_threadStarted = true;
        std::thread(watch).detach();
    }
}

extern "C" void Watchdog_Feed(void) {
    hostos::preemption_point();
    const uint64_t now = deviceMs();
    bool was_running;
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_fedAt = now;
        was_running = g_running.exchange(true);
    }
    // A running watch wakes at its old deadline and finds the feed; a rested one now.
    if (!was_running) g_wake.notify_one();
}

extern "C" void Watchdog_Rest(void) {
    hostos::preemption_point();
    std::lock_guard<std::mutex> g(g_lock);
    g_running = false;
}
