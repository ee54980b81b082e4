// Waiting on a host socket without spinning: poll() on the socket and on the socket's
// abort descriptor (signalled by close and stop), bounded by a deadline.
#pragma once

#include <chrono>

namespace hostnetproc::detail {

class Deadline {
public:
    static Deadline never() { return Deadline(); }
    static Deadline after_ms(double ms);
    // Whichever comes first.
    static Deadline earlier(const Deadline &a, const Deadline &b);
    bool expired() const;
    // For poll(): -1 for never, else the milliseconds left (rounded up).
    int poll_timeout() const;

private:
    bool forever_ = true;
    std::chrono::steady_clock::time_point at_{};
};

enum class Wait { Ready, TimedOut, Aborted };

// events: POLLIN or POLLOUT. abort_fd < 0: nothing can abort the wait.
Wait wait_fd(int fd, short events, int abort_fd, const Deadline &deadline);

}  // namespace hostnetproc::detail
