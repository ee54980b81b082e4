// The platform's fault table: which operation fails, with what, on which call.
#include "host_faults.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

namespace {

struct Fault {
    long status;
    unsigned nth;  // 0: every call
};

std::mutex g_lock;
std::map<std::string, std::vector<Fault>> g_faults;
// Counted from the start or the last clear(), not from when a fault was added, so a numbered fault
// added after its call has passed does not fire.
std::map<std::string, unsigned> g_calls;

}  // namespace

namespace hostfaults {

// Appends without replacing: hit() takes the first match in the order added, so an every-call
// fault hides those added after it.
void add(const std::string &op, long status, unsigned nth) {
    std::lock_guard<std::mutex> g(g_lock);
    g_faults[op].push_back(Fault{status, nth});
}

// The call count stays, so a fault added later still counts the earlier calls.
void remove(const std::string &op) {
    std::lock_guard<std::mutex> g(g_lock);
    g_faults.erase(op);
}

void clear() {
    std::lock_guard<std::mutex> g(g_lock);
    g_faults.clear();
    g_calls.clear();
}

// "op=-3@2" gives status -3 on the second call of op; without "@2" nth stays 0. The table changes
// only once the whole text has parsed.
bool add_from_text(const std::string &text, std::string *error) {
    auto eq = text.find('=');
    if (eq == std::string::npos || eq == 0) {
        if (error) *error = "fault '" + text + "': expected OPERATION=STATUS[@CALL]";
        return false;
    }
    std::string op = text.substr(0, eq);
    std::string rest = text.substr(eq + 1);
    std::string statusText = rest;
    unsigned nth = 0;
    auto at = rest.find('@');
    if (at != std::string::npos) {
        statusText = rest.substr(0, at);
        std::string callText = rest.substr(at + 1);
        char *end = nullptr;
        unsigned long n = std::strtoul(callText.c_str(), &end, 10);
        // strtoul wraps "-1" to a huge value, which the upper bound refuses; the bound also keeps
        // the cast to unsigned lossless.
        if (callText.empty() || *end != '\0' || n == 0 || n > 1000000) {
            if (error) *error = "fault '" + text + "': the call number must be 1 or more";
            return false;
        }
        nth = static_cast<unsigned>(n);
    }
    char *end = nullptr;
    long status = std::strtol(statusText.c_str(), &end, 10);
    // Tested before the number check, which would refuse the word.
    if (statusText == "hang") {
        status = kHang;
    } else if (statusText.empty() || *end != '\0') {
        if (error) *error = "fault '" + text + "': the status must be a number";
        return false;
    }
    add(op, status, nth);
    return true;
}

bool hit(const char *op, long *status) {
    std::lock_guard<std::mutex> g(g_lock);
    // Counted before the lookup, so calls without a fault count too and the first is 1.
    unsigned call = ++g_calls[op];
    auto it = g_faults.find(op);
    if (it == g_faults.end()) return false;
    for (const Fault &f : it->second) {
        if (f.nth == 0 || f.nth == call) {
            if (status) *status = f.status;
            return true;
        }
    }
    return false;
}

namespace {
// Read without g_lock; clear() leaves it set.
std::atomic<bool> g_hangsReleased{false};
}  // namespace

void release_hangs() { g_hangsReleased = true; }
bool hangs_released() { return g_hangsReleased.load(); }

unsigned calls(const std::string &op) {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_calls.find(op);
    return it == g_calls.end() ? 0 : it->second;
}

}  // namespace hostfaults
