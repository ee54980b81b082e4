/*
 * Bounds a wait on a descriptor by a steady-clock deadline and an abort descriptor. wait_fd asks
 * the Deadline for a fresh poll timeout each round, so an interrupted poll does not restart the
 * full wait. An abort wins over readiness when both arrive together.
 */
#include "socket_wait.h"

#include <cerrno>
#include <climits>
#include <cmath>

#include <poll.h>

namespace hostnetproc::detail {

Deadline Deadline::after_ms(double ms) {
    Deadline d;
    d.forever_ = false;
    // The negated test also turns NaN into 0; with the cap below, the conversion to microseconds
    // cannot overflow.
    if (!(ms > 0)) ms = 0;
    if (ms > 1e12) ms = 1e12;
    d.at_ = std::chrono::steady_clock::now() +
            std::chrono::microseconds(static_cast<long long>(std::llround(ms * 1000.0)));
    return d;
}

Deadline Deadline::earlier(const Deadline &a, const Deadline &b) {
    if (a.forever_) return b;
    if (b.forever_) return a;
    return a.at_ <= b.at_ ? a : b;
}

bool Deadline::expired() const { return !forever_ && std::chrono::steady_clock::now() >= at_; }

int Deadline::poll_timeout() const {
    if (forever_) return -1;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(at_ - std::chrono::steady_clock::now()).count();
    if (left <= 0) return 0;
    // 1 to 999 microseconds left become 1 ms, so poll never spins on a zero timeout.
    long long ms = (left + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

Wait wait_fd(int fd, short events, int abort_fd, const Deadline &deadline) {
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {abort_fd, POLLIN, 0}};
        int n = ::poll(fds, abort_fd >= 0 ? 2 : 1, deadline.poll_timeout());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Wait::Ready;  // let the I/O call report the fault
        }
        if (abort_fd >= 0 && (fds[1].revents & POLLIN)) return Wait::Aborted;
        if (n > 0 && fds[0].revents) return Wait::Ready;
        if (deadline.expired()) return Wait::TimedOut;
    }
}

}  // namespace hostnetproc::detail
