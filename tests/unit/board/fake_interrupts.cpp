/*
 * Keeps a table of handlers and enabled lines by interrupt number and logs each registration,
 * enable and raise as text. A raise goes straight to its handler, or into a queue while deferral
 * is on, and deliver() empties that queue through the same check of the line. All state is global
 * and unlocked, so it lasts from test to test until reset() clears it.
 */
#include "fake_interrupts.h"

#include <cstdio>
#include <deque>
#include <map>

#include "buttons.h"
#include "host_os.h"
#include "os_layer.h"

namespace {

std::map<int, P_OSI_INTR_ENTRY> g_handlers;
std::map<int, bool> g_enabled;
std::vector<std::string> g_events;
std::deque<int> g_pending;
bool g_defer = false;
std::function<void()> g_onEnable;

// The button of the board's table whose port handler this is.
const char *nameOf(P_OSI_INTR_ENTRY h) {
    for (const ButtonInfo &b : kBoardButtons) {
        if (h == b.portHandler) return b.name;
    }
    return "?";
}

void run(int n) {
    auto h = g_handlers.find(n);
    // A number never enabled or registered reads as disabled, since the map creates a false entry
    // for it.
    if (h != g_handlers.end() && g_enabled[n]) h->second();
}

}  // namespace

namespace fakeirq {

void reset() {
    g_handlers.clear();
    g_enabled.clear();
    g_events.clear();
    g_pending.clear();
    g_defer = false;
    g_onEnable = nullptr;
}

std::vector<std::string> events() { return g_events; }
void clear_events() { g_events.clear(); }
void defer(bool on) { g_defer = on; }
void on_next_enable(std::function<void()> hook) { g_onEnable = std::move(hook); }

void deliver() {
    std::deque<int> pending;
    // The queue is taken over first, so a raise that a handler makes during delivery waits for the
    // next deliver().
    pending.swap(g_pending);
    for (int n : pending) {
        if (g_enabled[n]) {
            run(n);
        } else {
            g_pending.push_back(n);  // stays pending while its line is disabled
        }
    }
}

}  // namespace fakeirq

namespace hostos {

void preemption_point() {}

// A raise stays pending across a disable and re-enable: the worst case the driver must
// cope with.
void raise_interrupt(int n) {
    g_events.push_back("raise " + std::to_string(n));
    if (g_defer) {
        g_pending.push_back(n);
    } else {
        run(n);
    }
}

void enable_interrupt(int n, bool enabled) {
    g_events.push_back("enable " + std::to_string(n) + (enabled ? " on" : " off"));
    g_enabled[n] = enabled;
    if (enabled && g_onEnable) {
        // The hook is cleared before it runs, so an enable made inside it cannot start it again.
        auto hook = std::move(g_onEnable);
        g_onEnable = nullptr;
        hook();
    }
}

}  // namespace hostos

extern "C" OsiReturnVal_e osi_InterruptRegister(int iIntrNum, P_OSI_INTR_ENTRY pEntry,
                                                unsigned char ucPriority) {
    char text[64];
    std::snprintf(text, sizeof text, "register %d %s 0x%x", iIntrNum, nameOf(pEntry), ucPriority);
    g_events.push_back(text);
    g_handlers[iIntrNum] = pEntry;
    // Registering also opens the line, without logging an enable.
    g_enabled[iIntrNum] = true;
    return OSI_OK;
}
