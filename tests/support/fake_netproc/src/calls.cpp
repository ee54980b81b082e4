// Every function of netproc.h, each defined once here: the call enters (a preemption
// point, counted, logged, a fault looked up), its area does the work unless the fault
// decides it, and the events scripted after it follow. Where two areas share a call,
// this is where it is sent to the one whose socket or type it is.
#include <cstdio>
#include <string>

#include "core.h"

namespace {

using fakenp::core::Entry;
using fakenp::core::Owner;
namespace device = fakenp::device::detail;
namespace sockets = fakenp::sockets::detail;

// Taking a long lets one helper print signed and unsigned arguments alike: an _i16 of -1 gives
// "-1", a _u16 of 255 gives "255".
std::string num(long v) { return std::to_string(v); }

// The bytes in hex, or "null".
std::string hex(const void *p, size_t n) {
    // The null check comes before the first read, so a null pointer with a nonzero length can be
    // logged. Null gives "null" even for n 0, while a real pointer with n 0 gives an empty string,
    // so the log tells the two apart.
    if (p == nullptr) return "null";
    std::string out;
    const auto *b = static_cast<const unsigned char *>(p);
    // Two digits and the terminator. This is enough because b points to unsigned char: a byte is
    // at most ff, where a signed 0x80 would print as ffffff80.
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", b[i]);
        out += two;
    }
    return out;
}

// Copies by length, so the text needs no terminator. A negative n, possible with the signed
// NameLen of sl_WlanConnect, gives an empty string; cast straight to size_t it would ask for a
// huge copy.
std::string text(const void *p, long n) {
    return p == nullptr ? "null" : std::string(static_cast<const char *>(p), n > 0 ? static_cast<size_t>(n) : 0);
}

// One call logged as line: work(entry) gives its result.
template <typename Work>
auto call(const char *op, const std::string &line, Work &&work) {
    // The number travels in e from here to leave, since another thread may call the same op
    // meanwhile and move the count on. No core lock is held once enter returns, so work may use
    // the core functions that take it.
    const Entry e = fakenp::core::enter(op, line);
    // The result is fixed before leave runs, so events delivered there follow the call's own
    // effects and cannot change what it returns.
    const auto result = work(e);
    fakenp::core::leave(op, e.nth);
    return result;
}

// One call logged as "op(args)" whose area does its work only when no fault decides it.
template <typename R, typename Work>
R unless_failed(const char *op, const std::string &args, Work &&work) {
    // On a fault work is not run at all, so the area records nothing and the caller's output
    // buffers stay as they were. The scripted status is a long and is narrowed to the call's own
    // result type.
    return call(op, std::string(op) + "(" + args + ")", [&](const Entry &e) {
        return e.fault ? static_cast<R>(*e.fault) : static_cast<R>(work());
    });
}

// A call with nothing to do but succeed.
template <typename R>
R succeeds(const char *op, const std::string &args) {
    // The arguments survive only in the log line. A nonzero result can come only from a scripted
    // fault.
    return unless_failed<R>(op, args, [] { return 0; });
}

}  // namespace

extern "C" {

/* ---- device ---------------------------------------------------------------- */

_i16 sl_Start(const void *, _i8 *, const void *) {
    // Logged as the bare name, without the parentheses unless_failed would add. On a fault start()
    // is not called, so the scripted roles keep their place for the next sl_Start.
    return call("sl_Start", "sl_Start", [](const Entry &e) {
        return e.fault ? static_cast<_i16>(*e.fault) : fakenp::wlan::detail::start();
    });
}

_i16 sl_Stop(_u16 timeout) { return succeeds<_i16>("sl_Stop", num(timeout)); }

_i32 sl_DevGet(_u8 DeviceGetId, _u8 *pOption, _u8 *pConfigLen, _u8 *pValues) {
    // pOption and pConfigLen are read before the work runs, so the log shows what the caller
    // offered and not what came back. Null is logged as -1, a value no _u8 can hold.
    const std::string args = num(DeviceGetId) + "," + num(pOption ? *pOption : -1) + "," +
                             num(pConfigLen ? *pConfigLen : -1);
    return unless_failed<_i32>("sl_DevGet", args,
                               [&] { return device::dev_get(DeviceGetId, pOption, pConfigLen, pValues); });
}

_i32 sl_DevSet(_u8 DeviceSetId, _u8 Option, _u8 ConfigLen, _u8 *pValues) {
    return unless_failed<_i32>("sl_DevSet", num(DeviceSetId) + "," + num(Option) + "," + num(ConfigLen),
                               [&] { return device::dev_set(DeviceSetId, Option, ConfigLen, pValues); });
}

/* ---- WLAN ------------------------------------------------------------------ */

_i16 sl_WlanSetMode(_u8 mode) { return succeeds<_i16>("sl_WlanSetMode", num(mode)); }

_i16 sl_WlanPolicySet(_u8 Type, const _u8 Policy, _u8 *pVal, _u8 ValLen) {
    // Logs whether pVal was given and the length claimed for it, but does not read the bytes.
    return succeeds<_i16>("sl_WlanPolicySet", num(Type) + "," + num(Policy) + "," + (pVal ? "val" : "null") +
                                                  "," + num(ValLen));
}

_i16 sl_WlanProfileDel(_i16 Index) { return succeeds<_i16>("sl_WlanProfileDel", num(Index)); }

// The work here would give 0; the default -1 is the fault that stands after fakenp::reset. A test
// that wants a disconnect to succeed replaces it: fakenp::fail("sl_WlanDisconnect", 0) stores a
// fault whose status is 0.
_i16 sl_WlanDisconnect(void) { return succeeds<_i16>("sl_WlanDisconnect", ""); }

_i16 sl_WlanConnect(const _i8 *pName, const _i16 NameLen, const _u8 *pMacAddr, const SlSecParams_t *pSecParams,
                    const SlSecParamsExt_t *pSecExtParams) {
    // For an open network the whole line reads
    // "sl_WlanConnect(tovelintest01,13,mac=null,sec=null,ext=null)". A 0 from this call brings no
    // event by itself; a test that needs the connection reported scripts it with deliver_after.
    std::string args = text(pName, NameLen) + "," + num(NameLen) + ",mac=" + (pMacAddr ? "set" : "null");
    if (pSecParams != nullptr) {
        // The key is logged as plain text, cut at KeyLen, with the length after it, so a test can
        // check both against the log.
        args += ",type=" + num(pSecParams->Type) + ",key=" + text(pSecParams->Key, pSecParams->KeyLen) + "," +
                num(pSecParams->KeyLen);
    } else {
        args += ",sec=null";
    }
    // The std::string is needed here: both sides of the + would otherwise be plain character
    // pointers, which cannot be added.
    args += std::string(",ext=") + (pSecExtParams ? "set" : "null");
    return succeeds<_i16>("sl_WlanConnect", args);
}

_i16 sl_WlanSet(_u16 ConfigId, _u16 ConfigOpt, _u16 ConfigLen, const _u8 *pValues) {
    // The log line is built before the fault is looked up, so pValues must hold ConfigLen readable
    // bytes even in a call scripted to fail.
    return unless_failed<_i16>(
        "sl_WlanSet", num(ConfigId) + "," + num(ConfigOpt) + "," + num(ConfigLen) + "," + hex(pValues, ConfigLen),
        [&] { return device::wlan_set(ConfigId, ConfigOpt, ConfigLen, pValues); });
}

_i16 sl_WlanGet(_u16 ConfigId, _u16 *pConfigOpt, _u16 *pConfigLen, _u8 *pValues) {
    return unless_failed<_i16>("sl_WlanGet", num(ConfigId),
                               [&] { return device::wlan_get(ConfigId, pConfigOpt, pConfigLen, pValues); });
}

_i16 sl_WlanRxFilterSet(const _u8 RxFilterOperation, const _u8 *pInputBuffer, _u16 InputbufferLength) {
    // The bytes come before their length here, the reverse of sl_WlanSet and sl_NetCfgSet; a test
    // that compares whole log lines depends on this order.
    return succeeds<_i16>("sl_WlanRxFilterSet", num(RxFilterOperation) + "," +
                                                    hex(pInputBuffer, InputbufferLength) + "," +
                                                    num(InputbufferLength));
}

/* ---- network configuration ----------------------------------------------- */

_i32 sl_NetCfgSet(_u8 ConfigId, _u8 ConfigOpt, _u8 ConfigLen, _u8 *pValues) {
    return succeeds<_i32>("sl_NetCfgSet",
                          num(ConfigId) + "," + num(ConfigOpt) + "," + num(ConfigLen) + "," + hex(pValues, ConfigLen));
}

_i32 sl_NetCfgGet(_u8 ConfigId, _u8 *, _u8 *pConfigLen, _u8 *pValues) {
    // The option pointer is not passed on, so this call never writes through it.
    return unless_failed<_i32>("sl_NetCfgGet", num(ConfigId),
                               [&] { return device::net_cfg_get(ConfigId, pConfigLen, pValues); });
}

/* ---- network applications: device names, mDNS, DNS ----------------------- */

_i32 sl_NetAppSet(_u8 AppId, _u8 Option, _u8 OptionLen, const _u8 *pOptionValue) {
    // The value is not in the log line; it goes to net_app_set with its length.
    return unless_failed<_i32>("sl_NetAppSet", num(AppId) + "," + num(Option),
                               [&] { return device::net_app_set(AppId, Option, OptionLen, pOptionValue); });
}

_i32 sl_NetAppGet(_u8 AppId, _u8 Option, _u8 *pOptionLen, _u8 *pOptionValue) {
    return unless_failed<_i32>("sl_NetAppGet", num(AppId) + "," + num(Option),
                               [&] { return device::net_app_get(AppId, Option, pOptionLen, pOptionValue); });
}

_i16 sl_NetAppMDNSRegisterService(const _i8 *pServiceName, _u8 ServiceNameLen, const _i8 *pText, _u8 TextLen,
                                  _u16 Port, _u32 TTL, _u32 Options) {
    // The log line holds the service name and port. Text, TTL and options reach mdns_register
    // alone, so a test checks those in the device state.
    return unless_failed<_i16>("sl_NetAppMDNSRegisterService", text(pServiceName, ServiceNameLen) + "," + num(Port),
                               [&] {
                                   return device::mdns_register(pServiceName, ServiceNameLen, pText, TextLen, Port,
                                                                TTL, Options);
                               });
}

_i16 sl_NetAppMDNSUnRegisterService(const _i8 *pServiceName, _u8 ServiceNameLen) {
    return unless_failed<_i16>("sl_NetAppMDNSUnRegisterService",
                               std::string(pServiceName ? "name" : "null") + "," + num(ServiceNameLen),
                               [&] { return device::mdns_unregister(pServiceName, ServiceNameLen); });
}

_i16 sl_NetAppDnsGetHostByName(_i8 *hostname, _u16 usNameLen, _u32 *out_ip_addr, _u8 family) {
    return unless_failed<_i16>("sl_NetAppDnsGetHostByName", text(hostname, usNameLen), [&] {
        // The name table lives in the core, not in an area. A lookup decided by a fault is in the
        // log but not in fakenp::looked_up, because look_up is what records it there.
        return fakenp::core::look_up(hostname, usNameLen, out_ip_addr, family);
    });
}

/* ---- sockets --------------------------------------------------------------- */

_i16 sl_Socket(_i16 Domain, _i16 Type, _i16 Protocol) {
    return call("sl_Socket", "sl_Socket(" + num(Domain) + "," + num(Type) + "," + num(Protocol) + ")",
                [&](const Entry &e) -> _i16 {
                    // No number exists yet, so the type chooses the area. The sockets area gets
                    // the entry, fault included, because it records failed opens too; a UDP fault
                    // is settled here and the device area never sees it.
                    if (Type != SL_SOCK_DGRAM) return sockets::socket(e, Domain, Type, Protocol);
                    return e.fault ? static_cast<_i16>(*e.fault) : device::socket(Domain, Type, Protocol);
                });
}

_i16 sl_Close(_i16 sd) {
    return call("sl_Close", "sl_Close(" + num(sd) + ")", [&](const Entry &e) {
        // owner_of gives nullopt for a number that is not open, which does not equal Udp, so such
        // a close goes to the sockets area. Both areas take the entry, as a failed close still has
        // to free the number.
        return fakenp::core::owner_of(sd) == Owner::Udp ? device::close(e, sd) : sockets::close(e, sd);
    });
}

_i16 sl_SetSockOpt(_i16 sd, _i16 level, _i16 optname, const void *optval, SlSocklen_t optlen) {
    return call("sl_SetSockOpt", "sl_SetSockOpt(" + num(sd) + "," + num(level) + "," + num(optname) + ")",
                [&](const Entry &e) -> _i16 {
                    // This test is also true for a number that is not open, so the sockets area
                    // answers for it, even when a fault is scripted.
                    if (fakenp::core::owner_of(sd) != Owner::Udp)
                        return sockets::set_option(e, sd, level, optname, optval, optlen);
                    return e.fault ? static_cast<_i16>(*e.fault)
                                   : device::set_option(sd, level, optname, optval, optlen);
                });
}

_i16 sl_Bind(_i16 sd, const SlSockAddr_t *, _i16) {
    // The address is neither logged nor passed on, so a test cannot see which port was bound.
    return unless_failed<_i16>("sl_Bind", num(sd), [&] { return device::bind(sd); });
}

_i16 sl_Connect(_i16 sd, const SlSockAddr_t *addr, _i16 addrlen) {
    return call("sl_Connect", "sl_Connect(" + num(sd) + ")",
                [&](const Entry &e) { return sockets::connect(e, sd, addr, addrlen); });
}

_i16 sl_Send(_i16 sd, const void *pBuf, _i16 Len, _i16) {
    // Len is what the caller asked to send. After a partial send the count accepted shows in the
    // result and in sockets::sends(), not in this line.
    return call("sl_Send", "sl_Send(" + num(sd) + "," + num(Len) + ")",
                [&](const Entry &e) { return sockets::send(e, sd, pBuf, Len); });
}

_i16 sl_Recv(_i16 sd, void *pBuf, _i16 Len, _i16) {
    // Len is the room offered, not the bytes returned. The flags are dropped.
    return call("sl_Recv", "sl_Recv(" + num(sd) + "," + num(Len) + ")",
                [&](const Entry &e) { return sockets::recv(e, sd, pBuf, Len); });
}

_i16 sl_SendTo(_i16 sd, const void *pBuf, _i16 Len, _i16 flags, const SlSockAddr_t *to, SlSocklen_t tolen) {
    // The destination is not in the log line; it is handed to the device area with the bytes.
    return unless_failed<_i16>("sl_SendTo", num(sd) + "," + num(Len),
                               [&] { return device::send_to(sd, pBuf, Len, flags, to, tolen); });
}

_i16 sl_RecvFrom(_i16 sd, void *pBuf, _i16 Len, _i16 flags, SlSockAddr_t *from, SlSocklen_t *fromlen) {
    return unless_failed<_i16>("sl_RecvFrom", num(sd) + "," + num(Len),
                               [&] { return device::recv_from(sd, pBuf, Len, flags, from, fromlen); });
}

// The host is little-endian, as the device is.
_u16 sl_Htons(_u16 val) { return static_cast<_u16>((val >> 8) | (val << 8)); }

// For example 0x7f000002 becomes 0x0200007f, which little-endian memory holds as 7f 00 00 02, the
// network order. Swapping again restores the value, so the same call converts back.
_u32 sl_Htonl(_u32 val) { return __builtin_bswap32(val); }

}  // extern "C"
