// What every call of the fake network processor shares: see fake_netproc.h and core.h.
#include "core.h"

#include <map>
#include <utility>

namespace fakenp {
namespace core {
namespace {

// Calls and events share one list, which keeps their order relative to each other; calls() leaves
// out the entries with an empty op.
struct LogLine {
    std::string op;  // empty: not a call (an event)
    std::string line;
};

// Matched by exact number in leave and kept until reset. Calls count from 1, so an nth of 0 never
// matches; it does not mean every call, as it does for faults.
struct Delivery {
    std::string op;
    unsigned nth;
    std::vector<wlan::Event> events;
    wlan::Timing timing;
};

struct State {
    // Guards all the members below and is not recursive: code run inside locked<State> must not
    // call a function here that locks it again, such as record.
    std::mutex lock;
    std::vector<LogLine> log;
    std::map<std::string, unsigned> counts;
    std::map<std::pair<std::string, unsigned>, long> faults;  // nth 0: every call
    std::vector<Delivery> deliveries;
    // One table for both owners, so a number cannot be open as TCP and UDP at once.
    std::map<int16_t, Owner> sockets;  // the numbers open
    int bad_closes = 0;
    std::map<std::string, uint32_t> hosts;
    std::vector<std::string> looked_up;
};

// No scheduler to yield to and no spawn task to post to.
class NoHost : public EventPath {
public:
    void preemption_point() override {}
    void deliver(const std::vector<wlan::Event> &events, wlan::Timing) override {
        for (const wlan::Event &ev : events) record("undelivered " + ev.label);
    }
    void settle() override {}
};

// Set before main by fake_netproc_host, where it is linked.
EventPath *g_path = nullptr;

}  // namespace

// Keeps the pointer without owning it or locking: the path must outlive the calls that use it and
// be in place before other threads make calls. Null brings back the NoHost path.
void install(EventPath *path) { g_path = path; }

EventPath &event_path() {
    static NoHost none;
    return g_path != nullptr ? *g_path : none;
}

Entry enter(const char *op, const std::string &line) {
    // Done before the lock is taken, since another task may run here and make calls of its own;
    // those then get the lower numbers.
    event_path().preemption_point();
    return locked<State>([&](State &s) {
        Entry e;
        e.nth = ++s.counts[op];
        s.log.push_back({op, line});
        // The exact number is tried first, then 0. With fail("sl_Send", -5) and fail("sl_Send", 3,
        // 2), calls 1, 2 and 3 get -5, 3 and -5. A fault is not used up.
        auto it = s.faults.find({op, e.nth});
        if (it == s.faults.end()) it = s.faults.find({op, 0});
        if (it != s.faults.end()) e.fault = it->second;
        return e;
    });
}

void leave(const char *op, unsigned nth) {
    // The matches are copied under the lock and delivered after it is released, because delivery
    // can call record or run callbacks that make calls, and both need the lock.
    const std::vector<Delivery> due = locked<State>([&](State &s) {
        std::vector<Delivery> v;
        for (const Delivery &d : s.deliveries)
            if (d.op == op && d.nth == nth) v.push_back(d);
        return v;
    });
    for (const Delivery &d : due) event_path().deliver(d.events, d.timing);
}

void record(const std::string &line) {
    locked<State>([&](State &s) { s.log.push_back({"", line}); });
}

void add_delivery(const std::string &op, unsigned nth, std::vector<wlan::Event> events,
                  wlan::Timing timing) {
    locked<State>([&](State &s) { s.deliveries.push_back({op, nth, std::move(events), timing}); });
}

std::optional<int16_t> open_lowest(Owner owner, int16_t limit) {
    return locked<State>([&](State &s) -> std::optional<int16_t> {
        // emplace leaves a taken number alone and reports false, so the search moves on. With 0, 1
        // and 2 open and 1 closed again, the next open gets 1. Search and claim share one hold of
        // the lock, so two threads cannot get the same number.
        for (int16_t sd = 0; sd < limit; ++sd)
            if (s.sockets.emplace(sd, owner).second) return sd;
        return std::nullopt;
    });
}

bool open_number(int16_t sd, Owner owner) {
    return locked<State>([&](State &s) { return s.sockets.emplace(sd, owner).second; });
}

std::optional<Owner> owner_of(int16_t sd) {
    return locked<State>([&](State &s) -> std::optional<Owner> {
        auto it = s.sockets.find(sd);
        if (it == s.sockets.end()) return std::nullopt;
        return it->second;
    });
}

void close_number(int16_t sd) {
    // Erasing a number that is not open does nothing; such closes are counted separately through
    // count_bad_close.
    locked<State>([&](State &s) { s.sockets.erase(sd); });
}

int open_count(Owner owner) {
    return locked<State>([&](State &s) {
        int n = 0;
        for (const auto &open : s.sockets) n += open.second == owner;
        return n;
    });
}

void count_bad_close() {
    locked<State>([](State &s) { ++s.bad_closes; });
}

int16_t look_up(const _i8 *hostname, uint16_t len, uint32_t *ip, uint8_t family) {
    // Null pointers are refused before the name is recorded; a wrong family is refused after it,
    // so that lookup still shows in looked_up().
    if (hostname == nullptr || ip == nullptr) return SL_EINVAL;
    // Takes exactly len bytes. "sms.example.com" matches with 15; with 16 the terminator becomes
    // part of the name and the lookup finds nothing.
    const std::string name(reinterpret_cast<const char *>(hostname), len);
    return locked<State>([&](State &s) -> int16_t {
        s.looked_up.push_back(name);
        if (family != SL_AF_INET) return SL_EINVAL;
        auto it = s.hosts.find(name);
        if (it == s.hosts.end()) return SL_NET_APP_DNS_NOT_FOUND;
        *ip = it->second;
        return 0;
    });
}

}  // namespace core

using core::locked;
using core::State;

void reset() {
    // Must come first and without the lock: a late delivery would otherwise write into the fresh
    // log, and it needs the lock to do so.
    core::event_path().settle();
    locked<State>([](State &s) {
        s.log.clear();
        s.counts.clear();
        s.faults.clear();
        s.deliveries.clear();
        s.sockets.clear();
        s.bad_closes = 0;
        s.hosts.clear();
        s.looked_up.clear();
    });
    // The areas follow the clearing above so that a fault set as a default, like the -1 of
    // sl_WlanDisconnect, is not wiped. The lock is free again by now, as fail takes it.
    sockets::detail::reset();
    device::detail::reset();
    wlan::detail::reset();
}

void fail(const std::string &op, long status, unsigned nth) {
    locked<State>([&](State &s) { s.faults[{op, nth}] = status; });
}

int count(const std::string &op) {
    return locked<State>([&](State &s) {
        // find is used so that asking about an op never called gives 0 without adding an entry.
        auto it = s.counts.find(op);
        return it == s.counts.end() ? 0 : static_cast<int>(it->second);
    });
}

std::vector<std::string> calls() {
    return locked<State>([](State &s) {
        std::vector<std::string> names;
        for (const core::LogLine &l : s.log)
            if (!l.op.empty()) names.push_back(l.op);
        return names;
    });
}

std::vector<std::string> log() {
    return locked<State>([](State &s) {
        std::vector<std::string> lines;
        for (const core::LogLine &l : s.log) lines.push_back(l.line);
        return lines;
    });
}

int bad_closes() {
    return locked<State>([](State &s) { return s.bad_closes; });
}

void add_host(const std::string &name, uint32_t ip) {
    locked<State>([&](State &s) { s.hosts[name] = ip; });
}

void forget_hosts() {
    locked<State>([](State &s) { s.hosts.clear(); });
}

std::vector<std::string> looked_up() {
    return locked<State>([](State &s) { return s.looked_up; });
}

}  // namespace fakenp
