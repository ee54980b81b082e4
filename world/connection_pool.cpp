#include "connection_pool.h"

#include <sys/socket.h>

#include <algorithm>

namespace world {

namespace {

thread_local bool t_turning_away = false;

// Wakes the thread blocked on fd and ends the connection with a reset; the owner closes
// the descriptor as usual.
void cut(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

ConnectionPool::ConnectionPool(PoolLimits limits) : limits_(limits) {
    for (unsigned i = 0; i < limits_.workers; ++i) threads_.emplace_back([this] { work(); });
    reaper_ = std::thread([this] { reap(); });
}

ConnectionPool::~ConnectionPool() { shutdown(); }

void ConnectionPool::enqueue(std::function<void()> fn) {
    std::function<void()> oldest;
    {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= limits_.waiting) {
            oldest = std::move(queue_.front());
            queue_.pop_front();
            ++turned_away_;
        }
        queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
    reaper_cv_.notify_one();  // someone waits now: silent connections may have to go
    if (oldest) {
        // Run here with the flag up: its handshake ends as it starts, which closes it.
        t_turning_away = true;
        oldest();
        t_turning_away = false;
    }
}

void ConnectionPool::shutdown() {
    std::deque<std::function<void()>> left;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        left.swap(queue_);
        for (auto &[ssl, silent] : silent_) cut(silent.fd);  // nothing to wait for at the end
        silent_.clear();
    }
    cv_.notify_all();
    reaper_cv_.notify_all();
    t_turning_away = true;
    for (auto &fn : left) fn();
    t_turning_away = false;
    for (auto &t : threads_) t.join();
    reaper_.join();
}

void ConnectionPool::work() {
    for (;;) {
        std::function<void()> fn;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            // Newest first: in a burst the one that has just come is the one still
            // waiting for an answer, and the oldest are those turned away.
            fn = std::move(queue_.back());
            queue_.pop_back();
            ++busy_;
        }
        fn();
        std::lock_guard lock(mutex_);
        --busy_;
    }
}

void ConnectionPool::reap() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // Asleep while nobody waits or nobody is silent: a slow client may take its time,
        // and an idle world costs no wake-ups. Otherwise until the first silence ends.
        if (queue_.empty() || silent_.empty()) {
            reaper_cv_.wait(lock);
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        auto next = now + limits_.hello_wait;
        for (auto it = silent_.begin(); it != silent_.end();) {
            if (now - it->second.since >= limits_.hello_wait) {
                cut(it->second.fd);
                ++evicted_;
                it = silent_.erase(it);
            } else {
                next = std::min(next, it->second.since + limits_.hello_wait);
                ++it;
            }
        }
        reaper_cv_.wait_until(lock, next);
    }
}

void ConnectionPool::handshake_started(const SSL *ssl, int fd) {
    if (t_turning_away) return cut(fd);
    {
        std::lock_guard lock(mutex_);
        silent_[ssl] = {fd, std::chrono::steady_clock::now()};
    }
    reaper_cv_.notify_one();
}

void ConnectionPool::hello_arrived(const SSL *ssl) {
    std::lock_guard lock(mutex_);
    silent_.erase(ssl);
}

void ConnectionPool::ended(const SSL *ssl) {
    // Before the descriptor is closed: a cut never reaches a reused number.
    std::lock_guard lock(mutex_);
    silent_.erase(ssl);
}

ConnectionPool::Figures ConnectionPool::figures() const {
    std::lock_guard lock(mutex_);
    return {busy_, static_cast<unsigned>(queue_.size()), turned_away_, evicted_};
}

}  // namespace world
