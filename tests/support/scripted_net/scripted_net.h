// A link-time fake of the network processor's socket calls, for unit tests.
//
// Link the static library `scripted_net` in place of host_netproc: it defines every
// function of netproc.h. The socket calls (sl_Socket, sl_SetSockOpt, sl_Connect,
// sl_Send, sl_Recv, sl_Close) follow a script and record what the code under test did;
// DNS answers from a small name table; sl_Htons/sl_Htonl convert as on the device;
// everything else is a stub that returns SL_ERROR_GENERAL.
//
// A test drives it like this:
//
//   scripted_net::reset();
//   scripted_net::add_host("sms.example.com", 0x7f000002);
//   scripted_net::script({"HTTP/1.1 200 OK\r\nContent-", "Length: 2\r\n\r\nok"});
//   ... run the code under test ...
//   EXPECT_EQ(scripted_net::sends()[0], "GET / HTTP/1.1\r\n");
//   EXPECT_EQ(scripted_net::open_sockets(), 0);
//
// The "server" of a connection is a list of pieces: each sl_Recv returns bytes of one
// piece only (at most Len; the rest of the piece stays for the next call), then the
// end of the script: the peer closes (0), an error status, or silence (SL_EAGAIN, what
// a receive time-out gives; the fake never waits). Each sl_Socket that succeeds takes
// the next queued script, so a test can script several connections in order; a socket
// without a script reads as closed at once.
//
// Every call is safe from any thread (one lock); the fake never blocks.
#ifndef DOORBELL_TESTS_SCRIPTED_NET_H
#define DOORBELL_TESTS_SCRIPTED_NET_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "netproc.h"

namespace scripted_net {

// The operations whose result a test can set.
enum class Op { Socket, SetSockOpt, Connect, Send, Recv, Close, Dns };

// How a script ends once its pieces are used up.
enum class End {
    Close,   // sl_Recv returns 0 from then on
    Error,   // sl_Recv returns the script's error status from then on
    Silence, // sl_Recv returns SL_EAGAIN (receive time-out) from then on
};

// Forgets scripts, faults, hosts and everything recorded; no socket is open.
void reset();

// Queues the server side of the next socket that sl_Socket opens.
void script(std::vector<std::string> pieces, End end = End::Close,
            int16_t error = SL_ECONNRESET);

// Makes call number nth (1-based, counted since reset) of op return status instead of
// doing its work; nth 0: every call. For Op::Send the bytes are not captured. A fault
// set for a call number takes precedence over one set for every call.
void fail(Op op, int16_t status, int nth = 1);

// sl_SetSockOpt of option name (at any level) returns status; the option is still
// recorded in options() with accepted == false.
void refuse_option(int16_t name, int16_t status = SL_EINVAL);

// sl_Send call number nth (1-based; 0: every call) accepts at most count bytes and
// returns that count: a partial send.
void limit_send(int16_t count, int nth = 0);

// DNS: name resolves to ip (host byte order); any other name gives
// SL_NET_APP_DNS_NOT_FOUND.
void add_host(const std::string &name, uint32_t ip);

// ---- what the code under test did -------------------------------------------

struct SocketCall {
    int16_t domain;
    int16_t type;
    int16_t protocol;
    int16_t result; // the socket number, or the failure status
};

struct Option {
    int16_t sd;
    int16_t level;
    int16_t name;
    std::string value; // the optlen bytes passed, exactly
    bool accepted;
};

// Every sl_Send that succeeded, one string per call (the bytes accepted), in order, on
// any socket.
std::vector<std::string> sends();
// The same bytes joined.
std::string sent();

std::vector<SocketCall> sockets();
std::vector<Option> options();
// The value of the last accepted option of that name, if any.
std::optional<std::string> option(int16_t name);

// The address bytes of the last sl_Connect (as given, network byte order).
std::optional<SlSockAddrIn_t> connected_to();

// Number of calls of op since reset (failed ones included).
int calls(Op op);

// Sockets opened and not yet closed.
int open_sockets();

// sl_Close calls on a socket number that was not open.
int bad_closes();

// Bytes of the current scripts still unread by sl_Recv, over all sockets.
size_t unread();

} // namespace scripted_net

#endif
