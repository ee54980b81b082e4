// The fake network processor's device side: see fake_netproc/device.h.
#include "fake_netproc/device.h"

#include <algorithm>
#include <cstring>

#include "core.h"

namespace fakenp::device {
namespace {

// Holds both what a test scripts, such as statuses, names, the clock and the server, and what the
// calls record. state() hands out a reference to this one object, so a test's change shows in the
// very next call.
State g_state;

// The length is explicit, so zero bytes inside the data are kept. A null p gives an empty string
// whatever n says, and the callers record n beside it.
std::string bytes(const void *p, size_t n) {
    return p == nullptr ? std::string() : std::string(static_cast<const char *>(p), n);
}

// Copies as much of value as offered; the length goes to *len.
int32_t give_text(const std::string &value, uint32_t offered, uint8_t *out, uint32_t *len) {
    // A scripted failure leaves both out and *len untouched, and the callers pass a length on only
    // when the result is not negative.
    if (g_state.get_status < 0) return g_state.get_status;
    // A short buffer truncates the value without an error: 20 bytes with 8 offered copies 8 and
    // reports 8. No terminator is written.
    const uint32_t n = value.size() < offered ? static_cast<uint32_t>(value.size()) : offered;
    std::memcpy(out, value.data(), n);
    *len = n;
    return g_state.get_status;
}

// Keeps the name in two ways: name takes exactly name_len bytes, while name_text is set from the
// bare pointer. The pointer must therefore be zero-terminated as well. A null name still records
// its name_len.
MdnsCall mdns_call(const _i8 *name, uint8_t name_len) {
    MdnsCall c;
    c.name_null = name == nullptr;
    if (name != nullptr) {
        c.name.assign(reinterpret_cast<const char *>(name), name_len);
        c.name_text = reinterpret_cast<const char *>(name);
    }
    c.name_len = name_len;
    return c;
}

// The number table in core is shared with the TCP sockets, so an open number that belongs to TCP
// is refused here too.
bool udp_open(int16_t sd) { return core::owner_of(sd) == core::Owner::Udp; }

}  // namespace

State &state() { return g_state; }

namespace detail {

// Assigns in place, so a reference obtained from state() stays valid and sees the defaults again.
void reset() { g_state = State{}; }

int32_t dev_get(uint8_t id, uint8_t *option, uint8_t *len, uint8_t *values) {
    if (option == nullptr || len == nullptr || values == nullptr) return SL_EINVAL;
    // Noted before the id and option are checked, so a request refused below still shows the
    // length it offered.
    g_state.dev_get_len = *len;
    if (id != SL_DEVICE_GENERAL_CONFIGURATION) return SL_EINVAL;
    // A larger buffer than needed is accepted, and *len is not changed to the size written.
    if (*option == SL_DEVICE_GENERAL_CONFIGURATION_DATE_TIME && *len >= sizeof(SlDateTime_t)) {
        std::memcpy(values, &g_state.clock, sizeof(SlDateTime_t));
        return 0;
    }
    if (*option == SL_DEVICE_GENERAL_VERSION && *len >= sizeof(SlVersionFull)) {
        // Zero-filled first, so the fields not set below have a known value when the whole struct
        // is copied out.
        SlVersionFull ver{};
        ver.ChipFwAndPhyVersion.ChipId = 0x4000000;
        const uint32_t fw[4] = {1, 2, 3, 4};
        const uint8_t phy[4] = {5, 6, 7, 8};
        const uint32_t nwp[4] = {2, 2, 0, 1};
        std::memcpy(ver.ChipFwAndPhyVersion.FwVersion, fw, sizeof fw);
        std::memcpy(ver.ChipFwAndPhyVersion.PhyVersion, phy, sizeof phy);
        std::memcpy(ver.NwpVersion, nwp, sizeof nwp);
        std::memcpy(values, &ver, sizeof ver);
        return 0;
    }
    return SL_EINVAL;
}

int32_t dev_set(uint8_t id, uint8_t option, uint8_t len, const uint8_t *values) {
    // Recorded before the status is looked at, so a set that is refused can be seen as well.
    g_state.dev_sets.push_back({id, option, len, bytes(values, len)});
    // A clock is recognised by its length alone, not by id or option. Once accepted it becomes
    // what dev_get returns for the date and time.
    if (g_state.dev_set_status >= 0 && values != nullptr && len == sizeof(SlDateTime_t)) {
        std::memcpy(&g_state.clock, values, sizeof(SlDateTime_t));
    }
    return g_state.dev_set_status;
}

int16_t wlan_set(uint16_t id, uint16_t option, uint16_t len, const uint8_t *values) {
    g_state.wlan_sets.push_back({id, option, len, bytes(values, len)});
    return 0;
}

int16_t wlan_get(uint16_t id, uint16_t *option, uint16_t *len, uint8_t *values) {
    if (option == nullptr || len == nullptr || values == nullptr) return SL_EINVAL;
    if (id != SL_WLAN_CFG_AP_ID || *option != WLAN_AP_OPT_SSID) return SL_EINVAL;
    uint32_t n = 0;
    // *len goes in as the room offered and comes back as the bytes written. give_text never
    // reports more than was offered, so narrowing n again loses nothing.
    const int32_t r = give_text(g_state.own_ssid, *len, values, &n);
    if (r >= 0) *len = static_cast<uint16_t>(n);
    return static_cast<int16_t>(r);
}

int32_t net_cfg_get(uint8_t id, uint8_t *len, uint8_t *values) {
    if (id != SL_MAC_ADDRESS_GET || len == nullptr || values == nullptr || *len < 6) return SL_EINVAL;
    std::memcpy(values, g_state.mac.data(), 6);
    *len = 6;
    return 0;
}

int32_t net_app_set(uint8_t app, uint8_t option, uint8_t len, const uint8_t *value) {
    g_state.net_app_sets.push_back({app, option, len, bytes(value, len)});
    return 0;
}

int32_t net_app_get(uint8_t app, uint8_t option, uint8_t *len, uint8_t *value) {
    if (app != SL_NET_APP_DEVICE_CONFIG_ID || option > 1 || len == nullptr || value == nullptr) {
        return SL_EINVAL;
    }
    uint32_t n = 0;
    // Option 0 reads the device name and option 1 the domain name; higher options were refused
    // above.
    const int32_t r = give_text(option == 0 ? g_state.device_name : g_state.domain_name, *len, value, &n);
    if (r >= 0) *len = static_cast<uint8_t>(n);
    return r;
}

int16_t mdns_register(const _i8 *name, uint8_t name_len, const _i8 *text, uint8_t text_len,
                      uint16_t port, uint32_t ttl, uint32_t options) {
    // The call is recorded whatever mdns_status says, so a test can count attempts that failed.
    MdnsCall c = mdns_call(name, name_len);
    c.text = bytes(text, text_len);
    c.text_len = text_len;
    c.port = port;
    c.ttl = ttl;
    c.options = options;
    g_state.registrations.push_back(c);
    return g_state.mdns_status;
}

int16_t mdns_unregister(const _i8 *name, uint8_t name_len) {
    g_state.unregistrations.push_back(mdns_call(name, name_len));
    return g_state.mdns_status;
}

int16_t socket(int16_t domain, int16_t type, int16_t protocol) {
    if (domain != SL_AF_INET || type != SL_SOCK_DGRAM || protocol != SL_IPPROTO_UDP) return SL_EINVAL;
    const int16_t sd = g_state.socket_result;
    // A negative socket_result is returned as the scripted failure and opens nothing. Otherwise
    // the number must be free in core's table, or the caller gets SL_ENSOCK.
    if (sd >= 0 && !core::open_number(sd, core::Owner::Udp)) return SL_ENSOCK;
    return sd;
}

int16_t close(const core::Entry &e, int16_t sd) {
    g_state.closed.push_back(sd);
    // A failing close still frees the socket, as on the device.
    core::close_number(sd);
    return e.fault ? static_cast<int16_t>(*e.fault) : 0;
}

int16_t set_option(int16_t sd, int16_t level, int16_t name, const void *value, SlSocklen_t len) {
    if (!udp_open(sd)) return SL_EBADF;
    // For level 1, name 20 and the value bytes "ab" this records "1/20=ab". The value is raw, so
    // it may hold unprintable bytes.
    g_state.options.push_back(std::to_string(level) + "/" + std::to_string(name) + "=" + bytes(value, len));
    return g_state.set_sock_opt_result;
}

int16_t bind(int16_t sd) {
    if (!udp_open(sd)) return SL_EBADF;
    return g_state.bind_result;
}

int16_t send_to(int16_t sd, const void *buf, int16_t len, int16_t flags, const SlSockAddr_t *to,
                SlSocklen_t to_len) {
    if (!udp_open(sd) || flags != 0 || to == nullptr || to_len != 16 || len < 0) return SL_EINVAL;
    // A scripted result returns before anything is recorded, so recv_from does not see this
    // request.
    if (g_state.send_to_result) return *g_state.send_to_result;
    g_state.requests.push_back(bytes(buf, static_cast<size_t>(len)));
    g_state.request_destinations.push_back(*to);
    return len;
}

int16_t recv_from(int16_t sd, void *buf, int16_t len, int16_t flags, SlSockAddr_t *from,
                  SlSocklen_t *from_len) {
    g_state.recv_len = len;
    if (!udp_open(sd) || flags != 0 || buf == nullptr || len < 0 || from == nullptr ||
        from_len == nullptr || *from_len < 16) {
        return SL_EINVAL;
    }
    if (!g_state.server || g_state.requests.empty()) return SL_EAGAIN;
    // The request is not consumed: a second receive without a new send asks the server again with
    // the same bytes.
    const Datagram d = g_state.server(g_state.requests.back());
    if (d.status < 0) return d.status;
    // The excess of a long datagram is lost, not kept for the next call: 100 bytes into a buffer
    // of 48 return 48.
    const size_t n = std::min(d.bytes.size(), static_cast<size_t>(len));
    std::memcpy(buf, d.bytes.data(), n);
    SlSockAddrIn_t in{};
    in.sin_family = SL_AF_INET;
    // The datagram gives its port and address in host order; the socket address carries them in
    // network order.
    in.sin_port = sl_Htons(d.from_port);
    in.sin_addr.s_addr = sl_Htonl(d.from_ip);
    std::memcpy(from, &in, sizeof in);
    *from_len = sizeof in;
    return static_cast<int16_t>(n);
}

}  // namespace detail
}  // namespace fakenp::device
