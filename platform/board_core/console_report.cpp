// The console: InitTerm sets UART0 up through the chip library; Report formats into a
// buffer of the firmware's heap, grown as the text needs, and gives the text to the board
// whole, so the lines of two tasks never mix.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "chip.h"
#include "console.h"
#include "console_port.h"

namespace {

constexpr unsigned long kBaud = 115200;
constexpr size_t kFirstBuffer = 256;
constexpr char kReallocFailed[] = "Could not reallocate memory\n\r";

}  // namespace

extern "C" void InitTerm(void) {
    boardport::console_call_entered();
    UARTConfigSetExpClk(UARTA0_BASE, PRCMPeripheralClockGet(PRCM_UARTA0), kBaud,
                        UART_CONFIG_WLEN_8 | UART_CONFIG_STOP_ONE | UART_CONFIG_PAR_NONE);
}

extern "C" int Report(const char *pcFormat, ...) {
    boardport::console_call_entered();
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
            boardport::console_write(kReallocFailed, sizeof kReallocFailed - 1);
            boardport::console_write(buf, strlen(buf));
            free(buf);
            return -1;
        }
        buf = grown;
    }
    boardport::console_write(buf, static_cast<size_t>(len));
    free(buf);
    return len;
}
