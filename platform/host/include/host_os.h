// Host side of the OS layer: what the rest of the host platform (network processor,
// board, program entry) and the tests use to live beside the firmware's one CPU.
//
// At most one firmware context (a task or an interrupt handler) runs at a time. Every
// platform entry point that a firmware context calls starts with preemption_point(),
// so a higher-priority task that became ready, or a pending interrupt, takes the CPU
// at the running task's next platform call.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace hostos {

// First thing in every platform call made by firmware. Outside a firmware context it
// does nothing.
void preemption_point();

// Runs work with the CPU released: the calling task counts as blocked in the platform
// (other tasks and interrupts run) until work returns, then it waits for the CPU again
// by its priority. Outside a firmware context work simply runs. work is host code: it
// must not call firmware; platform calls made from it behave as from a plain thread.
void run_released(const std::function<void()> &work);

// True when the calling host thread is a firmware task or runs an interrupt handler.
bool in_firmware_context();
bool in_interrupt_context();

// From any thread (network processor, board input, a firmware task, a test): queue work
// for the spawn task, which runs the items one at a time in the order posted, as a task
// of its priority (9). Work posted before osi_start waits for it. False if there is no
// spawn task (yet) or the scheduler is stopping.
bool post_to_spawn(std::function<void()> work);

// From any thread: raise interrupt number n. Its handler runs between two platform calls
// of the running task (on that task's thread), or at once on the calling thread when the
// CPU is idle (also before osi_start). Raised by the task that holds the CPU, it runs at
// that task's next platform call. Ignored while the interrupt is not registered or
// disabled; disabling drops a pending one.
void raise_interrupt(int n);
void enable_interrupt(int n, bool enabled);

// Milliseconds on a monotonic clock since the platform started.
uint64_t now_ms();

// How fast the firmware's device time (osi_GetTickCount, osi_Sleep) runs: device
// milliseconds are scale wall-clock milliseconds. The world's time scale, so that the
// firmware's own waits shrink with the processor's; 1 unless set (0 < scale <= 1).
void set_time_scale(double scale);
double time_scale();

// Name of the task the calling thread runs ("" outside a task).
std::string current_task_name();

// Asks every firmware context to stop and returns when the scheduler has stopped;
// used on SIGINT/SIGTERM and by tests (not from a signal handler). Tasks stop at their
// next platform call, unwinding their thread with a private exception: host code must
// not swallow it (no catch (...) without rethrow around platform calls). A task that
// makes no platform call (a bare endless loop) cannot be stopped; shutdown gives up on
// it after 2 s and says so on standard error. A task inside run_released does not hold
// shutdown up: it stops when its host work returns, so stop the network processor
// after this call to let such tasks go.
void shutdown();

// Waits until osi_start has stopped (after shutdown) or never returns.
void wait_stopped();

// Tests: runs body as a firmware task "firmware" of the given priority, with a spawn
// task at priority 9 (its stack charged to the heap; the body's is not), the scheduler
// started, and returns when body returns (or after timeout_ms, then false). The OS layer
// is reset before and after, so tests can run one after another in one process: every
// task created meanwhile is stopped and every OS object freed. The heap is not reset.
bool run_firmware(const std::function<void()> &body, unsigned priority = 3,
                  unsigned timeout_ms = 20000);

// Tests, from a plain thread: stops (as shutdown, then up to 2 s more for tasks in host
// work) and resets the OS layer: tasks, queues, interrupts and the spawn task are gone
// and their heap charges freed (unless the heap was reset since).
void reset();

// Tests: runs boot_main (the firmware's main) on a host thread of its own as the boot
// context. Its osi_start blocks until shutdown, then unwinds back here so that reset()
// can join the thread.
void start_boot(std::function<void()> boot_main);

// Tests: what the scheduler did with a task (handle from osi_TaskCreate, or by name).
struct TaskStats {
    std::string name;
    unsigned priority = 0;
    uint64_t dispatches = 0;  // times the scheduler gave it the CPU
    uint64_t wakeups = 0;     // times its host thread woke while waiting for the CPU
    uint64_t cpu_ns = 0;      // CPU time of its host thread
    bool ended = false;
};
bool task_stats(const void *handle, TaskStats *out);
bool task_stats_by_name(const std::string &name, TaskStats *out);

struct SchedulerStats {
    uint64_t dispatches = 0;  // CPU hand-overs to a task
    uint64_t interrupts = 0;  // handler runs
};
SchedulerStats scheduler_stats();

// True when the firmware cannot move until something from outside happens: the scheduler
// runs, no context holds or waits for the CPU, no interrupt is pending, no spawn work
// waits, and every task has ended or is blocked without a deadline (a sleep, a yield or a
// wait with a time-out counts as busy, as does a task inside run_released).
bool quiescent();

}  // namespace hostos
