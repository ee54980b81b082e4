// The OS cases on the Cortex-M4 kernel under QEMU: the cases every target runs
// (tests/unit/os/suite), then the ones of this port's own (semaphores, device time at
// a time scale), and the port's part of the case layer. One boot runs every case from
// a director task; each case prints "ok NAME" or "FAIL NAME: why" on the console and
// the run's exit status (semihosting) is the number of failed cases.
#include <stdio.h>
#include <string.h>

#include "console.h"
#include "cortex_m4.h"
#include "os_case.h"
#include "os_layer.h"
#include "qemu_port.h"

using namespace oscase;

// ---- the port's part of the case layer ----
namespace oscase {

// A task made ready, or a line raised, takes the CPU at once here.
void settle() {}

void raiseLine(int line) { qport_raise_interrupt(line); }

void enableLine(int line, bool enabled) { qport_enable_interrupt(line, enabled ? 1 : 0); }

Masked::Masked() : saved_(qport_mask()) {}

Masked::~Masked() { qport_unmask(saved_); }

uint32_t ticks() { return qport_ticks(); }

uint32_t switches() { return qport_switches(); }

size_t heapInUse() { return qport_heap_in_use(); }

void heapReserve(size_t bytes) { qport_heap_reserve(bytes); }

void checkEndedTask(const char *name) {
    QportTaskInfo info{};
    bool found = false;
    for (unsigned n = 0; qport_task_info(n, &info); ++n) {
        if (strcmp(info.name, name) == 0) {
            found = true;
            break;
        }
    }
    expect(found && info.ended, "the ended task is listed");
    expect(info.stack_used >= 1024 && info.stack_used < 2048, "the high-water mark of a 1 KiB frame");
    expect(qport_system_stack_used() > 0 && qport_system_stack_used() < qport_system_stack_bytes(),
           "the system stack's mark");
}

void portFail(const char *line) { Report("%s", line); }

void portSay(const char *line) { Report("%s", line); }

}  // namespace oscase

namespace {

// ---- semaphores ----
QportSem g_sem = QPORT_SEM_INIT(0);

// t-got appears only if the take succeeds. The done signal comes either way, so a time-out shows
// up as a wrong log and not as a hang.
void semTaker(void *) {
    note("t-wait");
    if (qport_sem_take(&g_sem, 1000) == OSI_OK) note("t-got");
    signalDone();
}

void semGivingHandler() { qport_sem_give(&g_sem); }

}  // namespace

OS_CASE(Semaphores, "a semaphore given by a handler wakes its waiter at once; a take times out") {
    spawnTask(semTaker, "taker", kDirector + 1);  // blocks in its take
    expect(osi_InterruptRegister(kLineA, semGivingHandler, 0x20) == OSI_OK, "register");
    note("D1");
    raiseLine(kLineA);
    note("D2");
    expect(waitDone(1), "taker");
    expectLog("t-wait D1 t-got D2");
    uint32_t t0 = qport_ticks();
    expect(qport_sem_take(&g_sem, 15) == OSI_TIMEOUT, "an empty semaphore");
    expect(qport_ticks() - t0 >= 15, "the take's wait was shorter than its time-out");
    qport_sem_give(&g_sem);
    qport_sem_give(&g_sem);
    expect(qport_sem_take(&g_sem, 0) == OSI_OK && qport_sem_take(&g_sem, 0) == OSI_OK, "two gives, two takes");
    expect(qport_sem_take(&g_sem, 0) == OSI_TIMEOUT, "a third take");
    osi_InterruptDeRegister(kLineA);
}

namespace {

// ---- device time at a time scale ----

// Real ticks and device milliseconds read as one pair.
void readClocks(uint32_t *real, uint32_t *device) {
    QportCritical c;
    *real = qport_ticks();
    *device = osi_GetTickCount();
}

}  // namespace

OS_CASE(DeviceTime, "device time runs at the time scale; the port's own bounds stay real") {
    struct {
        const char *text;
        bool taken;
    } const scales[] = {{"0.01", true}, {".5", true}, {"1", true}, {"1.000000", true}, {"0", false},
                        {"1.5", false}, {"2", false}, {"", false}, {"0.0000001", false}, {"0.5.1", false},
                        {"-0.5", false}, {"1e-2", false}, {"0.01 ", false}};
    for (const auto &s : scales) {
        if ((qport_set_time_scale(s.text) != 0) != s.taken) {
            Report("  (scale '%s')\n", s.text);
            expect(false, s.taken ? "a good scale refused" : "a bad scale taken");
        }
    }
    expect(qport_set_time_scale("0.01") == 1, "scale 0.01");
    uint32_t num = 0, den = 0;
    qport_time_scale(&num, &den);
    expect(num == 1 && den == 100, "0.01 in lowest terms");

    // A 2000 ms sleep at 0.01: about 20 ticks of real time, and every real tick is
    // exactly 100 device milliseconds.
    uint32_t r0, d0, r1, d1;
    readClocks(&r0, &d0);
    osi_Sleep(2000);
    readClocks(&r1, &d1);
    const uint32_t real = r1 - r0, device = d1 - d0;
    Report("  (sleep 2000 at 0.01: %lu real ticks, %lu device ms)\n", static_cast<unsigned long>(real),
           static_cast<unsigned long>(device));
    expect(device >= 2000, "the sleep was shorter than asked in device time");
    expect(real >= 20 && real < 1000, "the sleep did not follow the scale");
    expect(device == 100 * real, "device time is not 100 times the real ticks");

    // A queue's time-out is device time; a semaphore's (the link's bound) is real.
    int v = 0;
    readClocks(&r0, &d0);
    expect(osi_MsgQRead(&g_queue, &v, 2000) == OSI_TIMEOUT, "an empty queue's read");
    readClocks(&r1, &d1);
    expect(d1 - d0 >= 2000 && r1 - r0 < 1000, "the read's time-out did not follow the scale");
    readClocks(&r0, &d0);
    expect(qport_sem_take(&g_sem, 15) == OSI_TIMEOUT, "an empty semaphore");
    readClocks(&r1, &d1);
    expect(r1 - r0 >= 15, "the take's real bound was scaled");

    // A fractional scale keeps its remainder: 0.3 is 10 ms every 3 ticks, never 3 ms a
    // tick rounded.
    expect(qport_set_time_scale("0.3") == 1, "scale 0.3");
    readClocks(&r0, &d0);
    osi_Sleep(1000);
    readClocks(&r1, &d1);
    const uint32_t tenths = 10 * (r1 - r0), thirds = 3 * (d1 - d0);
    expect(thirds + 3 > tenths && thirds < tenths + 3, "device time drifted from 10/3 ms a tick");
    expect(d1 - d0 >= 1000, "the sleep at 0.3 was short");

    expect(qport_set_time_scale("1") == 1, "back to 1");
    readClocks(&r0, &d0);
    osi_Sleep(30);
    readClocks(&r1, &d1);
    expect(r1 - r0 >= 30 && d1 - d0 == r1 - r0, "at scale 1 device time is real time");
}

// The port's microsecond clock times the link's calls: each a send, then a wait that the
// receive interrupt ends (a sleep of the idle task, its tick stopped, as often as not).
OS_CASE(Microseconds, "the microsecond clock never goes back and keeps with the ticks across sleeps") {
    const uint64_t m0 = qport_micros();
    const uint32_t t0 = qport_ticks();
    uint64_t last = m0;
    unsigned backwards = 0, shortSleeps = 0;
    for (unsigned i = 0; i < 400; ++i) {
        const uint64_t before = qport_micros();
        // Sleeps of 1 to 4 ms: a tick's wait, and tickless sleeps ending within a tick.
        const uint32_t ms = 1 + i % 4;
        osi_Sleep(ms);
        const uint64_t after = qport_micros();
        // A tick's grain at each end: the ticks are counted as the clock runs, a tick
        // taken a little late or early counting as one.
        if (after + 2000 < before + 1000ULL * ms) ++shortSleeps;
        if (before < last || after < before) ++backwards;
        last = after;
        // Readings close together up to the next tick and past it, as a call's send and
        // its short wait.
        for (const uint32_t t = qport_ticks(); qport_ticks() - t < 2;) {
            const uint64_t m = qport_micros();
            if (m < last) ++backwards;
            last = m;
        }
    }
    const uint64_t spent = qport_micros() - m0;
    const uint32_t ticks = qport_ticks() - t0;
    Report("  (%lu ticks, %lu us)\n", static_cast<unsigned long>(ticks), static_cast<unsigned long>(spent));
    expect(backwards == 0, "the clock went back");
    expect(shortSleeps == 0, "a sleep measured shorter than it slept");
    expect(spent + 2000 >= 1000ULL * ticks, "the microseconds fell behind the ticks");
}

namespace {

void director(void *) {
    if (!makeQueues()) {
        Report("FAIL queues\n");
        qport_exit(100);
    }
    for (unsigned n = 0; n < caseCount(); ++n) runCase(caseAt(n));
    Report("%d failed\n", failures());
    qport_exit(failures());
}

}  // namespace

int main() {
    InitTerm();
    Report("OS layer on the Cortex-M4 kernel\n");
    OsiTaskHandle h = nullptr;
    // The director only becomes ready here. It runs once osi_start hands over the CPU, and it ends
    // the run itself through qport_exit.
    if (osi_TaskCreate(director, reinterpret_cast<const signed char *>("director"), 4096, nullptr, kDirector, &h) !=
        OSI_OK) {
        Report("FAIL director\n");
        qport_exit(100);
    }
    osi_start();
    return 0;
}
