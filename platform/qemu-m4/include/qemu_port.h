// What the QEMU Cortex-M4 port offers beyond the firmware's interfaces: the figures it
// measures (stacks, heap, ticks), its fault table, the host channel on UART2 and the
// semihosting exit. Used by the port itself and by the target's test images.
#ifndef DOORBELL_QEMU_PORT_H
#define DOORBELL_QEMU_PORT_H

#include <stddef.h>
#include <stdint.h>

#include "os_layer.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- kernel ----
// Real milliseconds since reset (from the SysTick count, at the core's tick rate): the
// port's own bounds (a call's answer on the link, an "idle" line) run on it.
uint32_t qport_ticks(void);
// Device time: the firmware's milliseconds (osi_GetTickCount), at the world's time
// scale. The tick advances it by its real ticks.
uint32_t qport_device_ms(void);
void qport_time_advance(uint32_t realTicks);
// The real milliseconds in which deviceMs of device time pass at least (rounded up).
uint32_t qport_real_ms_for(uint32_t deviceMs);
// The real ticks from now to the end of a firmware's wait of deviceMs: at scale 1 at
// least that long (one tick more); below 1, the tick nearest to its end.
uint32_t qport_device_wait_ticks(uint32_t deviceMs);
// Sets the time scale from a decimal above 0 and at most 1 (six decimals at most, e.g.
// "0.01"); device time goes on from where it is. 0 for a bad text, nothing changed.
int qport_set_time_scale(const char *text);
// The scale now, as num / den in lowest terms.
void qport_time_scale(uint32_t *num, uint32_t *den);
// Called by the tick and after a tickless sleep: keeps a resting watchdog from counting
// to its reset.
void qport_watchdog_tick(void);
// The longest the kernel may sleep without its tick (ms) for the watchdog's sake.
uint32_t qport_watchdog_sleep_limit(void);
// True once osi_start has handed the CPU to the tasks.
int qport_started(void);
// Whether the firmware has nothing to do until something comes from outside: the
// scheduler runs, only the idle task is running, no task is ready, none waits with a
// time-out (a sleep, a bounded wait, a call on the link, a poll), no spawn work and no
// interrupt is pending. Read by the idle task.
int qport_quiescent(void);
// Called by the idle task each time it runs: answers a pending "idle" line.
void qport_idle_poll(void);
// The bytes written to the console (UART0) since boot.
uint32_t qport_console_written(void);
// True in an interrupt or exception handler.
int qport_in_interrupt(void);

typedef struct {
    const char *name;
    unsigned priority;
    uint32_t stack_bytes;  // as created
    uint32_t stack_used;   // high-water mark: bytes below the top ever written
    int ended;
} QportTaskInfo;
// The n-th task created (0 first); false past the last. Ended tasks stay listed.
int qport_task_info(unsigned n, QportTaskInfo *out);
// The system stack (main before the scheduler, every handler after): size and
// high-water mark. osi_start paints it again as it hands it to the handlers, so after
// it the mark is the handlers' and main's is the one osi_start found.
uint32_t qport_system_stack_bytes(void);
uint32_t qport_system_stack_used(void);
uint32_t qport_main_stack_used(void);
// Interrupt numbers in the order osi_InterruptRegister took them (0 when none).
int qport_registered_interrupt(unsigned n);
// Queues work for the network driver's spawn task (run there one at a time, in
// order); false when there is no spawn task or its 8 slots are taken.
int qport_post_to_spawn(void (*fn)(void *), void *arg);
// Counts of context switches and of registered interrupts handled.
uint32_t qport_switches(void);
uint32_t qport_interrupts(void);
// Raises a registered interrupt by its firmware number (as a pin or a peripheral
// would); nothing when it is not registered or disabled.
void qport_raise_interrupt(int iIntrNum);
// Enables or disables a registered interrupt's line; disabling also drops a raise
// not yet handled.
void qport_enable_interrupt(int iIntrNum, int enabled);

// ---- semaphores: what a driver waits on (an answer, a free link) ----
// A counting semaphore, static: no heap. Give from any context, take from a task (a
// handler or the time before the scheduler gets only what is there).
struct QportTask;
typedef struct {
    struct QportTask *head;  // the kernel's: tasks waiting, first come first
    struct QportTask *tail;
} QportWaitList;
typedef struct {
    QportWaitList waiters;
    uint32_t count;
} QportSem;
#define QPORT_SEM_INIT(n) {{0, 0}, (n)}
void qport_sem_give(QportSem *sem);
// OSI_OK when taken, OSI_TIMEOUT when timeout_ms (OSI_WAIT_FOREVER: none) passed first.
OsiReturnVal_e qport_sem_take(QportSem *sem, OsiTime_t timeout_ms);

// ---- heap: the firmware's 32 KiB first-fit arena ----
size_t qport_heap_in_use(void);
size_t qport_heap_peak(void);
size_t qport_heap_largest_free(void);
// Takes bytes out of the arena, largest blocks first (the --heap-reserve fault).
void qport_heap_reserve(size_t bytes);

// ---- fault table: "op=status" or "op=status@n", as the host's --fault ----
// The status "hang": the call never returns (see qport_fault_hit).
#define QPORT_FAULT_HANG (-2147483647L - 1)
int qport_fault_add(const char *text);
// Each faultable operation asks once per call: non-zero (and *status) to fail it. A call
// to hang does not come back: its task sleeps until a reset.
int qport_fault_hit(const char *op, long *status);

// ---- host channel (UART2): presses in, queries answered ----
// Writes text to the host channel.
void qport_channel_write(const char *text);
// Writes v in decimal to the host channel.
void qport_channel_number(uint32_t v);
// Microseconds since boot, from the tick count and SysTick's current value.
uint64_t qport_micros(void);
// A handler for lines the port does not know (test images); returns non-zero when
// it took the line. Runs in the UART's interrupt.
typedef int (*QportLineHook)(const char *line);
void qport_set_line_hook(QportLineHook hook);
// Writes the figures (tasks, system stack, heap, ticks) to the host channel.
void qport_write_figures(void);

// A bound on every network-processor call from --link-timeout (0: the calls' own).
extern uint32_t qport_link_timeout_ms;
// What carries the network-processor link, from --link (UART1 unless given).
typedef enum { QPORT_LINK_UART1 = 0, QPORT_LINK_ETHERNET = 1 } QportLinkCarrier;
extern QportLinkCarrier qport_link_carrier;

// ---- semihosting ----
// Ends the QEMU run with this exit status.
void qport_exit(int status) __attribute__((noreturn));

// Buttons of the port (board/buttons.cpp): one press of the buttons of kBoardButtons
// whose switch masks sw names, with the given number of edges, as the host channel gives it.
void qport_press(unsigned sw, unsigned edges);
// The switch mask of the buttons armed now (their pin unmasked): what a press would find.
unsigned qport_buttons_armed(void);

#ifdef __cplusplus
}
#endif

#endif
