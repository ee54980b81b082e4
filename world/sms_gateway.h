// The world's SMS gateway: OAuth client-credentials tokens and the SMS endpoint over
// HTTPS, keeping every message it accepts.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "service_log.h"
#include "world_files.h"

namespace world {

struct GatewayOptions {
    std::string client_id = "Qz3TnVb8LpR2kWc6YhJ4sDf9GmX1aEo7";
    std::string client_secret = "Rk5pNc2TyW8bLq3J";
    std::string token_content_type = "application/json";
    double time_scale = 1.0;  // the world's: the gateway's own pauses follow it
};

class SmsGateway {
public:
    // Binds address:0 with the gateway certificate from W/pki; throws on failure.
    SmsGateway(const Paths &paths, const std::string &address, const GatewayOptions &options, Log &log,
               std::ostream &messages_out);
    ~SmsGateway();
    SmsGateway(const SmsGateway &) = delete;
    SmsGateway &operator=(const SmsGateway &) = delete;

    uint16_t port() const;
    void start();
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace world
