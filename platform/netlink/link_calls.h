// The driver calls as they travel over the link, described once: the table below gives
// each call its number, the sl_* entry it carries, how long the application core waits
// for its answer, the fields of its arguments and the outputs of its answer (after the
// result, an i32). Both ends write and read the fields through link_args.h, which
// refuses at compile time a field list that differs from the row; the bridge's dispatch
// must name every call (a switch without a default); platform/PORTING.md's table of the
// calls and the QEMU harness's call numbers are read from or checked against this table
// (tests/unit/netlink, tests/qemu/qemu_harness.py).
//
// Fields, in order, little-endian: u8, u16, u32; blob (u16 length, FFFF for a null
// pointer, then the bytes); sec (the join's security: u8 0, or u8 1 then the type u8,
// the key as a blob and its length u8).
#ifndef DOORBELL_LINK_CALLS_H
#define DOORBELL_LINK_CALLS_H

#include <stddef.h>
#include <stdint.h>

// X(name, number, driver call, bound, arguments, outputs)
#define NETLINK_CALLS(X)                                                                        \
    X(Start, 1, sl_Start, Long, "", "")                                                         \
    X(Stop, 2, sl_Stop, Long, "u16", "")                                                        \
    X(DevGet, 3, sl_DevGet, Short, "u8 u8 u8", "u8 u8 blob")                                    \
    X(DevSet, 4, sl_DevSet, Short, "u8 u8 u8 blob", "")                                         \
    X(WlanSetMode, 5, sl_WlanSetMode, Short, "u8", "")                                          \
    X(WlanPolicySet, 6, sl_WlanPolicySet, Short, "u8 u8 blob u8", "")                           \
    X(WlanProfileDel, 7, sl_WlanProfileDel, Short, "u16", "")                                   \
    X(WlanDisconnect, 8, sl_WlanDisconnect, Short, "", "")                                      \
    X(WlanConnect, 9, sl_WlanConnect, Short, "blob u16 blob sec", "")                           \
    X(WlanSet, 10, sl_WlanSet, Short, "u16 u16 u16 blob", "")                                   \
    X(WlanGet, 11, sl_WlanGet, Short, "u16 u16 u16", "u16 u16 blob")                            \
    X(WlanRxFilterSet, 12, sl_WlanRxFilterSet, Short, "u8 blob u16", "")                        \
    X(NetCfgSet, 13, sl_NetCfgSet, Short, "u8 u8 u8 blob", "")                                  \
    X(NetCfgGet, 14, sl_NetCfgGet, Short, "u8 u8 u8 u8", "u8 u8 blob")                          \
    X(NetAppSet, 15, sl_NetAppSet, Short, "u8 u8 u8 blob", "")                                  \
    X(NetAppGet, 16, sl_NetAppGet, Short, "u8 u8 u8", "u8 blob")                                \
    X(MdnsRegister, 17, sl_NetAppMDNSRegisterService, Short, "blob u8 blob u8 u16 u32 u32", "") \
    X(MdnsUnregister, 18, sl_NetAppMDNSUnRegisterService, Short, "blob u8", "")                 \
    X(DnsGetHostByName, 19, sl_NetAppDnsGetHostByName, Long, "blob u16 u8", "u32")              \
    X(Socket, 20, sl_Socket, Short, "u16 u16 u16", "")                                          \
    X(Close, 21, sl_Close, Short, "u16", "")                                                    \
    X(SetSockOpt, 22, sl_SetSockOpt, Short, "u16 u16 u16 blob u16", "")                         \
    X(Bind, 23, sl_Bind, Short, "u16 blob u16", "")                                             \
    X(Connect, 24, sl_Connect, Long, "u16 blob u16", "")                                        \
    X(Send, 25, sl_Send, Long, "u16 blob u16 u16", "")                                          \
    X(Recv, 26, sl_Recv, Long, "u16 u16 u16", "blob")                                           \
    X(SendTo, 27, sl_SendTo, Long, "u16 blob u16 u16 blob u16", "")                             \
    X(RecvFrom, 28, sl_RecvFrom, Long, "u16 u16 u16 u8 u16", "blob blob u16")                   \
    /* Not an sl_* call: the image never learned the answer of the call with this     */        \
    /* sequence number; what that call took on the processor (a socket) is given back. */       \
    /* Answered 0, also when there is nothing to give back.                            */       \
    X(Abandon, 29, none, Short, "u8", "")

namespace netlink {

enum class Op : uint8_t {
#define NETLINK_OP(name, number, call, bound, args, outs) name = number,
    NETLINK_CALLS(NETLINK_OP)
#undef NETLINK_OP
};

// Event payload: kind, then the event record's bytes (the records hold no pointers
// and have the same layout on both ends).
enum class EventKind : uint8_t { Wlan = 1, NetApp = 2, Sock = 3, General = 4 };

// Calls that wait on the network (a join's start, name look-ups, connects with their
// TLS handshake, receives with their 10 s time-out) get the long bound; the rest the
// short one. Past it the call fails with SL_ETIMEDOUT.
constexpr uint32_t kShortCallMs = 5000;
constexpr uint32_t kLongCallMs = 40000;

struct CallInfo {
    Op op;
    const char *name;
    const char *driverCall;  // "none": the link's own
    uint32_t boundMs;
    const char *args;
    const char *outputs;
};

constexpr CallInfo kCalls[] = {
#define NETLINK_INFO(name, number, call, bound, args, outs) {Op::name, #name, #call, k##bound##CallMs, args, outs},
    NETLINK_CALLS(NETLINK_INFO)
#undef NETLINK_INFO
};
constexpr size_t kCallCount = sizeof kCalls / sizeof kCalls[0];

// Numbered 1, 2, ... in the table's order, so that a call's row is found by its number.
constexpr bool numberedInOrder() {
    for (size_t i = 0; i < kCallCount; ++i) {
        if (static_cast<size_t>(kCalls[i].op) != i + 1) return false;
    }
    return true;
}
static_assert(numberedInOrder(), "link calls are numbered 1, 2, ... in the table's order");

// The row of a call number, or null for a number no call has.
constexpr const CallInfo *call_info(uint8_t number) {
    return number >= 1 && number <= kCallCount ? &kCalls[number - 1] : nullptr;
}
constexpr const CallInfo &call_info(Op op) { return kCalls[static_cast<size_t>(op) - 1]; }

// The bounds alone, so that an image that asks for them at run time keeps no names.
constexpr uint32_t kCallBoundsMs[] = {
#define NETLINK_BOUND(name, number, call, bound, args, outs) k##bound##CallMs,
    NETLINK_CALLS(NETLINK_BOUND)
#undef NETLINK_BOUND
};

constexpr uint32_t call_bound_ms(Op op) { return kCallBoundsMs[static_cast<size_t>(op) - 1]; }

}  // namespace netlink

#endif
