/*
 * Stands in for the network processor's driver calls, so code under test runs with no hardware and
 * its calls can be inspected. The sl_ functions and Report share g_state: a test scripts results
 * and a server callback there, and each sl_ call logs its name before checking its arguments, so
 * refused calls are counted too. An exchange flows from sl_Socket, whose result is the descriptor
 * later calls compare against, through sl_SendTo, which stores the request, to sl_RecvFrom, which
 * passes the newest stored request to the callback and copies the answer out. Run reset between
 * cases, since records pile up otherwise.
 */
#include "fake_network_processor.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "console.h"

namespace fakenp {

namespace {
State g_state;
}

State &state() { return g_state; }

// Assigns over the existing object, so references obtained from state() stay valid and see the
// fresh values.
void reset() { g_state = State{}; }

// Counts exact name matches; each comparison adds 0 or 1.
int count(const std::string &call) {
    int n = 0;
    for (const auto &c : g_state.calls) n += c == call;
    return n;
}

}  // namespace fakenp

using fakenp::g_state;

extern "C" {

// Output is cut at 511 bytes, but the return value is the full formatted length. A 600-character
// line appends 511 characters and returns 600, which is why the append measures the buffer with
// strlen instead of using n.
int Report(const char *pcFormat, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, pcFormat);
    int n = std::vsnprintf(buf, sizeof buf, pcFormat, ap);
    va_end(ap);
    if (n > 0) g_state.console.append(buf, std::strlen(buf));
    return n;
}

// pConfigLen is in and out: the caller offers at least 6 bytes and gets 6 back. A refusal leaves
// both the length and the buffer untouched.
_i32 sl_NetCfgGet(_u8 ConfigId, _u8 *, _u8 *pConfigLen, _u8 *pValues) {
    g_state.calls.push_back("sl_NetCfgGet");
    if (ConfigId != SL_MAC_ADDRESS_GET || *pConfigLen < 6) return SL_EINVAL;
    std::memcpy(pValues, g_state.mac.data(), 6);
    *pConfigLen = 6;
    return 0;
}

// Shared by the text getters. It copies at most the offered length and adds no terminator: a
// 12-byte value offered 8 bytes yields 8 bytes and a length of 8. A negative get_status returns
// before anything is written; a positive one is passed on with the data.
static _i32 giveText(const std::string &value, _u32 offered, _u8 *pValues, _u32 *len) {
    if (g_state.get_status < 0) return g_state.get_status;
    _u32 n = value.size() < offered ? static_cast<_u32>(value.size()) : offered;
    std::memcpy(pValues, value.data(), n);
    *len = n;
    return g_state.get_status;
}

_i32 sl_NetAppGet(_u8 AppId, _u8 Option, _u8 *pOptionLen, _u8 *pOptionValue) {
    g_state.calls.push_back("sl_NetAppGet");
    if (AppId != SL_NET_APP_DEVICE_CONFIG_ID || Option > 1) return SL_EINVAL;
    _u32 len = 0;
    _i32 r = giveText(Option == 0 ? g_state.device_name : g_state.domain_name, *pOptionLen,
                      pOptionValue, &len);
    // The narrowing loses nothing, because len never exceeds the offered length, itself a _u8. On
    // failure the caller's length keeps its old value.
    if (r >= 0) *pOptionLen = static_cast<_u8>(len);
    return r;
}

_i16 sl_WlanGet(_u16 ConfigId, _u16 *pConfigOpt, _u16 *pConfigLen, _u8 *pValues) {
    g_state.calls.push_back("sl_WlanGet");
    if (ConfigId != SL_WLAN_CFG_AP_ID || *pConfigOpt != WLAN_AP_OPT_SSID) return SL_EINVAL;
    _u32 len = 0;
    _i32 r = giveText(g_state.own_ssid, *pConfigLen, pValues, &len);
    if (r >= 0) *pConfigLen = static_cast<_u16>(len);
    return static_cast<_i16>(r);
}

_i32 sl_NetAppSet(_u8 AppId, _u8 Option, _u8 OptionLen, const _u8 *pOptionValue) {
    g_state.calls.push_back("sl_NetAppSet");
    // The bytes are copied by explicit length, so embedded zeros survive and the caller may reuse
    // its buffer after the call.
    g_state.net_app_sets.push_back(
        {AppId, Option, OptionLen, std::string(reinterpret_cast<const char *>(pOptionValue), OptionLen)});
    return 0;
}

_i16 sl_WlanSet(_u16 ConfigId, _u16 ConfigOpt, _u16 ConfigLen, const _u8 *pValues) {
    g_state.calls.push_back("sl_WlanSet");
    g_state.wlan_sets.push_back(
        {ConfigId, ConfigOpt, ConfigLen, std::string(reinterpret_cast<const char *>(pValues), ConfigLen)});
    return 0;
}

_i32 sl_DevSet(_u8 DeviceSetId, _u8 Option, _u8 ConfigLen, _u8 *pValues) {
    g_state.calls.push_back("sl_DevSet");
    g_state.dev_sets.push_back(
        {DeviceSetId, Option, ConfigLen, std::string(reinterpret_cast<const char *>(pValues), ConfigLen)});
    // The attempt is on record even when it is scripted to fail, but the clock changes only on a
    // non-negative status and a payload of exactly one SlDateTime_t.
    if (g_state.dev_set_status >= 0 && ConfigLen == sizeof(SlDateTime_t)) {
        std::memcpy(&g_state.clock, pValues, sizeof(SlDateTime_t));
    }
    return g_state.dev_set_status;
}

_i32 sl_DevGet(_u8 DeviceGetId, _u8 *pOption, _u8 *pConfigLen, _u8 *pValues) {
    g_state.calls.push_back("sl_DevGet");
    // Noted before validation, so a test can see the length offered even when the call is refused.
    g_state.dev_get_len = *pConfigLen;
    if (DeviceGetId != SL_DEVICE_GENERAL_CONFIGURATION ||
        *pOption != SL_DEVICE_GENERAL_CONFIGURATION_DATE_TIME || *pConfigLen < sizeof(SlDateTime_t)) {
        return SL_EINVAL;
    }
    std::memcpy(pValues, &g_state.clock, sizeof(SlDateTime_t));
    return 0;
}

// Keeps the name in two forms: name holds exactly nameLen bytes, name_text runs to the terminating
// zero. A wrong length therefore shows up as a difference between them. A non-null name must be
// zero-terminated; name_null tells a null pointer from an empty name.
static fakenp::MdnsCall mdnsCall(const _i8 *name, _u8 nameLen) {
    fakenp::MdnsCall c;
    c.name_null = name == nullptr;
    if (name != nullptr) {
        c.name.assign(reinterpret_cast<const char *>(name), nameLen);
        c.name_text = reinterpret_cast<const char *>(name);
    }
    c.name_len = nameLen;
    return c;
}

_i16 sl_NetAppMDNSRegisterService(const _i8 *pServiceName, _u8 ServiceNameLen, const _i8 *pText,
                                  _u8 TextLen, _u16 Port, _u32 TTL, _u32 Options) {
    g_state.calls.push_back("sl_NetAppMDNSRegisterService");
    fakenp::MdnsCall c = mdnsCall(pServiceName, ServiceNameLen);
    c.text.assign(reinterpret_cast<const char *>(pText), TextLen);
    c.text_len = TextLen;
    c.port = Port;
    c.ttl = TTL;
    c.options = Options;
    g_state.registrations.push_back(c);
    return g_state.mdns_status;
}

_i16 sl_NetAppMDNSUnRegisterService(const _i8 *pServiceName, _u8 ServiceNameLen) {
    g_state.calls.push_back("sl_NetAppMDNSUnRegisterService");
    g_state.unregistrations.push_back(mdnsCall(pServiceName, ServiceNameLen));
    return g_state.mdns_status;
}

_i16 sl_NetAppDnsGetHostByName(_i8 *hostname, _u16 usNameLen, _u32 *out_ip_addr, _u8 family) {
    g_state.calls.push_back("sl_NetAppDnsGetHostByName");
    // Built from the given length, so the host name needs no terminator. The lookup is recorded
    // before the family check.
    std::string name(reinterpret_cast<const char *>(hostname), usNameLen);
    g_state.looked_up.push_back(name);
    if (family != SL_AF_INET) return SL_EINVAL;
    auto it = g_state.hosts.find(name);
    if (it == g_state.hosts.end()) return SL_NET_APP_DNS_NOT_FOUND;
    *out_ip_addr = it->second;
    return 0;
}

_i16 sl_Socket(_i16 Domain, _i16 Type, _i16 Protocol) {
    g_state.calls.push_back("sl_Socket");
    if (Domain != SL_AF_INET || Type != SL_SOCK_DGRAM || Protocol != SL_IPPROTO_UDP) return SL_EINVAL;
    return g_state.socket_result;
}

_i16 sl_Close(_i16 sd) {
    g_state.calls.push_back("sl_Close");
    g_state.closed.push_back(sd);
    return 0;
}

_i16 sl_SetSockOpt(_i16 sd, _i16 level, _i16 optname, const void *optval, SlSocklen_t optlen) {
    g_state.calls.push_back("sl_SetSockOpt");
    if (sd != g_state.socket_result) return SL_EBADF;
    // Stored as level/optname=raw bytes; level 1 and option 20 give "1/20=" followed by the
    // option's memory image.
    g_state.options.push_back(std::to_string(level) + "/" + std::to_string(optname) + "=" +
                              std::string(static_cast<const char *>(optval), optlen));
    return g_state.set_sock_opt_result;
}

_i16 sl_Bind(_i16 sd, const SlSockAddr_t *, _i16) {
    g_state.calls.push_back("sl_Bind");
    if (sd != g_state.socket_result) return SL_EBADF;
    return g_state.bind_result;
}

_i16 sl_SendTo(_i16 sd, const void *pBuf, _i16 Len, _i16 flags, const SlSockAddr_t *to,
               SlSocklen_t tolen) {
    g_state.calls.push_back("sl_SendTo");
    if (sd != g_state.socket_result || flags != 0 || tolen != 16) return SL_EINVAL;
    // A scripted result replaces the send altogether: no request is stored, so a following receive
    // has nothing new to answer.
    if (g_state.send_to_result) return *g_state.send_to_result;
    g_state.requests.emplace_back(static_cast<const char *>(pBuf), Len);
    g_state.request_destinations.push_back(*to);
    return Len;
}

_i16 sl_RecvFrom(_i16 sd, void *pBuf, _i16 Len, _i16 flags, SlSockAddr_t *from,
                 SlSocklen_t *fromlen) {
    g_state.calls.push_back("sl_RecvFrom");
    g_state.recv_len = Len;
    if (sd != g_state.socket_result || flags != 0 || *fromlen < 16) return SL_EINVAL;
    // Silence returns at once instead of waiting for a time-out. Requests are not consumed, so a
    // second receive would answer the same request again.
    if (!g_state.server || g_state.requests.empty()) return SL_EAGAIN;
    fakenp::Datagram d = g_state.server(g_state.requests.back());
    if (d.status < 0) return d.status;
    // Surplus bytes are dropped as for a datagram read into a small buffer: 68 bytes offered to a
    // 48-byte buffer yield 48.
    size_t n = d.bytes.size() < static_cast<size_t>(Len) ? d.bytes.size() : static_cast<size_t>(Len);
    std::memcpy(pBuf, d.bytes.data(), n);
    SlSockAddrIn_t in{};
    in.sin_family = SL_AF_INET;
    in.sin_port = sl_Htons(d.from_port);
    in.sin_addr.s_addr = sl_Htonl(d.from_ip);
    std::memcpy(from, &in, sizeof in);
    *fromlen = sizeof in;
    return static_cast<_i16>(n);
}

// The host is little-endian, as the device is.
_u16 sl_Htons(_u16 val) { return static_cast<_u16>((val >> 8) | (val << 8)); }

// Reverses the four bytes: 0xC0A80114 becomes 0x1401A8C0, which a little-endian host stores as C0
// A8 01 14, the network order.
_u32 sl_Htonl(_u32 val) {
    return (val >> 24) | ((val >> 8) & 0xFF00) | ((val << 8) & 0xFF0000) | (val << 24);
}

}  // extern "C"
