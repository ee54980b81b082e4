// The OS cases that run on every target: one body per case, built into the host's
// GoogleTest binary (one test each, on a clean OS layer) and into the Cortex-M4 test
// image (one boot runs them all from a director task). No exceptions, no heap of the
// cases' own, so a body means the same on both.
//
//   OS_CASE(Name, "what it shows") { ... expect(ok, "why"); expectLog("a b"); ... }
//
// A body runs in the director task (priority kDirector) with g_queue (one int) and
// g_done (four ints) made for it. Other contexts record what they do with note(); the
// director compares the record with expectLog.
#ifndef DOORBELL_TESTS_OS_CASE_H
#define DOORBELL_TESTS_OS_CASE_H

#include <stddef.h>
#include <stdint.h>

#include "os_layer.h"

namespace oscase {

constexpr unsigned long kDirector = 8;
constexpr int kLineA = 40;  // firmware interrupt numbers for the test handlers
constexpr int kLineB = 41;

extern OsiMsgQ_t g_queue;  // one int
extern OsiMsgQ_t g_done;   // what signalDone writes

// ---- the record and the checks ----
void note(const char *what);
void clearLog();
// A failure of the running case when !ok; returns ok.
bool expect(bool ok, const char *why);
// The record so far must be exactly want (events separated by one space).
bool expectLog(const char *want);
// Prints a line beside the results (figures of a case).
void say(const char *format, unsigned a, unsigned long b);

// ---- helpers on the OS layer ----
// Creates a task (a failure of the case when it cannot) and lets it run if it outranks
// the caller.
OsiTaskHandle spawnTask(P_OSI_TASK_ENTRY entry, const char *name, unsigned long priority, void *arg = nullptr,
                        unsigned short stack = 1024);
void signalDone();
// Waits for n signalDone calls (bounded).
bool waitDone(int n);

// ---- what each target supplies (os_case_host.cpp, the M4 runner) ----
// Lets what the caller's last OS call made ready, or raised, take the CPU: on the
// Cortex-M4 that happens at once, on the host at the caller's next platform call.
void settle();
// Raises a registered line as a pin would; its handler runs at once unless Masked.
void raiseLine(int line);
void enableLine(int line, bool enabled);
// Interrupts held off while it lives; what was raised runs when it ends.
class Masked {
public:
    Masked();
    ~Masked();
    Masked(const Masked &) = delete;
    Masked &operator=(const Masked &) = delete;

private:
    uint32_t saved_;
};
// Milliseconds of real time (the tick on the M4).
uint32_t ticks();
// Context switches so far: a call that waited has let another context run.
uint32_t switches();
size_t heapInUse();
// Takes bytes out of the heap, largest blocks first; 0 gives them back.
void heapReserve(size_t bytes);
// Checks that the ended task of this name is still listed and, where the port paints
// stacks, that its mark shows its 1 KiB frame and the system stack has a mark.
void checkEndedTask(const char *name);
// A failure line of the running case, and any other line of the results.
void portFail(const char *line);
void portSay(const char *line);

// ---- the registry ----
struct Case {
    const char *name;
    const char *title;
    void (*body)();
};
// Every OS_CASE of the image, in the order they were registered.
unsigned caseCount();
const Case &caseAt(unsigned n);
// Runs one case's body in the calling director task: clears the record first. True when
// it passed. report: the target's failure line.
bool runCase(const Case &c);
int failures();

struct Registration {
    Registration(const char *name, const char *title, void (*body)());
};

// Creates g_queue and g_done; false when the heap cannot have them.
bool makeQueues();

}  // namespace oscase

#if defined(OS_CASE_HOST)
#include <gtest/gtest.h>
namespace oscase {
// Runs the case on a clean host OS layer in a director task; test failures as gtest's.
void runOnHost(const char *name);
}  // namespace oscase
#define OS_CASE(Name, Title)                                                        \
    static void os_case_##Name();                                                   \
    static const ::oscase::Registration os_case_reg_##Name{#Name, Title, os_case_##Name}; \
    TEST(OnEveryTarget, Name) { ::oscase::runOnHost(#Name); }                       \
    static void os_case_##Name()
#else
#define OS_CASE(Name, Title)                                                        \
    static void os_case_##Name();                                                   \
    static const ::oscase::Registration os_case_reg_##Name{#Name, Title, os_case_##Name}; \
    static void os_case_##Name()
#endif

#endif
