// Inside of the host OS layer: what the message queues need from the one-CPU
// scheduler. Not for use outside platform/host/os.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>

#include "message_queue.h"
#include "task_lists.h"

namespace hostos::sched {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;  // nullopt: no limit
using Lock = std::unique_lock<std::mutex>;

struct Task;
using WaitList = oscore::TaskList<Task>;

// The one lock of the OS layer (see scheduler.cpp).
Lock lock();

// The task of the calling thread when it runs as a task (holding the CPU); null on a
// plain host thread, in an interrupt handler and in work run by run_released.
Task *current();
bool in_irq();

// Runs pending interrupts and lets a higher-priority ready task take over; throws the
// task's stop unwinding once the scheduler stops. self must hold the CPU.
void settle(Lock &l, Task *self);

// Blocks self (holding the CPU) on list (may be null) until woken by wake_first or until
// the deadline. True when woken, false on time-out. Returns holding the CPU again.
bool block(Lock &l, Task *self, WaitList *list, Deadline deadline);

// Makes the first task of list ready; false when list is empty.
bool wake_first(WaitList &list);

// Plain host threads waiting on a queue: they wait for any change of queue state.
enum class ForeignWait { Changed, TimedOut, Stopped };
ForeignWait wait_foreign(Lock &l, Deadline deadline);
void notify_foreign();

// Heap charges of OS objects. A charge taken before the heap was reset is not freed.
struct Charge {
    void *block = nullptr;
    unsigned epoch = 0;
};
Charge charge(std::size_t bytes);
void release(Charge &c);

// Defined by the queues: frees every queue (under the lock, at reset).
void reset_queues();

// What every call of the OS layer (os_calls.h) takes from the host: the lock as its
// critical section, chrono deadlines, and waits by a task or by a plain host thread.
struct Port {
    struct Guard {
        Lock l = lock();
    };
    using WaitList = sched::WaitList;
    using Deadline = sched::Deadline;

    static void enter();  // takes a pending switch or interrupt first
    static bool faultHit(const char *call, long *status);
    static bool mayWait() { return !in_irq(); }
    static Deadline deviceDeadline(unsigned long timeout_ms);  // OSI_WAIT_FOREVER: none
    static Deadline deviceDeadlineIn(unsigned long ms);
    // A task blocks on list, a plain host thread on the foreign condition.
    static oscore::Waited waitOnce(Guard &g, WaitList &list, const Deadline &deadline);
    static void wake(WaitList &list);
};

}  // namespace hostos::sched
