// The world's request inspector: an HTTPS server that records every request's bytes as
// received (method, target, header lines in order, body) and shows the records.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "service_log.h"
#include "tls_server.h"
#include "world_files.h"

namespace world {

// A record with its credentials masked (client_secret in the query, a bearer token),
// for the page and for printing; the JSON records themselves stay exact.
nlohmann::json redacted(const nlohmann::json &record);

class RequestInspector {
public:
    RequestInspector(const Paths &paths, const std::string &address, Log &log);
    ~RequestInspector();
    RequestInspector(const RequestInspector &) = delete;
    RequestInspector &operator=(const RequestInspector &) = delete;

    uint16_t port() const { return port_; }
    void start();
    void stop();

private:
    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    void accept_loop();
    void serve(int fd, unsigned connection, Worker &self);
    std::string page() const;

    const Paths &paths_;
    Log &log_;
    SslCtx ctx_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    int wake_ = -1;  // stop() writes here: the acceptor waits on its socket, not on a clock
    std::thread acceptor_;
    std::list<Worker> workers_;  // touched by the accept thread, then by stop()

    mutable std::mutex mutex_;
    nlohmann::json records_ = nlohmann::json::array();
    std::string records_text_;  // the records as in W/run/requests.json, without the brackets
};

}  // namespace world
