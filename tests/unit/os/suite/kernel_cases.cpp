// The OS layer's rules as every port must keep them: who runs when, queue copies and
// time-outs, interrupt-context writes, sleep, yield and heap charges.
#include <string.h>

#include "os_case.h"

using namespace oscase;

namespace {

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

// ---- equals take turns at yield ----
void yielder(void *arg) {
    const char *tag = static_cast<const char *>(arg);
    char one[4] = {tag[0], '1', 0, 0};
    note(one);
    osi_TaskYield();
    one[1] = '2';
    note(one);
    signalDone();
}

// ---- a preempted task keeps its place ----
void firstInLine(void *) {
    note("a1");
    int v = 5;
    (void)osi_MsgQWrite(&g_queue, &v, OSI_NO_WAIT);  // the reader above takes the CPU here
    settle();
    note("a2");
    signalDone();
}

void secondInLine(void *) {
    note("b1");
    signalDone();
}

// ---- queues ----
struct Msg {
    int n;
    char text[6];
};

OsiMsgQ_t g_one;

void writerTask(void *) {
    for (int i = 1; i <= 3; ++i) {
        (void)osi_MsgQWrite(&g_one, &i, OSI_WAIT_FOREVER);
        char t[4] = {'w', static_cast<char>('0' + i), 0, 0};
        note(t);
    }
    signalDone();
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
    uint32_t t0 = ticks();
    osi_Sleep(50);
    g_sleepTicks = ticks() - t0;
}

void queueReader(void *) {
    int v = 0;
    (void)osi_MsgQRead(&g_queue, &v, OSI_WAIT_FOREVER);
    note(v == 42 ? "R42" : "R?");
    signalDone();
}

void handlerLow() { note("low"); }
void handlerHigh() { note("high"); }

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

// ---- creation and heap ----
void deepTask(void *) {
    volatile char buf[1024];
    for (size_t i = 0; i < sizeof buf; ++i) buf[i] = static_cast<char>(i);
    signalDone();
}

}  // namespace

OS_CASE(Preemption, "a higher-priority task made ready runs at once, a lower one only when the CPU is free") {
    spawnTask(highReader, "high", kDirector + 1);  // runs at once, blocks in its read
    note("D1");
    int v = 7;
    (void)osi_MsgQWrite(&g_queue, &v, OSI_NO_WAIT);  // the reader takes the CPU here
    settle();
    note("D2");
    spawnTask(lowTask, "low", 3);
    note("D3");
    bool done = waitDone(1);  // the director blocks: now the low task runs
    note("D4");
    expect(done, "the low task did not run");
    expectLog("H1 D1 H2 D2 D3 L D4");
}

OS_CASE(EqualPriority, "equal priorities take turns only at a yield") {
    static char a[] = "a", b[] = "b";
    spawnTask(yielder, "a", 4, a);
    spawnTask(yielder, "b", 4, b);
    expect(waitDone(2), "the tasks did not end");
    expectLog("a1 b1 a2 b2");
}

OS_CASE(PreemptedFirstInLine, "a preempted task is first in line again among its equals") {
    spawnTask(highReader, "high", kDirector + 1);  // blocks in its read
    spawnTask(firstInLine, "a", 4);
    spawnTask(secondInLine, "b", 4);
    expect(waitDone(2), "the tasks did not end");
    expectLog("H1 a1 H2 a2 b1");
}

OS_CASE(QueueCopiesAndTimeouts, "queues copy by value in order; full and empty queues fail or time out") {
    OsiMsgQ_t q = nullptr;
    char qname[] = "three";
    expect(osi_MsgQCreate(&q, qname, sizeof(Msg), 3) == OSI_OK, "create");
    for (int i = 1; i <= 3; ++i) {
        Msg m{i, "abc"};
        expect(osi_MsgQWrite(&q, &m, OSI_NO_WAIT) == OSI_OK, "write");
        m.text[0] = 'x';  // the queue holds a copy
    }
    Msg extra{9, "full"};
    // A call that waited would have let another context run: the switch count tells.
    uint32_t before = switches();
    expect(osi_MsgQWrite(&q, &extra, OSI_NO_WAIT) == OSI_OPERATION_FAILED, "a full queue without wait");
    expect(switches() == before, "a write that may not wait waited");
    uint32_t t0 = ticks();
    expect(osi_MsgQWrite(&q, &extra, 20) == OSI_TIMEOUT, "a full queue for the whole wait");
    expect(ticks() - t0 >= 20, "the write's wait was shorter than its time-out");
    for (int i = 1; i <= 3; ++i) {
        Msg m{};
        expect(osi_MsgQRead(&q, &m, OSI_NO_WAIT) == OSI_OK && m.n == i && strcmp(m.text, "abc") == 0,
               "read back in order");
    }
    Msg m{};
    t0 = ticks();
    expect(osi_MsgQRead(&q, &m, 25) == OSI_TIMEOUT, "an empty queue for the whole wait");
    expect(ticks() - t0 >= 25, "the read's wait was shorter than its time-out");
    expect(osi_MsgQRead(&q, &m, OSI_NO_WAIT) == OSI_TIMEOUT, "an empty queue without wait");
    OsiMsgQ_t bogus = &m;
    expect(osi_MsgQWrite(&bogus, &m, OSI_NO_WAIT) == OSI_INVALID_PARAMS, "an unknown handle");
    expect(osi_MsgQCreate(&q, qname, 0, 3) == OSI_INVALID_PARAMS, "a zero message size");
}

OS_CASE(BlockedWriter, "a blocked writer goes on as soon as the reader makes room") {
    char qname[] = "one";
    expect(osi_MsgQCreate(&g_one, qname, sizeof(int), 1) == OSI_OK, "create");
    spawnTask(writerTask, "writer", kDirector + 1);  // writes 1, blocks on 2
    for (int i = 1; i <= 3; ++i) {
        int v = 0;
        expect(osi_MsgQRead(&g_one, &v, 100) == OSI_OK && v == i, "read");
        settle();
        char t[4] = {'r', static_cast<char>('0' + i), 0, 0};
        note(t);
    }
    expect(waitDone(1), "writer did not end");
    expectLog("w1 w2 r1 w3 r2 r3");
}

OS_CASE(InterruptWrites, "a handler's write to a full queue fails at once and keeps the queued message") {
    expect(osi_InterruptRegister(kLineA, writingHandler, 0x20) == OSI_OK, "register");
    int first = 1;
    expect(osi_MsgQWrite(&g_queue, &first, OSI_NO_WAIT) == OSI_OK, "fill");
    raiseLine(kLineA);  // runs at once: its priority is above every task
    note("D");
    expect(g_handlerRc == OSI_OPERATION_FAILED, "the handler's write to the full queue");
    int v = 0;
    expect(osi_MsgQRead(&g_queue, &v, OSI_NO_WAIT) == OSI_OK && v == 1, "the first message kept");
    expect(osi_MsgQRead(&g_queue, &v, OSI_NO_WAIT) == OSI_TIMEOUT, "nothing else queued");
    expectLog("I D");

    // Into an empty queue with a reader waiting: the reader, higher than the director,
    // runs right after the handler.
    clearLog();
    spawnTask(queueReader, "reader", kDirector + 1);
    raiseLine(kLineA);
    note("D");
    expect(g_handlerRc == OSI_OK, "the handler's write to the empty queue");
    expect(waitDone(1), "reader");
    expectLog("I R42 D");

    // Waits asked for in a handler do not happen.
    expect(osi_InterruptRegister(kLineB, waitingHandler, 0x20) == OSI_OK, "register");
    expect(osi_MsgQWrite(&g_queue, &first, OSI_NO_WAIT) == OSI_OK, "fill");
    raiseLine(kLineB);
    expect(g_handlerWaitRc == OSI_OPERATION_FAILED, "a handler's write with a time-out waited");
    expect(g_sleepTicks < 50, "a handler slept");
    (void)osi_MsgQRead(&g_queue, &v, OSI_NO_WAIT);

    // Disabled or unknown lines do nothing.
    clearLog();
    enableLine(kLineA, false);
    raiseLine(kLineA);
    raiseLine(77);
    enableLine(kLineA, true);
    expect(osi_MsgQRead(&g_queue, &v, OSI_NO_WAIT) == OSI_TIMEOUT, "a disabled line ran its handler");
    expectLog("");
    osi_InterruptDeRegister(kLineA);
    osi_InterruptDeRegister(kLineB);
}

OS_CASE(PendingByPriority, "pending handlers run one after the other, the lower priority number first") {
    expect(osi_InterruptRegister(kLineA, handlerLow, 0x60) == OSI_OK, "register");
    expect(osi_InterruptRegister(kLineB, handlerHigh, 0x20) == OSI_OK, "register");
    {
        Masked masked;
        raiseLine(kLineA);
        raiseLine(kLineB);
        note("masked");
    }
    expectLog("masked high low");
    osi_InterruptDeRegister(kLineA);
    osi_InterruptDeRegister(kLineB);
}

OS_CASE(SleepAndYield, "sleep lasts its time; a lone yielding poller waits for news without spinning") {
    uint32_t t0 = ticks();
    osi_Sleep(30);
    uint32_t slept = ticks() - t0;
    expect(slept >= 30, "slept less than asked");
    uint32_t switchesBefore = switches();
    osi_Sleep(0);
    expect(switches() == switchesBefore, "a zero sleep waited");

    g_flag = 0;
    g_turns = 0;
    uint32_t before = switches();
    spawnTask(poller, "poller", 5);
    osi_Sleep(300);  // the poller alone, with nothing else happening
    unsigned turns = g_turns;
    uint32_t during = switches() - before;
    g_flag = 1;
    expect(waitDone(1), "the poller did not see the flag");
    expect(turns >= 1, "the poller never ran");
    // 300 ms at one turn per 50 ms guard, plus the ticks the director's sleep used.
    expect(turns <= 12, "a lone poller turned as if it spun");
    expect(during <= 40, "too many switches for a quiet 300 ms");
    say("  (poller: %u turns in 300 ms, %lu switches)\n", turns, static_cast<unsigned long>(during));
}

OS_CASE(CreationAndStacks, "tasks take object and stack from the heap and give them back; stacks are painted") {
    osi_Sleep(5);  // tasks of the cases before that said they were done have ended
    size_t heapBefore = heapInUse();
    OsiTaskHandle h = spawnTask(deepTask, "deep", 2, nullptr, 2048);
    size_t charged = heapInUse() - heapBefore;
    // 96-byte object and 2048-byte stack, each with its 8-byte header.
    expect(charged == 96 + 8 + 2048 + 8, "the task's heap charge");
    expect(h != nullptr && waitDone(1), "the task did not run");
    osi_Sleep(2);  // the task has ended: its blocks are free once it is off its stack
    if (heapInUse() != heapBefore) {
        say("  (heap: %u before, %lu after)\n", static_cast<unsigned>(heapBefore),
            static_cast<unsigned long>(heapInUse()));
    }
    expect(heapInUse() == heapBefore, "the ended task's blocks came back");
    checkEndedTask("deep");

    expect(osi_TaskCreate(nullptr, nullptr, 256, nullptr, 1, nullptr) == OSI_INVALID_PARAMS, "no entry");
    expect(osi_TaskCreate(deepTask, nullptr, 256, nullptr, 16, nullptr) == OSI_INVALID_PARAMS, "priority 16");
    heapReserve(32768);  // everything
    size_t full = heapInUse();
    expect(osi_TaskCreate(deepTask, nullptr, 256, nullptr, 1, nullptr) == OSI_FAILURE, "an exhausted heap");
    OsiMsgQ_t q = nullptr;
    char qname[] = "none";
    expect(osi_MsgQCreate(&q, qname, 4, 4) == OSI_OPERATION_FAILED, "a queue in an exhausted heap");
    expect(heapInUse() == full, "a failed creation keeps nothing");
    heapReserve(0);
    expect(heapInUse() == heapBefore, "the reserve came back");
}
