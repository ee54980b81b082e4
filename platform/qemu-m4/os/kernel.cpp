// The kernel of the QEMU Cortex-M4 port: preemptive priorities, a 1 ms SysTick that
// stops while every task is blocked (the idle task sleeps to the next deadline or
// interrupt, and the tick count comes out as if it had run), the context switch in PendSV, message queues with time-outs, sleep, yield, the spawn
// task and the interrupt table. Its rules are the host scheduler's:
//  - the highest-priority ready task runs; one made ready by a task or a handler
//    takes the CPU at once; a preempted task is first in line again among its equals;
//  - no time slicing: equals take turns only at osi_TaskYield;
//  - a task that yields with nothing else to run waits (without CPU) until another
//    context has run, or 50 ms at most;
//  - task objects, stacks and queues come from the firmware's heap with the host's
//    charges, so the heap runs out at the same point on both.
// Kernel state is guarded by masking interrupts (PRIMASK); the switch itself runs in
// PendSV at the lowest priority, after every handler.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "cortex_m4.h"
#include "os_layer.h"
#include "qemu_port.h"

extern "C" char __stack_bottom;
extern "C" char __stack_top;

// The running task's object; the switch reads and writes it by this name.
extern "C" {
void *qport_current = nullptr;
}

namespace {

// The host's charges for the RTOS's own bookkeeping.
constexpr size_t kTaskObject = 96;
constexpr size_t kQueueObject = 80;
constexpr size_t kInterruptObject = 32;
constexpr unsigned kSpawnStack = 2048;
constexpr uint32_t kYieldGuardMs = 50;
constexpr uint32_t kPaint = 0xA5A5A5A5UL;
constexpr unsigned kMaxTasks = 24;
constexpr unsigned kMaxInterrupts = QPORT_SPARE_LINES;
constexpr unsigned kSpawnSlots = 8;
constexpr unsigned kIdleStackWords = 64;

enum class Run : uint8_t { Ready, Running, Blocked, Done };

}  // namespace

// The task object (the header names it for the semaphores' wait lists).
struct QportTask;

namespace {

using Task = QportTask;
using WaitList = QportWaitList;

}  // namespace

struct QportTask {
    uint32_t *sp;  // saved stack pointer: first member, the switch reads it
    Task *next;    // in a ready list or a wait list
    WaitList *waitingIn;
    uint32_t *stackBase;
    uint32_t stackBytes;
    P_OSI_TASK_ENTRY entry;
    void *arg;
    uint32_t deadline;  // tick, when hasDeadline
    uint32_t seenProgress;
    uint8_t priority;
    Run state;
    bool hasDeadline;
    bool timedOut;
    bool polling;  // last gave up the CPU in osi_TaskYield
    bool requeueBack;
    bool heapObject;
    char name[24];
};

namespace {

static_assert(sizeof(Task) <= kTaskObject, "a task object fits the heap charge the host takes");
static_assert(offsetof(Task, sp) == 0, "the switch reads the stack pointer first");

struct Queue {
    Queue *nextQueue;
    unsigned char *ring;
    uint32_t msgSize, depth, head, count;
    WaitList readers, writers;
};
static_assert(sizeof(Queue) <= kQueueObject, "a queue object fits the heap charge the host takes");

struct Interrupt {
    int number;  // firmware's number; 0: free slot
    P_OSI_INTR_ENTRY handler;
    void *object;
    bool enabled;
};

struct SpawnWork {
    void (*fn)(void *);
    void *arg;
};

volatile uint32_t g_ticks = 0;
// Set while the SysTick counts out what was left of a tick after an idle sleep: its
// next interrupt puts the period of one tick back.
bool g_partialTick = false;
uint32_t g_mainStackUsed = 0;  // the system stack's mark when osi_start took it
bool g_started = false;
Task *g_zombie = nullptr;   // ended; freed once off its stack
WaitList g_ready[OSI_PRIORITY_COUNT];
// Every task created, with its figures kept once it has ended.
struct Record {
    Task *task;  // null once ended
    char name[24];
    uint32_t stackBytes;
    uint32_t usedAtEnd;
    uint8_t priority;
};
Record g_records[kMaxTasks];
unsigned g_taskCount = 0;
Queue *g_queues = nullptr;
Interrupt g_interrupts[kMaxInterrupts];
int g_registeredOrder[kMaxInterrupts * 2];
unsigned g_registeredCount = 0;
uint32_t g_progress = 0;
WaitList g_yielders;
uint32_t g_switches = 0;
uint32_t g_handled = 0;

Task g_idle;
uint32_t g_idleStack[kIdleStackWords];

Task *g_spawn = nullptr;
SpawnWork g_spawnWork[kSpawnSlots];
unsigned g_spawnHead = 0, g_spawnCount = 0;
WaitList g_spawnIdle;

bool inHandler() { return qport_ipsr() != 0; }

Task *current() { return static_cast<Task *>(qport_current); }

void pendSwitch() { SCB_ICSR = SCB_ICSR_PENDSVSET; }

// ---- lists ----
void pushBack(WaitList &l, Task *t) {
    t->next = nullptr;
    if (l.tail != nullptr) {
        l.tail->next = t;
    } else {
        l.head = t;
    }
    l.tail = t;
}

void pushFront(WaitList &l, Task *t) {
    t->next = l.head;
    l.head = t;
    if (l.tail == nullptr) l.tail = t;
}

Task *popFront(WaitList &l) {
    Task *t = l.head;
    if (t == nullptr) return nullptr;
    l.head = t->next;
    if (l.head == nullptr) l.tail = nullptr;
    t->next = nullptr;
    return t;
}

void removeFrom(WaitList &l, Task *t) {
    Task *prev = nullptr;
    for (Task *p = l.head; p != nullptr; prev = p, p = p->next) {
        if (p != t) continue;
        if (prev != nullptr) {
            prev->next = p->next;
        } else {
            l.head = p->next;
        }
        if (l.tail == p) l.tail = prev;
        p->next = nullptr;
        return;
    }
}

int highestReady() {
    for (int p = OSI_PRIORITY_COUNT - 1; p >= 0; --p) {
        if (g_ready[p].head != nullptr) return p;
    }
    return -1;
}

// A task that now runs ahead of the current one gets the CPU as soon as the mask
// and any handler allow.
void preemptIfHigher(const Task *t) {
    if (!g_started) return;
    if (current() == nullptr || current() == &g_idle || current()->state != Run::Running ||
        t->priority > current()->priority) {
        pendSwitch();
    }
}

void makeReady(Task *t) {
    t->state = Run::Ready;
    t->hasDeadline = false;
    pushBack(g_ready[t->priority], t);
    preemptIfHigher(t);
}

void unlinkWait(Task *t) {
    if (t->waitingIn == nullptr) return;
    removeFrom(*t->waitingIn, t);
    t->waitingIn = nullptr;
}

bool wakeFirst(WaitList &l) {
    Task *t = popFront(l);
    if (t == nullptr) return false;
    t->waitingIn = nullptr;
    makeReady(t);
    return true;
}

void bumpProgress() {
    ++g_progress;
    while (wakeFirst(g_yielders)) {
    }
}

// Blocks the current task on list (may be null) until woken or the deadline (no
// deadline: forever). Called masked; returns masked, true when woken.
bool block(uint32_t primask, WaitList *list, bool hasDeadline, uint32_t deadline) {
    Task *self = current();
    if (list != nullptr) {
        pushBack(*list, self);
        self->waitingIn = list;
    }
    self->state = Run::Blocked;
    self->timedOut = false;
    self->hasDeadline = hasDeadline;
    self->deadline = deadline;
    self->polling = (list == &g_yielders);
    pendSwitch();
    // The switch happens here, as soon as interrupts are let in; we come back once
    // made ready and chosen.
    qport_unmask(primask);
    __asm__ volatile("isb" ::: "memory");
    (void)qport_mask();
    return !self->timedOut;
}

// "At least ms": the tick now under way may be nearly over, so one more.
uint32_t deadlineIn(uint32_t ms) { return g_ticks + ms + 1; }

// The same for ms of device time (the firmware's waits), in real ticks.
uint32_t deviceDeadlineIn(uint32_t ms) { return g_ticks + qport_device_wait_ticks(ms); }

bool due(uint32_t deadline) { return static_cast<int32_t>(g_ticks - deadline) >= 0; }

void paint(uint32_t *from, uint32_t *to) {
    for (uint32_t *p = from; p < to; ++p) *p = kPaint;
}

uint32_t usedOf(const uint32_t *base, uint32_t bytes) {
    const uint32_t *p = base;
    const uint32_t *end = base + bytes / 4;
    while (p < end && *p == kPaint) ++p;
    return static_cast<uint32_t>(end - p) * 4;
}

void taskExit();

[[noreturn]] void taskStart(Task *t) {
    t->entry(t->arg);
    taskExit();
    for (;;) {
    }
}

// The first frame of a task: what the core unstacks on exception return, below it
// r4-r11 for the switch.
void prepareStack(Task *t) {
    uint32_t *top = t->stackBase + t->stackBytes / 4;
    top = reinterpret_cast<uint32_t *>(reinterpret_cast<uintptr_t>(top) & ~uintptr_t{7});
    uint32_t *sp = top - 16;
    for (int i = 0; i < 16; ++i) sp[i] = 0;
    sp[8] = reinterpret_cast<uint32_t>(t);           // r0
    sp[13] = 0;                                       // lr: the entry never returns here
    sp[14] = reinterpret_cast<uint32_t>(&taskStart);  // pc
    sp[15] = 0x01000000UL;                            // xPSR: Thumb
    t->sp = sp;
}

void setName(Task *t, const char *name) {
    size_t n = 0;
    if (name != nullptr) {
        while (name[n] != '\0' && n + 1 < sizeof t->name) {
            t->name[n] = name[n];
            ++n;
        }
    }
    t->name[n] = '\0';
}

// Masked. Null when the heap has no room (or the table is full).
Task *createTask(P_OSI_TASK_ENTRY entry, void *arg, const char *name, unsigned stackBytes, unsigned priority) {
    // A new record, else the oldest of an ended task.
    Record *slot = g_taskCount < kMaxTasks ? &g_records[g_taskCount] : nullptr;
    for (unsigned i = 0; slot == nullptr && i < kMaxTasks; ++i) {
        if (g_records[i].task == nullptr) slot = &g_records[i];
    }
    if (slot == nullptr) return nullptr;
    auto *t = static_cast<Task *>(malloc(kTaskObject));
    if (t == nullptr) return nullptr;
    auto *stack = static_cast<uint32_t *>(malloc(stackBytes));
    if (stack == nullptr) {
        free(t);
        return nullptr;
    }
    memset(t, 0, sizeof *t);
    t->stackBase = stack;
    t->stackBytes = stackBytes & ~3U;
    t->entry = entry;
    t->arg = arg;
    t->priority = static_cast<uint8_t>(priority);
    t->heapObject = true;
    setName(t, name);
    paint(stack, stack + t->stackBytes / 4);
    prepareStack(t);
    if (slot == &g_records[g_taskCount]) ++g_taskCount;
    Record &r = *slot;
    r.task = t;
    r.usedAtEnd = 0;
    memcpy(r.name, t->name, sizeof r.name);
    r.stackBytes = t->stackBytes;
    r.priority = t->priority;
    makeReady(t);
    return t;
}

void spawnLoop(void *) {
    for (;;) {
        SpawnWork work{};
        {
            uint32_t m = qport_mask();
            while (g_spawnCount == 0) block(m, &g_spawnIdle, false, 0);
            work = g_spawnWork[g_spawnHead];
            g_spawnHead = (g_spawnHead + 1) % kSpawnSlots;
            --g_spawnCount;
            qport_unmask(m);
        }
        work.fn(work.arg);
        QportCritical c;
        bumpProgress();  // pollers re-read what the work changed
    }
}

Interrupt *findInterrupt(int number) {
    for (Interrupt &irq : g_interrupts) {
        if (irq.number == number && number != 0) return &irq;
    }
    return nullptr;
}

unsigned lineOf(const Interrupt &irq) {
    return QPORT_FIRST_SPARE_LINE + static_cast<unsigned>(&irq - g_interrupts);
}

}  // namespace


// ---- the switch ----

// Called by PendSV with the outgoing task's registers saved: picks the next task.
extern "C" Task *qport_switch_next(void) {
    uint32_t m = qport_mask();
    Task *old = current();
    if (old != nullptr && old != &g_idle && old->state == Run::Running) {
        old->state = Run::Ready;
        if (old->requeueBack) {
            pushBack(g_ready[old->priority], old);
        } else {
            old->polling = false;
            pushFront(g_ready[old->priority], old);  // preempted: first in line again
        }
    }
    if (old != nullptr) old->requeueBack = false;
    if (g_zombie != nullptr) {
        // Off its stack now: stack and object go back to the heap.
        free(g_zombie->stackBase);
        g_zombie->stackBase = nullptr;
        if (g_zombie->heapObject) free(g_zombie);
        g_zombie = nullptr;
    }
    int p = highestReady();
    Task *next = p >= 0 ? popFront(g_ready[p]) : &g_idle;
    next->state = Run::Running;
    if (next != old) ++g_switches;
    // A poller coming back has changed nothing others could be waiting for.
    if (next != old && next != &g_idle && !next->polling) {
        ++g_progress;
        Task *y;
        while ((y = popFront(g_yielders)) != nullptr) {
            y->waitingIn = nullptr;
            y->state = Run::Ready;
            y->hasDeadline = false;
            pushBack(g_ready[y->priority], y);
        }
    }
    qport_current = next;
    qport_unmask(m);
    return next;
}

extern "C" __attribute__((naked)) void PendSV_Handler(void) {
    __asm__ volatile(
        "mrs r0, psp\n"
        "ldr r2, =qport_current\n"
        "ldr r1, [r2]\n"
        "cbz r1, 1f\n"
        "stmdb r0!, {r4-r11}\n"
        "str r0, [r1]\n"
        "1:\n"
        "bl qport_switch_next\n"
        "ldr r0, [r0]\n"
        "ldmia r0!, {r4-r11}\n"
        "msr psp, r0\n"
        "ldr lr, =0xFFFFFFFD\n"  // thread mode, process stack, no floating-point frame
        "bx lr\n"
        ".ltorg\n");
}

namespace {

// Masked: the blocked tasks whose deadline has come are ready again, timed out.
void wakeDue() {
    for (unsigned i = 0; i < g_taskCount; ++i) {
        Task *t = g_records[i].task;
        if (t == nullptr || t->state != Run::Blocked || !t->hasDeadline || !due(t->deadline)) continue;
        t->timedOut = true;
        unlinkWait(t);
        makeReady(t);
    }
}

}  // namespace

extern "C" void SysTick_Handler(void) {
    QportCritical c;
    if (g_partialTick) {
        g_partialTick = false;
        SYST_RVR = QPORT_CORE_HZ / 1000u - 1u;
        SYST_CVR = 0;  // a whole tick from here
    }
    g_ticks = g_ticks + 1;
    qport_time_advance(1);
    qport_watchdog_tick();
    if (!g_started) return;
    wakeDue();
}

// The registered interrupts' lines all land here.
extern "C" void qport_spare_line_handler(void) {
    unsigned line = qport_ipsr() - 16U;
    P_OSI_INTR_ENTRY handler = nullptr;
    {
        QportCritical c;
        unsigned slot = line - QPORT_FIRST_SPARE_LINE;
        if (slot < kMaxInterrupts && g_interrupts[slot].number != 0 && g_interrupts[slot].enabled) {
            handler = g_interrupts[slot].handler;
        }
    }
    if (handler != nullptr) handler();
    QportCritical c;
    ++g_handled;
    bumpProgress();
}

namespace {

void taskExit() {
    uint32_t m = qport_mask();
    Task *self = current();
    unlinkWait(self);
    self->state = Run::Done;
    if (self == g_spawn) g_spawn = nullptr;
    g_zombie = self;
    for (unsigned i = 0; i < g_taskCount; ++i) {
        if (g_records[i].task != self) continue;
        // Its figures outlive it.
        g_records[i].usedAtEnd = usedOf(self->stackBase, self->stackBytes);
        g_records[i].task = nullptr;
    }
    pendSwitch();
    qport_unmask(m);
    for (;;) {
    }
}

constexpr uint32_t kSysTickEnable = 1u << 0;
constexpr uint32_t kSysTickCountFlag = 1u << 16;
constexpr uint32_t kIcsrPendStSet = 1u << 26;
constexpr uint32_t kCyclesPerTick = QPORT_CORE_HZ / 1000u;
// The SysTick counter has 24 bits: one sleep lasts at most this many ticks.
constexpr uint32_t kMaxSleepTicks = 0xFFFFFFu / kCyclesPerTick;

// Masked, with nothing ready: ticks until the first deadline of a blocked task (at
// most kMaxSleepTicks); 0 when one is due at the next tick or before.
uint32_t ticksToNextDeadline() {
    const uint32_t watchdog = qport_watchdog_sleep_limit();
    uint32_t n = watchdog < kMaxSleepTicks ? watchdog : kMaxSleepTicks;
    for (unsigned i = 0; i < g_taskCount; ++i) {
        const Task *t = g_records[i].task;
        if (t == nullptr || t->state != Run::Blocked || !t->hasDeadline) continue;
        const int32_t left = static_cast<int32_t>(t->deadline - g_ticks);
        if (left <= 1) return 0;
        if (static_cast<uint32_t>(left) < n) n = static_cast<uint32_t>(left);
    }
    return n;
}

constexpr uint32_t kIcsrPendStClr = 1u << 25;

// Masked, nothing ready: stops the periodic tick and sleeps until the tick that ends
// `ticks` from now (the first deadline) or an interrupt, whichever comes first. On the
// way out the ticks slept are counted, the deadlines that came are served, and the
// counter runs on to the end of the tick under way before its period is one tick
// again: the tick count and its phase stay what a running tick would have made them.
// An interrupt that woke us is taken once the caller unmasks. False when it did not
// sleep (a tick is due, or the rest of one is being counted out).
bool sleepTickless(uint32_t ticks) {
    const uint32_t csr = SYST_CSR;  // also clears a stale count flag
    SYST_CSR = csr & ~kSysTickEnable;
    if ((SCB_ICSR & kIcsrPendStSet) != 0 || g_partialTick) {
        SYST_CSR = csr | kSysTickEnable;
        return false;
    }
    uint32_t left = SYST_CVR;  // cycles to the end of the tick under way
    if (left == 0 || left > kCyclesPerTick) left = kCyclesPerTick;
    const uint32_t span = left + (ticks - 1) * kCyclesPerTick;
    SYST_RVR = span - 1;
    SYST_CVR = 0;
    SYST_CSR = csr | kSysTickEnable;
    // The counter takes the span at its first clock after the write and reads 0 or 1
    // until then: what it reads after the sleep must be the span's.
    for (unsigned i = 0; i < 1000 && SYST_CVR <= 1; ++i) {
    }
    __asm__ volatile("dsb\n wfi\n isb" ::: "memory");
    SYST_CSR = csr & ~kSysTickEnable;
    uint32_t now = SYST_CVR;
    if (now > span - 1) now = span - 1;
    const bool wrapped = (SYST_CSR & kSysTickCountFlag) != 0 || (SCB_ICSR & kIcsrPendStSet) != 0;
    // Cycles since the sleep began. After the wrap the counter counts the span again;
    // one that reads 0 or 1 then has not reloaded yet: no time since the wrap.
    uint32_t elapsed = (span - 1) - now;
    if (wrapped) {
        elapsed = span + (now <= 1 ? 0 : elapsed);
        SCB_ICSR = kIcsrPendStClr;  // its tick is counted here, with the others
    }
    uint32_t rest;
    if (elapsed < left) {
        rest = left - elapsed;
    } else {
        const uint32_t past = elapsed - left;
        g_ticks = g_ticks + 1 + past / kCyclesPerTick;
        qport_time_advance(1 + past / kCyclesPerTick);
        rest = kCyclesPerTick - past % kCyclesPerTick;
    }
    if (rest < 2) rest = 2;
    SYST_RVR = rest - 1;
    SYST_CVR = 0;
    g_partialTick = true;
    SYST_CSR = csr | kSysTickEnable;
    qport_watchdog_tick();  // the ticks slept count towards its next clear
    wakeDue();
    return true;
}

void idleLoop(void *) {
    for (;;) {
        qport_idle_poll();
        const uint32_t m = qport_mask();
        const uint32_t ticks = highestReady() < 0 ? ticksToNextDeadline() : 0;
        if (ticks >= 2 && sleepTickless(ticks)) {
            // slept
        } else if (highestReady() < 0) {
            __asm__ volatile("dsb\n wfi\n isb" ::: "memory");
        }
        // The interrupt that ended the sleep is taken here, and the switch after it.
        qport_unmask(m);
    }
}

}  // namespace

// ---- the OS layer ----

extern "C" {

OsiReturnVal_e VStartSimpleLinkSpawnTask(unsigned long uxPriority) {
    if (uxPriority >= OSI_PRIORITY_COUNT) return OSI_INVALID_PARAMS;
    long status = 0;
    if (qport_fault_hit("VStartSimpleLinkSpawnTask", &status)) return static_cast<OsiReturnVal_e>(status);
    QportCritical c;
    if (g_spawn == nullptr) {
        g_spawn = createTask(spawnLoop, nullptr, "spawn", kSpawnStack, static_cast<unsigned>(uxPriority));
    }
    return g_spawn != nullptr ? OSI_OK : OSI_FAILURE;
}

OsiReturnVal_e osi_TaskCreate(P_OSI_TASK_ENTRY pEntry, const signed char *pcName, unsigned short usStackDepth,
                              void *pvParameters, unsigned long uxPriority, OsiTaskHandle *pTaskHandle) {
    if (pEntry == nullptr || uxPriority >= OSI_PRIORITY_COUNT) return OSI_INVALID_PARAMS;
    long status = 0;
    if (qport_fault_hit("osi_TaskCreate", &status)) return static_cast<OsiReturnVal_e>(status);
    unsigned stack = usStackDepth != 0 ? usStackDepth : OSI_DEFAULT_STACK_SIZE;
    if (stack < 128) stack = 128;  // room for the first frame and a call or two
    QportCritical c;
    Task *t = createTask(pEntry, pvParameters, reinterpret_cast<const char *>(pcName), stack,
                         static_cast<unsigned>(uxPriority));
    if (t == nullptr) return OSI_FAILURE;
    if (pTaskHandle != nullptr) *pTaskHandle = t;
    return OSI_OK;
}

void osi_start(void) {
    if (g_started) {
        // Called from a task: the scheduler runs already; this task just never returns.
        uint32_t m = qport_mask();
        for (;;) block(m, nullptr, false, 0);
    }
    (void)qport_mask();
    memset(&g_idle, 0, sizeof g_idle);
    g_idle.stackBase = g_idleStack;
    g_idle.stackBytes = sizeof g_idleStack;
    g_idle.entry = idleLoop;
    setName(&g_idle, "idle");
    paint(g_idleStack, g_idleStack + kIdleStackWords);
    prepareStack(&g_idle);
    g_idle.state = Run::Ready;
    g_started = true;
    g_mainStackUsed = qport_system_stack_used();
    qport_current = nullptr;  // nothing to save: main's frame is left behind
    SCB_SHPR3 = (SCB_SHPR3 & 0x0000FFFFUL) | (uint32_t{QPORT_SWITCH_PRIORITY} << 16) |
                (uint32_t{QPORT_TICK_PRIORITY} << 24);
    // Handlers get the whole system stack from now on; main never comes back. Painted
    // again from the bottom to the top, so its mark from now on is the handlers' alone
    // (main's is kept above). One block, so nothing touches the stack after the move.
    __asm__ volatile(
        "msr msp, %0\n"
        "isb\n"
        "1: cmp %3, %0\n"
        "bhs 3f\n"
        "str %4, [%3], #4\n"
        "b 1b\n"
        "3: str %2, [%1]\n"
        "dsb\n"
        "cpsie i\n"
        "isb\n"
        "2: b 2b\n" ::"r"(&__stack_top),
        "r"(&SCB_ICSR), "r"(SCB_ICSR_PENDSVSET), "r"(&__stack_bottom), "r"(kPaint)
        : "memory", "cc");
    __builtin_unreachable();
}

OsiReturnVal_e osi_MsgQCreate(OsiMsgQ_t *pMsgQ, char *pMsgQName, unsigned long MsgSize, unsigned long MaxMsgs) {
    (void)pMsgQName;
    if (pMsgQ == nullptr || MsgSize == 0 || MaxMsgs == 0) return OSI_INVALID_PARAMS;
    long status = 0;
    if (qport_fault_hit("osi_MsgQCreate", &status)) return static_cast<OsiReturnVal_e>(status);
    if (MsgSize > OSI_HEAP_SIZE / MaxMsgs) return OSI_OPERATION_FAILED;  // could never fit
    QportCritical c;
    auto *block = static_cast<unsigned char *>(malloc(kQueueObject + MsgSize * MaxMsgs));
    if (block == nullptr) return OSI_OPERATION_FAILED;
    auto *q = new (block) Queue{};
    q->ring = block + kQueueObject;
    q->msgSize = MsgSize;
    q->depth = MaxMsgs;
    q->nextQueue = g_queues;
    g_queues = q;
    *pMsgQ = q;
    return OSI_OK;
}

namespace {

Queue *findQueue(OsiMsgQ_t handle) {
    for (Queue *q = g_queues; q != nullptr; q = q->nextQueue) {
        if (q == handle) return q;
    }
    return nullptr;
}

// Waits on list while the queue is full (or empty): OSI_OK once it is not, else the
// code to return. A zero time-out, a handler or the time before the scheduler get
// atOnce without waiting.
OsiReturnVal_e waitWhile(uint32_t m, Queue *q, WaitList &list, OsiTime_t timeout, OsiReturnVal_e atOnce,
                         bool full) {
    bool forever = timeout == OSI_WAIT_FOREVER;
    uint32_t deadline = forever ? 0 : deviceDeadlineIn(timeout);
    auto blocked = [q, full] { return full ? q->count == q->depth : q->count == 0; };
    while (blocked()) {
        if (timeout == 0 || inHandler() || !g_started) return atOnce;
        if (!forever && due(deadline)) return OSI_TIMEOUT;
        if (!block(m, &list, !forever, deadline) && blocked()) return OSI_TIMEOUT;
    }
    return OSI_OK;
}

}  // namespace

OsiReturnVal_e osi_MsgQWrite(OsiMsgQ_t *pMsgQ, void *pMsg, OsiTime_t Timeout) {
    if (pMsgQ == nullptr || pMsg == nullptr) return OSI_INVALID_PARAMS;
    uint32_t m = qport_mask();
    Queue *q = findQueue(*pMsgQ);
    OsiReturnVal_e rc = OSI_INVALID_PARAMS;
    if (q != nullptr) rc = waitWhile(m, q, q->writers, Timeout, OSI_OPERATION_FAILED, true);
    if (rc == OSI_OK) {
        memcpy(q->ring + ((q->head + q->count) % q->depth) * q->msgSize, pMsg, q->msgSize);
        ++q->count;
        wakeFirst(q->readers);
    }
    qport_unmask(m);
    return rc;
}

OsiReturnVal_e osi_MsgQRead(OsiMsgQ_t *pMsgQ, void *pMsg, OsiTime_t Timeout) {
    if (pMsgQ == nullptr || pMsg == nullptr) return OSI_INVALID_PARAMS;
    uint32_t m = qport_mask();
    Queue *q = findQueue(*pMsgQ);
    OsiReturnVal_e rc = OSI_INVALID_PARAMS;
    if (q != nullptr) rc = waitWhile(m, q, q->readers, Timeout, OSI_TIMEOUT, false);
    if (rc == OSI_OK) {
        memcpy(pMsg, q->ring + q->head * q->msgSize, q->msgSize);
        q->head = (q->head + 1) % q->depth;
        --q->count;
        wakeFirst(q->writers);
    }
    qport_unmask(m);
    return rc;
}

OsiReturnVal_e osi_InterruptRegister(int iIntrNum, P_OSI_INTR_ENTRY pEntry, unsigned char ucPriority) {
    if (pEntry == nullptr || iIntrNum == 0) return OSI_INVALID_PARAMS;
    long status = 0;
    if (qport_fault_hit("osi_InterruptRegister", &status)) return static_cast<OsiReturnVal_e>(status);
    QportCritical c;
    void *object = malloc(kInterruptObject);
    if (object == nullptr) return OSI_OPERATION_FAILED;
    Interrupt *irq = findInterrupt(iIntrNum);
    if (irq == nullptr) {
        for (Interrupt &slot : g_interrupts) {
            if (slot.number == 0) {
                irq = &slot;
                break;
            }
        }
    }
    if (irq == nullptr) {
        free(object);
        return OSI_OPERATION_FAILED;
    }
    free(irq->object);
    irq->number = iIntrNum;
    irq->handler = pEntry;
    irq->object = object;
    irq->enabled = true;
    if (g_registeredCount < sizeof g_registeredOrder / sizeof g_registeredOrder[0]) {
        g_registeredOrder[g_registeredCount++] = iIntrNum;
    }
    unsigned line = lineOf(*irq);
    NVIC_IPR(line) = ucPriority;
    NVIC_ICPR = 1UL << line;
    NVIC_ISER = 1UL << line;
    return OSI_OK;
}

void osi_InterruptDeRegister(int iIntrNum) {
    QportCritical c;
    Interrupt *irq = findInterrupt(iIntrNum);
    if (irq == nullptr) return;
    unsigned line = lineOf(*irq);
    NVIC_ICER = 1UL << line;
    NVIC_ICPR = 1UL << line;
    free(irq->object);
    *irq = Interrupt{};
}

void osi_Sleep(unsigned int MilliSecs) {
    if (inHandler()) return;  // a handler never waits
    if (!g_started) {
        // Before the scheduler: only main runs, so it may spin on the tick.
        uint32_t deadline = deviceDeadlineIn(MilliSecs);
        while (!due(deadline)) __asm__ volatile("wfi");
        return;
    }
    if (MilliSecs == 0) return;
    uint32_t m = qport_mask();
    block(m, nullptr, true, deviceDeadlineIn(MilliSecs));
    qport_unmask(m);
}

void osi_TaskYield(void) {
    if (inHandler() || !g_started) return;
    uint32_t m = qport_mask();
    Task *self = current();
    const WaitList &peers = g_ready[self->priority];
    bool news = g_progress != self->seenProgress;
    bool peerWorking = false;
    for (Task *p = peers.head; p != nullptr; p = p->next) peerWorking = peerWorking || !p->polling;
    if (peers.head != nullptr && (peerWorking || news)) {
        // Round-robin among equals.
        self->polling = true;
        self->requeueBack = true;
        pendSwitch();
        qport_unmask(m);
        __asm__ volatile("isb" ::: "memory");
        m = qport_mask();
    } else if (!news) {
        // Nothing ran since this task last looked: wait without CPU until something does.
        block(m, &g_yielders, true, deadlineIn(kYieldGuardMs));
    }
    self->seenProgress = g_progress;
    qport_unmask(m);
}

// ---- semaphores ----

namespace {
WaitList &waitersOf(QportSem *sem) { return sem->waiters; }
}  // namespace

void qport_sem_give(QportSem *sem) {
    QportCritical c;
    ++sem->count;
    wakeFirst(waitersOf(sem));
}

OsiReturnVal_e qport_sem_take(QportSem *sem, OsiTime_t timeout_ms) {
    uint32_t m = qport_mask();
    bool forever = timeout_ms == OSI_WAIT_FOREVER;
    uint32_t deadline = forever ? 0 : deadlineIn(timeout_ms);
    OsiReturnVal_e rc = OSI_OK;
    while (sem->count == 0) {
        if (timeout_ms == 0 || inHandler() || !g_started || (!forever && due(deadline))) {
            rc = OSI_TIMEOUT;
            break;
        }
        if (!block(m, &waitersOf(sem), !forever, deadline) && sem->count == 0) {
            rc = OSI_TIMEOUT;
            break;
        }
    }
    if (rc == OSI_OK) --sem->count;
    qport_unmask(m);
    return rc;
}

// ---- the port's own ----

uint32_t qport_ticks(void) { return g_ticks; }

uint64_t qport_micros(void) {
    // The tick count and the counter read as one pair: again if a tick came between.
    // Where the tick's interrupt is held off (a handler above it), a wrap not yet
    // counted reads up to a millisecond early; good enough for figures.
    uint32_t ticks, left;
    do {
        ticks = g_ticks;
        left = SYST_CVR;
    } while (ticks != g_ticks);
    // Only the idle task sleeps, and a task reads this with the tick running at its
    // period (or counting out the rest of one tick, which counts down the same).
    const uint32_t reload = kCyclesPerTick - 1u;
    if (left > reload) left = reload;
    return static_cast<uint64_t>(ticks) * 1000u + static_cast<uint64_t>(reload - left) * 1000u / (reload + 1u);
}
int qport_started(void) { return g_started ? 1 : 0; }

int qport_quiescent(void) {
    QportCritical c;
    if (!g_started || current() != &g_idle || highestReady() >= 0 || g_spawnCount != 0 || NVIC_ISPR != 0) return 0;
    for (unsigned i = 0; i < g_taskCount; ++i) {
        const Task *t = g_records[i].task;
        if (t == nullptr) continue;  // ended
        if (t->state != Run::Blocked || t->hasDeadline) return 0;
    }
    return 1;
}
int qport_in_interrupt(void) { return inHandler() ? 1 : 0; }

int qport_post_to_spawn(void (*fn)(void *), void *arg) {
    QportCritical c;
    if (g_spawn == nullptr || g_spawnCount == kSpawnSlots) return 0;
    g_spawnWork[(g_spawnHead + g_spawnCount) % kSpawnSlots] = SpawnWork{fn, arg};
    ++g_spawnCount;
    wakeFirst(g_spawnIdle);
    return 1;
}

int qport_task_info(unsigned n, QportTaskInfo *out) {
    QportCritical c;
    if (n >= g_taskCount) return 0;
    const Record &r = g_records[n];
    out->name = r.name;
    out->priority = r.priority;
    out->stack_bytes = r.stackBytes;
    out->stack_used = r.task != nullptr ? usedOf(r.task->stackBase, r.task->stackBytes) : r.usedAtEnd;
    out->ended = r.task == nullptr;
    return 1;
}

uint32_t qport_system_stack_bytes(void) { return static_cast<uint32_t>(&__stack_top - &__stack_bottom); }

uint32_t qport_main_stack_used(void) { return g_started ? g_mainStackUsed : qport_system_stack_used(); }

uint32_t qport_system_stack_used(void) {
    return usedOf(reinterpret_cast<const uint32_t *>(&__stack_bottom), qport_system_stack_bytes());
}

int qport_registered_interrupt(unsigned n) {
    QportCritical c;
    return n < g_registeredCount ? g_registeredOrder[n] : 0;
}

uint32_t qport_switches(void) { return g_switches; }
uint32_t qport_interrupts(void) { return g_handled; }

void qport_raise_interrupt(int iIntrNum) {
    QportCritical c;
    Interrupt *irq = findInterrupt(iIntrNum);
    if (irq == nullptr || !irq->enabled) return;
    NVIC_ISPR = 1UL << lineOf(*irq);
}

void qport_enable_interrupt(int iIntrNum, int enabled) {
    QportCritical c;
    Interrupt *irq = findInterrupt(iIntrNum);
    if (irq == nullptr) return;
    irq->enabled = enabled != 0;
    unsigned line = lineOf(*irq);
    if (enabled != 0) {
        NVIC_ISER = 1UL << line;
    } else {
        NVIC_ICER = 1UL << line;
        NVIC_ICPR = 1UL << line;
    }
}

}  // extern "C"
