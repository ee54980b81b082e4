// UART0 on the host, the board's part of the console (board_core/console_report.cpp):
// standard output, byte for byte, written out on every call, or a test's sink.
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "console_port.h"
#include "host_console.h"
#include "host_os.h"

namespace {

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

namespace boardport {

void console_call_entered() { hostos::preemption_point(); }

void console_write(const char *p, size_t n) { uartWrite(p, n); }

}  // namespace boardport
