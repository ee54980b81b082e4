// Inside the fake network processor: what every call goes through, the socket numbers
// the areas share, and the road events take to the firmware.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_netproc/wlan.h"

namespace fakenp::core {

// The one T of the process.
template <typename T>
T &the() {
    static T value;
    return value;
}

// Runs f on the one T of the process, holding its lock (T's member `std::mutex lock`).
template <typename T, typename F>
auto locked(F &&f) {
    T &value = the<T>();
    std::lock_guard<std::mutex> g(value.lock);
    return f(value);
}

// A call as it enters: its number among the calls of its name, and the status of a
// fault scripted for it, if any.
struct Entry {
    unsigned nth = 0;
    std::optional<long> fault;
};

// A preemption point, then the call is counted and logged as line.
Entry enter(const char *op, const std::string &line);
// Hands the events scripted after this call of op to the event path.
void leave(const char *op, unsigned nth);

// Adds a line to the log.
void record(const std::string &line);

void add_delivery(const std::string &op, unsigned nth, std::vector<wlan::Event> events,
                  wlan::Timing timing);

// ---- socket numbers -------------------------------------------------------------

enum class Owner { Tcp, Udp };

// Opens the lowest free number below limit; none when every one is open.
std::optional<int16_t> open_lowest(Owner owner, int16_t limit);
// Opens that number; false when it is open already.
bool open_number(int16_t sd, Owner owner);
std::optional<Owner> owner_of(int16_t sd);
void close_number(int16_t sd);
int open_count(Owner owner);
void count_bad_close();

// DNS for sl_NetAppDnsGetHostByName.
int16_t look_up(const _i8 *hostname, uint16_t len, uint32_t *ip, uint8_t family);

// ---- the road events take ---------------------------------------------------------

// Without one installed, calls are no preemption points and every event is logged as
// undelivered. fake_netproc_host installs the host's.
class EventPath {
public:
    virtual ~EventPath() = default;
    virtual void preemption_point() = 0;
    virtual void deliver(const std::vector<wlan::Event> &events, wlan::Timing timing) = 0;
    // Waits for every Later delivery started to be posted.
    virtual void settle() = 0;
};

void install(EventPath *path);
EventPath &event_path();

}  // namespace fakenp::core

// Each area's part of the calls, and its reset. The calls that take the entry reach
// their area whatever a fault says, since a failed one still leaves a record there; the
// others reach it only when no fault decides them.
namespace fakenp::sockets::detail {
void reset();
int16_t socket(const core::Entry &e, int16_t domain, int16_t type, int16_t protocol);
int16_t close(const core::Entry &e, int16_t sd);
int16_t set_option(const core::Entry &e, int16_t sd, int16_t level, int16_t name,
                   const void *value, SlSocklen_t len);
int16_t connect(const core::Entry &e, int16_t sd, const SlSockAddr_t *addr, int16_t len);
int16_t send(const core::Entry &e, int16_t sd, const void *buf, int16_t len);
int16_t recv(const core::Entry &e, int16_t sd, void *buf, int16_t len);
}  // namespace fakenp::sockets::detail

namespace fakenp::device::detail {
void reset();
int32_t dev_get(uint8_t id, uint8_t *option, uint8_t *len, uint8_t *values);
int32_t dev_set(uint8_t id, uint8_t option, uint8_t len, const uint8_t *values);
int16_t wlan_set(uint16_t id, uint16_t option, uint16_t len, const uint8_t *values);
int16_t wlan_get(uint16_t id, uint16_t *option, uint16_t *len, uint8_t *values);
int32_t net_cfg_get(uint8_t id, uint8_t *len, uint8_t *values);
int32_t net_app_set(uint8_t app, uint8_t option, uint8_t len, const uint8_t *value);
int32_t net_app_get(uint8_t app, uint8_t option, uint8_t *len, uint8_t *value);
int16_t mdns_register(const _i8 *name, uint8_t name_len, const _i8 *text, uint8_t text_len,
                      uint16_t port, uint32_t ttl, uint32_t options);
int16_t mdns_unregister(const _i8 *name, uint8_t name_len);
int16_t socket(int16_t domain, int16_t type, int16_t protocol);
int16_t close(const core::Entry &e, int16_t sd);
int16_t set_option(int16_t sd, int16_t level, int16_t name, const void *value, SlSocklen_t len);
int16_t bind(int16_t sd);
int16_t send_to(int16_t sd, const void *buf, int16_t len, int16_t flags, const SlSockAddr_t *to,
                SlSocklen_t to_len);
int16_t recv_from(int16_t sd, void *buf, int16_t len, int16_t flags, SlSockAddr_t *from,
                  SlSocklen_t *from_len);
}  // namespace fakenp::device::detail

namespace fakenp::wlan::detail {
void reset();
// The role sl_Start reports when no fault decides it.
int16_t start();
}  // namespace fakenp::wlan::detail
