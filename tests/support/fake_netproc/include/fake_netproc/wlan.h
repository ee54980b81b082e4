// The fake network processor's start, stop and join (see fake_netproc.h), and the events
// that may follow any call.
//
// sl_Start reports the roles scripted here, then the station role; sl_Stop,
// sl_WlanSetMode, sl_WlanPolicySet, sl_WlanProfileDel, sl_WlanConnect,
// sl_WlanRxFilterSet and sl_NetCfgSet succeed; sl_WlanDisconnect finds nothing to
// disconnect (-1) unless a fault says otherwise. Each is written to the log with its
// arguments ("sl_WlanSet(1,10,1,00)": bytes in hex).
//
// Events reach the firmware's callbacks through the host's spawn task, as on the chip,
// in tests that link the object library fake_netproc_host (with host_support):
//   DuringCall - posted and dispatched while the calling task waits inside the call,
//                so they have run when the call returns;
//   Later      - posted from a host thread a little after the call returned, so code
//                that does not wait for them runs ahead of them.
// A dispatched event is logged as "event <label>" when its callback starts; one that
// could not be posted (no spawn task, or fake_netproc_host not linked) is logged as
// "undelivered <label>". With fake_netproc_host every call is also a preemption point
// of the host's scheduler, as the host's own driver calls are.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "fake_netproc/fake_netproc.h"

namespace fakenp::wlan {

struct Event {
    enum class Kind { Wlan, NetApp, Sock } kind = Kind::Wlan;
    SlWlanEvent_t wlan{};
    SlNetAppEvent_t netapp{};
    SlSockEvent_t sock{};
    std::string label;
};

using Bssid = std::array<uint8_t, 6>;
inline constexpr Bssid kBssid{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};

Event wlan_connected(const std::string &ssid, const Bssid &bssid = kBssid);
Event wlan_disconnected(uint8_t reason);
Event ip_acquired(uint32_t ip, uint32_t gateway);

enum class Timing { DuringCall, Later };

// How long after the call a Later delivery is posted.
inline constexpr unsigned kLaterMs = 30;

// Results of the successive sl_Start calls; once used up, ROLE_STA. A call that a fault
// decides takes none of them.
void start_results(std::vector<long> results);

// After call nth (1-based, counted since reset) of op, deliver events in order.
void deliver_after(const std::string &op, unsigned nth, std::vector<Event> events,
                   Timing timing = Timing::Later);

// Waits for every Later delivery that was started to be posted.
void settle();

}  // namespace fakenp::wlan
