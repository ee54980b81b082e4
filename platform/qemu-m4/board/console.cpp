// UART0 of the machine as the console (QEMU's standard output): InitTerm sets the
// UART up through the chip library, Report formats into a heap buffer as on the host
// and writes it out whole, so the lines of two tasks never mix.
#include "console.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "chip.h"
#include "cortex_m4.h"
#include "qemu_port.h"

namespace {

constexpr unsigned long kBaud = 115200;
constexpr size_t kFirstBuffer = 256;
constexpr char kReallocFailed[] = "Could not reallocate memory\n\r";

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

extern "C" void InitTerm(void) {
    UARTConfigSetExpClk(UARTA0_BASE, PRCMPeripheralClockGet(PRCM_UARTA0), kBaud,
                        UART_CONFIG_WLEN_8 | UART_CONFIG_STOP_ONE | UART_CONFIG_PAR_NONE);
}

extern "C" int Report(const char *pcFormat, ...) {
    size_t size = kFirstBuffer;
    char *buf = static_cast<char *>(malloc(size));
    if (buf == nullptr) return -1;
    int len = 0;
    for (;;) {
        va_list ap;
        va_start(ap, pcFormat);
        len = vsnprintf(buf, size, pcFormat, ap);
        va_end(ap);
        if (len < 0) {
            free(buf);
            return -1;
        }
        if (static_cast<size_t>(len) < size) break;
        size *= 2;
        char *grown = static_cast<char *>(realloc(buf, size));
        if (grown == nullptr) {
            uartWrite(kReallocFailed, sizeof kReallocFailed - 1);
            uartWrite(buf, strlen(buf));
            free(buf);
            return -1;
        }
        buf = grown;
    }
    uartWrite(buf, static_cast<size_t>(len));
    free(buf);
    return len;
}
