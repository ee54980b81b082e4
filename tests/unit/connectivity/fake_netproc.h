// A scripted stand-in for the network processor, linked in place of host_netproc.
//
// It defines every operation of netproc.h. Each call is written to a log with the
// arguments that matter ("sl_Stop(255)"), answers from a script (successive sl_Start
// roles, a status for the n-th call of an operation), and may be followed by events.
// Events always reach the firmware's callbacks through the spawn task, as on the chip:
//   DuringCall - posted and dispatched while the calling task waits inside the call,
//                so they have run when the call returns;
//   Later      - posted from a host thread a little after the call returned, so code
//                that does not wait for them runs ahead of them.
// A dispatched event is logged as "event <label>" when its callback starts.
//
// Every function is safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "netproc.h"

namespace fakenp {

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

// Back to the defaults: sl_Start reports the station role, sl_WlanDisconnect finds
// nothing to disconnect (-1), every other operation succeeds (0) and nothing follows.
void reset();

// Results of the successive sl_Start calls; once used up, ROLE_STA.
void start_results(std::vector<long> results);

// Call nth (1-based, counted since reset; 0: every call) of op returns status. A fault
// for a call number takes precedence over one for every call.
void fail(const std::string &op, long status, unsigned nth = 0);

// After call nth (1-based) of op, deliver events in order.
void deliver_after(const std::string &op, unsigned nth, std::vector<Event> events,
                   Timing timing = Timing::Later);

// The log so far: calls and dispatched events, in the order they happened.
std::vector<std::string> log();

// Waits for every Later delivery that was started to be posted.
void settle();

// Version record sl_DevGet reports: processor 2.2.0.1, firmware 1.2.3.4, PHY 5.6.7.8.
inline constexpr char kBuildVersionLine[] = "Build Version 2.2.0.1.31.1.2.3.4.5.6.7.8\n\r";

}  // namespace fakenp
