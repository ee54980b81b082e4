// The fake network processor's TCP sockets (see fake_netproc.h): sl_Socket (of any type
// but SL_SOCK_DGRAM), sl_SetSockOpt, sl_Connect, sl_Send, sl_Recv and sl_Close follow a
// script and record what the code under test did.
//
// The "server" of a connection is a list of pieces: each sl_Recv returns bytes of one
// piece only (at most Len; the rest of the piece stays for the next call), then the
// end of the script: the peer closes (0), an error status, or silence (SL_EAGAIN, what
// a receive time-out gives; the fake never waits). Each sl_Socket that succeeds takes
// the lowest free number below kMaxSockets and the next queued script, so a test can
// script several connections in order; a socket without a script reads as closed at
// once.
//
// What a fault (fail below, or fakenp::fail) leaves: a failed sl_Socket is recorded in
// sockets(); sl_SetSockOpt, sl_Connect and sl_Close on a number not open give SL_EBADF
// whatever the fault, a failed sl_SetSockOpt is recorded in options() as not accepted,
// a failed sl_Connect still records its address, and a failed sl_Close still frees the
// socket, as on the device. A failed sl_Send captures nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fake_netproc/fake_netproc.h"

namespace fakenp::sockets {

inline constexpr int16_t kMaxSockets = 8;

// The operations whose result a test can set by name here.
enum class Op { Socket, SetSockOpt, Connect, Send, Recv, Close, Dns };

// How a script ends once its pieces are used up.
enum class End {
    Close,   // sl_Recv returns 0 from then on
    Error,   // sl_Recv returns the script's error status from then on
    Silence, // sl_Recv returns SL_EAGAIN (receive time-out) from then on
};

// Queues the server side of the next TCP socket that sl_Socket opens.
void script(std::vector<std::string> pieces, End end = End::Close,
            int16_t error = SL_ECONNRESET);

// fakenp::fail for the call of op, by default for its first call only.
void fail(Op op, int16_t status, int nth = 1);

// sl_SetSockOpt of option name (at any level) on a TCP socket returns status; the
// option is still recorded in options() with accepted == false.
void refuse_option(int16_t name, int16_t status = SL_EINVAL);

// sl_Send call number nth (1-based; 0: every call) accepts at most count bytes and
// returns that count: a partial send.
void limit_send(int16_t count, int nth = 0);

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

// The sl_Socket calls for a TCP socket, and the sl_SetSockOpt calls on a number that
// is not a UDP socket.
std::vector<SocketCall> sockets();
std::vector<Option> options();
// The value of the last accepted option of that name, if any.
std::optional<std::string> option(int16_t name);

// The address bytes of the last sl_Connect (as given, network byte order).
std::optional<SlSockAddrIn_t> connected_to();

// fakenp::count of the call of op.
int calls(Op op);

// TCP sockets opened and not yet closed.
int open_sockets();

// Bytes of the current scripts still unread by sl_Recv, over all sockets.
size_t unread();

}  // namespace fakenp::sockets
