// The kernel of the QEMU Cortex-M4 port: the shared OS rules (platform/os_core: the
// calls, run queue, message queues, interrupt table, heap charges) on this machine's
// primitives, which the calls (os_calls.h) take from `Port`.
// What is the port's own: the context switch in PendSV, a SysTick at the core's tick
// rate (tick_rate.h) that stops while every task is blocked (the idle task sleeps to
// the next deadline or interrupt, and the tick count comes out as if it had run),
// deadlines in ticks, the interrupt lines on the NVIC, the spawn task's slots and the
// stack figures. A task made ready by a task or a handler takes the CPU as soon as the
// mask and any handler allow.
// Kernel state is guarded by masking interrupts (PRIMASK); the switch itself runs in
// PendSV at the lowest priority, after every handler.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "cortex_m4.h"
#include "interrupt_table.h"
#include "message_queue.h"
#include "os_calls.h"
#include "object_charges.h"
#include "os_layer.h"
#include "qemu_port.h"
#include "counting_semaphore.h"
#include "task_lists.h"
#include "tick_rate.h"

extern "C" char __stack_bottom;
extern "C" char __stack_top;

// The running task's object; the switch reads and writes it by this name.
extern "C" {
void *qport_current = nullptr;
}

namespace {

using oscore::kInterruptObject;
using oscore::kQueueObject;
using oscore::kSpawnStack;
using oscore::kTaskObject;
using oscore::kYieldGuardMs;
using oscore::Run;
constexpr uint32_t kPaint = 0xA5A5A5A5UL;
constexpr unsigned kMaxTasks = 24;
constexpr unsigned kMaxInterrupts = QPORT_SPARE_LINES;
constexpr unsigned kSpawnSlots = 8;
constexpr unsigned kIdleStackWords = 64;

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
    oscore::MessageQueue<WaitList> q;
};
static_assert(sizeof(Queue) <= kQueueObject, "a queue object fits the heap charge the host takes");

// An entry's charge is its heap block; its slot is its NVIC line.
using Interrupts = oscore::InterruptTable<void *, kMaxInterrupts>;
using Interrupt = Interrupts::Entry;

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
oscore::RunQueue<Task, WaitList> g_rq;  // ready lists and the yielders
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
Interrupts g_interrupts;
int g_registeredOrder[kMaxInterrupts * 2];
unsigned g_registeredCount = 0;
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

// A task that now runs ahead of the current one gets the CPU as soon as the mask
// and any handler allow.
void preemptIfHigher(const Task *t) {
    if (!g_started) return;
    if (current() == nullptr || current() == &g_idle || current()->state != Run::Running ||
        t->priority > current()->priority) {
        pendSwitch();
    }
}

// Ready again without a switch request: for the switch itself.
void readyQuietly(Task *t) {
    t->hasDeadline = false;
    g_rq.makeReady(t);
}

void makeReady(Task *t) {
    readyQuietly(t);
    preemptIfHigher(t);
}

bool wakeFirst(WaitList &l) {
    Task *t = g_rq.wakeFirst(l);
    if (t == nullptr) return false;
    makeReady(t);
    return true;
}

void bumpProgress() { g_rq.progressed(makeReady); }

// Blocks the current task on list (may be null) until woken or the deadline (no
// deadline: forever). Called masked; returns masked, true when woken.
bool block(uint32_t primask, WaitList *list, bool hasDeadline, uint32_t deadline) {
    Task *self = current();
    g_rq.block(self, list);
    self->hasDeadline = hasDeadline;
    self->deadline = deadline;
    pendSwitch();
    // The switch happens here, as soon as interrupts are let in; we come back once
    // made ready and chosen.
    qport_unmask(primask);
    __asm__ volatile("isb" ::: "memory");
    (void)qport_mask();
    return !self->timedOut;
}

// "At least ms": the tick now under way may be nearly over, so one more.
uint32_t deadlineIn(uint32_t ms) { return g_ticks + oscore::ticksForMs(ms) + 1; }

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

unsigned lineOf(const Interrupt &irq) {
    return QPORT_FIRST_SPARE_LINE + g_interrupts.indexOf(irq);
}

}  // namespace


// ---- the switch ----

// Called by PendSV with the outgoing task's registers saved: picks the next task.
extern "C" Task *qport_switch_next(void) {
    uint32_t m = qport_mask();
    Task *old = current();
    if (old != nullptr && old != &g_idle && old->state == Run::Running) {
        if (old->requeueBack) {
            g_rq.yielded(old);
        } else {
            g_rq.preempted(old);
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
    Task *next = g_rq.takeNext();
    if (next == nullptr) {
        next = &g_idle;
        next->state = Run::Running;
    }
    if (next != old) ++g_switches;
    if (next != old && next != &g_idle) g_rq.dispatched(next, readyQuietly);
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
        g_rq.timeOut(t);
        makeReady(t);
    }
}

}  // namespace

// A periodic tick that comes late (QEMU's host did not run it: a loaded or stopped host)
// comes once for all the periods that passed; counted one at a time, the device's time
// would fall behind the board's watchdog, whose counter the same host time moves on. So
// the ticks are counted from the free-running reference timer: the whole ticks since the
// last one counted, which is kept half a tick before its reference reading, so that a
// tick taken a little late or early still counts as one.
uint32_t g_refAtTick = 0;
bool g_refSet = false;

namespace {

// The reference timer's cycles since the first reading, for the microsecond clock: the
// 32-bit counter wraps every 171 s at 25 MHz, and is read at every tick and after every
// sleep (at most a SysTick span, 0.67 s), so no wrap goes uncounted. Masked.
uint32_t g_cyclesRef = 0;
uint64_t g_cycles = 0;
bool g_cyclesSet = false;

uint64_t countReference() {
    const uint32_t ref = QPORT_REF_TIMER_VALUE;  // counts down
    if (g_cyclesSet) g_cycles += g_cyclesRef - ref;
    g_cyclesSet = true;
    g_cyclesRef = ref;
    return g_cycles;
}

}  // namespace

extern "C" void SysTick_Handler(void) {
    QportCritical c;
    constexpr uint32_t kTick = QPORT_CYCLES_PER_TICK;
    const uint32_t ref = QPORT_REF_TIMER_VALUE;  // counts down
    (void)countReference();
    uint32_t ticks = 1;
    if (g_partialTick) {
        g_partialTick = false;
        SYST_RVR = kTick - 1u;
        SYST_CVR = 0;  // a whole tick from here
    }
    if (g_refSet) {
        ticks = (g_refAtTick - ref) / kTick;
        g_refAtTick = g_refAtTick - ticks * kTick;
    } else {
        g_refAtTick = ref + kTick / 2u;
        g_refSet = true;
    }
    if (ticks == 0) return;  // counted already, with the late one before it
    g_ticks = g_ticks + ticks;
    qport_time_advance(ticks);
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
        if (slot < Interrupts::size() && g_interrupts.at(slot).used && g_interrupts.at(slot).enabled) {
            handler = g_interrupts.at(slot).handler;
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
    g_rq.unlink(self);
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
constexpr uint32_t kCyclesPerTick = QPORT_CYCLES_PER_TICK;
static_assert(QPORT_CORE_HZ % oscore::kTicksPerSecond == 0 && kCyclesPerTick - 1u <= 0xFFFFFFu,
              "a tick is a whole number of core cycles that the SysTick's 24 bits can count");
// The SysTick counter has 24 bits: one sleep lasts at most this many ticks.
constexpr uint32_t kMaxSleepTicks = 0xFFFFFFu / kCyclesPerTick;

// Masked, with nothing ready: ticks until the first deadline of a blocked task (at
// most kMaxSleepTicks); 0 when one is due at the next tick or before.
uint32_t ticksToNextDeadline() {
    const uint32_t watchdog = oscore::ticksWithinMs(qport_watchdog_sleep_limit());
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
    const uint32_t refAtSleep = QPORT_REF_TIMER_VALUE;
    SYST_RVR = span - 1;
    SYST_CVR = 0;
    SYST_CSR = csr | kSysTickEnable;
    // The counter takes the span at its first clock after the write and reads 0 or 1
    // until then: what it reads after the sleep must be the span's.
    for (unsigned i = 0; i < 1000 && SYST_CVR <= 1; ++i) {
    }
    __asm__ volatile("dsb\n wfi\n isb" ::: "memory");
    SYST_CSR = csr & ~kSysTickEnable;
    const bool wrapped = (SYST_CSR & kSysTickCountFlag) != 0 || (SCB_ICSR & kIcsrPendStSet) != 0;
    if (wrapped) SCB_ICSR = kIcsrPendStClr;  // its tick is counted here, with the others
    // The ticks slept are counted from the reference timer, as SysTick_Handler counts
    // them (the SysTick shows one wrap at most, and a host that did not run QEMU for a
    // while lets it wrap more often): counted by the SysTick's own phase instead, a tick
    // that a late handler had counted a little early would be counted again here.
    const uint32_t refNow = QPORT_REF_TIMER_VALUE;
    (void)countReference();
    if (!g_refSet) {
        // No tick counted yet: the SysTick's next wrap, left cycles after the sleep began,
        // is where a running tick would have counted one.
        g_refAtTick = refAtSleep - left + kCyclesPerTick + kCyclesPerTick / 2u;
        g_refSet = true;
    }
    uint32_t since = g_refAtTick - refNow;
    const uint32_t counted = since / kCyclesPerTick;
    if (counted != 0) {
        g_ticks = g_ticks + counted;
        qport_time_advance(counted);
        g_refAtTick = g_refAtTick - counted * kCyclesPerTick;
        since -= counted * kCyclesPerTick;
    }
    // The tick under way ends where a running tick counts its next one, half a tick past
    // the reference's next boundary (see SysTick_Handler), and is counted from the
    // reference like any other, so a host that stops QEMU before it comes loses no time
    // either.
    const uint32_t rest = kCyclesPerTick + kCyclesPerTick / 2u - since;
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
        const uint32_t ticks = !g_rq.anyReady() ? ticksToNextDeadline() : 0;
        if (ticks >= 2 && sleepTickless(ticks)) {
            // slept
        } else if (!g_rq.anyReady()) {
            __asm__ volatile("dsb\n wfi\n isb" ::: "memory");
        }
        // The interrupt that ended the sleep is taken here, and the switch after it.
        qport_unmask(m);
    }
}

// What the OS layer's calls (os_calls.h) take from this machine: PRIMASK as the
// critical section, tick deadlines, the NVIC lines. A handler, or the time before the
// scheduler, never waits.
struct Port {
    struct Guard {
        // Inline always, so that the mask stays in a register, as in a plain
        // mask/unmask pair: the calls' stack frames are what the stack budgets count.
        [[gnu::always_inline]] Guard() : m(qport_mask()) {}
        Guard(const Guard &) = delete;
        Guard &operator=(const Guard &) = delete;
        [[gnu::always_inline]] ~Guard() { qport_unmask(m); }
        uint32_t m;
    };
    using WaitList = ::WaitList;
    struct Deadline {
        bool forever;
        uint32_t tick;
    };
    using Queue = ::Queue;
    using Interrupts = ::Interrupts;
    using Interrupt = ::Interrupt;

    static void enter() {}
    static bool faultHit(const char *call, long *status) { return qport_fault_hit(call, status) != 0; }
    static bool mayWait() { return !::inHandler() && g_started; }
    static Deadline deviceDeadline(OsiTime_t timeout) {
        const bool forever = timeout == OSI_WAIT_FOREVER;
        return Deadline{forever, forever ? 0 : ::deviceDeadlineIn(timeout)};
    }
    static oscore::Waited waitOnce(Guard &g, WaitList &list, const Deadline &d) {
        if (!d.forever && due(d.tick)) return oscore::Waited::TimedOut;
        return ::block(g.m, &list, !d.forever, d.tick) ? oscore::Waited::Again : oscore::Waited::TimedOut;
    }
    static void wake(WaitList &list) { wakeFirst(list); }

    static Queue *newQueue(Guard &, const char *, size_t blockBytes) {
        void *block = malloc(blockBytes);
        if (block == nullptr) return nullptr;
        auto *q = new (block) Queue{};
        q->nextQueue = g_queues;
        g_queues = q;
        return q;
    }
    static unsigned char *blockOf(Queue &q) { return reinterpret_cast<unsigned char *>(&q); }
    static Queue *findQueue(OsiMsgQ_t handle) {
        for (Queue *q = g_queues; q != nullptr; q = q->nextQueue) {
            if (q == handle) return q;
        }
        return nullptr;
    }

    static Interrupts &interrupts() { return g_interrupts; }
    static bool numberAccepted(int n) { return n != 0; }  // 0 reads as "none" in the figures
    static bool takeCharge(void *&object) {
        object = malloc(kInterruptObject);
        return object != nullptr;
    }
    static void giveCharge(void *&object) { free(object); }
    static void lineOn(Interrupt &irq) {
        if (g_registeredCount < sizeof g_registeredOrder / sizeof g_registeredOrder[0]) {
            g_registeredOrder[g_registeredCount++] = irq.number;
        }
        const unsigned line = lineOf(irq);
        NVIC_IPR(line) = irq.priority;
        NVIC_ICPR = 1UL << line;
        NVIC_ISER = 1UL << line;
    }
    static void lineOff(Interrupt &irq) {
        const unsigned line = lineOf(irq);
        NVIC_ICER = 1UL << line;
        NVIC_ICPR = 1UL << line;
    }

    static void lineEnable(Interrupt &irq, bool on) {
        const unsigned line = lineOf(irq);
        if (on) {
            NVIC_ISER = 1UL << line;
        } else {
            NVIC_ICER = 1UL << line;
            NVIC_ICPR = 1UL << line;
        }
    }
    static void raiseLine(Guard &, Interrupt &irq) { NVIC_ISPR = 1UL << lineOf(irq); }

    using RunQueue = oscore::RunQueue<Task, WaitList>;
    static bool inHandler() { return ::inHandler(); }
    static bool onTask() { return g_started; }
    static Task *current() { return ::current(); }
    static RunQueue &runQueue() { return g_rq; }
    static Task *createTask(Guard &, P_OSI_TASK_ENTRY entry, void *arg, const char *name, unsigned stackBytes,
                            unsigned priority) {
        if (stackBytes < 128) stackBytes = 128;  // room for the first frame and a call or two
        return ::createTask(entry, arg, name, stackBytes, priority);
    }
    static bool startSpawn(Guard &, unsigned priority) {
        if (g_spawn == nullptr) g_spawn = ::createTask(spawnLoop, nullptr, "spawn", kSpawnStack, priority);
        return g_spawn != nullptr;
    }
    static void block(Guard &g, WaitList *list, Deadline d) { (void)::block(g.m, list, !d.forever, d.tick); }
    static Deadline deviceDeadlineIn(uint32_t ms) { return Deadline{false, ::deviceDeadlineIn(ms)}; }
    static Deadline realDeadlineIn(uint32_t ms) { return Deadline{false, deadlineIn(ms)}; }
    static void settle(Guard &, Task *) {}  // a readied task has taken the CPU already
    static void takeTurn(Guard &g, Task *self) {
        // Behind its equals: the switch puts it there.
        self->polling = true;
        self->requeueBack = true;
        pendSwitch();
        qport_unmask(g.m);
        __asm__ volatile("isb" ::: "memory");
        g.m = qport_mask();
    }
    static void sleepOffTask(uint32_t ms) {
        // Before the scheduler: only main runs, so it may spin on the tick.
        const uint32_t deadline = ::deviceDeadlineIn(ms);
        while (!due(deadline)) __asm__ volatile("wfi");
    }
    static void yieldOffTask() {}
};

}  // namespace

// ---- the OS layer ----

extern "C" {

OsiReturnVal_e VStartSimpleLinkSpawnTask(unsigned long uxPriority) { return oscore::spawnTaskStart<Port>(uxPriority); }

OsiReturnVal_e osi_TaskCreate(P_OSI_TASK_ENTRY pEntry, const signed char *pcName, unsigned short usStackDepth,
                              void *pvParameters, unsigned long uxPriority, OsiTaskHandle *pTaskHandle) {
    return oscore::taskCreate<Port>(pEntry, pcName, usStackDepth, pvParameters, uxPriority, pTaskHandle);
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
    return oscore::msgQCreate<Port>(pMsgQ, pMsgQName, MsgSize, MaxMsgs);
}

OsiReturnVal_e osi_MsgQWrite(OsiMsgQ_t *pMsgQ, void *pMsg, OsiTime_t Timeout) {
    return oscore::onQueue<Port>(pMsgQ, pMsg, Timeout, oscore::QueueWriteOp{});
}

OsiReturnVal_e osi_MsgQRead(OsiMsgQ_t *pMsgQ, void *pMsg, OsiTime_t Timeout) {
    return oscore::onQueue<Port>(pMsgQ, pMsg, Timeout, oscore::QueueReadOp{});
}

OsiReturnVal_e osi_InterruptRegister(int iIntrNum, P_OSI_INTR_ENTRY pEntry, unsigned char ucPriority) {
    return oscore::interruptRegister<Port>(iIntrNum, pEntry, ucPriority);
}

void osi_InterruptDeRegister(int iIntrNum) { oscore::interruptDeRegister<Port>(iIntrNum); }

void osi_Sleep(unsigned int MilliSecs) { oscore::sleep<Port>(MilliSecs); }

void osi_TaskYield(void) { oscore::taskYield<Port>(); }

// ---- semaphores ----

void qport_sem_give(QportSem *sem) {
    QportCritical c;
    oscore::semGive(*sem, [](WaitList &list) { wakeFirst(list); });
}

OsiReturnVal_e qport_sem_take(QportSem *sem, OsiTime_t timeout_ms) {
    Port::Guard g;
    // Real time: the port's own bounds (the link's) do not follow the time scale.
    const bool forever = timeout_ms == OSI_WAIT_FOREVER;
    const Port::Deadline d{forever, forever ? 0 : deadlineIn(timeout_ms)};
    return oscore::semTake(*sem, timeout_ms, Port::mayWait(),
                           [&g, &d](WaitList &list) { return Port::waitOnce(g, list, d); });
}

// ---- the port's own ----

uint32_t qport_ticks(void) { return oscore::msOfTicks(g_ticks); }

uint64_t qport_micros(void) {
    QportCritical c;
    return countReference() / (QPORT_CORE_HZ / 1000000u);
}
int qport_started(void) { return g_started ? 1 : 0; }

int qport_quiescent(void) {
    QportCritical c;
    if (!g_started || current() != &g_idle || g_rq.anyReady() || g_spawnCount != 0 || NVIC_ISPR != 0) return 0;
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

void qport_raise_interrupt(int iIntrNum) { oscore::interruptRaise<Port>(iIntrNum); }

void qport_enable_interrupt(int iIntrNum, int enabled) { oscore::interruptEnable<Port>(iIntrNum, enabled != 0); }

}  // extern "C"
