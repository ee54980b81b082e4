// The scripted network processor: see scripted_net.h.
#include "scripted_net.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace scripted_net {
namespace {

// What one socket will receive: the pieces in turn, then the end. piece and offset are the reading
// position, which sl_Recv moves on.
struct Script {
    std::vector<std::string> pieces;
    End end = End::Close;
    int16_t error = SL_ECONNRESET;
    size_t piece = 0;  // next piece to read
    size_t offset = 0; // bytes of that piece already read
};

// The index in State::socks is the descriptor. A closed slot keeps its old script until sl_Socket
// hands the slot out again.
struct Socket {
    bool open = false;
    Script script;
};

// nth counts the calls of op from 1 since the last reset(); 0 stands for every call that has no
// fault of its own.
struct Fault {
    Op op;
    int16_t status;
    int nth;
};

// Numbered like Fault, but the call succeeds with at most count bytes taken.
struct SendLimit {
    int16_t count;
    int nth;
};

// Descriptors run from 0 to 7, so 0 is a valid one, and a ninth socket open at once is refused
// with SL_ENSOCK.
constexpr int kMaxSockets = 8;

// One lock guards all of it, for the test's calls and the driver's alike. The records grow until
// reset().
struct State {
    std::mutex lock;
    std::deque<Script> queued;
    std::array<Socket, kMaxSockets> socks{};
    std::vector<Fault> faults;
    std::map<int16_t, int16_t> refused;
    std::vector<SendLimit> limits;
    std::map<std::string, uint32_t> hosts;
    std::vector<std::string> sends;
    std::vector<SocketCall> socket_calls;
    std::vector<Option> options;
    std::optional<SlSockAddrIn_t> connected;
    std::map<Op, int> counts;
    int bad_closes = 0;
};

// Built at its first use, so that a call during static initialisation finds it ready.
State &state() {
    static State s;
    return s;
}

// Counts the call and gives the status a fault sets for it, if any.
std::optional<int16_t> count_and_check(State &s, Op op) {
    // Counted before the faults are looked at, so the first call is number 1 and calls that fail
    // use up numbers too. With status A for nth 0 and B for nth 2, three calls give A, B, A. Among
    // several faults for the same number the first added wins, among those for 0 the last.
    const int n = ++s.counts[op];
    std::optional<int16_t> every;
    for (const Fault &f : s.faults) {
        if (f.op != op) continue;
        if (f.nth == n) return f.status;
        if (f.nth == 0) every = f.status;
    }
    return every;
}

// The caller holds the lock. The range is checked before the index is used, because sd comes
// straight from the code under test.
Socket *open_socket(State &s, int16_t sd) {
    if (sd < 0 || sd >= kMaxSockets || !s.socks[static_cast<size_t>(sd)].open) return nullptr;
    return &s.socks[static_cast<size_t>(sd)];
}

} // namespace

// The state lasts as long as the process, so a test that needs a clean start calls this first.
// Descriptors from before are no longer open, and closing one afterwards counts as a bad close.
void reset() {
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.queued.clear();
    s.socks = {};
    s.faults.clear();
    s.refused.clear();
    s.limits.clear();
    s.hosts.clear();
    s.sends.clear();
    s.socket_calls.clear();
    s.options.clear();
    s.connected.reset();
    s.counts.clear();
    s.bad_closes = 0;
}

// Scripts wait in a queue, and each socket that opens takes the oldest. A script added later does
// not reach a socket that is already open.
void script(std::vector<std::string> pieces, End end, int16_t error) {
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    Script sc;
    sc.pieces = std::move(pieces);
    sc.end = end;
    sc.error = error;
    s.queued.push_back(std::move(sc));
}

// nth is counted from the last reset(), not from here: after three calls of op, the next one is
// number 4.
void fail(Op op, int16_t status, int nth) {
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.faults.push_back({op, status, nth});
}

// Goes by the option name alone, whatever the level. A second call for the same name replaces the
// status.
void refuse_option(int16_t name, int16_t status) {
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.refused[name] = status;
}

// Of several limits with the same nth the last one added holds, unlike faults for a numbered call.
void limit_send(int16_t count, int nth) {
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.limits.push_back({count, nth});
}

void add_host(const std::string &name, uint32_t ip) {
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.hosts[name] = ip;
}

std::vector<std::string> sends() {
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.sends;
}

std::string sent() {
    std::string all;
    // sends() takes the lock and returns a copy. Locking here as well would block, since the mutex
    // is not recursive.
    for (const std::string &piece : sends()) all += piece;
    return all;
}

std::vector<SocketCall> sockets() {
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.socket_calls;
}

std::vector<Option> options() {
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.options;
}

std::optional<std::string> option(int16_t name) {
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // Newest first, so this is the value last accepted on whichever socket; refused settings are
    // passed over.
    for (auto it = s.options.rbegin(); it != s.options.rend(); ++it) {
        if (it->name == name && it->accepted) return it->value;
    }
    return std::nullopt;
}

std::optional<SlSockAddrIn_t> connected_to() {
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.connected;
}

int calls(Op op) {
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // Looked up with find() so that asking about an operation does not add an entry for it. Calls
    // that failed are counted too.
    auto it = s.counts.find(op);
    return it == s.counts.end() ? 0 : it->second;
}

int open_sockets() {
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return static_cast<int>(
        std::count_if(s.socks.begin(), s.socks.end(), [](const Socket &k) { return k.open; }));
}

int bad_closes() {
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.bad_closes;
}

// Bytes the open sockets have still to deliver: with the pieces "abc" and "de" and one byte read
// it is 2 + 2 = 4. Scripts still queued and those of closed sockets do not count.
size_t unread() {
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    size_t n = 0;
    for (const Socket &k : s.socks) {
        if (!k.open) continue;
        for (size_t i = k.script.piece; i < k.script.pieces.size(); ++i) {
            n += k.script.pieces[i].size() - (i == k.script.piece ? k.script.offset : 0);
        }
    }
    return n;
}

} // namespace scripted_net

using scripted_net::Op;
using scripted_net::state;

extern "C" {

_i16 sl_Socket(_i16 Domain, _i16 Type, _i16 Protocol) {
    auto &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // Stays the result when no slot is free.
    int16_t result = SL_ENSOCK;
    // A call that fails by a fault takes no script from the queue, so the next socket to open gets
    // it.
    if (auto f = scripted_net::count_and_check(s, Op::Socket)) {
        result = *f;
    } else {
        for (int16_t sd = 0; sd < scripted_net::kMaxSockets; ++sd) {
            auto &k = s.socks[static_cast<size_t>(sd)];
            if (k.open) continue;
            k.open = true;
            // Without a queued script the socket has no pieces and End::Close, so its first
            // receive returns 0 at once.
            k.script = {};
            if (!s.queued.empty()) {
                k.script = std::move(s.queued.front());
                s.queued.pop_front();
            }
            result = sd;
            break;
        }
    }
    // Failed calls are recorded as well, with the status they gave.
    s.socket_calls.push_back({Domain, Type, Protocol, result});
    return result;
}

_i16 sl_Close(_i16 sd) {
    auto &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    auto fault = scripted_net::count_and_check(s, Op::Close);
    auto *k = scripted_net::open_socket(s, sd);
    // A descriptor that is not open gives SL_EBADF even when a fault is set for this call. Closing
    // a socket twice ends up here.
    if (k == nullptr) {
        ++s.bad_closes;
        return SL_EBADF;
    }
    // A failing close still frees the socket, as on the device.
    k->open = false;
    return fault ? *fault : 0;
}

_i16 sl_SetSockOpt(_i16 sd, _i16 level, _i16 optname, const void *optval, SlSocklen_t optlen) {
    auto &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    auto fault = scripted_net::count_and_check(s, Op::SetSockOpt);
    std::string value;
    if (optval != nullptr && optlen > 0) value.assign(static_cast<const char *>(optval), optlen);
    int16_t result = 0;
    // A closed socket comes first, then a fault for this call, then a refused name; the first that
    // applies decides the status.
    if (scripted_net::open_socket(s, sd) == nullptr) {
        result = SL_EBADF;
    } else if (fault) {
        result = *fault;
    } else if (auto it = s.refused.find(optname); it != s.refused.end()) {
        result = it->second;
    }
    // Recorded whatever the outcome. The last field tells option() whether the setting took
    // effect.
    s.options.push_back({sd, level, optname, std::move(value), result >= 0});
    return result;
}

_i16 sl_Bind(_i16, const SlSockAddr_t *, _i16) { return SL_ERROR_GENERAL; }

_i16 sl_Connect(_i16 sd, const SlSockAddr_t *addr, _i16 addrlen) {
    auto &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    auto fault = scripted_net::count_and_check(s, Op::Connect);
    if (scripted_net::open_socket(s, sd) == nullptr) return SL_EBADF;
    // The length is checked before the copy, so a shorter address is not read past its end and
    // leaves `connected` as it was. A connect that fails by a fault still records where it was
    // headed.
    if (addr != nullptr && addrlen >= static_cast<_i16>(sizeof(SlSockAddrIn_t))) {
        SlSockAddrIn_t in{};
        std::memcpy(&in, addr, sizeof in);
        s.connected = in;
    }
    return fault ? *fault : 0;
}

_i16 sl_Send(_i16 sd, const void *pBuf, _i16 Len, _i16) {
    auto &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // The number this call is about to get: count_and_check() raises the count to the same value,
    // and the limits below go by it. A call that fails uses up its number but records no bytes.
    const int n = s.counts[Op::Send] + 1;
    if (auto fault = scripted_net::count_and_check(s, Op::Send)) return *fault;
    if (scripted_net::open_socket(s, sd) == nullptr) return SL_EBADF;
    if (Len < 0 || (Len > 0 && pBuf == nullptr)) return SL_EINVAL;
    int16_t count = Len;
    std::optional<int16_t> every;
    std::optional<int16_t> this_call;
    for (const auto &l : s.limits) {
        if (l.nth == n) this_call = l.count;
        if (l.nth == 0) every = l.count;
    }
    // A limit for this very call beats the general one, and min() keeps either from raising the
    // count above Len. Sending 10 bytes under a limit of 4 records and returns 4, which leaves the
    // other 6 to the caller.
    if (this_call) {
        count = std::min(count, *this_call);
    } else if (every) {
        count = std::min(count, *every);
    }
    s.sends.emplace_back(static_cast<const char *>(pBuf), static_cast<size_t>(count));
    return count;
}

_i16 sl_Recv(_i16 sd, void *pBuf, _i16 Len, _i16) {
    auto &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // A fault returns before the reading position moves, so no scripted byte is lost and the next
    // call goes on from there.
    if (auto fault = scripted_net::count_and_check(s, Op::Recv)) return *fault;
    auto *k = scripted_net::open_socket(s, sd);
    if (k == nullptr) return SL_EBADF;
    if (Len <= 0 || pBuf == nullptr) return SL_EINVAL;
    auto &sc = k->script;
    // Empty pieces are skipped: a zero return would read as the peer closing.
    while (sc.piece < sc.pieces.size() && sc.offset >= sc.pieces[sc.piece].size()) {
        ++sc.piece;
        sc.offset = 0;
    }
    // The position stays past the last piece, so further calls give the same end again.
    if (sc.piece >= sc.pieces.size()) {
        switch (sc.end) {
        case scripted_net::End::Close: return 0;
        case scripted_net::End::Error: return sc.error;
        case scripted_net::End::Silence: return SL_EAGAIN;
        }
        return 0;
    }
    const std::string &p = sc.pieces[sc.piece];
    // A call returns bytes of one piece only, never of two joined. With "abc" and "de" and room
    // for 2, the calls give "ab", "c" and "de".
    const size_t count = std::min(p.size() - sc.offset, static_cast<size_t>(Len));
    std::memcpy(pBuf, p.data() + sc.offset, count);
    sc.offset += count;
    return static_cast<_i16>(count);
}

_i16 sl_SendTo(_i16, const void *, _i16, _i16, const SlSockAddr_t *, SlSocklen_t) {
    return SL_ERROR_GENERAL;
}

_i16 sl_RecvFrom(_i16, void *, _i16, _i16, SlSockAddr_t *, SlSocklen_t *) {
    return SL_ERROR_GENERAL;
}

// Swaps the bytes whatever the host's own order: 0x1F90 (8080) becomes 0x901F.
_u16 sl_Htons(_u16 val) { return static_cast<_u16>((val >> 8) | (val << 8)); }

// Reverses all four bytes: 0x01020304 becomes 0x04030201.
_u32 sl_Htonl(_u32 val) {
    return ((val & 0xffu) << 24) | ((val & 0xff00u) << 8) | ((val >> 8) & 0xff00u) | (val >> 24);
}

_i16 sl_NetAppDnsGetHostByName(_i8 *hostname, _u16 usNameLen, _u32 *out_ip_addr, _u8) {
    auto &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (auto fault = scripted_net::count_and_check(s, Op::Dns)) return *fault;
    if (hostname == nullptr || out_ip_addr == nullptr) return SL_EINVAL;
    // The length bounds the name, so it needs no terminating zero. It has to equal a name given to
    // add_host() exactly, upper and lower case included.
    const std::string name(reinterpret_cast<const char *>(hostname), usNameLen);
    auto it = s.hosts.find(name);
    // The address is written only on success; a failed lookup leaves the caller's variable as it
    // was.
    if (it == s.hosts.end()) return SL_NET_APP_DNS_NOT_FOUND;
    *out_ip_addr = it->second;
    return 0;
}

// Everything else of the network processor: not available here.
_i16 sl_Start(const void *, _i8 *, const void *) { return SL_ERROR_GENERAL; }
// These calls touch neither the lock nor the counts, so calls() does not show that they were made.
_i16 sl_Stop(_u16) { return SL_ERROR_GENERAL; }
// Output arguments are left as they were, here and in the other getters, so a caller can go only
// by the status.
_i32 sl_DevGet(_u8, _u8 *, _u8 *, _u8 *) { return SL_ERROR_GENERAL; }
_i32 sl_DevSet(_u8, _u8, _u8, _u8 *) { return SL_ERROR_GENERAL; }
_i16 sl_WlanSetMode(_u8) { return SL_ERROR_GENERAL; }
_i16 sl_WlanPolicySet(_u8, const _u8, _u8 *, _u8) { return SL_ERROR_GENERAL; }
_i16 sl_WlanProfileDel(_i16) { return SL_ERROR_GENERAL; }
_i16 sl_WlanDisconnect(void) { return SL_ERROR_GENERAL; }
_i16 sl_WlanConnect(const _i8 *, const _i16, const _u8 *, const SlSecParams_t *,
                    const SlSecParamsExt_t *) {
    return SL_ERROR_GENERAL;
}
_i16 sl_WlanSet(_u16, _u16, _u16, const _u8 *) { return SL_ERROR_GENERAL; }
_i16 sl_WlanGet(_u16, _u16 *, _u16 *, _u8 *) { return SL_ERROR_GENERAL; }
_i16 sl_WlanRxFilterSet(const _u8, const _u8 *, _u16) { return SL_ERROR_GENERAL; }
_i32 sl_NetCfgSet(_u8, _u8, _u8, _u8 *) { return SL_ERROR_GENERAL; }
_i32 sl_NetCfgGet(_u8, _u8 *, _u8 *, _u8 *) { return SL_ERROR_GENERAL; }
_i32 sl_NetAppSet(_u8, _u8, _u8, const _u8 *) { return SL_ERROR_GENERAL; }
_i32 sl_NetAppGet(_u8, _u8, _u8 *, _u8 *) { return SL_ERROR_GENERAL; }
_i16 sl_NetAppMDNSRegisterService(const _i8 *, _u8, const _i8 *, _u8, _u16, _u32, _u32) {
    return SL_ERROR_GENERAL;
}
_i16 sl_NetAppMDNSUnRegisterService(const _i8 *, _u8) { return SL_ERROR_GENERAL; }

} // extern "C"
