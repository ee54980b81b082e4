// The port's own machinery on the QEMU machine: what runs before main (system stack
// painted, tick started, host channel opened, the run's options read), the fault
// table, the host channel on UART2 and the semihosting calls.
//
// The run's options come as the semihosting command line (QEMU's
// -semihosting-config arg=...), in the host image's syntax:
//   --fault OPERATION=STATUS[@CALL]   (repeatable)
//   --heap-reserve BYTES
//   --link-timeout MS                 (a bound on every network-processor call, for
//                                      tests against a world at a small time scale)
// A bad option ends the run with status 2 and the reason on the semihosting console.
//
// The host channel takes lines: "2", "3", "s2", "S3 5" (a press, with its number of
// edges, 1 to 1000), "figures" (stacks, heap and ticks written back, then "end"),
// "armed" (the buttons armed now, e.g. "armed S2 S3"), "buttons" (the board's buttons,
// "buttons S2 S3"),
// "exit" (the run ends with status 0). Other lines go to a test image's hook, else
// "error ..." comes back.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "buttons.h"
#include "cortex_m4.h"
#include "press_reports.h"
#include "qemu_port.h"

extern "C" char __stack_bottom;

namespace {

constexpr uint32_t kPaint = 0xA5A5A5A5UL;
constexpr unsigned kTicksPerSecond = 1000;
constexpr unsigned kMaxEdges = 1000;
constexpr size_t kLineMax = 48;
constexpr size_t kCommandLineMax = 256;

// ---- semihosting ----
constexpr uint32_t kSysWrite0 = 0x04;
constexpr uint32_t kSysGetCmdline = 0x15;
constexpr uint32_t kSysExit = 0x18;
constexpr uint32_t kSysExitExtended = 0x20;
constexpr uint32_t kApplicationExit = 0x20026;

uint32_t semihost(uint32_t op, const void *arg) {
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
struct CallCount {
    char op[32];
    unsigned calls;
};
constexpr unsigned kFaults = 8;
Fault g_faults[kFaults];
unsigned g_faultCount = 0;
CallCount g_counts[16];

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

void takeLine(const char *line) {
    if (line[0] == '\0') return;
    if (press(line)) return;
    if (strcmp(line, "figures") == 0) {
        qport_write_figures();
        return;
    }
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
        if (!fault && !reserve && !link) badOption("unknown option");
        const char *eq = strchr(w, '=');
        if (fault ? w[7] == '=' : w[14] == '=') {
            value = eq + 1;
        } else if (i + 1 < count) {
            value = words[++i];
        } else {
            badOption("an option needs a value");
        }
        if (fault) {
            if (!qport_fault_add(value)) badOption("fault: expected OPERATION=STATUS[@CALL]");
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

void qport_exit(int status) {
    const uint32_t block[2] = {kApplicationExit, static_cast<uint32_t>(status)};
    (void)semihost(kSysExitExtended, block);
    // Without the extended call: the plain one tells only success or not.
    (void)semihost(kSysExit, reinterpret_cast<const void *>(status == 0 ? kApplicationExit : 0x20024UL));
    for (;;) {
    }
}

int qport_fault_add(const char *text) {
    const char *eq = strchr(text, '=');
    if (eq == nullptr || eq == text || static_cast<size_t>(eq - text) >= sizeof g_faults[0].op) return 0;
    const char *at = strchr(eq, '@');
    size_t statusLen = at != nullptr ? static_cast<size_t>(at - eq - 1) : strlen(eq + 1);
    long status = 0;
    long nth = 0;
    if (!parseNumber(eq + 1, statusLen, &status, true)) return 0;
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
    QportCritical c;
    unsigned call = 0;
    for (CallCount &cc : g_counts) {
        if (cc.op[0] == '\0') {
            strncpy(cc.op, op, sizeof cc.op - 1);
        }
        if (strcmp(cc.op, op) == 0) {
            call = ++cc.calls;
            break;
        }
    }
    for (unsigned i = 0; i < g_faultCount; ++i) {
        const Fault &f = g_faults[i];
        if (strcmp(f.op, op) == 0 && (f.nth == 0 || f.nth == call)) {
            *status = f.status;
            return 1;
        }
    }
    return 0;
}

void qport_channel_write(const char *text) {
    QportCritical c;
    while (*text != '\0') channelPut(*text++);
}

void qport_set_line_hook(QportLineHook hook) { g_hook = hook; }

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
    // 1 ms tick from the core clock.
    SCB_SHPR3 = (SCB_SHPR3 & 0x0000FFFFUL) | (uint32_t{QPORT_SWITCH_PRIORITY} << 16) |
                (uint32_t{QPORT_TICK_PRIORITY} << 24);
    SYST_RVR = QPORT_CORE_HZ / kTicksPerSecond - 1;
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
// The network processor link's receive interrupt, in images that have the link.
void qport_link_rx_handler(void) __attribute__((weak));

// Every peripheral line: the host channel's receive interrupt, or a registered one.
void PeripheralHandler(void) {
    unsigned line = qport_ipsr() - 16U;
    if (line == UART2_RX_LINE) {
        qport_channel_handler();
    } else if (line == UART1_RX_LINE && qport_link_rx_handler != nullptr) {
        qport_link_rx_handler();
    } else if (line >= QPORT_FIRST_SPARE_LINE && line < QPORT_FIRST_SPARE_LINE + QPORT_SPARE_LINES) {
        qport_spare_line_handler();
    } else {
        NVIC_ICER = 1UL << line;  // nothing of ours drives it
    }
}

// A fault ends the run at once, with a status no test takes for success.
void FaultHandler(void) {
    semihostWrite("qemu-m4: fault\n");
    qport_exit(3);
}

}  // extern "C"
