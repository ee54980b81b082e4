// A network processor with nothing to reach: used by the QEMU image without its serial
// link and by the cm4 link stub. It starts in the station role, reports its version as
// the host's emulated processor does, takes every setting, and finds no access point: a
// join request is taken and no event ever follows. The firmware then stops where the
// host image stops when its world has no access point.
#include <string.h>

#include "netproc.h"

extern "C" {

_i32 sl_DevGet(_u8 DeviceGetId, _u8 *pOption, _u8 *pConfigLen, _u8 *pValues) {
    if (DeviceGetId != SL_DEVICE_GENERAL_CONFIGURATION || pOption == nullptr || pConfigLen == nullptr ||
        pValues == nullptr || *pOption != SL_DEVICE_GENERAL_VERSION || *pConfigLen < sizeof(SlVersionFull)) {
        return SL_EINVAL;
    }
    SlVersionFull v;
    memset(&v, 0, sizeof v);
    v.ChipFwAndPhyVersion.ChipId = 0x10000000;
    const _u32 fw[4] = {1, 2, 0, 0};
    const _u8 phy[4] = {1, 0, 0, 4};
    const _u32 nwp[4] = {3, 1, 0, 0};
    memcpy(v.ChipFwAndPhyVersion.FwVersion, fw, sizeof fw);
    memcpy(v.ChipFwAndPhyVersion.PhyVersion, phy, sizeof phy);
    memcpy(v.NwpVersion, nwp, sizeof nwp);
    v.RomVersion = 1;
    memcpy(pValues, &v, sizeof v);
    *pConfigLen = sizeof v;
    return 0;
}

_i16 sl_Start(const void *, _i8 *, const void *) { return ROLE_STA; }
_i16 sl_Stop(_u16) { return 0; }
_i32 sl_DevSet(_u8, _u8, _u8, _u8 *) { return SL_ERROR_GENERAL; }
_i16 sl_WlanSetMode(_u8) { return 0; }
_i16 sl_WlanPolicySet(_u8, const _u8, _u8 *, _u8) { return 0; }
_i16 sl_WlanProfileDel(_i16) { return 0; }
_i16 sl_WlanDisconnect(void) { return SL_ENOTCONN; }
// Taken; no access point answers, so no event ever follows.
_i16 sl_WlanConnect(const _i8 *, const _i16, const _u8 *, const SlSecParams_t *,
                    const SlSecParamsExt_t *) { return 0; }
_i16 sl_WlanSet(_u16, _u16, _u16, const _u8 *) { return 0; }
_i16 sl_WlanGet(_u16, _u16 *, _u16 *, _u8 *) { return SL_ERROR_GENERAL; }
_i16 sl_WlanRxFilterSet(const _u8, const _u8 *, _u16) { return 0; }
_i32 sl_NetCfgSet(_u8, _u8, _u8, _u8 *) { return 0; }
_i32 sl_NetCfgGet(_u8, _u8 *, _u8 *, _u8 *) { return SL_ERROR_GENERAL; }
_i32 sl_NetAppSet(_u8, _u8, _u8, const _u8 *) { return 0; }
_i32 sl_NetAppGet(_u8, _u8, _u8 *, _u8 *) { return SL_ERROR_GENERAL; }
_i16 sl_NetAppMDNSRegisterService(const _i8 *, _u8, const _i8 *, _u8, _u16, _u32, _u32) { return 0; }
_i16 sl_NetAppMDNSUnRegisterService(const _i8 *, _u8) { return 0; }
_i16 sl_NetAppDnsGetHostByName(_i8 *, _u16, _u32 *, _u8) { return SL_NET_APP_DNS_NOT_FOUND; }
_i16 sl_Socket(_i16, _i16, _i16) { return SL_ENSOCK; }
_i16 sl_Close(_i16) { return 0; }
_i16 sl_SetSockOpt(_i16, _i16, _i16, const void *, SlSocklen_t) { return SL_EBADF; }
_i16 sl_Bind(_i16, const SlSockAddr_t *, _i16) { return SL_EBADF; }
_i16 sl_Connect(_i16, const SlSockAddr_t *, _i16) { return SL_EBADF; }
_i16 sl_Send(_i16, const void *, _i16, _i16) { return SL_EBADF; }
_i16 sl_Recv(_i16, void *, _i16, _i16) { return SL_EBADF; }
_i16 sl_SendTo(_i16, const void *, _i16, _i16, const SlSockAddr_t *, SlSocklen_t) { return SL_EBADF; }
_i16 sl_RecvFrom(_i16, void *, _i16, _i16, SlSockAddr_t *, SlSocklen_t *) { return SL_EBADF; }
_u16 sl_Htons(_u16 val) { return static_cast<_u16>((val << 8) | (val >> 8)); }
_u32 sl_Htonl(_u32 val) { return __builtin_bswap32(val); }

}  // extern "C"
