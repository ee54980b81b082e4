// The one link-time fake of the network processor for unit tests.
//
// Link the static library `fake_netproc` in place of host_netproc: it defines every
// function of netproc.h, each once. A test scripts it through the header of the area it
// needs; this header holds what all calls share.
//
//   fake_netproc/sockets.h  TCP connections that follow a script (pieces, then the peer
//                           closes, fails or stays silent), partial sends, refused options.
//   fake_netproc/device.h   stored settings, the clock, mDNS, and UDP sockets with a
//                           scripted NTP server.
//   fake_netproc/wlan.h     start, stop, join, and events delivered after a call.
//
// Every call (all but sl_Htons and sl_Htonl, which convert as on the device) goes the
// same way: a preemption point (with fake_netproc_host linked, see wlan.h), then it is
// counted and written to the log, a fault scripted for it decides its result, else its
// area does the work; last come the events scripted after it. sl_Socket gives a UDP
// socket (SL_SOCK_DGRAM) from the device area and any other from the sockets area;
// sl_Close and sl_SetSockOpt go to the area whose socket the number is.
//
// A test drives it like this:
//
//   fakenp::reset();
//   fakenp::add_host("sms.example.com", 0x7f000002);
//   fakenp::sockets::script({"HTTP/1.1 200 OK\r\nContent-", "Length: 2\r\n\r\nok"});
//   ... run the code under test ...
//   EXPECT_EQ(fakenp::sockets::sends()[0], "GET / HTTP/1.1\r\n");
//
// Everything here, the sockets and wlan areas and their calls are safe from any thread.
// The device area's state has no lock: the test and the code under test share it
// between calls, on one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "netproc.h"

namespace fakenp {

// Back to the defaults in every area: no faults, nothing recorded, no socket open, no
// host known, no events scripted (after waiting for those still on their way), and
// sl_WlanDisconnect finding nothing to disconnect (-1, a fault for every call).
void reset();

// Call nth (1-based, counted since reset; 0: every call) of op ("sl_WlanConnect")
// returns status instead of doing its work; what such a call still records is said in
// each area's header. A fault for a call number takes precedence over one for every
// call; a second fault for the same op and number replaces the first.
void fail(const std::string &op, long status, unsigned nth = 0);

// Number of calls of op since reset, failed ones included.
int count(const std::string &op);

// The names of every call since reset, in order ("sl_Socket", "sl_Bind", ...).
std::vector<std::string> calls();

// The calls with the arguments that matter ("sl_Stop(255)") and the events dispatched
// ("event wlan 1"), in the order they happened.
std::vector<std::string> log();

// sl_Close calls on a number that no socket had open.
int bad_closes();

// ---- DNS: one name table for every caller ---------------------------------------

// name resolves to ip (host byte order); any other name gives SL_NET_APP_DNS_NOT_FOUND.
// A family other than SL_AF_INET gives SL_EINVAL.
void add_host(const std::string &name, uint32_t ip);
void forget_hosts();

// Every name looked up, exactly the usNameLen bytes passed, in order.
std::vector<std::string> looked_up();

}  // namespace fakenp
