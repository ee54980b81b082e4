// The fake network processor's TCP sockets: see fake_netproc/sockets.h.
#include "fake_netproc/sockets.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "core.h"

namespace fakenp::sockets {
namespace {

// Piece and offset form a cursor that only moves forward. With pieces "abc" and "de", a receive of
// 2 bytes leaves piece 0 and offset 2, and the next one returns just "c".
struct Script {
    std::vector<std::string> pieces;
    End end = End::Close;
    // Read only when end is End::Error.
    int16_t error = SL_ECONNRESET;
    size_t piece = 0;  // next piece to read
    size_t offset = 0; // bytes of that piece already read
};

// An nth of 0 applies to every send that has no limit of its own; another value names one call by
// its number.
struct SendLimit {
    int16_t count;
    int nth;
};

// Reached through core::locked<State>, so each function below sees and changes it as one step.
// Scripts wait in queued until a socket opens, then move to the slot of that socket's number.
struct State {
    std::mutex lock;
    std::deque<Script> queued;
    std::array<Script, kMaxSockets> scripts{};  // of the sockets open, by number
    // Status to return for an option, by option name and for all sockets alike.
    std::map<int16_t, int16_t> refused;
    std::vector<SendLimit> limits;
    std::vector<std::string> sends;
    std::vector<SocketCall> socket_calls;
    std::vector<Option> options;
    std::optional<SlSockAddrIn_t> connected;
};

// fail() and calls() address core by these strings, so they must equal the names under which the
// calls are entered there.
const char *name_of(Op op) {
    switch (op) {
    case Op::Socket: return "sl_Socket";
    case Op::SetSockOpt: return "sl_SetSockOpt";
    case Op::Connect: return "sl_Connect";
    case Op::Send: return "sl_Send";
    case Op::Recv: return "sl_Recv";
    case Op::Close: return "sl_Close";
    case Op::Dns: return "sl_NetAppDnsGetHostByName";
    }
    return "";
}

// The script of TCP socket sd, if it is open.
Script *open_socket(State &s, int16_t sd) {
    // The owner check keeps out closed numbers and those of other kinds; the bound keeps the index
    // inside scripts.
    if (core::owner_of(sd) != core::Owner::Tcp || sd >= kMaxSockets) return nullptr;
    return &s.scripts[static_cast<size_t>(sd)];
}

} // namespace

// Scripts are used in the order queued, one for each socket opened. Calling this twice prepares
// two sockets and does not replace the first script.
void script(std::vector<std::string> pieces, End end, int16_t error) {
    core::locked<State>([&](State &s) {
        Script sc;
        sc.pieces = std::move(pieces);
        sc.end = end;
        sc.error = error;
        s.queued.push_back(std::move(sc));
    });
}

void fail(Op op, int16_t status, int nth) { fakenp::fail(name_of(op), status, static_cast<unsigned>(nth)); }

void refuse_option(int16_t name, int16_t status) {
    // A second refusal of the same name replaces the first. set_option logs the option as accepted
    // if status is not negative.
    core::locked<State>([&](State &s) { s.refused[name] = status; });
}

void limit_send(int16_t count, int nth) {
    core::locked<State>([&](State &s) { s.limits.push_back({count, nth}); });
}

std::vector<std::string> sends() {
    return core::locked<State>([](State &s) { return s.sends; });
}

std::string sent() {
    std::string all;
    // Joins the sends, so the borders between calls vanish: "GE" and "T /" give "GET /". Use
    // sends() to check how the data was split.
    for (const std::string &piece : sends()) all += piece;
    return all;
}

std::vector<SocketCall> sockets() {
    return core::locked<State>([](State &s) { return s.socket_calls; });
}

std::vector<Option> options() {
    return core::locked<State>([](State &s) { return s.options; });
}

std::optional<std::string> option(int16_t name) {
    return core::locked<State>([&](State &s) -> std::optional<std::string> {
        // Searches from the newest and skips refused attempts, so the result is the last accepted
        // value on any socket.
        for (auto it = s.options.rbegin(); it != s.options.rend(); ++it) {
            if (it->name == name && it->accepted) return it->value;
        }
        return std::nullopt;
    });
}

std::optional<SlSockAddrIn_t> connected_to() {
    return core::locked<State>([](State &s) { return s.connected; });
}

int calls(Op op) { return fakenp::count(name_of(op)); }

int open_sockets() { return core::open_count(core::Owner::Tcp); }

// Counts only sockets that are open now; scripts still queued or left by a closed socket add
// nothing.
size_t unread() {
    return core::locked<State>([](State &s) {
        size_t n = 0;
        for (int16_t sd = 0; sd < kMaxSockets; ++sd) {
            const Script *sc = open_socket(s, sd);
            if (sc == nullptr) continue;
            for (size_t i = sc->piece; i < sc->pieces.size(); ++i) {
                // Only the current piece is partly read. Sizes 4, 10 and 5 with the cursor at
                // piece 1, offset 3 give 7 + 5 = 12.
                n += sc->pieces[i].size() - (i == sc->piece ? sc->offset : 0);
            }
        }
        return n;
    });
}

namespace detail {

void reset() {
    // Cleared member by member because the mutex in State is held here and cannot be assigned. The
    // open numbers belong to core and are not touched.
    core::locked<State>([](State &s) {
        s.queued.clear();
        s.scripts = {};
        s.refused.clear();
        s.limits.clear();
        s.sends.clear();
        s.socket_calls.clear();
        s.options.clear();
        s.connected.reset();
    });
}

int16_t socket(const core::Entry &e, int16_t domain, int16_t type, int16_t protocol) {
    return core::locked<State>([&](State &s) {
        int16_t result = SL_ENSOCK;
        if (e.fault) {
            // A faulted open takes no script from the queue, so the next successful one still gets
            // it.
            result = static_cast<int16_t>(*e.fault);
        } else if (const std::optional<int16_t> sd = core::open_lowest(core::Owner::Tcp, kMaxSockets)) {
            Script &sc = s.scripts[static_cast<size_t>(*sd)];
            // The slot may hold what an earlier socket of this number left. With nothing queued
            // the script stays empty, and the first receive reads as the peer closing.
            sc = {};
            if (!s.queued.empty()) {
                sc = std::move(s.queued.front());
                s.queued.pop_front();
            }
            result = *sd;
        }
        // Failed attempts are logged too, with their error as the result.
        s.socket_calls.push_back({domain, type, protocol, result});
        return result;
    });
}

int16_t close(const core::Entry &e, int16_t sd) {
    return core::locked<State>([&](State &s) -> int16_t {
        // A close of a number that is not open is counted as bad and returns SL_EBADF even if a
        // fault was scripted for this call.
        if (open_socket(s, sd) == nullptr) {
            core::count_bad_close();
            return SL_EBADF;
        }
        // A failing close still frees the socket, as on the device.
        core::close_number(sd);
        return e.fault ? static_cast<int16_t>(*e.fault) : 0;
    });
}

int16_t set_option(const core::Entry &e, int16_t sd, int16_t level, int16_t name, const void *value,
                   SlSocklen_t len) {
    return core::locked<State>([&](State &s) {
        std::string bytes;
        if (value != nullptr && len > 0) bytes.assign(static_cast<const char *>(value), len);
        int16_t result = 0;
        // The order decides which error wins: a socket that is not open, then a fault for this
        // call, then a refusal by name.
        if (open_socket(s, sd) == nullptr) {
            result = SL_EBADF;
        } else if (e.fault) {
            result = static_cast<int16_t>(*e.fault);
        } else if (auto it = s.refused.find(name); it != s.refused.end()) {
            result = it->second;
        }
        s.options.push_back({sd, level, name, std::move(bytes), result >= 0});
        return result;
    });
}

int16_t connect(const core::Entry &e, int16_t sd, const SlSockAddr_t *addr, int16_t len) {
    return core::locked<State>([&](State &s) -> int16_t {
        if (open_socket(s, sd) == nullptr) return SL_EBADF;
        // Noted before the fault is applied, so a test can see where a failing connect was headed.
        // An address too short to hold an IPv4 one leaves the earlier value.
        if (addr != nullptr && len >= static_cast<int16_t>(sizeof(SlSockAddrIn_t))) {
            SlSockAddrIn_t in{};
            std::memcpy(&in, addr, sizeof in);
            s.connected = in;
        }
        return e.fault ? static_cast<int16_t>(*e.fault) : 0;
    });
}

int16_t send(const core::Entry &e, int16_t sd, const void *buf, int16_t len) {
    // A fault comes before the socket check and records nothing in sends.
    if (e.fault) return static_cast<int16_t>(*e.fault);
    return core::locked<State>([&](State &s) -> int16_t {
        if (open_socket(s, sd) == nullptr) return SL_EBADF;
        if (len < 0 || (len > 0 && buf == nullptr)) return SL_EINVAL;
        std::optional<int16_t> every;
        std::optional<int16_t> this_call;
        // A limit for this call beats the general one, and among equals the last added wins. With
        // 40 for every call and 10 for the third, a send of 100 bytes takes 10 on the third call
        // and 40 on the others.
        for (const SendLimit &l : s.limits) {
            if (l.nth == static_cast<int>(e.nth)) this_call = l.count;
            if (l.nth == 0) every = l.count;
        }
        int16_t count = len;
        if (this_call) {
            count = std::min(count, *this_call);
        } else if (every) {
            count = std::min(count, *every);
        }
        // Only the bytes taken are kept, so a caller that resends the rest after a short send
        // leaves no duplicates in sent().
        s.sends.emplace_back(static_cast<const char *>(buf), static_cast<size_t>(count));
        return count;
    });
}

int16_t recv(const core::Entry &e, int16_t sd, void *buf, int16_t len) {
    // A fault leaves the cursor where it was, so the data is still there for the next receive.
    if (e.fault) return static_cast<int16_t>(*e.fault);
    return core::locked<State>([&](State &s) -> int16_t {
        Script *sc = open_socket(s, sd);
        if (sc == nullptr) return SL_EBADF;
        if (len <= 0 || buf == nullptr) return SL_EINVAL;
        // Empty pieces are skipped: a zero return would read as the peer closing.
        while (sc->piece < sc->pieces.size() && sc->offset >= sc->pieces[sc->piece].size()) {
            ++sc->piece;
            sc->offset = 0;
        }
        // The cursor stays past the last piece, so each further receive gives the same ending.
        if (sc->piece >= sc->pieces.size()) {
            switch (sc->end) {
            case End::Close: return 0;
            case End::Error: return sc->error;
            case End::Silence: return SL_EAGAIN;
            }
            return 0;
        }
        const std::string &p = sc->pieces[sc->piece];
        // One receive never joins two pieces. A piece of 10 bytes read with len 4 comes as 4, 4
        // and 2, so the pieces fix where the reads break.
        const size_t count = std::min(p.size() - sc->offset, static_cast<size_t>(len));
        std::memcpy(buf, p.data() + sc->offset, count);
        sc->offset += count;
        return static_cast<int16_t>(count);
    });
}

}  // namespace detail
}  // namespace fakenp::sockets
