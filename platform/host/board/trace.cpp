/*
 * Writes trace lines to standard error while an atomic switch is on, each formatted into a fixed
 * stack buffer.
 */
#include "host_trace.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {
std::atomic<bool> g_on{false};
}

namespace hosttrace {

void enable(bool on) { g_on.store(on); }

bool enabled() { return g_on.load(); }

void print(const char *format, ...) {
    if (!g_on.load()) return;
    char line[512];
    int n = std::snprintf(line, sizeof line, "[platform] ");
    va_list ap;
    va_start(ap, format);
    int m = std::vsnprintf(line + n, sizeof line - static_cast<size_t>(n) - 1, format, ap);
    va_end(ap);
    if (m < 0) return;
    size_t len = static_cast<size_t>(n) + static_cast<size_t>(m);
    // The prefix takes 11 bytes and at most 499 of the text follow, so a cut line has its newline
    // at index 510.
    if (len > sizeof line - 2) len = sizeof line - 2;
    line[len++] = '\n';
    // One write per line, so lines of several threads do not interleave.
    ssize_t ignored = ::write(STDERR_FILENO, line, len);
    (void)ignored;
}

}  // namespace hosttrace
