#include "idle.h"

#include <chrono>
#include <thread>

#include "host_console.h"
#include "host_netproc.h"
#include "host_os.h"

namespace hostprogram {

std::string idle_answer(unsigned timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // The firmware and the network processor are looked at apart; the same dispatch and
        // interrupt counts on both sides of the look mean nothing ran in between.
        const hostos::SchedulerStats before = hostos::scheduler_stats();
        if (hostos::quiescent() && hostnetproc::idle() && hostos::quiescent()) {
            const hostos::SchedulerStats after = hostos::scheduler_stats();
            if (after.dispatches == before.dispatches && after.interrupts == before.interrupts)
                return "idle console " + std::to_string(hostconsole::written());
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return "error busy after " + std::to_string(timeout_ms) + " ms";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string settings_sync_answer() {
    std::string error;
    if (!hostnetproc::sync_settings(&error)) return "error " + error;
    return "ok";
}

}  // namespace hostprogram
