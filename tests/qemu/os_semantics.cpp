// The OS layer's rules on the Cortex-M4 kernel under QEMU: who runs when, queue
// copies and time-outs, interrupt-context writes, sleep, yield, heap charges and stack
// painting. One boot runs every case from a director task; each case prints "ok NAME"
// or "FAIL NAME: why" on the console and the run's exit status (semihosting) is the
// number of failed cases.
#include <stdio.h>
#include <string.h>

#include "console.h"
#include "cortex_m4.h"
#include "os_layer.h"
#include "qemu_port.h"

namespace {

constexpr unsigned long kDirector = 8;
constexpr int kLineA = 40;  // firmware interrupt numbers for the test handlers
constexpr int kLineB = 41;

int g_failures = 0;
char g_log[160];
OsiMsgQ_t g_queue;
OsiMsgQ_t g_done;

void note(const char *what) {
    size_t n = strlen(g_log);
    snprintf(g_log + n, sizeof g_log - n, "%s%s", n != 0 ? " " : "", what);
}

void expect(bool ok, const char *name, const char *why) {
    if (ok) return;
    ++g_failures;
    Report("FAIL %s: %s (log: %s)\n", name, why, g_log);
}

bool expectLog(const char *name, const char *want) {
    bool same = strcmp(g_log, want) == 0;
    if (!same) {
        ++g_failures;
        Report("FAIL %s: order '%s', expected '%s'\n", name, g_log, want);
    }
    return same;
}

void start(const char *) { g_log[0] = '\0'; }

void finish(const char *name, int failuresBefore) {
    if (g_failures == failuresBefore) Report("ok %s\n", name);
}

OsiTaskHandle spawnTask(P_OSI_TASK_ENTRY entry, const char *name, unsigned long priority, void *arg = nullptr,
                        unsigned short stack = 1024) {
    OsiTaskHandle h = nullptr;
    if (osi_TaskCreate(entry, reinterpret_cast<const signed char *>(name), stack, arg, priority, &h) != OSI_OK) {
        ++g_failures;
        Report("FAIL could not create task %s\n", name);
    }
    return h;
}

void signalDone() {
    int one = 1;
    (void)osi_MsgQWrite(&g_done, &one, OSI_WAIT_FOREVER);
}

// Waits for n tasks to say they are done (bounded).
bool waitDone(int n) {
    int got = 0;
    for (int i = 0; i < n; ++i) {
        if (osi_MsgQRead(&g_done, &got, 2000) != OSI_OK) return false;
    }
    return true;
}

// ---- preemption ----
void highReader(void *) {
    note("H1");
    int v = 0;
    (void)osi_MsgQRead(&g_queue, &v, OSI_WAIT_FOREVER);
    note("H2");
}

void lowTask(void *) {
    note("L");
    signalDone();
}

void casePreemption() {
    const char *name = "a higher-priority task made ready runs at once, a lower one only when the CPU is free";
    int before = g_failures;
    start(name);
    spawnTask(highReader, "high", kDirector + 1);  // runs at once, blocks in its read
    note("D1");
    int v = 7;
    (void)osi_MsgQWrite(&g_queue, &v, OSI_NO_WAIT);  // the reader takes the CPU here
    note("D2");
    spawnTask(lowTask, "low", 3);
    note("D3");
    bool done = waitDone(1);  // the director blocks: now the low task runs
    note("D4");
    expect(done, name, "the low task did not run");
    expectLog(name, "H1 D1 H2 D2 D3 L D4");
    finish(name, before);
}

// ---- equals take turns at yield; a preempted task is first in line again ----
void yielder(void *arg) {
    const char *tag = static_cast<const char *>(arg);
    char one[4] = {tag[0], '1', 0, 0};
    note(one);
    osi_TaskYield();
    one[1] = '2';
    note(one);
    signalDone();
}

void caseEqualPriority() {
    const char *name = "equal priorities take turns only at a yield";
    int before = g_failures;
    start(name);
    static char a[] = "a", b[] = "b";
    spawnTask(yielder, "a", 4, a);
    spawnTask(yielder, "b", 4, b);
    expect(waitDone(2), name, "the tasks did not end");
    expectLog(name, "a1 b1 a2 b2");
    finish(name, before);
}

// ---- queues ----
struct Msg {
    int n;
    char text[6];
};

void caseQueueCopiesAndTimeouts() {
    const char *name = "queues copy by value in order; full and empty queues fail or time out";
    int before = g_failures;
    start(name);
    OsiMsgQ_t q = nullptr;
    char qname[] = "three";
    expect(osi_MsgQCreate(&q, qname, sizeof(Msg), 3) == OSI_OK, name, "create");
    for (int i = 1; i <= 3; ++i) {
        Msg m{i, "abc"};
        expect(osi_MsgQWrite(&q, &m, OSI_NO_WAIT) == OSI_OK, name, "write");
        m.text[0] = 'x';  // the queue holds a copy
    }
    Msg extra{9, "full"};
    // A call that waited would have let another context run: the switch count tells.
    uint32_t switches = qport_switches();
    expect(osi_MsgQWrite(&q, &extra, OSI_NO_WAIT) == OSI_OPERATION_FAILED, name, "a full queue without wait");
    expect(qport_switches() == switches, name, "a write that may not wait waited");
    uint32_t t0 = qport_ticks();
    expect(osi_MsgQWrite(&q, &extra, 20) == OSI_TIMEOUT, name, "a full queue for the whole wait");
    expect(qport_ticks() - t0 >= 20, name, "the write's wait was shorter than its time-out");
    for (int i = 1; i <= 3; ++i) {
        Msg m{};
        expect(osi_MsgQRead(&q, &m, OSI_NO_WAIT) == OSI_OK && m.n == i && strcmp(m.text, "abc") == 0, name,
               "read back in order");
    }
    Msg m{};
    t0 = qport_ticks();
    expect(osi_MsgQRead(&q, &m, 25) == OSI_TIMEOUT, name, "an empty queue for the whole wait");
    expect(qport_ticks() - t0 >= 25, name, "the read's wait was shorter than its time-out");
    expect(osi_MsgQRead(&q, &m, OSI_NO_WAIT) == OSI_TIMEOUT, name, "an empty queue without wait");
    OsiMsgQ_t bogus = &m;
    expect(osi_MsgQWrite(&bogus, &m, OSI_NO_WAIT) == OSI_INVALID_PARAMS, name, "an unknown handle");
    expect(osi_MsgQCreate(&q, qname, 0, 3) == OSI_INVALID_PARAMS, name, "a zero message size");
    finish(name, before);
}

OsiMsgQ_t g_one;

void writerTask(void *) {
    for (int i = 1; i <= 3; ++i) {
        (void)osi_MsgQWrite(&g_one, &i, OSI_WAIT_FOREVER);
        char t[4] = {'w', static_cast<char>('0' + i), 0, 0};
        note(t);
    }
    signalDone();
}

void caseBlockedWriter() {
    const char *name = "a blocked writer goes on as soon as the reader makes room";
    int before = g_failures;
    start(name);
    char qname[] = "one";
    expect(osi_MsgQCreate(&g_one, qname, sizeof(int), 1) == OSI_OK, name, "create");
    spawnTask(writerTask, "writer", kDirector + 1);  // writes 1, blocks on 2
    for (int i = 1; i <= 3; ++i) {
        int v = 0;
        expect(osi_MsgQRead(&g_one, &v, 100) == OSI_OK && v == i, name, "read");
        char t[4] = {'r', static_cast<char>('0' + i), 0, 0};
        note(t);
    }
    expect(waitDone(1), name, "writer did not end");
    expectLog(name, "w1 w2 r1 w3 r2 r3");
    finish(name, before);
}

// ---- interrupts ----
volatile OsiReturnVal_e g_handlerRc = OSI_OK;
volatile OsiReturnVal_e g_handlerWaitRc = OSI_OK;
volatile uint32_t g_sleepTicks = 0;

void writingHandler() {
    int v = 42;
    g_handlerRc = osi_MsgQWrite(&g_queue, &v, OSI_NO_WAIT);
    note("I");
}

void waitingHandler() {
    int v = 43;
    // A handler never waits, whatever the time-out.
    g_handlerWaitRc = osi_MsgQWrite(&g_queue, &v, 500);
    uint32_t t0 = qport_ticks();
    osi_Sleep(50);
    g_sleepTicks = qport_ticks() - t0;
}

void queueReader(void *) {
    int v = 0;
    (void)osi_MsgQRead(&g_queue, &v, OSI_WAIT_FOREVER);
    note(v == 42 ? "R42" : "R?");
    signalDone();
}

void caseInterruptWrites() {
    const char *name = "a handler's write to a full queue fails at once and keeps the queued message";
    int before = g_failures;
    start(name);
    expect(osi_InterruptRegister(kLineA, writingHandler, 0x20) == OSI_OK, name, "register");
    int first = 1;
    expect(osi_MsgQWrite(&g_queue, &first, OSI_NO_WAIT) == OSI_OK, name, "fill");
    qport_raise_interrupt(kLineA);  // runs at once: its priority is above every task
    note("D");
    expect(g_handlerRc == OSI_OPERATION_FAILED, name, "the handler's write to the full queue");
    int v = 0;
    expect(osi_MsgQRead(&g_queue, &v, OSI_NO_WAIT) == OSI_OK && v == 1, name, "the first message kept");
    expect(osi_MsgQRead(&g_queue, &v, OSI_NO_WAIT) == OSI_TIMEOUT, name, "nothing else queued");
    expectLog(name, "I D");

    // Into an empty queue with a reader waiting: the reader, higher than the director,
    // runs right after the handler.
    g_log[0] = '\0';
    spawnTask(queueReader, "reader", kDirector + 1);
    qport_raise_interrupt(kLineA);
    note("D");
    expect(g_handlerRc == OSI_OK, name, "the handler's write to the empty queue");
    expect(waitDone(1), name, "reader");
    expectLog(name, "I R42 D");

    // Waits asked for in a handler do not happen.
    expect(osi_InterruptRegister(kLineB, waitingHandler, 0x20) == OSI_OK, name, "register");
    expect(osi_MsgQWrite(&g_queue, &first, OSI_NO_WAIT) == OSI_OK, name, "fill");
    qport_raise_interrupt(kLineB);
    expect(g_handlerWaitRc == OSI_OPERATION_FAILED, name, "a handler's write with a time-out waited");
    expect(g_sleepTicks < 50, name, "a handler slept");
    (void)osi_MsgQRead(&g_queue, &v, OSI_NO_WAIT);

    // Disabled or unknown lines do nothing.
    g_log[0] = '\0';
    qport_enable_interrupt(kLineA, 0);
    qport_raise_interrupt(kLineA);
    qport_raise_interrupt(77);
    qport_enable_interrupt(kLineA, 1);
    expect(osi_MsgQRead(&g_queue, &v, OSI_NO_WAIT) == OSI_TIMEOUT, name, "a disabled line ran its handler");
    expectLog(name, "");
    osi_InterruptDeRegister(kLineA);
    osi_InterruptDeRegister(kLineB);
    finish(name, before);
}

void handlerLow() { note("low"); }
void handlerHigh() { note("high"); }

void casePendingByPriority() {
    const char *name = "pending handlers run one after the other, the lower priority number first";
    int before = g_failures;
    start(name);
    expect(osi_InterruptRegister(kLineA, handlerLow, 0x60) == OSI_OK, name, "register");
    expect(osi_InterruptRegister(kLineB, handlerHigh, 0x20) == OSI_OK, name, "register");
    {
        QportCritical masked;
        qport_raise_interrupt(kLineA);
        qport_raise_interrupt(kLineB);
        note("masked");
    }
    expectLog(name, "masked high low");
    osi_InterruptDeRegister(kLineA);
    osi_InterruptDeRegister(kLineB);
    finish(name, before);
}

// ---- sleep and yield ----
volatile int g_flag = 0;
volatile unsigned g_turns = 0;

void poller(void *) {
    while (g_flag == 0) {
        g_turns = g_turns + 1;
        osi_TaskYield();
    }
    signalDone();
}

void caseSleepAndYield() {
    const char *name = "sleep lasts its time; a lone yielding poller waits for news without spinning";
    int before = g_failures;
    start(name);
    uint32_t t0 = qport_ticks();
    osi_Sleep(30);
    uint32_t slept = qport_ticks() - t0;
    expect(slept >= 30, name, "slept less than asked");
    uint32_t switchesBefore = qport_switches();
    osi_Sleep(0);
    expect(qport_switches() == switchesBefore, name, "a zero sleep waited");

    g_flag = 0;
    g_turns = 0;
    uint32_t switches = qport_switches();
    spawnTask(poller, "poller", 5);
    osi_Sleep(300);  // the poller alone, with nothing else happening
    unsigned turns = g_turns;
    uint32_t during = qport_switches() - switches;
    g_flag = 1;
    expect(waitDone(1), name, "the poller did not see the flag");
    expect(turns >= 1, name, "the poller never ran");
    // 300 ms at one turn per 50 ms guard, plus the ticks the director's sleep used.
    expect(turns <= 12, name, "a lone poller turned as if it spun");
    expect(during <= 40, name, "too many switches for a quiet 300 ms");
    Report("  (poller: %u turns in 300 ms, %lu switches)\n", turns, static_cast<unsigned long>(during));
    finish(name, before);
}

// ---- semaphores ----
QportSem g_sem = QPORT_SEM_INIT(0);

void semTaker(void *) {
    note("t-wait");
    if (qport_sem_take(&g_sem, 1000) == OSI_OK) note("t-got");
    signalDone();
}

void semGivingHandler() { qport_sem_give(&g_sem); }

void caseSemaphores() {
    const char *name = "a semaphore given by a handler wakes its waiter at once; a take times out";
    int before = g_failures;
    start(name);
    spawnTask(semTaker, "taker", kDirector + 1);  // blocks in its take
    expect(osi_InterruptRegister(kLineA, semGivingHandler, 0x20) == OSI_OK, name, "register");
    note("D1");
    qport_raise_interrupt(kLineA);
    note("D2");
    expect(waitDone(1), name, "taker");
    expectLog(name, "t-wait D1 t-got D2");
    uint32_t t0 = qport_ticks();
    expect(qport_sem_take(&g_sem, 15) == OSI_TIMEOUT, name, "an empty semaphore");
    expect(qport_ticks() - t0 >= 15, name, "the take's wait was shorter than its time-out");
    qport_sem_give(&g_sem);
    qport_sem_give(&g_sem);
    expect(qport_sem_take(&g_sem, 0) == OSI_OK && qport_sem_take(&g_sem, 0) == OSI_OK, name, "two gives, two takes");
    expect(qport_sem_take(&g_sem, 0) == OSI_TIMEOUT, name, "a third take");
    osi_InterruptDeRegister(kLineA);
    finish(name, before);
}

// ---- device time at a time scale ----

// Real ticks and device milliseconds read as one pair.
void readClocks(uint32_t *real, uint32_t *device) {
    QportCritical c;
    *real = qport_ticks();
    *device = osi_GetTickCount();
}

void caseDeviceTime() {
    const char *name = "device time runs at the time scale; the port's own bounds stay real";
    int before = g_failures;
    start(name);
    struct {
        const char *text;
        bool taken;
    } const scales[] = {{"0.01", true}, {".5", true}, {"1", true}, {"1.000000", true}, {"0", false},
                        {"1.5", false}, {"2", false}, {"", false}, {"0.0000001", false}, {"0.5.1", false},
                        {"-0.5", false}, {"1e-2", false}, {"0.01 ", false}};
    for (const auto &s : scales) {
        if ((qport_set_time_scale(s.text) != 0) != s.taken) {
            Report("  (scale '%s')\n", s.text);
            expect(false, name, s.taken ? "a good scale refused" : "a bad scale taken");
        }
    }
    expect(qport_set_time_scale("0.01") == 1, name, "scale 0.01");
    uint32_t num = 0, den = 0;
    qport_time_scale(&num, &den);
    expect(num == 1 && den == 100, name, "0.01 in lowest terms");

    // A 2000 ms sleep at 0.01: about 20 ticks of real time, and every real tick is
    // exactly 100 device milliseconds.
    uint32_t r0, d0, r1, d1;
    readClocks(&r0, &d0);
    osi_Sleep(2000);
    readClocks(&r1, &d1);
    const uint32_t real = r1 - r0, device = d1 - d0;
    Report("  (sleep 2000 at 0.01: %lu real ticks, %lu device ms)\n", static_cast<unsigned long>(real),
           static_cast<unsigned long>(device));
    expect(device >= 2000, name, "the sleep was shorter than asked in device time");
    expect(real >= 20 && real < 1000, name, "the sleep did not follow the scale");
    expect(device == 100 * real, name, "device time is not 100 times the real ticks");

    // A queue's time-out is device time; a semaphore's (the link's bound) is real.
    int v = 0;
    readClocks(&r0, &d0);
    expect(osi_MsgQRead(&g_queue, &v, 2000) == OSI_TIMEOUT, name, "an empty queue's read");
    readClocks(&r1, &d1);
    expect(d1 - d0 >= 2000 && r1 - r0 < 1000, name, "the read's time-out did not follow the scale");
    readClocks(&r0, &d0);
    expect(qport_sem_take(&g_sem, 15) == OSI_TIMEOUT, name, "an empty semaphore");
    readClocks(&r1, &d1);
    expect(r1 - r0 >= 15, name, "the take's real bound was scaled");

    // A fractional scale keeps its remainder: 0.3 is 10 ms every 3 ticks, never 3 ms a
    // tick rounded.
    expect(qport_set_time_scale("0.3") == 1, name, "scale 0.3");
    readClocks(&r0, &d0);
    osi_Sleep(1000);
    readClocks(&r1, &d1);
    const uint32_t tenths = 10 * (r1 - r0), thirds = 3 * (d1 - d0);
    expect(thirds + 3 > tenths && thirds < tenths + 3, name, "device time drifted from 10/3 ms a tick");
    expect(d1 - d0 >= 1000, name, "the sleep at 0.3 was short");

    expect(qport_set_time_scale("1") == 1, name, "back to 1");
    readClocks(&r0, &d0);
    osi_Sleep(30);
    readClocks(&r1, &d1);
    expect(r1 - r0 >= 30 && d1 - d0 == r1 - r0, name, "at scale 1 device time is real time");
    finish(name, before);
}

// ---- creation, heap and stacks ----
void deepTask(void *) {
    volatile char buf[1024];
    for (size_t i = 0; i < sizeof buf; ++i) buf[i] = static_cast<char>(i);
    signalDone();
}

void caseCreationAndStacks() {
    const char *name = "tasks take object and stack from the heap and give them back; stacks are painted";
    int before = g_failures;
    start(name);
    osi_Sleep(5);  // tasks of the cases before that said they were done have ended
    size_t heapBefore = qport_heap_in_use();
    OsiTaskHandle h = spawnTask(deepTask, "deep", 2, nullptr, 2048);
    size_t charged = qport_heap_in_use() - heapBefore;
    // 96-byte object and 2048-byte stack, each with its 8-byte header.
    expect(charged == 96 + 8 + 2048 + 8, name, "the task's heap charge");
    expect(h != nullptr && waitDone(1), name, "the task did not run");
    osi_Sleep(2);  // the task has ended: its blocks are free once it is off its stack
    if (qport_heap_in_use() != heapBefore) {
        Report("  (heap: %u before, %u after)\n", static_cast<unsigned>(heapBefore),
               static_cast<unsigned>(qport_heap_in_use()));
    }
    expect(qport_heap_in_use() == heapBefore, name, "the ended task's blocks came back");
    QportTaskInfo info{};
    bool found = false;
    for (unsigned n = 0; qport_task_info(n, &info); ++n) {
        if (strcmp(info.name, "deep") == 0) {
            found = true;
            break;
        }
    }
    expect(found && info.ended, name, "the ended task is listed");
    expect(info.stack_used >= 1024 && info.stack_used < 2048, name, "the high-water mark of a 1 KiB frame");
    expect(qport_system_stack_used() > 0 && qport_system_stack_used() < qport_system_stack_bytes(), name,
           "the system stack's mark");

    expect(osi_TaskCreate(nullptr, nullptr, 256, nullptr, 1, nullptr) == OSI_INVALID_PARAMS, name, "no entry");
    expect(osi_TaskCreate(deepTask, nullptr, 256, nullptr, 16, nullptr) == OSI_INVALID_PARAMS, name,
           "priority 16");
    qport_heap_reserve(32768);  // everything
    size_t full = qport_heap_in_use();
    expect(osi_TaskCreate(deepTask, nullptr, 256, nullptr, 1, nullptr) == OSI_FAILURE, name, "an exhausted heap");
    OsiMsgQ_t q = nullptr;
    char qname[] = "none";
    expect(osi_MsgQCreate(&q, qname, 4, 4) == OSI_OPERATION_FAILED, name, "a queue in an exhausted heap");
    expect(qport_heap_in_use() == full, name, "a failed creation keeps nothing");
    qport_heap_reserve(0);
    expect(qport_heap_in_use() == heapBefore, name, "the reserve came back");
    finish(name, before);
}

void director(void *) {
    char qname[] = "q";
    char dname[] = "done";
    if (osi_MsgQCreate(&g_queue, qname, sizeof(int), 1) != OSI_OK || osi_MsgQCreate(&g_done, dname, sizeof(int), 4) != OSI_OK) {
        Report("FAIL queues\n");
        qport_exit(100);
    }
    casePreemption();
    caseEqualPriority();
    caseQueueCopiesAndTimeouts();
    caseBlockedWriter();
    caseInterruptWrites();
    casePendingByPriority();
    caseSleepAndYield();
    caseSemaphores();
    caseDeviceTime();
    caseCreationAndStacks();
    Report("%d failed\n", g_failures);
    qport_exit(g_failures);
}

}  // namespace

int main() {
    InitTerm();
    Report("OS layer on the Cortex-M4 kernel\n");
    OsiTaskHandle h = nullptr;
    if (osi_TaskCreate(director, reinterpret_cast<const signed char *>("director"), 4096, nullptr, kDirector, &h) !=
        OSI_OK) {
        Report("FAIL director\n");
        qport_exit(100);
    }
    osi_start();
    return 0;
}
