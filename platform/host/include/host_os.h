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
// by its priority. Outside a firmware context work simply runs.
void run_released(const std::function<void()> &work);

// True when the calling host thread is a firmware task or runs an interrupt handler.
bool in_firmware_context();
bool in_interrupt_context();

// From a host thread outside the firmware (network processor, board input): queue work
// for the spawn task, which runs the items one at a time in the order posted. False if
// there is no spawn task (yet).
bool post_to_spawn(std::function<void()> work);

// From a host thread outside the firmware: raise interrupt number n. Its handler runs
// between two platform calls of the running task, or at once when the CPU is idle.
// Ignored while the interrupt is not registered or disabled.
void raise_interrupt(int n);
void enable_interrupt(int n, bool enabled);

// Milliseconds on a monotonic clock since the platform started.
uint64_t now_ms();

// Name of the task the calling thread runs ("" outside a task).
std::string current_task_name();

// Asks every firmware context to stop and returns when the scheduler has stopped;
// used on SIGINT/SIGTERM and by tests. Tasks stop at their next platform call.
void shutdown();

// Waits until osi_start has stopped (after shutdown) or never returns.
void wait_stopped();

// Tests: runs body as a firmware task of the given priority, with a spawn task at
// priority 9, the scheduler started, and returns when body returns (or after
// timeout_ms, then false). Every task created meanwhile is stopped and the OS layer
// reset before returning, so tests can run one after another in one process. The heap
// is not reset here.
bool run_firmware(const std::function<void()> &body, unsigned priority = 3,
                  unsigned timeout_ms = 20000);

// Tests: resets the OS layer after a run that went through osi_start.
void reset();

}  // namespace hostos
