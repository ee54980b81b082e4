/*
 * Collects console output in memory for tests: Report formats and appends under a mutex, while
 * text hands out a copy and clear empties it under the same lock.
 */
#include "fake_console.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "console.h"

namespace fakeconsole {
namespace {

std::mutex g_lock;
std::string g_text;

}  // namespace

std::string text() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_text;
}

void clear() {
    std::lock_guard<std::mutex> g(g_lock);
    g_text.clear();
}

}  // namespace fakeconsole

extern "C" int Report(const char *pcFormat, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, pcFormat);
    const int n = std::vsnprintf(buf, sizeof buf, pcFormat, ap);
    va_end(ap);
    if (n > 0) {
        std::lock_guard<std::mutex> g(fakeconsole::g_lock);
        // Text beyond 511 characters is cut, while the returned n still gives the full length.
        fakeconsole::g_text.append(buf, std::strlen(buf));
    }
    return n;
}
