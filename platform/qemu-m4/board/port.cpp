// The port's own machinery on the QEMU machine: what runs before main (system stack
// painted, tick started, host channel opened, the run's options read), the fault
// table, the host channel on UART2 and the semihosting calls.
//
// The run's options come as the semihosting command line (QEMU's
// -semihosting-config arg=...), in the host image's syntax:
//   --fault OPERATION=STATUS[@CALL]   (repeatable; STATUS a number, or hang: the call
//                                      never returns, see qport_fault_hit)
//   --heap-reserve BYTES
//   --link uart1|ethernet             (what carries the network-processor link: UART1,
//                                      the default, or the board's Ethernet controller)
//   --link-timeout MS                 (a bound on every network-processor call, for
//                                      tests against a world at a small time scale)
//   --time-scale X                    (device time at X of real time, above 0 and at
//                                      most 1: the world's scale; 1 unless given)
// A bad option ends the run with status 2 and the reason on the semihosting console.
//
// The host channel takes lines: "2", "3", "s2", "S3 5" (a press, with its number of
// edges, 1 to 1000), "figures" (stacks, heap and ticks written back, then "end"),
// "armed" (the buttons armed now, e.g. "armed S2 S3"), "buttons" (the board's buttons,
// "buttons S2 S3"), "heap" ("heap in_use N peak N"), "idle [MS]" ("idle console N" once
// the firmware is at rest, N the console's bytes so far, or "error busy after MS ms";
// 5000 ms unless given; real time), "time-scale X" (device time at X of real time from
// now on, as --time-scale, for an image run without a debugger: "time-scale NUM/DEN"
// back), "fault OPERATION=STATUS[@CALL]" (as --fault, from now on: a reset forgets it,
// as the chip forgets a hung call; "faults N" back, N the table's entries), "exit" (the
// run ends with status 0). Other lines go to a test image's hook, else "error ..."
// comes back.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "buttons.h"
#include "cortex_m4.h"
#include "press_reports.h"
#include "qemu_port.h"
#include "tick_rate.h"

extern "C" char __stack_bottom;

namespace {

constexpr uint32_t kPaint = 0xA5A5A5A5UL;
constexpr unsigned kMaxEdges = 1000;
constexpr size_t kLineMax = 48;
constexpr size_t kCommandLineMax = 256;

// ---- semihosting ----
constexpr uint32_t kSysWrite0 = 0x04;
constexpr uint32_t kSysGetCmdline = 0x15;
constexpr uint32_t kSysExit = 0x18;
constexpr uint32_t kSysExitExtended = 0x20;
constexpr uint32_t kApplicationExit = 0x20026;

// Without a debugger (a board on its own, QEMU without -semihosting-config) the
// breakpoint of a semihosting call is a hard fault; the fault handler answers it as a
// failed call (see qport_fault) and notes that nobody answers, so that later calls do
// not trap at all.
constexpr uint16_t kSemihostingBreakpoint = 0xBEAB;  // bkpt 0xAB, Thumb
volatile bool g_noDebugger = false;
constexpr uint32_t kSemihostFailed = 0xFFFFFFFFUL;

uint32_t semihost(uint32_t op, const void *arg) {
    if (g_noDebugger) return kSemihostFailed;
    register uint32_t r0 __asm__("r0") = op;
    register const void *r1 __asm__("r1") = arg;
    __asm__ volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

void semihostWrite(const char *text) { (void)semihost(kSysWrite0, text); }

// ---- fault table ----
struct Fault {
    char op[32];
    long status;
    unsigned nth;  // 0: every call
};
// Every faultable operation's calls are counted from boot, so that a fault added later
// on the host channel names its call as --fault does. The names are the callers' own
// literals, which live as long as the image.
struct CallCount {
    const char *op;
    unsigned calls;
};
constexpr unsigned kFaults = 8;
Fault g_faults[kFaults];
unsigned g_faultCount = 0;
CallCount g_counts[48];

bool parseNumber(const char *text, size_t len, long *out, bool allowSign) {
    if (len == 0) return false;
    bool negative = false;
    size_t i = 0;
    if (allowSign && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        i = 1;
        if (len == 1) return false;
    }
    long v = 0;
    for (; i < len; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        if (v > 100000000L) return false;
        v = v * 10 + (text[i] - '0');
    }
    *out = negative ? -v : v;
    return true;
}

// A call that never returns: its task sleeps until a reset (the watchdog's, when it is
// fed), the others run on. Outside a task (an interrupt, before the scheduler) nothing
// can sleep: the core waits there, as a call stuck that early does.
[[noreturn]] void hangForever() {
    if (qport_started() && !qport_in_interrupt()) {
        for (;;) osi_Sleep(1000);
    }
    for (;;) {
        __asm__ volatile("wfi");
    }
}

// ---- host channel ----
QportLineHook g_hook = nullptr;
char g_line[kLineMax + 1];
size_t g_lineLen = 0;
bool g_lineTooLong = false;

void channelPut(char ch) {
    while ((UART_STATE(UART2_BASE_ADDR) & UART_STATE_TX_FULL) != 0) {
    }
    UART_DATA(UART2_BASE_ADDR) = static_cast<unsigned char>(ch);
}

}  // namespace

void qport_channel_number(uint32_t v) {
    char digits[12];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) channelPut(digits[--n]);
}

namespace {

void putNumber(uint32_t v) { qport_channel_number(v); }

// One press line: a button of the board ("s2", "S2" or "2", ...), then ( N)?
bool press(const char *line) {
    char word[8];
    size_t n = 0;
    while (line[n] != '\0' && line[n] != ' ' && n < sizeof word - 1) {
        word[n] = line[n];
        ++n;
    }
    word[n] = '\0';
    const ButtonInfo *button = FindBoardButton(word);
    if (button == nullptr || (line[n] != '\0' && line[n] != ' ')) {
        return false;
    }
    const unsigned sw = button->mask;
    const char *p = line + n;
    long edges = 1;
    if (*p == ' ') {
        ++p;
        if (!parseNumber(p, strlen(p), &edges, false) || edges < 1 || edges > static_cast<long>(kMaxEdges)) {
            qport_channel_write("error the number of edges must be 1 to 1000\n");
            return true;
        }
    } else if (*p != '\0') {
        return false;
    }
    qport_press(sw, static_cast<unsigned>(edges));
    return true;
}

// A pending "idle" line, answered by the idle task (qport_idle_poll) once the firmware
// is at rest, or when its bound has passed.
constexpr uint32_t kIdleDefaultMs = 5000;
constexpr long kIdleMaxMs = 600000;
volatile bool g_idleAsked = false;
uint32_t g_idleSince = 0;
uint32_t g_idleBound = 0;

// "idle" or "idle MS"; false for another line.
bool idleLine(const char *line) {
    if (strncmp(line, "idle", 4) != 0 || (line[4] != '\0' && line[4] != ' ')) return false;
    long ms = kIdleDefaultMs;
    if (line[4] == ' ' && (!parseNumber(line + 5, strlen(line + 5), &ms, false) || ms < 1 || ms > kIdleMaxMs)) {
        qport_channel_write("error expected idle [MS], MS from 1 to 600000\n");
        return true;
    }
    QportCritical c;
    g_idleSince = qport_ticks();
    g_idleBound = static_cast<uint32_t>(ms);
    g_idleAsked = true;
    return true;
}

// "time-scale X"; false for another line.
bool timeScaleLine(const char *line) {
    if (strncmp(line, "time-scale", 10) != 0 || (line[10] != '\0' && line[10] != ' ')) return false;
    if (line[10] != ' ' || !qport_set_time_scale(line + 11)) {
        qport_channel_write("error expected time-scale X, X above 0 and at most 1, six decimals at most\n");
        return true;
    }
    uint32_t num = 0, den = 0;
    qport_time_scale(&num, &den);
    qport_channel_write("time-scale ");
    putNumber(num);
    qport_channel_write("/");
    putNumber(den);
    qport_channel_write("\n");
    return true;
}

// "fault OPERATION=STATUS[@CALL]"; false for another line (a test image's "fault" alone
// is its own).
bool faultLine(const char *line) {
    if (strncmp(line, "fault ", 6) != 0) return false;
    if (!qport_fault_add(line + 6)) {
        qport_channel_write("error expected fault OPERATION=STATUS[@CALL], STATUS a number or hang, 8 at most\n");
        return true;
    }
    qport_channel_write("faults ");
    putNumber(g_faultCount);
    qport_channel_write("\n");
    return true;
}

// Commands, each answered on the channel by a line that begins with its name.
bool command(const char *line) {
    if (strcmp(line, "figures") == 0) {
        qport_write_figures();
        return true;
    }
    if (strcmp(line, "heap") == 0) {
        qport_channel_write("heap in_use ");
        putNumber(static_cast<uint32_t>(qport_heap_in_use()));
        qport_channel_write(" peak ");
        putNumber(static_cast<uint32_t>(qport_heap_peak()));
        qport_channel_write("\n");
        return true;
    }
    return idleLine(line) || timeScaleLine(line) || faultLine(line);
}

void takeLine(const char *line) {
    if (line[0] == '\0') return;
    if (press(line)) return;
    if (command(line)) return;
    // The buttons a press would find armed: "armed S2 S3", or "armed" alone; and the
    // board's buttons: "buttons S2 S3".
    const bool armed = strcmp(line, "armed") == 0;
    if (armed || strcmp(line, "buttons") == 0) {
        const unsigned mask = armed ? qport_buttons_armed() : kBoardButtonMask;
        qport_channel_write(line);
        for (const ButtonInfo &b : kBoardButtons) {
            if ((mask & b.mask) != 0) {
                qport_channel_write(" ");
                qport_channel_write(b.name);
            }
        }
        qport_channel_write("\n");
        return;
    }
    if (strcmp(line, "exit") == 0) qport_exit(0);
    if (qport_press_counts_line(line)) return;
    if (g_hook != nullptr && g_hook(line)) return;
    qport_channel_write("error unknown line\n");
}

// ---- the run's options ----
[[noreturn]] void badOption(const char *what) {
    semihostWrite("qemu-m4: ");
    semihostWrite(what);
    semihostWrite("\n");
    qport_exit(2);
}

// Options come only from a debugger's command line: without one the image runs with
// none, as a production board does.
void readOptions() {
    static char cmdline[kCommandLineMax];
    struct {
        char *buf;
        uint32_t len;
    } block{cmdline, sizeof cmdline - 1};
    if (semihost(kSysGetCmdline, &block) != 0) return;
    cmdline[block.len < sizeof cmdline ? block.len : sizeof cmdline - 1] = '\0';
    // Words split on blanks; the first is the image's name.
    char *words[16];
    unsigned count = 0;
    for (char *p = cmdline; *p != '\0' && count < 16;) {
        while (*p == ' ') *p++ = '\0';
        if (*p == '\0') break;
        words[count++] = p;
        while (*p != '\0' && *p != ' ') ++p;
    }
    for (unsigned i = 1; i < count; ++i) {
        const char *w = words[i];
        const char *value = nullptr;
        bool fault = strncmp(w, "--fault", 7) == 0 && (w[7] == '\0' || w[7] == '=');
        bool reserve = strncmp(w, "--heap-reserve", 14) == 0 && (w[14] == '\0' || w[14] == '=');
        bool link = strncmp(w, "--link-timeout", 14) == 0 && (w[14] == '\0' || w[14] == '=');
        bool carrier = strncmp(w, "--link", 6) == 0 && (w[6] == '\0' || w[6] == '=');
        bool scale = strncmp(w, "--time-scale", 12) == 0 && (w[12] == '\0' || w[12] == '=');
        if (!fault && !reserve && !link && !carrier && !scale) badOption("unknown option");
        const char *eq = strchr(w, '=');
        const size_t nameLen = fault ? 7 : carrier ? 6 : scale ? 12 : 14;
        if (w[nameLen] == '=') {
            value = eq + 1;
        } else if (i + 1 < count) {
            value = words[++i];
        } else {
            badOption("an option needs a value");
        }
        if (fault) {
            if (!qport_fault_add(value)) badOption("fault: expected OPERATION=STATUS[@CALL]");
        } else if (carrier) {
            if (strcmp(value, "uart1") == 0) {
                qport_link_carrier = QPORT_LINK_UART1;
            } else if (strcmp(value, "ethernet") == 0) {
                qport_link_carrier = QPORT_LINK_ETHERNET;
            } else {
                badOption("--link: expected uart1 or ethernet");
            }
        } else if (scale) {
            if (!qport_set_time_scale(value)) badOption("--time-scale: expected a number above 0 and at most 1");
        } else if (link) {
            long ms = 0;
            if (!parseNumber(value, strlen(value), &ms, false) || ms < 1) badOption("--link-timeout: not milliseconds");
            qport_link_timeout_ms = static_cast<uint32_t>(ms);
        } else {
            long bytes = 0;
            if (!parseNumber(value, strlen(value), &bytes, false) || bytes > 32768) {
                badOption("--heap-reserve: not a byte count");
            }
            qport_heap_reserve(static_cast<size_t>(bytes));
        }
    }
}

}  // namespace

extern "C" {

uint32_t qport_link_timeout_ms = 0;
QportLinkCarrier qport_link_carrier = QPORT_LINK_UART1;

void qport_exit(int status) {
    const uint32_t block[2] = {kApplicationExit, static_cast<uint32_t>(status)};
    (void)semihost(kSysExitExtended, block);
    // Without the extended call: the plain one tells only success or not.
    (void)semihost(kSysExit, reinterpret_cast<const void *>(status == 0 ? kApplicationExit : 0x20024UL));
    // Nobody to end the run: the core stops here, interrupts masked, until a reset.
    (void)qport_mask();
    for (;;) {
        __asm__ volatile("wfi");
    }
}

int qport_fault_add(const char *text) {
    const char *eq = strchr(text, '=');
    if (eq == nullptr || eq == text || static_cast<size_t>(eq - text) >= sizeof g_faults[0].op) return 0;
    const char *at = strchr(eq, '@');
    size_t statusLen = at != nullptr ? static_cast<size_t>(at - eq - 1) : strlen(eq + 1);
    long status = 0;
    long nth = 0;
    if (statusLen == 4 && strncmp(eq + 1, "hang", 4) == 0) {
        status = QPORT_FAULT_HANG;
    } else if (!parseNumber(eq + 1, statusLen, &status, true)) {
        return 0;
    }
    if (at != nullptr && (!parseNumber(at + 1, strlen(at + 1), &nth, false) || nth < 1)) return 0;
    QportCritical c;
    if (g_faultCount == kFaults) return 0;
    Fault &f = g_faults[g_faultCount++];
    memcpy(f.op, text, static_cast<size_t>(eq - text));
    f.op[eq - text] = '\0';
    f.status = status;
    f.nth = static_cast<unsigned>(nth);
    return 1;
}

int qport_fault_hit(const char *op, long *status) {
    long found = 0;
    {
        QportCritical c;
        unsigned call = 0;
        for (CallCount &cc : g_counts) {
            if (cc.op == nullptr) cc.op = op;
            if (cc.op == op || strcmp(cc.op, op) == 0) {
                call = ++cc.calls;
                break;
            }
        }
        unsigned i = 0;
        while (i < g_faultCount && !(strcmp(g_faults[i].op, op) == 0 && (g_faults[i].nth == 0 || g_faults[i].nth == call))) {
            ++i;
        }
        if (i == g_faultCount) return 0;
        found = g_faults[i].status;
    }
    if (found == QPORT_FAULT_HANG) hangForever();
    *status = found;
    return 1;
}

void qport_channel_write(const char *text) {
    QportCritical c;
    while (*text != '\0') channelPut(*text++);
}

void qport_set_line_hook(QportLineHook hook) { g_hook = hook; }

void qport_idle_poll(void) {
    if (!g_idleAsked) return;
    QportCritical c;
    if (qport_quiescent()) {
        qport_channel_write("idle console ");
        putNumber(qport_console_written());
        qport_channel_write("\n");
    } else if (qport_ticks() - g_idleSince >= g_idleBound) {
        qport_channel_write("error busy after ");
        putNumber(g_idleBound);
        qport_channel_write(" ms\n");
    } else {
        return;
    }
    g_idleAsked = false;
}

void qport_write_figures(void) {
    QportCritical c;
    QportTaskInfo info;
    for (unsigned n = 0; qport_task_info(n, &info); ++n) {
        qport_channel_write("task ");
        qport_channel_write(info.name);
        qport_channel_write(" priority ");
        putNumber(info.priority);
        qport_channel_write(" stack ");
        putNumber(info.stack_bytes);
        qport_channel_write(" used ");
        putNumber(info.stack_used);
        qport_channel_write(info.ended ? " ended\n" : "\n");
    }
    qport_channel_write("system stack ");
    putNumber(qport_system_stack_bytes());
    qport_channel_write(" used ");
    putNumber(qport_system_stack_used());
    qport_channel_write(" main ");
    putNumber(qport_main_stack_used());
    qport_channel_write("\nheap in_use ");
    putNumber(static_cast<uint32_t>(qport_heap_in_use()));
    qport_channel_write(" peak ");
    putNumber(static_cast<uint32_t>(qport_heap_peak()));
    qport_channel_write("\nticks ");
    putNumber(qport_ticks());
    qport_channel_write("\nend\n");
}

// The host channel's receive interrupt: one byte per interrupt (the UART holds one).
void qport_channel_handler(void) {
    UART_INTSTATUS(UART2_BASE_ADDR) = UART_INT_RX;
    while ((UART_STATE(UART2_BASE_ADDR) & UART_STATE_RX_FULL) != 0) {
        char ch = static_cast<char>(UART_DATA(UART2_BASE_ADDR) & 0xFF);
        if (ch == '\n' || ch == '\r') {
            g_line[g_lineLen] = '\0';
            if (g_lineTooLong) {
                qport_channel_write("error line too long\n");
            } else {
                takeLine(g_line);
            }
            g_lineLen = 0;
            g_lineTooLong = false;
        } else if (g_lineLen < kLineMax) {
            g_line[g_lineLen++] = ch;
        } else {
            g_lineTooLong = true;
        }
    }
}

}  // extern "C"

namespace {

// Before any other constructor and before main.
__attribute__((constructor(101))) void portBoot() {
    // The system stack: painted below the frames in use now.
    uint32_t sp;
    __asm__ volatile("mov %0, sp" : "=r"(sp));
    for (auto *p = reinterpret_cast<uint32_t *>(&__stack_bottom); reinterpret_cast<uint32_t>(p) < sp - 64; ++p) {
        *p = kPaint;
    }
    // The tick from the core clock, at the core's tick rate.
    SCB_SHPR3 = (SCB_SHPR3 & 0x0000FFFFUL) | (uint32_t{QPORT_SWITCH_PRIORITY} << 16) |
                (uint32_t{QPORT_TICK_PRIORITY} << 24);
    QPORT_REF_TIMER_RELOAD = 0xFFFFFFFFUL;
    QPORT_REF_TIMER_VALUE = 0xFFFFFFFFUL;
    QPORT_REF_TIMER_CTRL = 0x1;  // enabled, no interrupt
    SYST_RVR = QPORT_CYCLES_PER_TICK - 1;
    SYST_CVR = 0;
    SYST_CSR = 0x7;  // core clock, interrupt, enabled
    // The host channel.
    UART_BAUDDIV(UART2_BASE_ADDR) = QPORT_CORE_HZ / 115200;
    UART_CTRL(UART2_BASE_ADDR) = UART_CTRL_TX_EN | UART_CTRL_RX_EN | UART_CTRL_RX_INT_EN;
    NVIC_IPR(UART2_RX_LINE) = QPORT_CHANNEL_PRIORITY;
    NVIC_ISER = 1UL << UART2_RX_LINE;
    readOptions();
}

}  // namespace

extern "C" {

void qport_spare_line_handler(void);
// The network processor link's receive interrupts (UART1's, the Ethernet controller's),
// in images that have the link.
void qport_link_rx_handler(void) __attribute__((weak));
void qport_link_ethernet_handler(void) __attribute__((weak));

// Every peripheral line: the host channel's receive interrupt, or a registered one.
void PeripheralHandler(void) {
    unsigned line = qport_ipsr() - 16U;
    if (line == UART2_RX_LINE) {
        qport_channel_handler();
    } else if (line == UART1_RX_LINE && qport_link_rx_handler != nullptr) {
        qport_link_rx_handler();
    } else if (line == ETHERNET_LINE && qport_link_ethernet_handler != nullptr) {
        qport_link_ethernet_handler();
    } else if (line >= QPORT_FIRST_SPARE_LINE && line < QPORT_FIRST_SPARE_LINE + QPORT_SPARE_LINES) {
        qport_spare_line_handler();
    } else {
        NVIC_ICER = 1UL << line;  // nothing of ours drives it
    }
}

// Every fault vector: the frame the core stacked (on the process stack for a task, else
// the main stack) and the exception return value go to qport_fault, whose return is the
// exception's return.
__attribute__((naked)) void FaultHandler(void) {
    __asm__ volatile(
        "tst lr, #4\n"
        "ite eq\n"
        "mrseq r0, msp\n"
        "mrsne r0, psp\n"
        "mov r1, lr\n"
        "b qport_fault\n");
}

// A semihosting call that nobody answered is given its failure result and the task goes
// on after the breakpoint. Any other fault ends the run with a status no test takes for
// success, after its report: "fault EXC pc ADDR lr ADDR psr X cfsr X hfsr X mmfar ADDR
// bfar ADDR" on the host channel (which needs no debugger) and on the semihosting console.
void qport_fault(uint32_t *frame, uint32_t) {
    enum { kR0 = 0, kLr = 5, kPc = 6, kPsr = 7 };
    const uint32_t hfsr = SCB_HFSR;
    const uint32_t pc = frame[kPc];
    if (pc % 2 == 0 && *reinterpret_cast<const volatile uint16_t *>(pc) == kSemihostingBreakpoint) {
        g_noDebugger = true;
        frame[kR0] = kSemihostFailed;
        frame[kPc] = pc + 2;
        SCB_HFSR = hfsr;  // write 1 to clear
        return;
    }
    struct {
        const char *name;
        uint32_t value;
    } const words[] = {{" pc 0x", pc},        {" lr 0x", frame[kLr]}, {" psr 0x", frame[kPsr]},
                       {" cfsr 0x", SCB_CFSR}, {" hfsr 0x", hfsr},     {" mmfar 0x", SCB_MMFAR},
                       {" bfar 0x", SCB_BFAR}};
    char report[160] = "fault ";
    size_t n = strlen(report);
    auto put = [&](const char *text) {
        while (*text != '\0' && n + 1 < sizeof report) report[n++] = *text++;
    };
    auto putHex = [&](uint32_t v) {
        for (int shift = 28; shift >= 0 && n + 1 < sizeof report; shift -= 4) {
            report[n++] = "0123456789abcdef"[(v >> shift) & 0xF];
        }
    };
    // The fault vectors are 3 to 6 (hard, memory, bus, usage fault): one digit.
    const char exception[2] = {static_cast<char>('0' + qport_ipsr() % 10), '\0'};
    put("exception ");
    put(exception);
    for (const auto &w : words) {
        put(w.name);
        putHex(w.value);
    }
    put("\n");
    report[n] = '\0';
    qport_channel_write(report);
    semihostWrite("qemu-m4: ");
    semihostWrite(report);
    qport_exit(3);
}

}  // extern "C"
