// Interim driver: every entry links and answers "not running" until the emulation lands.
#include "netproc.h"
#include "host_netproc.h"

extern "C" {

_i16 sl_Start(const void *, _i8 *, const void *) { return SL_ERROR_NOT_RUNNING; }
_i16 sl_Stop(_u16) { return 0; }
_i32 sl_DevGet(_u8, _u8 *, _u8 *, _u8 *) { return SL_ERROR_NOT_RUNNING; }
_i32 sl_DevSet(_u8, _u8, _u8, _u8 *) { return SL_ERROR_NOT_RUNNING; }
_i16 sl_WlanSetMode(_u8) { return SL_ERROR_NOT_RUNNING; }
_i16 sl_WlanPolicySet(_u8, const _u8, _u8 *, _u8) { return SL_ERROR_NOT_RUNNING; }
_i16 sl_WlanProfileDel(_i16) { return SL_ERROR_NOT_RUNNING; }
_i16 sl_WlanDisconnect(void) { return SL_ERROR_NOT_RUNNING; }
_i16 sl_WlanConnect(const _i8 *, const _i16, const _u8 *, const SlSecParams_t *,
                    const SlSecParamsExt_t *) { return SL_ERROR_NOT_RUNNING; }
_i16 sl_WlanSet(_u16, _u16, _u16, const _u8 *) { return SL_ERROR_NOT_RUNNING; }
_i16 sl_WlanGet(_u16, _u16 *, _u16 *, _u8 *) { return SL_ERROR_NOT_RUNNING; }
_i16 sl_WlanRxFilterSet(const _u8, const _u8 *, _u16) { return SL_ERROR_NOT_RUNNING; }
_i32 sl_NetCfgSet(_u8, _u8, _u8, _u8 *) { return SL_ERROR_NOT_RUNNING; }
_i32 sl_NetCfgGet(_u8, _u8 *, _u8 *, _u8 *) { return SL_ERROR_NOT_RUNNING; }
_i32 sl_NetAppSet(_u8, _u8, _u8, const _u8 *) { return SL_ERROR_NOT_RUNNING; }
_i32 sl_NetAppGet(_u8, _u8, _u8 *, _u8 *) { return SL_ERROR_NOT_RUNNING; }
_i16 sl_NetAppMDNSRegisterService(const _i8 *, _u8, const _i8 *, _u8, _u16, _u32, _u32) {
    return SL_ERROR_NOT_RUNNING;
}
_i16 sl_NetAppMDNSUnRegisterService(const _i8 *, _u8) { return SL_ERROR_NOT_RUNNING; }
_i16 sl_NetAppDnsGetHostByName(_i8 *, _u16, _u32 *, _u8) { return SL_ERROR_NOT_RUNNING; }
_i16 sl_Socket(_i16, _i16, _i16) { return SL_ERROR_NOT_RUNNING; }
_i16 sl_Close(_i16) { return SL_EBADF; }
_i16 sl_SetSockOpt(_i16, _i16, _i16, const void *, SlSocklen_t) { return SL_EBADF; }
_i16 sl_Bind(_i16, const SlSockAddr_t *, _i16) { return SL_EBADF; }
_i16 sl_Connect(_i16, const SlSockAddr_t *, _i16) { return SL_EBADF; }
_i16 sl_Send(_i16, const void *, _i16, _i16) { return SL_EBADF; }
_i16 sl_Recv(_i16, void *, _i16, _i16) { return SL_EBADF; }
_i16 sl_SendTo(_i16, const void *, _i16, _i16, const SlSockAddr_t *, SlSocklen_t) {
    return SL_EBADF;
}
_i16 sl_RecvFrom(_i16, void *, _i16, _i16, SlSockAddr_t *, SlSocklen_t *) { return SL_EBADF; }
_u16 sl_Htons(_u16 val) { return static_cast<_u16>((val >> 8) | (val << 8)); }
_u32 sl_Htonl(_u32 val) { return __builtin_bswap32(val); }

}  // extern "C"

namespace hostnetproc {

bool init(const Config &, std::string *) { return true; }
void shutdown() {}
bool inject(const std::string &command, std::string *error) {
    if (error) *error = "inject: processor not available yet: " + command;
    return false;
}
size_t open_sockets() { return 0; }

}  // namespace hostnetproc
