// The driver entries the firmware calls. Each one is a command to the processor: it may
// be failed from the fault table, and it runs with the caller's CPU released, because on
// the chip the task waits for the processor's reply.
#include <chrono>
#include <thread>

#include "host_faults.h"
#include "host_netproc.h"
#include "host_os.h"
#include "netproc.h"
#include "processor.h"
#include "state_files.h"

namespace {

using hostnetproc::detail::Processor;

// Runs one driver call against the single Processor and narrows its int result to R, the type the
// entry returns. The steps are fixed: a preemption point, the fault table, then the work with the
// CPU released. op is the key the fault table is asked for, so each entry passes its own name.
// Results must fit R, which is 16 bits wide for most entries.
template <class R, class F>
R command(const char *op, F &&work) {
    // Comes before the fault lookup, so a command that is made to fail still passes a preemption
    // point.
    hostos::preemption_point();
    long status = 0;
    // A hit replaces the command: the Processor does not see it, its state stays as it was, and
    // the status from the table goes back to the firmware as the result.
    if (hostfaults::hit(op, &status)) {
        if (status != hostfaults::kHang) return static_cast<R>(status);
        // The processor never answers: the caller waits until a stop or a reset.
        hostos::run_released([] {
            while (!hostfaults::hangs_released()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
        // A command released from a hang ends in the general error; its work is not run late.
        return static_cast<R>(SL_ERROR_GENERAL);
    }
    // Written through a reference by the lambda below, so it must outlive the released run. It
    // starts as an error and becomes a success only when work returns.
    R result = static_cast<R>(SL_ERROR_GENERAL);
    hostos::run_released([&] {
        // Nothing may unwind into firmware code, which has no exceptions.
        try {
            // Processor::get() stands inside the try because its first use allocates the object
            // and can throw too.
            result = static_cast<R>(work(Processor::get()));
        } catch (...) {
            // A std::bad_alloc while a command copies the settings, for instance, reaches the
            // firmware as this plain error code.
            result = static_cast<R>(SL_ERROR_GENERAL);
        }
    });
    return result;
}

}  // namespace

extern "C" {

// The arguments are ignored. Success is the active role, not zero, and a Processor that was not
// initialised is set up with an empty Config first.
_i16 sl_Start(const void *, _i8 *, const void *) {
    return command<_i16>("sl_Start", [](Processor &p) { return p.start(); });
}

// timeout is in milliseconds and bounds the wait for blocked commands and running event handlers;
// stop() stretches or shortens it by the time scale.
_i16 sl_Stop(_u16 timeout) {
    return command<_i16>("sl_Stop", [=](Processor &p) { return p.stop(timeout); });
}

// The lambda copies the pointers, not the buffers behind them, so dev_get() reads and writes the
// caller's memory directly. pConfigLen carries the space offered in and the bytes written out.
_i32 sl_DevGet(_u8 DeviceGetId, _u8 *pOption, _u8 *pConfigLen, _u8 *pValues) {
    return command<_i32>("sl_DevGet", [=](Processor &p) { return p.dev_get(DeviceGetId, pOption, pConfigLen, pValues); });
}

_i32 sl_DevSet(_u8 DeviceSetId, _u8 Option, _u8 ConfigLen, _u8 *pValues) {
    return command<_i32>("sl_DevSet", [=](Processor &p) { return p.dev_set(DeviceSetId, Option, ConfigLen, pValues); });
}

// The mode is stored at once but takes effect at the next sl_Start, which is where the active role
// is read from the settings.
_i16 sl_WlanSetMode(_u8 mode) {
    return command<_i16>("sl_WlanSetMode", [=](Processor &p) { return p.wlan_set_mode(mode); });
}

_i16 sl_WlanPolicySet(_u8 Type, const _u8 Policy, _u8 *pVal, _u8 ValLen) {
    return command<_i16>("sl_WlanPolicySet", [=](Processor &p) { return p.wlan_policy_set(Type, Policy, pVal, ValLen); });
}

// Index 0xFF deletes all profiles.
_i16 sl_WlanProfileDel(_i16 Index) {
    return command<_i16>("sl_WlanProfileDel", [=](Processor &p) { return p.wlan_profile_del(Index); });
}

_i16 sl_WlanDisconnect(void) {
    return command<_i16>("sl_WlanDisconnect", [](Processor &p) { return p.wlan_disconnect(); });
}

// Zero means that the request was accepted, not that the station joined. The connect event reports
// a join; a refused one leaves only a line in the debug log.
_i16 sl_WlanConnect(const _i8 *pName, const _i16 NameLen, const _u8 *pMacAddr, const SlSecParams_t *pSecParams,
                    const SlSecParamsExt_t *pSecExtParams) {
    return command<_i16>("sl_WlanConnect", [=](Processor &p) {
        return p.wlan_connect(pName, NameLen, pMacAddr, pSecParams, pSecExtParams);
    });
}

_i16 sl_WlanSet(_u16 ConfigId, _u16 ConfigOpt, _u16 ConfigLen, const _u8 *pValues) {
    return command<_i16>("sl_WlanSet", [=](Processor &p) { return p.wlan_set(ConfigId, ConfigOpt, ConfigLen, pValues); });
}

// pConfigOpt is an input here: it selects the value to read and must not be null.
_i16 sl_WlanGet(_u16 ConfigId, _u16 *pConfigOpt, _u16 *pConfigLen, _u8 *pValues) {
    return command<_i16>("sl_WlanGet", [=](Processor &p) { return p.wlan_get(ConfigId, pConfigOpt, pConfigLen, pValues); });
}

_i16 sl_WlanRxFilterSet(const _u8 RxFilterOperation, const _u8 *pInputBuffer, _u16 InputbufferLength) {
    return command<_i16>("sl_WlanRxFilterSet", [=](Processor &p) {
        return p.wlan_rx_filter_set(RxFilterOperation, pInputBuffer, InputbufferLength);
    });
}

_i32 sl_NetCfgSet(_u8 ConfigId, _u8 ConfigOpt, _u8 ConfigLen, _u8 *pValues) {
    return command<_i32>("sl_NetCfgSet", [=](Processor &p) { return p.net_cfg_set(ConfigId, ConfigOpt, ConfigLen, pValues); });
}

// Unlike in sl_WlanGet, pConfigOpt is an output here and may be null.
_i32 sl_NetCfgGet(_u8 ConfigId, _u8 *pConfigOpt, _u8 *pConfigLen, _u8 *pValues) {
    return command<_i32>("sl_NetCfgGet", [=](Processor &p) { return p.net_cfg_get(ConfigId, pConfigOpt, pConfigLen, pValues); });
}

_i32 sl_NetAppSet(_u8 AppId, _u8 Option, _u8 OptionLen, const _u8 *pOptionValue) {
    return command<_i32>("sl_NetAppSet", [=](Processor &p) { return p.net_app_set(AppId, Option, OptionLen, pOptionValue); });
}

_i32 sl_NetAppGet(_u8 AppId, _u8 Option, _u8 *pOptionLen, _u8 *pOptionValue) {
    return command<_i32>("sl_NetAppGet", [=](Processor &p) { return p.net_app_get(AppId, Option, pOptionLen, pOptionValue); });
}

// Registering a name that exists replaces the earlier service.
_i16 sl_NetAppMDNSRegisterService(const _i8 *pServiceName, _u8 ServiceNameLen, const _i8 *pText, _u8 TextLen,
                                  _u16 Port, _u32 TTL, _u32 Options) {
    return command<_i16>("sl_NetAppMDNSRegisterService", [=](Processor &p) {
        return p.mdns_register(pServiceName, ServiceNameLen, pText, TextLen, Port, TTL, Options);
    });
}

// A zero ServiceNameLen removes all services, and pServiceName may then be null.
_i16 sl_NetAppMDNSUnRegisterService(const _i8 *pServiceName, _u8 ServiceNameLen) {
    return command<_i16>("sl_NetAppMDNSUnRegisterService",
                         [=](Processor &p) { return p.mdns_unregister(pServiceName, ServiceNameLen); });
}

_i16 sl_NetAppDnsGetHostByName(_i8 *hostname, _u16 usNameLen, _u32 *out_ip_addr, _u8 family) {
    return command<_i16>("sl_NetAppDnsGetHostByName",
                         [=](Processor &p) { return p.dns_lookup(hostname, usNameLen, out_ip_addr, family); });
}

_i16 sl_Socket(_i16 Domain, _i16 Type, _i16 Protocol) {
    return command<_i16>("sl_Socket", [=](Processor &p) { return p.socket_open(Domain, Type, Protocol); });
}

_i16 sl_Close(_i16 sd) {
    return command<_i16>("sl_Close", [=](Processor &p) { return p.socket_close(sd); });
}

_i16 sl_SetSockOpt(_i16 sd, _i16 level, _i16 optname, const void *optval, SlSocklen_t optlen) {
    return command<_i16>("sl_SetSockOpt", [=](Processor &p) { return p.set_sock_opt(sd, level, optname, optval, optlen); });
}

_i16 sl_Bind(_i16 sd, const SlSockAddr_t *addr, _i16 addrlen) {
    return command<_i16>("sl_Bind", [=](Processor &p) { return p.bind(sd, addr, addrlen); });
}

_i16 sl_Connect(_i16 sd, const SlSockAddr_t *addr, _i16 addrlen) {
    return command<_i16>("sl_Connect", [=](Processor &p) { return p.connect(sd, addr, addrlen); });
}

// The unnamed last argument is dropped, so a value passed in it changes nothing.
_i16 sl_Send(_i16 sd, const void *pBuf, _i16 Len, _i16) {
    return command<_i16>("sl_Send", [=](Processor &p) { return p.send(sd, pBuf, Len); });
}

// The last argument is dropped here as well.
_i16 sl_Recv(_i16 sd, void *pBuf, _i16 Len, _i16) {
    return command<_i16>("sl_Recv", [=](Processor &p) { return p.recv(sd, pBuf, Len); });
}

_i16 sl_SendTo(_i16 sd, const void *pBuf, _i16 Len, _i16, const SlSockAddr_t *to, SlSocklen_t tolen) {
    return command<_i16>("sl_SendTo", [=](Processor &p) { return p.send_to(sd, pBuf, Len, to, tolen); });
}

_i16 sl_RecvFrom(_i16 sd, void *pBuf, _i16 Len, _i16, SlSockAddr_t *from, SlSocklen_t *fromlen) {
    return command<_i16>("sl_RecvFrom", [=](Processor &p) { return p.recv_from(sd, pBuf, Len, from, fromlen); });
}

// Pure byte-order helpers: no command to the processor, nothing to fail.
_u16 sl_Htons(_u16 val) {
    hostos::preemption_point();
    // Swaps without asking for the host's byte order, so it assumes a little-endian host. 0x1234
    // gives 0x12 | 0x123400 = 0x123412, and the cast keeps 0x3412. A second call restores the
    // value.
    return static_cast<_u16>((val >> 8) | (val << 8));
}

_u32 sl_Htonl(_u32 val) {
    hostos::preemption_point();
    // 0xC0A80101 becomes 0x0101A8C0.
    return __builtin_bswap32(val);
}

}  // extern "C"

namespace hostnetproc {

// The functions from here on serve the host program, not the firmware: they bypass command(), so
// neither the fault table nor the release of the CPU applies to them.
bool init(const Config &config, std::string *error) { return detail::Processor::get().init(config, error); }

// Returns at once when the processor was not initialised, so it may be called twice.
void shutdown() { detail::Processor::get().shutdown(); }

bool inject(const std::string &command, std::string *error) { return detail::Processor::get().inject(command, error); }

size_t open_sockets() { return detail::Processor::get().open_sockets(); }

int prepare_state_dir(const std::string &dir, std::string *error) {
    // Turns the internal enum into plain numbers for callers that do not see state_files.h: 0
    // usable, 1 cannot be created, 2 refused.
    switch (detail::prepare_state_dir(dir, error)) {
        case detail::StateDir::ok: return 0;
        case detail::StateDir::cannot_create: return 1;
        case detail::StateDir::refused: break;
    }
    return 2;
}
// Fails before init() and also when there is no state directory to write to.
bool sync_settings(std::string *error) { return detail::Processor::get().sync_settings(error); }

// A snapshot under the lock: a command from another thread can end the idle state right after it
// returns.
bool idle() { return detail::Processor::get().idle(); }

double time_scale() { return detail::Processor::get().world_time_scale(); }

}  // namespace hostnetproc
