// The firmware's one CPU on the host: tasks, interrupts, the spawn task, sleep, yield.
//
// Each task is a host thread that runs firmware code only while it holds the CPU
// (S().cpu is its task). Switches happen only inside platform calls, so between two
// calls a task runs undisturbed, as between two ticks on the chip. There is no periodic
// tick: waits and device time run on the host's steady clock, at any tick rate.
//
// Locking: one mutex (S().m) guards all scheduler state, the queues and the interrupt
// table. It is never held while firmware code, an interrupt handler or spawn work runs.
// The heap and the fault table have locks of their own that are taken inside it, never
// the other way round. A task waits for the CPU on its own condition variable; every
// hand-over goes through S().m, which also orders the firmware's plain globals between
// tasks. Nothing here polls: an idle CPU means every task thread sits in a wait.
#include "scheduler.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "host_faults.h"
#include "host_heap.h"
#include "host_os.h"
#include "interrupt_table.h"
#include "os_calls.h"
#include "object_charges.h"
#include "os_layer.h"
#include "tick_rate.h"

namespace hostos::sched {

namespace {

using oscore::kInterruptObject;
using oscore::kSpawnStack;
using oscore::kTaskObject;
using oscore::Run;
// Registered interrupts at most (the firmware registers two).
constexpr unsigned kMaxInterrupts = 32;
constexpr auto kStopGrace = std::chrono::milliseconds(2000);

// Thrown out of platform calls once the scheduler stops; caught by the task's thread.
struct TaskStop {};
// Thrown out of osi_start on a thread started by start_boot, once stopped.
struct BootStop {};

using Interrupts = oscore::InterruptTable<Charge, kMaxInterrupts>;
using Interrupt = Interrupts::Entry;

struct Boot {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

}  // namespace

struct Task {
    // The run queue's part (see task_lists.h).
    Task *next = nullptr;
    WaitList *waitingIn = nullptr;
    unsigned priority = 0;
    Run state = Run::Ready;
    bool polling = false;  // last gave up the CPU in osi_TaskYield
    bool timedOut = false;
    uint32_t seenProgress = 0;

    std::string name;
    std::function<void()> run;  // the entry with its argument
    unsigned gen = 0;
    Charge stack, object;

    std::condition_variable cv;
    std::thread thread;
    bool exited = false;
    bool released = false;  // in run_released: cannot run firmware code until it is back
    bool timed = false;     // blocked with a deadline (a sleep, a yield, a wait with a time-out)

    uint64_t dispatches = 0;
    uint64_t wakeups = 0;
    clockid_t clock{};
    bool hasClock = false;
    uint64_t cpuAtExit = 0;
};

namespace {

struct State {
    std::mutex m;
    unsigned gen = 1;  // bumped by reset; threads of an older one only unwind
    bool started = false;
    bool stopping = false;
    bool stopped = false;

    Task *cpu = nullptr;   // the task holding the CPU
    bool irqBusy = false;  // an interrupt handler holds the CPU
    oscore::RunQueue<Task, WaitList> rq;  // ready lists and the yielders
    std::vector<std::shared_ptr<Task>> tasks;
    unsigned live = 0;      // task threads of this generation not finished yet
    unsigned released = 0;  // of those, the ones inside run_released
    std::condition_variable exitCv, stopCv, foreignCv, runCv;
    unsigned foreignWaiting = 0;

    Interrupts interrupts;
    Task *spawn = nullptr;
    std::deque<std::function<void()>> spawnWork;
    WaitList spawnIdle;
    std::vector<Boot> boots;

    uint64_t dispatchCount = 0;
    uint64_t interruptCount = 0;
};

// Never destroyed: the boot thread may still wait in osi_start while the process exits.
State &S() {
    static State *s = new State;
    return *s;
}

const Clock::time_point g_start = Clock::now();

thread_local Task *t_self = nullptr;
thread_local bool t_irq = false;
thread_local bool t_released = false;
thread_local bool t_boot = false;

uint64_t threadCpuNow() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

bool stopRequested(const Task *t) { return S().stopping || t->gen != S().gen; }

void makeReady(Task *t);

void bumpProgress() { S().rq.progressed(makeReady); }

// Gives a free CPU to the highest-priority ready task.
void dispatch() {
    auto &s = S();
    if (!s.started || s.stopping || s.cpu != nullptr || s.irqBusy) return;
    Task *t = s.rq.takeNext();
    if (t == nullptr) return;
    s.cpu = t;
    ++t->dispatches;
    ++s.dispatchCount;
    t->cv.notify_one();
    s.rq.dispatched(t, makeReady);
}

void makeReady(Task *t) {
    S().rq.makeReady(t);
    dispatch();
}

Interrupt *nextPending() { return S().interrupts.nextPending(); }

// Runs pending handlers one at a time on this thread, which holds the CPU (or found it
// free). Lower priority numbers go first, as on the chip.
void runInterrupts(Lock &l) {
    auto &s = S();
    bool ran = false;
    while (!s.stopping) {
        Interrupt *irq = nextPending();
        if (irq == nullptr) break;
        irq->pending = false;
        P_OSI_INTR_ENTRY handler = irq->handler;
        bool outer = t_irq;
        s.irqBusy = true;
        t_irq = true;
        l.unlock();
        handler();
        l.lock();
        t_irq = outer;
        s.irqBusy = false;
        ++s.interruptCount;
        ran = true;
    }
    if (ran) bumpProgress();
}

void releaseCpu(Lock &l) {
    S().cpu = nullptr;
    runInterrupts(l);
    dispatch();
}

// Waits until self holds the CPU. While blocked with a deadline, the thread itself
// makes the task ready when the deadline passes.
void acquire(Lock &l, Task *self, Deadline deadline) {
    auto &s = S();
    while (s.cpu != self) {
        if (stopRequested(self)) throw TaskStop{};
        if (self->state == Run::Blocked && deadline) {
            self->cv.wait_until(l, *deadline);
        } else {
            self->cv.wait(l);
        }
        ++self->wakeups;
        if (self->state == Run::Blocked && deadline && Clock::now() >= *deadline && !stopRequested(self)) {
            s.rq.timeOut(self);
            makeReady(self);
        }
    }
    if (stopRequested(self)) throw TaskStop{};
}

std::shared_ptr<Task> findTask(const void *handle) {
    for (auto &t : S().tasks) {
        if (t.get() == handle) return t;
    }
    return nullptr;
}

void taskThread(std::shared_ptr<Task> t) {
    t_self = t.get();
    {
        auto l = lock();
        t->hasClock = pthread_getcpuclockid(pthread_self(), &t->clock) == 0;
    }
    try {
        {
            auto l = lock();
            acquire(l, t.get(), std::nullopt);
            settle(l, t.get());
        }
        t->run();
    } catch (const TaskStop &) {
    }
    uint64_t cpu = threadCpuNow();
    auto l = lock();
    auto &s = S();
    t->cpuAtExit = cpu;
    t->hasClock = false;
    if (t->gen == s.gen) {
        s.rq.unlink(t.get());
        s.rq.removeReady(t.get());
        t->state = Run::Done;
        release(t->stack);
        release(t->object);
        if (s.spawn == t.get()) s.spawn = nullptr;
        if (s.cpu == t.get()) releaseCpu(l);
        --s.live;
        s.exitCv.notify_all();
    }
    t->exited = true;
    t_self = nullptr;
}

// Under the lock. Returns null when the heap or the host cannot have the task.
Task *createTask(std::string name, unsigned priority, std::function<void()> run, unsigned stackBytes,
                 bool charged) {
    auto &s = S();
    auto t = std::make_shared<Task>();
    t->name = std::move(name);
    t->priority = priority;
    t->run = std::move(run);
    t->gen = s.gen;
    if (charged) {
        t->object = charge(kTaskObject);
        if (t->object.block == nullptr) return nullptr;
        t->stack = charge(stackBytes);
        if (t->stack.block == nullptr) {
            release(t->object);
            return nullptr;
        }
    }
    s.tasks.push_back(t);
    s.rq.makeReady(t.get());
    ++s.live;
    try {
        t->thread = std::thread(taskThread, t);
    } catch (const std::system_error &) {
        s.rq.removeReady(t.get());
        --s.live;
        release(t->stack);
        release(t->object);
        s.tasks.pop_back();
        return nullptr;
    }
    dispatch();  // after osi_start a new task may find the CPU idle
    return t.get();
}

void spawnLoop() {
    Task *self = t_self;
    auto &s = S();
    for (;;) {
        std::function<void()> work;
        {
            auto l = lock();
            settle(l, self);
            while (s.spawnWork.empty()) block(l, self, &s.spawnIdle, std::nullopt);
            work = std::move(s.spawnWork.front());
            s.spawnWork.pop_front();
        }
        work();
        auto l = lock();
        bumpProgress();  // pollers re-read what the work changed
    }
}

Task *createSpawn(unsigned priority) {
    auto &s = S();
    if (s.spawn == nullptr) s.spawn = createTask("spawn", priority, spawnLoop, kSpawnStack, true);
    return s.spawn;
}

void reacquire(Task *t) {
    auto l = lock();
    if (t->released && t->gen == S().gen) --S().released;
    t->released = false;
    if (stopRequested(t)) throw TaskStop{};
    makeReady(t);
    acquire(l, t, std::nullopt);
    settle(l, t);
}

// The scheduler's part of the port (os_calls.h): tasks as threads handing over the one
// CPU, and the interrupt table dispatched in software, so a line needs no set-up of its
// own.
struct SchedulerPort : Port {
    using RunQueue = oscore::RunQueue<Task, WaitList>;
    using Interrupts = sched::Interrupts;
    using Interrupt = sched::Interrupt;

    static Interrupts &interrupts() { return S().interrupts; }
    static bool numberAccepted(int) { return true; }
    static bool takeCharge(Charge &object) {
        object = charge(kInterruptObject);
        return object.block != nullptr;
    }
    static void giveCharge(Charge &object) { release(object); }
    static void lineOn(Interrupt &) {}
    static void lineOff(Interrupt &) {}
    static void lineEnable(Interrupt &, bool) {}
    static void raiseLine(Guard &g, Interrupt &irq) {
        auto &s = S();
        if (s.stopping) return;
        irq.pending = true;
        if (t_irq) return;  // the handler loop running now picks it up
        Task *self = sched::current();
        if (self != nullptr && s.cpu == self) return;  // at the caller's next platform call
        if (s.cpu == nullptr && !s.irqBusy) {
            // Idle CPU: this thread takes it for the handler.
            runInterrupts(g.l);
            dispatch();
        }
    }

    static bool inHandler() { return t_irq; }
    static bool onTask() { return sched::current() != nullptr; }
    static Task *current() { return sched::current(); }
    static RunQueue &runQueue() { return S().rq; }
    static Task *createTask(Guard &, P_OSI_TASK_ENTRY entry, void *arg, const char *name, unsigned stackBytes,
                            unsigned priority) {
        return sched::createTask(name != nullptr ? name : "", priority, [entry, arg] { entry(arg); }, stackBytes,
                                 true);
    }
    static bool startSpawn(Guard &, unsigned priority) { return createSpawn(priority) != nullptr; }
    static void block(Guard &g, WaitList *list, const Deadline &deadline) {
        (void)sched::block(g.l, sched::current(), list, deadline);
    }
    static Deadline realDeadlineIn(unsigned long ms) { return Clock::now() + std::chrono::milliseconds(ms); }
    static void settle(Guard &g, Task *t) { sched::settle(g.l, t); }
    static void takeTurn(Guard &g, Task *t) {
        S().rq.yielded(t);
        releaseCpu(g.l);
        acquire(g.l, t, std::nullopt);
        sched::settle(g.l, t);
    }
    static void sleepOffTask(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    static void yieldOffTask() {
        std::this_thread::sleep_for(std::chrono::microseconds(oscore::kMicrosPerTick));  // a tick
    }
};

}  // namespace

Lock lock() { return Lock(S().m); }

Task *current() { return (t_self != nullptr && !t_released && !t_irq) ? t_self : nullptr; }

bool in_irq() { return t_irq; }

void settle(Lock &l, Task *self) {
    auto &s = S();
    for (;;) {
        if (stopRequested(self)) throw TaskStop{};
        if (nextPending() != nullptr) {
            runInterrupts(l);
            continue;
        }
        if (s.rq.outranks(self->priority)) {
            s.rq.preempted(self);
            releaseCpu(l);
            acquire(l, self, std::nullopt);
            continue;
        }
        return;
    }
}

bool block(Lock &l, Task *self, WaitList *list, Deadline deadline) {
    S().rq.block(self, list);
    self->timed = deadline.has_value();
    releaseCpu(l);
    acquire(l, self, deadline);
    settle(l, self);
    return !self->timedOut;
}

bool wake_first(WaitList &list) {
    Task *t = S().rq.wakeFirst(list);
    if (t == nullptr) return false;
    makeReady(t);
    return true;
}

ForeignWait wait_foreign(Lock &l, Deadline deadline) {
    auto &s = S();
    unsigned gen = s.gen;
    if (s.stopping) return ForeignWait::Stopped;
    ++s.foreignWaiting;
    bool timedOut = false;
    if (deadline) {
        timedOut = s.foreignCv.wait_until(l, *deadline) == std::cv_status::timeout;
    } else {
        s.foreignCv.wait(l);
    }
    if (gen != s.gen) return ForeignWait::Stopped;  // the count was reset with the rest
    --s.foreignWaiting;
    if (s.stopping) return ForeignWait::Stopped;
    return timedOut ? ForeignWait::TimedOut : ForeignWait::Changed;
}

void notify_foreign() {
    if (S().foreignWaiting > 0) S().foreignCv.notify_all();
}

Charge charge(std::size_t bytes) {
    Charge c;
    c.epoch = hostheap::epoch();
    c.block = fw_malloc(bytes);
    return c;
}

void release(Charge &c) {
    if (c.block != nullptr && c.epoch == hostheap::epoch()) fw_free(c.block);
    c.block = nullptr;
}

}  // namespace hostos::sched

// ---------------------------------------------------------------------------------
// Host side

namespace hostos {

using namespace sched;

void preemption_point() {
    Task *t = current();
    if (t == nullptr) return;
    auto l = lock();
    settle(l, t);
}

void run_released(const std::function<void()> &work) {
    Task *t = current();
    if (t == nullptr) {
        work();
        return;
    }
    {
        auto l = lock();
        settle(l, t);
        t->state = Run::Blocked;
        t->polling = false;
        t->released = true;
        ++S().released;
        releaseCpu(l);
    }
    t_released = true;
    try {
        work();
    } catch (...) {
        t_released = false;
        reacquire(t);
        throw;
    }
    t_released = false;
    reacquire(t);
}

bool in_firmware_context() { return t_irq || (t_self != nullptr && !t_released); }

bool in_interrupt_context() { return t_irq; }

bool post_to_spawn(std::function<void()> work) {
    auto l = lock();
    auto &s = S();
    if (s.spawn == nullptr || s.stopping) return false;
    s.spawnWork.push_back(std::move(work));
    wake_first(s.spawnIdle);
    return true;
}

void raise_interrupt(int n) { oscore::interruptRaise<sched::SchedulerPort>(n); }

void enable_interrupt(int n, bool enabled) { oscore::interruptEnable<sched::SchedulerPort>(n, enabled); }

namespace {
// Device time per wall-clock time: below 1 the firmware's own waits shrink with the
// world's. Set once before the scheduler starts.
std::atomic<double> g_timeScale{1.0};
}  // namespace

void set_time_scale(double scale) {
    if (scale > 0.0 && scale <= 1.0) g_timeScale.store(scale);
}

double time_scale() { return g_timeScale.load(); }

uint64_t now_ms() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g_start).count());
}

std::string current_task_name() { return t_self != nullptr ? t_self->name : std::string(); }

void shutdown() {
    auto l = lock();
    auto &s = S();
    s.stopping = true;
    for (auto &t : s.tasks) t->cv.notify_all();
    s.foreignCv.notify_all();
    s.runCv.notify_all();
    unsigned mine = (t_self != nullptr && t_self->gen == s.gen && t_self->state != Run::Done) ? 1 : 0;
    // A task inside run_released stops as soon as its host work returns; it cannot run
    // firmware code before that, so it does not hold up the stop.
    if (!s.exitCv.wait_until(l, Clock::now() + kStopGrace, [&] { return s.live - s.released <= mine; })) {
        std::fprintf(stderr, "host os: %u firmware task(s) did not stop\n", s.live - s.released - mine);
    }
    s.stopped = true;
    s.stopCv.notify_all();
}

void wait_stopped() {
    auto l = lock();
    auto &s = S();
    unsigned gen = s.gen;
    s.stopCv.wait(l, [&] { return s.stopped || s.gen != gen; });
}

void reset() {
    shutdown();
    {
        // Give tasks still in host work the chance to come back, so their threads join.
        auto l = lock();
        auto &s = S();
        s.exitCv.wait_until(l, Clock::now() + kStopGrace, [&] { return s.live == 0; });
    }
    std::vector<std::thread> joinable;
    std::vector<std::shared_ptr<Task>> tasks;
    std::deque<std::function<void()>> work;
    {
        auto l = lock();
        auto &s = S();
        tasks.swap(s.tasks);
        for (auto &t : tasks) {
            release(t->stack);  // a task that would not stop gives its charges back too
            release(t->object);
            if (t->exited) {
                joinable.push_back(std::move(t->thread));
            } else {
                t->thread.detach();
            }
        }
        for (auto &b : s.boots) {
            if (b.done->load()) {
                joinable.push_back(std::move(b.thread));
            } else {
                b.thread.detach();
            }
        }
        s.boots.clear();
        s.interrupts.forEach([](Interrupt &irq) { Interrupts::remove(irq, release); });
        reset_queues();
        s.rq.clear();
        s.spawnIdle = WaitList{};
        work.swap(s.spawnWork);
        s.spawn = nullptr;
        s.cpu = nullptr;
        s.irqBusy = false;
        s.live = 0;
        s.released = 0;
        s.foreignWaiting = 0;
        s.started = false;
        s.stopping = false;
        s.stopped = false;
        ++s.gen;
        s.stopCv.notify_all();
    }
    for (auto &th : joinable) th.join();
}

void start_boot(std::function<void()> boot_main) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread th([body = std::move(boot_main), done] {
        t_boot = true;
        try {
            body();
        } catch (const BootStop &) {
        }
        done->store(true);
    });
    auto l = lock();
    S().boots.push_back(Boot{std::move(th), done});
}

bool run_firmware(const std::function<void()> &body, unsigned priority, unsigned timeout_ms) {
    reset();
    auto done = std::make_shared<bool>(false);
    bool ok = false;
    {
        auto l = lock();
        auto &s = S();
        if (createSpawn(9) == nullptr) std::fprintf(stderr, "host os: no room for the spawn task\n");
        std::function<void()> run = [body, done] {
            body();
            auto inner = lock();
            *done = true;
            S().runCv.notify_all();
        };
        unsigned prio = std::min(priority, OSI_PRIORITY_COUNT - 1);
        if (createTask("firmware", prio, std::move(run), 0, false) != nullptr) {
            s.started = true;
            dispatch();
            s.runCv.wait_until(l, Clock::now() + std::chrono::milliseconds(timeout_ms),
                               [&] { return *done; });
            ok = *done;
        }
    }
    reset();
    return ok;
}

bool task_stats(const void *handle, TaskStats *out) {
    auto l = lock();
    auto t = findTask(handle);
    if (!t || out == nullptr) return false;
    out->name = t->name;
    out->priority = t->priority;
    out->dispatches = t->dispatches;
    out->wakeups = t->wakeups;
    out->ended = t->state == Run::Done || t->exited;
    out->cpu_ns = t->cpuAtExit;
    if (t->hasClock) {
        timespec ts{};
        if (clock_gettime(t->clock, &ts) == 0) {
            out->cpu_ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
        }
    }
    return true;
}

bool task_stats_by_name(const std::string &name, TaskStats *out) {
    const void *handle = nullptr;
    {
        auto l = lock();
        for (auto &t : S().tasks) {
            if (t->name == name) {
                handle = t.get();
                break;
            }
        }
    }
    return handle != nullptr && task_stats(handle, out);
}

SchedulerStats scheduler_stats() {
    auto l = lock();
    return SchedulerStats{S().dispatchCount, S().interruptCount};
}

bool quiescent() {
    auto l = lock();
    auto &s = S();
    if (!s.started || s.stopping || s.cpu != nullptr || s.irqBusy || s.released > 0 || !s.spawnWork.empty())
        return false;
    if (s.rq.anyReady() || nextPending() != nullptr) return false;
    for (const auto &t : s.tasks) {
        if (t->gen != s.gen || t->state == Run::Done) continue;
        if (t->state != Run::Blocked || t->timed) return false;
    }
    return true;
}

}  // namespace hostos

// ---------------------------------------------------------------------------------
// Firmware side

extern "C" {

OsiReturnVal_e VStartSimpleLinkSpawnTask(unsigned long uxPriority) {
    return oscore::spawnTaskStart<hostos::sched::SchedulerPort>(uxPriority);
}

OsiReturnVal_e osi_TaskCreate(P_OSI_TASK_ENTRY pEntry, const signed char *pcName, unsigned short usStackDepth,
                              void *pvParameters, unsigned long uxPriority, OsiTaskHandle *pTaskHandle) {
    return oscore::taskCreate<hostos::sched::SchedulerPort>(pEntry, pcName, usStackDepth, pvParameters, uxPriority,
                                                            pTaskHandle);
}

void osi_start(void) {
    using namespace hostos::sched;
    if (Task *t = current()) {
        // Called from a task: the scheduler runs already; this task just never returns.
        auto l = lock();
        for (;;) block(l, t, nullptr, std::nullopt);
    }
    {
        auto l = lock();
        auto &s = S();
        unsigned gen = s.gen;
        if (!s.started && !s.stopping) {
            s.started = true;
            dispatch();
        }
        s.stopCv.wait(l, [&] { return s.stopped || s.gen != gen; });
    }
    if (t_boot) throw BootStop{};
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));  // the program exits around us
}

OsiReturnVal_e osi_InterruptRegister(int iIntrNum, P_OSI_INTR_ENTRY pEntry, unsigned char ucPriority) {
    return oscore::interruptRegister<hostos::sched::SchedulerPort>(iIntrNum, pEntry, ucPriority);
}

void osi_InterruptDeRegister(int iIntrNum) { oscore::interruptDeRegister<hostos::sched::SchedulerPort>(iIntrNum); }

void osi_Sleep(unsigned int MilliSecs) { oscore::sleep<hostos::sched::SchedulerPort>(MilliSecs); }

OsiTime_t osi_GetTickCount(void) {
    hostos::preemption_point();
    return static_cast<OsiTime_t>(static_cast<double>(hostos::now_ms()) / hostos::time_scale());
}

void osi_TaskYield(void) { oscore::taskYield<hostos::sched::SchedulerPort>(); }

}  // extern "C"
