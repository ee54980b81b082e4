// A recording TLS relay in front of one of the world's services. The image talks TLS
// to the relay, which holds the service's own certificate, and the relay talks TLS to
// the service; each connection's plain bytes are kept, one string per direction. It
// shows what went over the wire, the access token included, which the gateway itself
// only ever logs masked.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

class TlsRelay {
public:
    struct Connection {
        std::string from_client;  // what the image sent
        std::string from_server;  // what the service answered
        bool closed = false;
    };

    // Listens on address:0 with pki/<cert_name> and pki/server.key; relays to
    // address:upstream_port, verifying it against pki/ca.crt as server_name.
    TlsRelay(const std::filesystem::path &pki, const std::string &cert_name, const std::string &address,
             uint16_t upstream_port, const std::string &server_name);
    ~TlsRelay();
    TlsRelay(const TlsRelay &) = delete;
    TlsRelay &operator=(const TlsRelay &) = delete;

    uint16_t port() const { return port_; }
    std::vector<Connection> connections() const;

private:
    void serve();
    void relay(int client_fd);

    std::filesystem::path pki_;
    std::string cert_name_, address_, server_name_;
    uint16_t upstream_port_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Connection> connections_;
    std::thread thread_;
};

// Points the world's name-table entry `name` at `port` for its device port 443
// (world.json replaced atomically, as the launcher does).
void redirect_host(const std::filesystem::path &world, const std::string &name, uint16_t port);

}  // namespace e2e
