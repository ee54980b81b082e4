// The host's part of the OS cases: each case is one GoogleTest test, run in a director
// task on a clean OS layer, heap and fault table. A task made ready or a line raised
// takes the CPU at the caller's next platform call here, so settle() is one.
#include <stdio.h>
#include <string.h>

#include "host_faults.h"
#include "host_heap.h"
#include "host_os.h"
#include "os_case.h"

namespace oscase {

namespace {

bool g_masked = false;

void clean() {
    hostos::reset();  // before the heap, so OS objects give their charges back
    hostfaults::clear();
    hostheap::reset();
}

}  // namespace

void settle() { hostos::preemption_point(); }

void raiseLine(int line) {
    hostos::raise_interrupt(line);
    if (!g_masked) settle();
}

void enableLine(int line, bool enabled) { hostos::enable_interrupt(line, enabled); }

// Raised lines wait for the raising task's next platform call: the mask is that call
// held back.
Masked::Masked() : saved_(g_masked ? 1 : 0) { g_masked = true; }

Masked::~Masked() {
    g_masked = saved_ != 0;
    if (!g_masked) settle();
}

uint32_t ticks() { return static_cast<uint32_t>(hostos::now_ms()); }

uint32_t switches() {
    const hostos::SchedulerStats s = hostos::scheduler_stats();
    return static_cast<uint32_t>(s.dispatches + s.interrupts);
}

size_t heapInUse() { return hostheap::in_use(); }

void heapReserve(size_t bytes) { hostheap::reserve(bytes); }

void checkEndedTask(const char *name) {
    hostos::TaskStats st;
    expect(hostos::task_stats_by_name(name, &st) && st.ended, "the ended task is listed");
}

void portFail(const char *line) { ADD_FAILURE() << line; }

void portSay(const char *line) { fputs(line, stdout); }

void runOnHost(const char *name) {
    const Case *found = nullptr;
    for (unsigned n = 0; n < caseCount(); ++n) {
        if (strcmp(caseAt(n).name, name) == 0) found = &caseAt(n);
    }
    ASSERT_NE(found, nullptr) << name;
    clean();
    const bool ran = hostos::run_firmware(
        [found] {
            if (!expect(makeQueues(), "the queues")) return;
            runCase(*found);
        },
        kDirector);
    EXPECT_TRUE(ran) << "the case did not finish in time";
    clean();
}

}  // namespace oscase
