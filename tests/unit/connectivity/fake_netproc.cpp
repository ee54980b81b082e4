/*
 * Answers the network processor's operations from a script and sends the events that the script
 * ties to them. An operation first goes through enter, which counts and logs the call and looks
 * for a scripted fault, then settles its result, and last calls leave, which posts the events due
 * after that call. Posted events run in the spawn task through dispatch, which logs them and calls
 * the firmware's handlers. The script, the counters and the log are shared between threads under
 * one mutex. Tests call reset first, then script faults and events, and read the log at the end.
 */
#include "fake_netproc.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "host_os.h"

namespace fakenp {
namespace {

// Events to send after one particular call. nth is compared with a count that starts at 1, so 0
// matches no call here, unlike in g_faults.
struct Delivery {
    std::string op;
    unsigned nth;
    std::vector<Event> events;
    Timing timing;
};

// Guards the variables below. It is not recursive and is never held while a firmware handler runs,
// because a handler that made an sl_ call would then block on it for good.
std::mutex g_lock;
std::condition_variable g_dispatched;
std::vector<std::string> g_log;
std::map<std::string, unsigned> g_calls;
std::map<std::pair<std::string, unsigned>, long> g_faults;  // nth 0: every call
std::deque<long> g_startResults;
std::vector<Delivery> g_deliveries;
// Threads that post Later events. They stay joinable until settle joins them; destroying a
// joinable std::thread ends the program.
std::vector<std::thread> g_posters;
// Counts events whose handler has returned, not those merely started, so a waiter knows the
// handler's effects are in place.
unsigned g_dispatchCount = 0;

// Takes the lock itself, so code already holding g_lock must append to g_log directly, as enter
// does.
void record(const std::string &line) {
    std::lock_guard<std::mutex> g(g_lock);
    g_log.push_back(line);
}

// Runs in the spawn task. The event is logged before its handler, so whatever the handler logs
// comes after it; the count rises only afterwards, which releases a DuringCall wait in leave.
void dispatch(const Event &ev) {
    record("event " + ev.label);
    // Callbacks take a writable record, as the driver hands them its own.
    Event copy = ev;
    switch (copy.kind) {
    case Event::Kind::Wlan: SimpleLinkWlanEventHandler(&copy.wlan); break;
    case Event::Kind::NetApp: SimpleLinkNetAppEventHandler(&copy.netapp); break;
    case Event::Kind::Sock: SimpleLinkSockEventHandler(&copy.sock); break;
    }
    std::lock_guard<std::mutex> g(g_lock);
    ++g_dispatchCount;
    g_dispatched.notify_all();
}

bool postOne(const Event &ev) {
    // The closure owns a copy of the event because it may run after the caller's event is gone. A
    // false result means the event was not queued and will never be counted.
    return hostos::post_to_spawn([ev] { dispatch(ev); });
}

// Counts the call, logs it and says whether a fault decides its result.
bool enter(const std::string &op, const std::string &line, long *status) {
    // Comes before the lock: a task switched out while holding g_lock would stall every other
    // thread that needs it.
    hostos::preemption_point();
    std::lock_guard<std::mutex> g(g_lock);
    unsigned n = ++g_calls[op];
    g_log.push_back(line);
    // The exact call number is tried first, then the entry for every call. With -1 stored under 0
    // and 0 stored under 1, the first call returns 0 and the second -1.
    auto it = g_faults.find({op, n});
    if (it == g_faults.end()) it = g_faults.find({op, 0});
    if (it == g_faults.end()) return false;
    *status = it->second;
    return true;
}

// Sends the events scripted for the call just made.
void leave(const std::string &op) {
    // The due events are copied out under the lock and sent after it is released, since dispatch
    // needs the same lock to log and count them.
    std::vector<Delivery> due;
    {
        std::lock_guard<std::mutex> g(g_lock);
        unsigned n = g_calls[op];
        for (const Delivery &d : g_deliveries)
            if (d.op == op && d.nth == n) due.push_back(d);
    }
    for (const Delivery &d : due) {
        if (d.timing == Timing::DuringCall) {
            // The task waits inside the call while the spawn task runs the callbacks.
            hostos::run_released([&d] {
                unsigned target = 0;
                {
                    std::lock_guard<std::mutex> g(g_lock);
                    // Taken before posting, so an event dispatched at once still counts. With 5
                    // dispatched so far and two events accepted, the wait ends at 7; a refused
                    // event does not raise the target and so cannot hold up the call.
                    target = g_dispatchCount;
                }
                for (const Event &ev : d.events) {
                    if (postOne(ev)) {
                        ++target;
                    } else {
                        record("undelivered " + ev.label);
                    }
                }
                std::unique_lock<std::mutex> l(g_lock);
                // Waiting releases g_lock, which lets dispatch raise the count. The limit of five
                // seconds turns a stuck spawn task into a log line instead of a hung test.
                if (!g_dispatched.wait_for(l, std::chrono::seconds(5),
                                           [&] { return g_dispatchCount >= target; })) {
                    g_log.push_back("dispatch timed out");
                }
            });
        } else {
            std::lock_guard<std::mutex> g(g_lock);
            // The thread gets its own copy of the events because due ends with this function, well
            // before the delay is over.
            g_posters.emplace_back([events = d.events] {
                std::this_thread::sleep_for(std::chrono::milliseconds(kLaterMs));
                for (const Event &ev : events)
                    if (!postOne(ev)) record("undelivered " + ev.label);
            });
        }
    }
}

// Two lower-case digits per byte without separators: the bytes 0x0a, 0xff give "0aff".
std::string hex(const void *p, size_t n) {
    std::string out;
    const auto *b = static_cast<const unsigned char *>(p);
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", b[i]);
        out += two;
    }
    return out;
}

std::string num(long v) { return std::to_string(v); }

// A call with no script of its own: logged, faultable, otherwise `ok`.
template <typename R>
R plain(const std::string &op, const std::string &args, R ok) {
    long st = 0;
    R r = enter(op, op + "(" + args + ")", &st) ? static_cast<R>(st) : ok;
    leave(op);
    return r;
}

}  // namespace

Event wlan_connected(const std::string &ssid, const Bssid &bssid) {
    Event ev;
    ev.kind = Event::Kind::Wlan;
    ev.wlan.Event = SL_WLAN_CONNECT_EVENT;
    slWlanConnectAsyncResponse_t &d = ev.wlan.EventData.STAandP2PModeWlanConnected;
    // A name longer than the field is cut to fit. No terminator is added, so readers must go by
    // ssid_len.
    d.ssid_len = static_cast<_u8>(ssid.size() > sizeof d.ssid_name ? sizeof d.ssid_name : ssid.size());
    std::memcpy(d.ssid_name, ssid.data(), d.ssid_len);
    std::memcpy(d.bssid, bssid.data(), bssid.size());
    ev.label = "wlan 1";
    return ev;
}

Event wlan_disconnected(uint8_t reason) {
    Event ev;
    ev.kind = Event::Kind::Wlan;
    ev.wlan.Event = SL_WLAN_DISCONNECT_EVENT;
    ev.wlan.EventData.STAandP2PModeDisconnected.reason_code = reason;
    ev.label = "wlan 2";
    return ev;
}

// Addresses are plain numbers with the first part in the top byte: 0xC0A80105 stands for
// 192.168.1.5.
Event ip_acquired(uint32_t ip, uint32_t gateway) {
    Event ev;
    ev.kind = Event::Kind::NetApp;
    ev.netapp.Event = SL_NETAPP_IPV4_IPACQUIRED_EVENT;
    ev.netapp.EventData.ipAcquiredV4.ip = ip;
    ev.netapp.EventData.ipAcquiredV4.gateway = gateway;
    ev.label = "netapp 1";
    return ev;
}

void reset() {
    // Must come before the lock is taken: a poster may need g_lock to log a refused event, so
    // joining it with the lock held could deadlock. It also keeps old posters from posting into
    // the next test.
    settle();
    std::lock_guard<std::mutex> g(g_lock);
    g_log.clear();
    g_calls.clear();
    g_faults.clear();
    g_startResults.clear();
    g_deliveries.clear();
    g_dispatchCount = 0;
    // Makes a disconnect report that there was nothing to disconnect. Before the first reset this
    // entry is missing and the call would return 0; fail with nth 0 replaces it.
    g_faults[{"sl_WlanDisconnect", 0}] = -1;
}

void start_results(std::vector<long> results) {
    std::lock_guard<std::mutex> g(g_lock);
    g_startResults.assign(results.begin(), results.end());
}

void fail(const std::string &op, long status, unsigned nth) {
    std::lock_guard<std::mutex> g(g_lock);
    g_faults[{op, nth}] = status;
}

// Several deliveries may be scripted for the same call; leave handles them in the order they were
// added.
void deliver_after(const std::string &op, unsigned nth, std::vector<Event> events, Timing timing) {
    std::lock_guard<std::mutex> g(g_lock);
    g_deliveries.push_back({op, nth, std::move(events), timing});
}

std::vector<std::string> log() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_log;
}

void settle() {
    std::vector<std::thread> posters;
    {
        std::lock_guard<std::mutex> g(g_lock);
        // Swapped out under the lock and joined outside it, because the posters may still need the
        // lock to finish. Only posting is awaited; the handlers may run later.
        posters.swap(g_posters);
    }
    for (std::thread &t : posters) t.join();
}

}  // namespace fakenp

using fakenp::num;
using fakenp::plain;

extern "C" {

_i16 sl_Start(const void *, _i8 *, const void *) {
    long st = 0;
    _i16 r = ROLE_STA;
    // A fault wins and leaves the scripted roles alone: if call 1 is faulted, call 2 gets the
    // first role in the queue.
    if (fakenp::enter("sl_Start", "sl_Start", &st)) {
        r = static_cast<_i16>(st);
    } else {
        std::lock_guard<std::mutex> g(fakenp::g_lock);
        if (!fakenp::g_startResults.empty()) {
            r = static_cast<_i16>(fakenp::g_startResults.front());
            fakenp::g_startResults.pop_front();
        }
    }
    fakenp::leave("sl_Start");
    return r;
}

_i16 sl_Stop(_u16 timeout) { return plain<_i16>("sl_Stop", num(timeout), 0); }

_i32 sl_DevGet(_u8 DeviceGetId, _u8 *pOption, _u8 *pConfigLen, _u8 *pValues) {
    long st = 0;
    // A null pointer is logged as -1, which no byte value can produce.
    const std::string line = "sl_DevGet(" + num(DeviceGetId) + "," + num(pOption ? *pOption : -1) + "," +
                             num(pConfigLen ? *pConfigLen : -1) + ")";
    _i32 r = 0;
    if (fakenp::enter("sl_DevGet", line, &st)) {
        r = static_cast<_i32>(st);
    } else if (DeviceGetId == SL_DEVICE_GENERAL_CONFIGURATION && pOption != nullptr &&
               *pOption == SL_DEVICE_GENERAL_VERSION && pConfigLen != nullptr &&
               *pConfigLen >= sizeof(SlVersionFull)) {
        SlVersionFull ver{};
        ver.ChipFwAndPhyVersion.ChipId = 0x4000000;
        const _u32 fw[4] = {1, 2, 3, 4};
        const _u8 phy[4] = {5, 6, 7, 8};
        const _u32 nwp[4] = {2, 2, 0, 1};
        std::memcpy(ver.ChipFwAndPhyVersion.FwVersion, fw, sizeof fw);
        std::memcpy(ver.ChipFwAndPhyVersion.PhyVersion, phy, sizeof phy);
        std::memcpy(ver.NwpVersion, nwp, sizeof nwp);
        std::memcpy(pValues, &ver, sizeof ver);
    } else {
        // Other queries, and a version query with a missing pointer or too small a buffer, are
        // refused without writing to pValues.
        r = SL_EINVAL;
    }
    fakenp::leave("sl_DevGet");
    return r;
}

_i32 sl_DevSet(_u8 id, _u8 opt, _u8 len, _u8 *) {
    return plain<_i32>("sl_DevSet", num(id) + "," + num(opt) + "," + num(len), 0);
}

_i16 sl_WlanSetMode(_u8 mode) { return plain<_i16>("sl_WlanSetMode", num(mode), 0); }

_i16 sl_WlanPolicySet(_u8 Type, const _u8 Policy, _u8 *pVal, _u8 ValLen) {
    return plain<_i16>("sl_WlanPolicySet",
                       num(Type) + "," + num(Policy) + "," + (pVal ? "val" : "null") + "," + num(ValLen), 0);
}

_i16 sl_WlanProfileDel(_i16 Index) { return plain<_i16>("sl_WlanProfileDel", num(Index), 0); }

_i16 sl_WlanDisconnect(void) { return plain<_i16>("sl_WlanDisconnect", "", 0); }

_i16 sl_WlanConnect(const _i8 *pName, const _i16 NameLen, const _u8 *pMacAddr, const SlSecParams_t *pSec,
                    const SlSecParamsExt_t *pSecExt) {
    // The name is taken by length, not up to a terminator, and a negative length counts as empty,
    // since std::string would read it as a huge size. A join to "BN" without a MAC address starts
    // the arguments with "BN,2,mac=null".
    std::string args = std::string(reinterpret_cast<const char *>(pName), NameLen > 0 ? NameLen : 0) + "," +
                       num(NameLen) + ",mac=" + (pMacAddr ? "set" : "null");
    if (pSec != nullptr) {
        args += ",type=" + num(pSec->Type) + ",key=" +
                std::string(reinterpret_cast<const char *>(pSec->Key), pSec->KeyLen) + "," + num(pSec->KeyLen);
    } else {
        args += ",sec=null";
    }
    args += std::string(",ext=") + (pSecExt ? "set" : "null");
    return plain<_i16>("sl_WlanConnect", args, 0);
}

_i16 sl_WlanSet(_u16 ConfigId, _u16 ConfigOpt, _u16 ConfigLen, const _u8 *pValues) {
    return plain<_i16>("sl_WlanSet", num(ConfigId) + "," + num(ConfigOpt) + "," + num(ConfigLen) + "," +
                                         (pValues ? fakenp::hex(pValues, ConfigLen) : "null"),
                       0);
}

// Fails unless a test scripts a status, and leaves the output arguments untouched even then.
_i16 sl_WlanGet(_u16 ConfigId, _u16 *, _u16 *, _u8 *) { return plain<_i16>("sl_WlanGet", num(ConfigId), -1); }

_i16 sl_WlanRxFilterSet(const _u8 op, const _u8 *pInputBuffer, _u16 len) {
    return plain<_i16>("sl_WlanRxFilterSet",
                       num(op) + "," + (pInputBuffer ? fakenp::hex(pInputBuffer, len) : "null") + "," + num(len), 0);
}

_i32 sl_NetCfgSet(_u8 ConfigId, _u8 ConfigOpt, _u8 ConfigLen, _u8 *pValues) {
    return plain<_i32>("sl_NetCfgSet", num(ConfigId) + "," + num(ConfigOpt) + "," + num(ConfigLen) + "," +
                                           (pValues ? fakenp::hex(pValues, ConfigLen) : "null"),
                       0);
}

_i32 sl_NetCfgGet(_u8 ConfigId, _u8 *, _u8 *, _u8 *) { return plain<_i32>("sl_NetCfgGet", num(ConfigId), -1); }

_i32 sl_NetAppSet(_u8 AppId, _u8 Option, _u8, const _u8 *) {
    return plain<_i32>("sl_NetAppSet", num(AppId) + "," + num(Option), -1);
}

_i32 sl_NetAppGet(_u8 AppId, _u8 Option, _u8 *, _u8 *) {
    return plain<_i32>("sl_NetAppGet", num(AppId) + "," + num(Option), -1);
}

_i16 sl_NetAppMDNSRegisterService(const _i8 *, _u8, const _i8 *, _u8, _u16, _u32, _u32) {
    return plain<_i16>("sl_NetAppMDNSRegisterService", "", -1);
}

_i16 sl_NetAppMDNSUnRegisterService(const _i8 *pServiceName, _u8 ServiceNameLen) {
    return plain<_i16>("sl_NetAppMDNSUnRegisterService",
                       std::string(pServiceName ? "name" : "null") + "," + num(ServiceNameLen), 0);
}

_i16 sl_NetAppDnsGetHostByName(_i8 *, _u16, _u32 *, _u8) {
    return plain<_i16>("sl_NetAppDnsGetHostByName", "", SL_NET_APP_DNS_NOT_FOUND);
}

// Sockets are not part of joining the network; they fail as a stopped processor would.
_i16 sl_Socket(_i16, _i16, _i16) { return plain<_i16>("sl_Socket", "", SL_ENSOCK); }
// A test can still make a socket call succeed: fail stores any status, so a value of 0 or more is
// returned as it is.
_i16 sl_Close(_i16) { return plain<_i16>("sl_Close", "", SL_EBADF); }
_i16 sl_SetSockOpt(_i16, _i16, _i16, const void *, SlSocklen_t) { return plain<_i16>("sl_SetSockOpt", "", SL_EBADF); }
_i16 sl_Bind(_i16, const SlSockAddr_t *, _i16) { return plain<_i16>("sl_Bind", "", SL_EBADF); }
_i16 sl_Connect(_i16, const SlSockAddr_t *, _i16) { return plain<_i16>("sl_Connect", "", SL_EBADF); }
_i16 sl_Send(_i16, const void *, _i16, _i16) { return plain<_i16>("sl_Send", "", SL_EBADF); }
_i16 sl_Recv(_i16, void *, _i16, _i16) { return plain<_i16>("sl_Recv", "", SL_EBADF); }
_i16 sl_SendTo(_i16, const void *, _i16, _i16, const SlSockAddr_t *, SlSocklen_t) {
    return plain<_i16>("sl_SendTo", "", SL_EBADF);
}
_i16 sl_RecvFrom(_i16, void *, _i16, _i16, SlSockAddr_t *, SlSocklen_t *) {
    return plain<_i16>("sl_RecvFrom", "", SL_EBADF);
}

// The cast drops the bits shifted above 16: 0x1234 becomes 0x123412 and is cut to 0x3412.
_u16 sl_Htons(_u16 val) { return static_cast<_u16>((val >> 8) | (val << 8)); }
_u32 sl_Htonl(_u32 val) { return __builtin_bswap32(val); }

}  // extern "C"
