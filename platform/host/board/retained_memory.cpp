// The memory that a warm reset leaves as it was: on the host a block kept in a file of
// the device's state directory, read again after the reset re-executes the image and
// removed at a power-up.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "host_os.h"
#include "host_watchdog.h"
#include "watchdog.h"

namespace {

constexpr size_t kRetainedSize = 64;
unsigned char g_retained[kRetainedSize];
std::mutex g_lock;
std::string g_file;

}  // namespace

namespace hostwatchdog {

bool retain_in(const std::string &file, bool warm, std::string *error) {
    std::lock_guard<std::mutex> g(g_lock);
    g_file = file;
    std::memset(g_retained, 0, sizeof g_retained);
    if (!warm) {
        if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
            if (error) *error = file + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return true;  // nothing was kept
        if (error) *error = file + ": " + std::strerror(errno);
        return false;
    }
    const ssize_t n = ::read(fd, g_retained, sizeof g_retained);
    ::close(fd);
    if (n < 0) {
        std::memset(g_retained, 0, sizeof g_retained);
        if (error) *error = file + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool save_retained(std::string *error) {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_file.empty()) return true;
    const std::string tmp = g_file + ".new";
    (void)::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (error) *error = tmp + ": " + std::strerror(errno);
        return false;
    }
    const bool ok = ::write(fd, g_retained, sizeof g_retained) == static_cast<ssize_t>(sizeof g_retained);
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), g_file.c_str()) != 0) {
        if (error) *error = g_file + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace hostwatchdog

extern "C" void *Board_RetainedMemory(size_t *pLen) {
    hostos::preemption_point();
    if (pLen != nullptr) *pLen = kRetainedSize;
    return g_retained;
}
