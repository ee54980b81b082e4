// Debian's nginx as the TLS front of a world service, the way a deployment puts a
// reverse proxy before its application: TLS 1.2 to the device with the service's own
// certificate, and `proxy_pass https://` to the service with nginx's default proxy
// settings. Everything it writes (configuration, pid, logs, temp files) stays in a
// folder of its own; it listens on loopback at a free port, and is started and ended by
// its pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

struct NginxOptions {
    std::filesystem::path certificate;  // PEM chain for the server name
    std::filesystem::path key;
    std::string server_name;
    std::string upstream;      // "address:port" of the service, spoken to over TLS
    std::string listen_address = "127.0.0.5";
    bool keepalive = true;     // false: keepalive_timeout 0, every answer closes its connection
};

// One line of the access log (the query string is left out: the token request carries
// the client's secret in it).
struct AccessEntry {
    std::string method, uri;
    int status = 0;
    std::string tls;               // "protocol/cipher" of the client's connection
    std::string upstream_status;   // what the service answered nginx; "-" if nginx asked none
    long connection = 0;           // nginx's serial number of the client connection
    long connection_requests = 0;  // the request's place on that connection, from 1
    bool session_reused = false;   // the client's TLS session resumed ($ssl_session_reused)
};

class NginxFront {
public:
    // The nginx binary: $DOORBELL_NGINX, else /usr/sbin/nginx, else nginx on the PATH;
    // nullopt when there is none.
    static std::optional<std::string> binary();

    // Starts nginx and waits (bounded) until its workers run; a port that another
    // process took meanwhile is given up for a new one. Throws std::runtime_error with
    // nginx's error log if it cannot start.
    explicit NginxFront(NginxOptions options);
    // Ends nginx by its pid (and any worker it left behind) and removes the folder.
    ~NginxFront();
    NginxFront(const NginxFront &) = delete;
    NginxFront &operator=(const NginxFront &) = delete;

    const std::string &address() const { return options_.listen_address; }
    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }

    std::vector<AccessEntry> access_log() const;
    // Polls the access log until it holds n entries; false after the timeout.
    bool wait_entries(size_t n, std::chrono::milliseconds timeout) const;
    std::string access_log_text() const;
    std::string error_log() const;
    // Error-log lines at level error or worse (an upstream that failed, a TLS fault).
    std::vector<std::string> errors() const;

    // SIGTERM (nginx's fast shutdown) by pid, SIGKILL after a bounded wait; the exit
    // status. Idempotent.
    int stop();

private:
    bool start_once();

    NginxOptions options_;
    std::filesystem::path dir_;
    std::string nginx_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    int exit_code_ = -1;
};

// Points the world's name-table entry `name` at address:port for its device port 443
// (world.json replaced atomically, as the launcher does).
void point_host(const std::filesystem::path &world, const std::string &name, const std::string &address,
                uint16_t port);

// Text with the client secret of a token request line masked, for failure messages.
std::string redacted(std::string text);

}  // namespace e2e
