// UART0 of the machine as the console (QEMU's standard output), the board's part of the
// console (board_core/console_report.cpp): each call's bytes go out with interrupts
// masked, so they never mix with another's.
#include "console_port.h"
#include "cortex_m4.h"
#include "qemu_port.h"

namespace {

uint32_t g_written = 0;  // under the mask

void uartWrite(const char *p, size_t n) {
    QportCritical c;
    for (size_t i = 0; i < n; ++i) {
        while ((UART_STATE(UART0_BASE_ADDR) & UART_STATE_TX_FULL) != 0) {
        }
        UART_DATA(UART0_BASE_ADDR) = static_cast<unsigned char>(p[i]);
    }
    g_written += static_cast<uint32_t>(n);
}

}  // namespace

extern "C" uint32_t qport_console_written(void) {
    QportCritical c;
    return g_written;
}

namespace boardport {

void console_call_entered() {}

void console_write(const char *p, size_t n) { uartWrite(p, n); }

}  // namespace boardport
