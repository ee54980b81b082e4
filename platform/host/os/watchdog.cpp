// The host's watchdog: a thread of its own counts device time since the last feed and,
// past the bound, makes the reset the program set (re-executing the image), as the
// chip's watchdog resets the chip whatever its tasks are doing.
#include "watchdog.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "host_os.h"
#include "host_watchdog.h"

namespace {

std::mutex g_lock;
std::function<void()> g_reset;
std::atomic<bool> g_running{false};
std::atomic<unsigned long> g_boundMs{0};
std::atomic<uint64_t> g_fedAt{0};  // device ms of the last feed
bool g_threadStarted = false;

uint64_t deviceMs() { return static_cast<uint64_t>(static_cast<double>(hostos::now_ms()) / hostos::time_scale()); }

void watch() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (!g_running.load()) continue;
        const uint64_t since = deviceMs() - g_fedAt.load();
        if (since <= g_boundMs.load()) continue;
        std::function<void()> reset;
        {
            std::lock_guard<std::mutex> g(g_lock);
            reset = g_reset;
        }
        g_running = false;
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
    g_boundMs = ulBoundMs;
    g_running = false;
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_threadStarted) {
        g_threadStarted = true;
        std::thread(watch).detach();
    }
}

extern "C" void Watchdog_Feed(void) {
    hostos::preemption_point();
    g_fedAt = deviceMs();
    g_running = true;
}

extern "C" void Watchdog_Rest(void) {
    hostos::preemption_point();
    g_running = false;
}
