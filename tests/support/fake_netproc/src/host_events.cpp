// The fake network processor on the host's one-CPU scheduler (object library
// fake_netproc_host): every call is a preemption point, and the events scripted after a
// call reach the firmware's callbacks through the spawn task, as on the chip. See
// fake_netproc/wlan.h for the two timings.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core.h"
#include "host_os.h"

namespace fakenp::wlan {
namespace {

class HostPath : public core::EventPath {
public:
    HostPath() { core::install(this); }
    ~HostPath() override { core::install(nullptr); }

    void preemption_point() override { hostos::preemption_point(); }

    void deliver(const std::vector<Event> &events, Timing timing) override {
        if (timing == Timing::DuringCall) {
            // The task waits inside the call while the spawn task runs the callbacks.
            hostos::run_released([&] {
                unsigned target = 0;
                {
                    std::lock_guard<std::mutex> g(lock_);
                    target = dispatched_;
                }
                for (const Event &ev : events) {
                    if (post(ev)) ++target;
                }
                std::unique_lock<std::mutex> l(lock_);
                if (!done_.wait_for(l, std::chrono::seconds(5), [&] { return dispatched_ >= target; })) {
                    core::record("dispatch timed out");
                }
            });
        } else {
            std::lock_guard<std::mutex> g(lock_);
            posters_.emplace_back([this, events] {
                std::this_thread::sleep_for(std::chrono::milliseconds(kLaterMs));
                for (const Event &ev : events) post(ev);
            });
        }
    }

    void settle() override {
        std::vector<std::thread> posters;
        {
            std::lock_guard<std::mutex> g(lock_);
            posters.swap(posters_);
        }
        for (std::thread &t : posters) t.join();
    }

private:
    // Posts ev to the spawn task; false (and logged) if there is none.
    bool post(const Event &ev) {
        if (hostos::post_to_spawn([this, ev] { dispatch(ev); })) return true;
        core::record("undelivered " + ev.label);
        return false;
    }

    void dispatch(const Event &ev) {
        core::record("event " + ev.label);
        // Callbacks take a writable record, as the driver hands them its own.
        Event copy = ev;
        switch (copy.kind) {
        case Event::Kind::Wlan: SimpleLinkWlanEventHandler(&copy.wlan); break;
        case Event::Kind::NetApp: SimpleLinkNetAppEventHandler(&copy.netapp); break;
        case Event::Kind::Sock: SimpleLinkSockEventHandler(&copy.sock); break;
        }
        std::lock_guard<std::mutex> g(lock_);
        ++dispatched_;
        done_.notify_all();
    }

    std::mutex lock_;
    std::condition_variable done_;
    unsigned dispatched_ = 0;
    std::vector<std::thread> posters_;
};

// Installed before main, in every test that links this object.
HostPath g_host_path;

}  // namespace
}  // namespace fakenp::wlan
