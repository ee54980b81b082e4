// The network processor's calls under the port's fault table, as on the host: each call
// asks the table first (its own name, e.g. "sl_NetAppDnsGetHostByName") and fails with
// the status found there, or never returns ("hang"), before it reaches the link.
//
// The link's driver stays as it is: the images with the link are linked with
// --wrap=NAME for each call of the link's table (DOORBELL_QEMU_FAULTABLE_CALLS in this
// directory's CMakeLists.txt reads the names from platform/netlink/link_calls.h), so the
// firmware's calls come here first and __real_NAME is the link's own. A row without its
// line below stops the compile (the check at the end of the file).
#include "netproc.h"
#include "link_calls.h"
#include "qemu_port.h"

#define FAULTABLE(R, name, params, args)                                                 \
    extern "C" R __real_##name params;                                                   \
    extern "C" R __wrap_##name params {                                                  \
        long status = 0;                                                                 \
        if (qport_fault_hit(#name, &status)) return static_cast<R>(status);              \
        return __real_##name args;                                                       \
    }

FAULTABLE(_i16, sl_Start, (const void *a, _i8 *b, const void *c), (a, b, c))
FAULTABLE(_i16, sl_Stop, (_u16 timeout), (timeout))
FAULTABLE(_i32, sl_DevGet, (_u8 id, _u8 *option, _u8 *len, _u8 *values), (id, option, len, values))
FAULTABLE(_i32, sl_DevSet, (_u8 id, _u8 option, _u8 len, _u8 *values), (id, option, len, values))
FAULTABLE(_i16, sl_WlanSetMode, (_u8 mode), (mode))
FAULTABLE(_i16, sl_WlanPolicySet, (_u8 type, const _u8 policy, _u8 *val, _u8 len), (type, policy, val, len))
FAULTABLE(_i16, sl_WlanProfileDel, (_i16 index), (index))
FAULTABLE(_i16, sl_WlanDisconnect, (void), ())
FAULTABLE(_i16, sl_WlanConnect,
          (const _i8 *name, const _i16 len, const _u8 *mac, const SlSecParams_t *sec, const SlSecParamsExt_t *ext),
          (name, len, mac, sec, ext))
FAULTABLE(_i16, sl_WlanSet, (_u16 id, _u16 option, _u16 len, const _u8 *values), (id, option, len, values))
FAULTABLE(_i16, sl_WlanGet, (_u16 id, _u16 *option, _u16 *len, _u8 *values), (id, option, len, values))
FAULTABLE(_i16, sl_WlanRxFilterSet, (const _u8 op, const _u8 *in, _u16 len), (op, in, len))
FAULTABLE(_i32, sl_NetCfgSet, (_u8 id, _u8 option, _u8 len, _u8 *values), (id, option, len, values))
FAULTABLE(_i32, sl_NetCfgGet, (_u8 id, _u8 *option, _u8 *len, _u8 *values), (id, option, len, values))
FAULTABLE(_i32, sl_NetAppSet, (_u8 app, _u8 option, _u8 len, const _u8 *value), (app, option, len, value))
FAULTABLE(_i32, sl_NetAppGet, (_u8 app, _u8 option, _u8 *len, _u8 *value), (app, option, len, value))
FAULTABLE(_i16, sl_NetAppMDNSRegisterService,
          (const _i8 *name, _u8 nameLen, const _i8 *text, _u8 textLen, _u16 port, _u32 ttl, _u32 options),
          (name, nameLen, text, textLen, port, ttl, options))
FAULTABLE(_i16, sl_NetAppMDNSUnRegisterService, (const _i8 *name, _u8 nameLen), (name, nameLen))
FAULTABLE(_i16, sl_NetAppDnsGetHostByName, (_i8 *host, _u16 len, _u32 *ip, _u8 family), (host, len, ip, family))
FAULTABLE(_i16, sl_Socket, (_i16 domain, _i16 type, _i16 protocol), (domain, type, protocol))
FAULTABLE(_i16, sl_Close, (_i16 sd), (sd))
FAULTABLE(_i16, sl_SetSockOpt, (_i16 sd, _i16 level, _i16 name, const void *val, SlSocklen_t len),
          (sd, level, name, val, len))
FAULTABLE(_i16, sl_Bind, (_i16 sd, const SlSockAddr_t *addr, _i16 len), (sd, addr, len))
FAULTABLE(_i16, sl_Connect, (_i16 sd, const SlSockAddr_t *addr, _i16 len), (sd, addr, len))
FAULTABLE(_i16, sl_Send, (_i16 sd, const void *buf, _i16 len, _i16 flags), (sd, buf, len, flags))
FAULTABLE(_i16, sl_Recv, (_i16 sd, void *buf, _i16 len, _i16 flags), (sd, buf, len, flags))
FAULTABLE(_i16, sl_SendTo, (_i16 sd, const void *buf, _i16 len, _i16 flags, const SlSockAddr_t *to, SlSocklen_t tolen),
          (sd, buf, len, flags, to, tolen))
FAULTABLE(_i16, sl_RecvFrom,
          (_i16 sd, void *buf, _i16 len, _i16 flags, SlSockAddr_t *from, SlSocklen_t *fromlen),
          (sd, buf, len, flags, from, fromlen))

// Every call the link carries can be failed: a row added to the link's table without its
// line above stops the build here (the Abandon row carries no driver call).
extern "C" void __wrap_none(void);
#define DOORBELL_FAULTABLE_ROW(name, number, call, bound, args, outs) \
    static_assert(sizeof(&__wrap_##call) > 0, "add FAULTABLE(..., " #call ", ...) for this link call");
NETLINK_CALLS(DOORBELL_FAULTABLE_ROW)
#undef DOORBELL_FAULTABLE_ROW
