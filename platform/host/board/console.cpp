// UART0 on the host: standard output, byte for byte, written out on every call.
#include "console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "chip.h"
#include "host_console.h"
#include "host_heap.h"
#include "host_os.h"

namespace {

constexpr unsigned long kBaud = 115200;
constexpr size_t kFirstBuffer = 256;
constexpr char kReallocFailed[] = "Could not reallocate memory\n\r";

// Held while the sink runs, so a sink must not call written(), set_sink(), capture(), take() or
// Report() on the same thread.
std::mutex g_lock;
hostconsole::Sink g_sink;
bool g_capture = false;
std::string g_captured;
size_t g_written = 0;  // every byte given to UART0 so far

void writeAll(const char *p, size_t n) {
    while (n > 0) {
        // write() may take fewer bytes than asked, so the loop moves on by what was taken until
        // nothing is left.
        ssize_t w = ::write(STDOUT_FILENO, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;  // nobody reads the console any more; the firmware carries on
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void uartWrite(const char *p, size_t n) {
    std::lock_guard<std::mutex> g(g_lock);
    // Counted before the destination is chosen, so bytes for a sink or a capture count too. A sink
    // wins over a capture, and a capture over standard output.
    g_written += n;
    if (g_sink) {
        g_sink(std::string_view(p, n));
        return;
    }
    if (g_capture) {
        g_captured.append(p, n);
        return;
    }
    writeAll(p, n);
}

}  // namespace

namespace hostconsole {

size_t written() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_written;
}

void set_sink(Sink sink) {
    std::lock_guard<std::mutex> g(g_lock);
    g_sink = std::move(sink);
}

void capture(bool on) {
    std::lock_guard<std::mutex> g(g_lock);
    g_capture = on;
    // Cleared on switching off as well, so take() has to come before capture(false).
    g_captured.clear();
}

std::string take() {
    std::lock_guard<std::mutex> g(g_lock);
    std::string out;
    out.swap(g_captured);
    return out;
}

}  // namespace hostconsole

extern "C" void InitTerm(void) {
    hostos::preemption_point();
    // The clock is asked for while the arguments are evaluated, so the chip library records
    // PRCMPeripheralClockGet before UARTConfigSetExpClk.
    UARTConfigSetExpClk(UARTA0_BASE, PRCMPeripheralClockGet(PRCM_UARTA0), kBaud,
                        UART_CONFIG_WLEN_8 | UART_CONFIG_STOP_ONE | UART_CONFIG_PAR_NONE);
}

extern "C" int Report(const char *pcFormat, ...) {
    hostos::preemption_point();
    size_t size = kFirstBuffer;
    char *buf = static_cast<char *>(fw_malloc(size));
    if (buf == nullptr) return -1;
    int len = 0;
    for (;;) {
        // Started anew on each pass, because vsnprintf uses up the list.
        va_list ap;
        va_start(ap, pcFormat);
        len = std::vsnprintf(buf, size, pcFormat, ap);
        va_end(ap);
        if (len < 0) {
            fw_free(buf);
            return -1;
        }
        // len leaves out the terminating NUL: 255 characters fit into 256 bytes, 256 do not. A
        // text of 600 goes through 512 to 1024.
        if (static_cast<size_t>(len) < size) break;
        size *= 2;
        char *grown = static_cast<char *>(fw_realloc(buf, size));
        // A failed reallocation leaves buf valid with the cut text of the last pass, which is
        // still written after the message, though the result is -1.
        if (grown == nullptr) {
            uartWrite(kReallocFailed, sizeof kReallocFailed - 1);
            uartWrite(buf, std::strlen(buf));
            fw_free(buf);
            return -1;
        }
        buf = grown;
    }
    uartWrite(buf, static_cast<size_t>(len));
    fw_free(buf);
    return len;
}
