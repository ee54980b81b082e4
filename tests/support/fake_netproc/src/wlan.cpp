// The fake network processor's start and join, and the events scripted after calls:
// see fake_netproc/wlan.h.
#include "fake_netproc/wlan.h"

#include <cstring>
#include <deque>
#include <mutex>

#include "core.h"

namespace fakenp::wlan {
namespace {

// Guards g_start_results only.
std::mutex g_lock;
std::deque<long> g_start_results;

}  // namespace

Event wlan_connected(const std::string &ssid, const Bssid &bssid) {
    Event ev;
    ev.kind = Event::Kind::Wlan;
    ev.wlan.Event = SL_WLAN_CONNECT_EVENT;
    slWlanConnectAsyncResponse_t &d = ev.wlan.EventData.STAandP2PModeWlanConnected;
    // Clamped to the field before the copy, so a longer name is cut and ssid_len always matches
    // the bytes copied.
    d.ssid_len = static_cast<_u8>(ssid.size() > sizeof d.ssid_name ? sizeof d.ssid_name : ssid.size());
    std::memcpy(d.ssid_name, ssid.data(), d.ssid_len);
    std::memcpy(d.bssid, bssid.data(), bssid.size());
    // The host path logs this text as "event wlan 1" when it runs the callback, or as "undelivered
    // wlan 1" if it cannot post it.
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

Event ip_acquired(uint32_t ip, uint32_t gateway) {
    Event ev;
    ev.kind = Event::Kind::NetApp;
    ev.netapp.Event = SL_NETAPP_IPV4_IPACQUIRED_EVENT;
    ev.netapp.EventData.ipAcquiredV4.ip = ip;
    ev.netapp.EventData.ipAcquiredV4.gateway = gateway;
    ev.label = "netapp 1";
    return ev;
}

void start_results(std::vector<long> results) {
    std::lock_guard<std::mutex> g(g_lock);
    // Replaces the results still waiting, it does not add to them.
    g_start_results.assign(results.begin(), results.end());
}

void deliver_after(const std::string &op, unsigned nth, std::vector<Event> events, Timing timing) {
    core::add_delivery(op, nth, std::move(events), timing);
}

void settle() { core::event_path().settle(); }

namespace detail {

void reset() {
    {
        // The inner scope releases g_lock before fakenp::fail is called, so the two modules' locks
        // are not nested.
        std::lock_guard<std::mutex> g(g_lock);
        g_start_results.clear();
    }
    // Part of the starting state: each reset scripts this status for the disconnect call again.
    fakenp::fail("sl_WlanDisconnect", -1, 0);
}

int16_t start() {
    std::lock_guard<std::mutex> g(g_lock);
    // Once the scripted results are used up, each further start reports the station role.
    if (g_start_results.empty()) return ROLE_STA;
    const long role = g_start_results.front();
    g_start_results.pop_front();
    return static_cast<int16_t>(role);
}

}  // namespace detail
}  // namespace fakenp::wlan
