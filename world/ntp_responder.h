// The world's NTP server: answers SNTP client requests on loopback from its own clock,
// or misbehaves in one of the ways a door bell has to survive.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service_log.h"
#include "service_settings.h"
#include "world_files.h"

namespace world {

struct NtpTimestamp {
    uint32_t seconds = 0;  // since 1900-01-01, this era
    uint32_t fraction = 0;
};

// The clock's reading now: real time, a fixed instant, or real time plus an offset.
NtpTimestamp read_ntp_clock(const NtpClock &clock);

// The reply to one datagram, or nothing (a non-client request, or the silent mode).
// Normal: 48 bytes, mode 4, the request's version, stratum 2, originate = the request's
// transmit timestamp, receive and transmit from the clock.
std::optional<std::vector<uint8_t>> ntp_reply(const uint8_t *request, size_t length, NtpMode mode,
                                              NtpTimestamp received, NtpTimestamp transmit);

class NtpResponder {
public:
    NtpResponder(const Paths &paths, const std::string &address, Log &log);
    ~NtpResponder();
    NtpResponder(const NtpResponder &) = delete;
    NtpResponder &operator=(const NtpResponder &) = delete;

    uint16_t port() const { return port_; }
    void start();
    void stop();

private:
    void serve();

    Log &log_;
    int sock_ = -1;
    int other_sock_ = -1;  // the wrong-port mode answers from here
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    int wake_ = -1;  // stop() writes here: the service waits on its socket, not on a clock
    std::thread thread_;
    WatchedSetting<NtpMode> mode_;
    WatchedSetting<NtpClock> clock_;
};

}  // namespace world
