// The driver calls as they travel over the link: one number per sl_* entry, and how
// long the application core waits for each answer. The arguments of each call and the
// outputs of its answer are listed in platform/PORTING.md ("The network processor
// link"); both ends follow that order.
#ifndef DOORBELL_LINK_CALLS_H
#define DOORBELL_LINK_CALLS_H

#include <stdint.h>

namespace netlink {

enum class Op : uint8_t {
    Start = 1,
    Stop,
    DevGet,
    DevSet,
    WlanSetMode,
    WlanPolicySet,
    WlanProfileDel,
    WlanDisconnect,
    WlanConnect,
    WlanSet,
    WlanGet,
    WlanRxFilterSet,
    NetCfgSet,
    NetCfgGet,
    NetAppSet,
    NetAppGet,
    MdnsRegister,
    MdnsUnregister,
    DnsGetHostByName,
    Socket,
    Close,
    SetSockOpt,
    Bind,
    Connect,
    Send,
    Recv,
    SendTo,
    RecvFrom,
    // Not an sl_* call: the image never learned the answer of the call with this
    // sequence number (u8); what that call took on the processor (a socket) is given
    // back. Answered 0, also when there is nothing to give back.
    Abandon,
    Last = Abandon,
};

// Event payload: kind, then the event record's bytes (the records hold no pointers
// and have the same layout on both ends).
enum class EventKind : uint8_t { Wlan = 1, NetApp = 2, Sock = 3, General = 4 };

// Calls that wait on the network (a join's start, name look-ups, connects with their
// TLS handshake, receives with their 10 s time-out) get the long bound; the rest the
// short one. Past it the call fails with SL_ETIMEDOUT.
constexpr uint32_t kShortCallMs = 5000;
constexpr uint32_t kLongCallMs = 40000;

constexpr uint32_t call_bound_ms(Op op) {
    switch (op) {
        case Op::Start:
        case Op::Stop:
        case Op::DnsGetHostByName:
        case Op::Connect:
        case Op::Send:
        case Op::Recv:
        case Op::SendTo:
        case Op::RecvFrom:
            return kLongCallMs;
        default:
            return kShortCallMs;
    }
}

}  // namespace netlink

#endif
