// The TLS services' connections under a bound: a fixed number of workers, a bounded
// queue of accepted connections waiting for one, and room made for a newcomer at the
// expense of those that hold a worker without saying anything. A connection whose
// ClientHello has not come after `hello_wait` gives its worker up once another waits;
// the newest waiting connection is served first, and when the queue is full the oldest
// is turned away at once. So many
// idle connections cost a bounded number of descriptors and threads, and a client that
// speaks (the device) gets through.
#pragma once

#include <openssl/ssl.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace world {

struct PoolLimits {
    unsigned workers = 16;
    unsigned waiting = 32;
    std::chrono::milliseconds hello_wait{500};
};

class ConnectionPool : public httplib::TaskQueue {
public:
    explicit ConnectionPool(PoolLimits limits);
    ~ConnectionPool() override;

    void enqueue(std::function<void()> fn) override;
    void shutdown() override;

    // From the TLS callbacks, on the thread that serves the connection.
    // At the start of a handshake: noted as silent until its ClientHello, or, on a
    // connection being turned away, cut at once.
    void handshake_started(const SSL *ssl, int fd);
    void hello_arrived(const SSL *ssl);
    void ended(const SSL *ssl);

    struct Figures {
        unsigned busy, waiting, turned_away, evicted;
    };
    Figures figures() const;

private:
    void work();
    void reap();

    PoolLimits limits_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;         // workers: a connection waits, or the end
    std::condition_variable reaper_cv_;  // the reaper: the end
    std::deque<std::function<void()>> queue_;
    unsigned busy_ = 0;
    bool stopping_ = false;
    unsigned turned_away_ = 0, evicted_ = 0;
    struct Silent {
        int fd;
        std::chrono::steady_clock::time_point since;
    };
    std::map<const SSL *, Silent> silent_;  // handshakes begun, no ClientHello yet
    std::vector<std::thread> threads_;
    std::thread reaper_;
};

}  // namespace world
