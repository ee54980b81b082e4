// The bridge between a QEMU image and the emulated network processor: it listens on a
// Unix socket (QEMU's UART1 connects to it, or with --qemu-ethernet QEMU's stream network
// back-end for the board's Ethernet controller: the same link frames, carried in Ethernet
// frames, see qemu_stream.h), takes call frames, makes each call on the
// emulated processor with the caller's arguments, answers with the result and the
// outputs, and forwards the processor's events as event frames. The processor keeps its
// world, state directory and fault table as in the host image.
//
//   doorbell-netproc-bridge --listen PATH [--world DIR] [--state DIR (default: WORLD/device)]
//                           [--fault OP=STATUS[@N]]... [--link-fault KIND@N]... [--qemu-ethernet]
//
// A call whose arguments do not parse, or whose lengths do not match its buffers, is
// answered SL_EINVAL without reaching the processor. --link-fault damages the link on
// purpose, for the fault matrix: corrupt@N flips a byte of the N-th answer, drop@N
// sends no N-th answer.
#include <signal.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "host_faults.h"
#include "host_netproc.h"
#include "link_args.h"
#include "link_calls.h"
#include "link_frame.h"
#include "netproc.h"
#include "qemu_stream.h"

namespace {

using netlink::Blob;
using netlink::FrameType;
using netlink::Op;
using netlink::put_outputs;
using netlink::Reader;
using netlink::take_args;
using netlink::Writer;

std::mutex g_writeLock;
int g_peer = -1;  // under g_writeLock
// --qemu-ethernet: the peer is QEMU's stream network back-end, not a UART.
bool g_ethernet = false;
std::atomic<bool> g_stop{false};
// Written by the signal handler, so that a wait in poll() sees the stop at once: a flag
// alone could be set just before a blocking call begins, and then nothing would wake it.
int g_wake[2] = {-1, -1};

// Waits until fd is readable; false once a stop was asked.
// The calls served and the time spent serving them (from a whole call frame to its
// answer sent), written to standard error on SIGUSR1 with the processor's open sockets:
// what a measurement subtracts from a call's round trip to find the link's share.
std::atomic<bool> g_reportWanted{false};
// Both counters are touched only by the thread that runs main's loop, through serveConnection and
// readable, so they need no lock.
unsigned long g_served = 0;
unsigned long long g_servingUs = 0;

void reportServed() {
    std::fprintf(stderr, "doorbell-netproc-bridge: served %lu calls in %llu us, sockets open %zu\n", g_served,
                 g_servingUs, hostnetproc::open_sockets());
    std::fflush(stderr);
}

enum class Ready { Data, Quiet, Stop };

// Waits until fd is readable (Data), at most timeoutMs (-1: no bound; Quiet after it);
// Stop once a stop was asked.
Ready waitReadable(int fd, int timeoutMs) {
    for (;;) {
        if (g_stop) return Ready::Stop;
        pollfd fds[2] = {{fd, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
        int n = ::poll(fds, 2, timeoutMs);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Ready::Stop;
        }
        if (g_stop) return Ready::Stop;
        if (n == 0) return Ready::Quiet;
        if (fds[1].revents != 0) {
            char drained[16];
            while (::read(g_wake[0], drained, sizeof drained) > 0) {
            }
            if (g_reportWanted.exchange(false)) reportServed();
            continue;
        }
        if (fds[0].revents != 0) return Ready::Data;
    }
}

bool readable(int fd) { return waitReadable(fd, -1) == Ready::Data; }
unsigned g_answers = 0;
std::vector<unsigned> g_corruptAt, g_dropAt;

bool writeAll(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        // With MSG_NOSIGNAL a peer that has gone away gives an error here instead of a SIGPIPE
        // that would end the process.
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

void sendFrame(FrameType type, uint8_t seq, const uint8_t *payload, size_t len, bool corrupt = false) {
    std::vector<uint8_t> out(netlink::kLinkFrameMax);
    size_t n = netlink::encode_frame(type, seq, payload, len, out.data(), out.size());
    if (n == 0) return;
    if (corrupt) out[n / 2] ^= 0x5A;
    std::lock_guard<std::mutex> g(g_writeLock);
    if (g_peer < 0) return;
    if (g_ethernet) {
        const std::vector<uint8_t> frames = bridge::qemu_stream_frames(out.data(), n);
        writeAll(g_peer, frames.data(), frames.size());
    } else {
        writeAll(g_peer, out.data(), n);
    }
}

// Sends one byte for the kind and then the raw memory of the event, so both ends must agree on the
// layout of the struct. Events are not answers to a call and carry sequence number 0.
template <class Event>
void forward(netlink::EventKind kind, const Event *ev) {
    if (ev == nullptr) return;
    uint8_t payload[1 + sizeof(Event)];
    payload[0] = static_cast<uint8_t>(kind);
    std::memcpy(payload + 1, ev, sizeof(Event));
    sendFrame(FrameType::Event, 0, payload, sizeof payload);
}

bool has(const std::vector<unsigned> &v, unsigned n) {
    for (unsigned x : v) {
        if (x == n) return true;
    }
    return false;
}

// A pointer argument with its length: null, or at least that many bytes.
bool fits(const Blob &b, size_t need) { return b.isNull || b.len >= need; }

// What a receive may hand back in one answer frame.
constexpr int16_t kRecvMax = static_cast<int16_t>(netlink::kLinkPayloadMax - 32);

// Sockets opened for the image's recent calls, by the call's sequence number, until the
// image closes them: what an abandoned call gives back (the image never learned of it).
struct Opened {
    bool used;
    uint8_t seq;
    int16_t sd;
};
Opened g_opened[16];
unsigned g_openedTurn = 0;

void noteOpened(uint8_t seq, int16_t sd) {
    for (Opened &o : g_opened) {
        if (o.used && o.sd == sd) o.used = false;  // a number the processor gave out again
    }
    Opened *slot = nullptr;
    for (Opened &o : g_opened) {
        if (!o.used) {
            slot = &o;
            break;
        }
    }
    // All in use: a record goes, in turn; only its abandoning is lost, not the socket.
    if (slot == nullptr) slot = &g_opened[g_openedTurn++ % (sizeof g_opened / sizeof g_opened[0])];
    *slot = Opened{true, seq, sd};
}

// A new image (a reset frame, a new connection) knows none of the sockets opened for
// the one before: they are closed.
void closeOpened() {
    for (Opened &o : g_opened) {
        if (o.used) (void)sl_Close(o.sd);
        o.used = false;
    }
}

void noteClosed(int16_t sd) {
    for (Opened &o : g_opened) {
        if (o.used && o.sd == sd) o.used = false;
    }
}

int32_t abandon(uint8_t seq) {
    for (Opened &o : g_opened) {
        if (o.used && o.seq == seq) {
            o.used = false;
            (void)sl_Close(o.sd);
        }
    }
    return 0;
}

// An output value of len bytes (none when the call failed), as a blob.
Blob valueOut(const std::vector<uint8_t> &v, int32_t result, size_t len) {
    return Blob(v.data(), result >= 0 ? std::min(len, v.size()) : 0);
}

// Makes the call of one frame; writes the answer's payload. Every call of the table
// has its case (no default): one added to link_calls.h does not build without it.
void serve(Reader &r, Writer &out, uint8_t seq) {
    const uint8_t number = r.u8();
    int32_t result = SL_EINVAL;
    std::vector<uint8_t> outs(netlink::kLinkPayloadMax);
    Writer o(outs.data(), outs.size());
    // A number no call has is answered SL_EINVAL, as arguments that do not parse.
    const Op op = netlink::call_info(number) != nullptr ? static_cast<Op>(number) : Op{};
    switch (op) {
        case Op::Start:
            if (take_args<Op::Start>(r)) result = sl_Start(nullptr, nullptr, nullptr);
            break;
        case Op::Stop: {
            uint16_t t = 0;
            if (take_args<Op::Stop>(r, t)) result = sl_Stop(t);
            break;
        }
        case Op::DevGet: {
            uint8_t id = 0, opt = 0, len = 0;
            const bool ok = take_args<Op::DevGet>(r, id, opt, len);
            std::vector<uint8_t> v(len);
            if (ok) result = sl_DevGet(id, &opt, &len, v.data());
            put_outputs<Op::DevGet>(o, opt, len, valueOut(v, result, len));
            break;
        }
        case Op::DevSet: {
            uint8_t id = 0, opt = 0, len = 0;
            Blob v;
            if (take_args<Op::DevSet>(r, id, opt, len, v) && fits(v, len)) {
                result = sl_DevSet(id, opt, len, const_cast<uint8_t *>(v.p));
            }
            break;
        }
        case Op::WlanSetMode: {
            uint8_t m = 0;
            if (take_args<Op::WlanSetMode>(r, m)) result = sl_WlanSetMode(m);
            break;
        }
        case Op::WlanPolicySet: {
            uint8_t type = 0, policy = 0, len = 0;
            Blob v;
            if (take_args<Op::WlanPolicySet>(r, type, policy, v, len) && fits(v, len)) {
                result = sl_WlanPolicySet(type, policy, const_cast<uint8_t *>(v.p), len);
            }
            break;
        }
        case Op::WlanProfileDel: {
            int16_t i = 0;
            if (take_args<Op::WlanProfileDel>(r, i)) result = sl_WlanProfileDel(i);
            break;
        }
        case Op::WlanDisconnect:
            if (take_args<Op::WlanDisconnect>(r)) result = sl_WlanDisconnect();
            break;
        case Op::WlanConnect: {
            Blob name, mac;
            int16_t nameLen = 0;
            netlink::Security s;
            if (!take_args<Op::WlanConnect>(r, name, nameLen, mac, s)) break;
            SlSecParams_t sec{};
            std::vector<int8_t> key;
            if (s.present) {
                sec.Type = s.type;
                sec.KeyLen = s.keyLen;
                if (!s.key.isNull && s.key.len < s.keyLen) break;
                if (!s.key.isNull) {
                    key.assign(s.key.p, s.key.p + s.key.len);
                    sec.Key = key.data();
                }
            }
            if (nameLen < 0 || name.len < static_cast<size_t>(nameLen) || (!mac.isNull && mac.len < 6)) break;
            result = sl_WlanConnect(reinterpret_cast<const int8_t *>(name.p), nameLen, mac.isNull ? nullptr : mac.p,
                                    s.present ? &sec : nullptr, nullptr);
            break;
        }
        case Op::WlanSet: {
            uint16_t id = 0, opt = 0, len = 0;
            Blob v;
            if (take_args<Op::WlanSet>(r, id, opt, len, v) && fits(v, len)) result = sl_WlanSet(id, opt, len, v.p);
            break;
        }
        case Op::WlanGet: {
            uint16_t id = 0, opt = 0, len = 0;
            const bool ok = take_args<Op::WlanGet>(r, id, opt, len);
            std::vector<uint8_t> v(len);
            if (ok) result = sl_WlanGet(id, &opt, &len, v.data());
            put_outputs<Op::WlanGet>(o, opt, len, valueOut(v, result, len));
            break;
        }
        case Op::WlanRxFilterSet: {
            uint8_t op8 = 0;
            Blob v;
            uint16_t len = 0;
            if (take_args<Op::WlanRxFilterSet>(r, op8, v, len) && fits(v, len))
                result = sl_WlanRxFilterSet(op8, v.p, len);
            break;
        }
        case Op::NetCfgSet: {
            uint8_t id = 0, opt = 0, len = 0;
            Blob v;
            if (take_args<Op::NetCfgSet>(r, id, opt, len, v) && fits(v, len)) {
                result = sl_NetCfgSet(id, opt, len, const_cast<uint8_t *>(v.p));
            }
            break;
        }
        case Op::NetCfgGet: {
            uint8_t id = 0, hasOpt = 0, opt = 0, len = 0;
            const bool ok = take_args<Op::NetCfgGet>(r, id, hasOpt, opt, len);
            std::vector<uint8_t> v(len);
            if (ok) result = sl_NetCfgGet(id, hasOpt != 0 ? &opt : nullptr, &len, v.data());
            put_outputs<Op::NetCfgGet>(o, opt, len, valueOut(v, result, len));
            break;
        }
        case Op::NetAppSet: {
            uint8_t app = 0, opt = 0, len = 0;
            Blob v;
            if (take_args<Op::NetAppSet>(r, app, opt, len, v) && fits(v, len))
                result = sl_NetAppSet(app, opt, len, v.p);
            break;
        }
        case Op::NetAppGet: {
            uint8_t app = 0, opt = 0, len = 0;
            const bool ok = take_args<Op::NetAppGet>(r, app, opt, len);
            std::vector<uint8_t> v(len);
            if (ok) result = sl_NetAppGet(app, opt, &len, v.data());
            put_outputs<Op::NetAppGet>(o, len, valueOut(v, result, len));
            break;
        }
        case Op::MdnsRegister: {
            Blob name, text;
            uint8_t nlen = 0, tlen = 0;
            uint16_t port = 0;
            uint32_t ttl = 0, options = 0;
            if (!take_args<Op::MdnsRegister>(r, name, nlen, text, tlen, port, ttl, options) || !fits(name, nlen) ||
                !fits(text, tlen)) {
                break;
            }
            result = sl_NetAppMDNSRegisterService(reinterpret_cast<const int8_t *>(name.p), nlen,
                                                  reinterpret_cast<const int8_t *>(text.p), tlen, port, ttl, options);
            break;
        }
        case Op::MdnsUnregister: {
            Blob name;
            uint8_t nlen = 0;
            if (!take_args<Op::MdnsUnregister>(r, name, nlen) || !fits(name, nlen)) break;
            result = sl_NetAppMDNSUnRegisterService(reinterpret_cast<const int8_t *>(name.p), nlen);
            break;
        }
        case Op::DnsGetHostByName: {
            Blob name;
            uint16_t len = 0;
            uint8_t family = 0;
            uint32_t ip = 0;
            if (!take_args<Op::DnsGetHostByName>(r, name, len, family) || name.isNull || name.len < len) break;
            std::vector<int8_t> copy(name.p, name.p + name.len);
            result = sl_NetAppDnsGetHostByName(copy.data(), len, &ip, family);
            put_outputs<Op::DnsGetHostByName>(o, ip);
            break;
        }
        case Op::Socket: {
            int16_t d = 0, t = 0, p = 0;
            if (take_args<Op::Socket>(r, d, t, p)) result = sl_Socket(d, t, p);
            if (result >= 0) noteOpened(seq, static_cast<int16_t>(result));
            break;
        }
        case Op::Close: {
            int16_t sd = 0;
            if (take_args<Op::Close>(r, sd)) result = sl_Close(sd);
            if (result >= 0) noteClosed(sd);
            break;
        }
        case Op::Abandon: {
            uint8_t which = 0;
            if (take_args<Op::Abandon>(r, which)) result = abandon(which);
            break;
        }
        case Op::SetSockOpt: {
            int16_t sd = 0, level = 0, name = 0;
            Blob v;
            uint16_t len = 0;
            if (take_args<Op::SetSockOpt>(r, sd, level, name, v, len) && fits(v, len)) {
                result = sl_SetSockOpt(sd, level, name, v.p, len);
            }
            break;
        }
        case Op::Bind:
        case Op::Connect: {
            int16_t sd = 0, len = 0;
            Blob a;
            const bool ok = op == Op::Bind ? take_args<Op::Bind>(r, sd, a, len) : take_args<Op::Connect>(r, sd, a, len);
            if (!ok || len < 0 || (!a.isNull && a.len < static_cast<size_t>(len))) break;
            SlSockAddr_t addr{};
            if (!a.isNull) std::memcpy(&addr, a.p, std::min(a.len, sizeof addr));
            const SlSockAddr_t *pa = a.isNull ? nullptr : &addr;
            result = op == Op::Bind ? sl_Bind(sd, pa, len) : sl_Connect(sd, pa, len);
            break;
        }
        case Op::Send: {
            int16_t sd = 0, len = 0, flags = 0;
            Blob b;
            if (!take_args<Op::Send>(r, sd, b, len, flags) ||
                (!b.isNull && len > 0 && b.len < static_cast<size_t>(len))) {
                break;
            }
            result = sl_Send(sd, b.p, len, flags);
            break;
        }
        case Op::Recv: {
            int16_t sd = 0, len = 0, flags = 0;
            if (!take_args<Op::Recv>(r, sd, len, flags) || len <= 0) break;
            len = std::min(len, kRecvMax);  // less is a receive's right
            std::vector<uint8_t> v(static_cast<size_t>(len));
            result = sl_Recv(sd, v.data(), len, flags);
            put_outputs<Op::Recv>(o, Blob(v.data(), result > 0 ? static_cast<size_t>(result) : 0));
            break;
        }
        case Op::SendTo: {
            int16_t sd = 0, len = 0, flags = 0;
            Blob b, to;
            uint16_t tolen = 0;
            if (!take_args<Op::SendTo>(r, sd, b, len, flags, to, tolen) ||
                (!b.isNull && len > 0 && b.len < static_cast<size_t>(len)) || !fits(to, tolen)) {
                break;
            }
            SlSockAddr_t addr{};
            if (!to.isNull) std::memcpy(&addr, to.p, std::min(to.len, sizeof addr));
            result = sl_SendTo(sd, b.p, len, flags, to.isNull ? nullptr : &addr, tolen);
            break;
        }
        case Op::RecvFrom: {
            int16_t sd = 0, len = 0, flags = 0;
            uint8_t wantFrom = 0;
            SlSocklen_t fromLen = 0;
            if (!take_args<Op::RecvFrom>(r, sd, len, flags, wantFrom, fromLen) || len <= 0) break;
            len = std::min(len, kRecvMax);
            std::vector<uint8_t> v(static_cast<size_t>(len));
            SlSockAddr_t from{};
            result = sl_RecvFrom(sd, v.data(), len, flags, wantFrom != 0 ? &from : nullptr,
                                 wantFrom != 0 ? &fromLen : nullptr);
            const size_t addrBytes = wantFrom != 0 && result >= 0 ? std::min<size_t>(fromLen, sizeof from) : 0;
            put_outputs<Op::RecvFrom>(o, Blob(v.data(), result > 0 ? static_cast<size_t>(result) : 0),
                                      Blob(&from, addrBytes), fromLen);
            break;
        }
    }
    if (!o.ok()) result = SL_ERROR_GENERAL;  // outputs over the frame: none sent, the call fails
    out.u32(static_cast<uint32_t>(result));
    for (size_t i = 0; o.ok() && i < o.size(); ++i) out.u8(outs[i]);
}

// One good frame from the image: a call is made and answered; a reset (a fresh image:
// nothing of ours is in flight) and anything else need no answer.
// Whether the image on the line takes short answers: what its last reset frame said.
bool g_shortAnswers = false;

void serveFrame(const netlink::FrameDecoder &rx, std::vector<uint8_t> &answer) {
    if (rx.type() == FrameType::Reset) {
        closeOpened();
        g_shortAnswers = rx.length() >= 1 && (rx.payload()[0] & netlink::kTakesShortAnswers) != 0;
        // On QEMU's stream the image cannot see that we are there (QEMU drops what it sent
        // before it connected): each of its resets is answered with ours, the greeting again.
        if (g_ethernet) sendFrame(FrameType::Reset, 0, nullptr, 0);
    }
    if (rx.type() != FrameType::Call) return;
    const auto began = std::chrono::steady_clock::now();
    Reader r(rx.payload(), rx.length());
    uint8_t seq = rx.seq();
    Writer w(answer.data(), answer.size());
    serve(r, w, seq);
    unsigned nth = ++g_answers;
    if (!has(g_dropAt, nth) && w.ok()) {
        uint8_t shorter[netlink::kLinkPayloadMax];
        const size_t n = g_shortAnswers ? netlink::shorten_answer(answer.data(), w.size(), shorter, sizeof shorter) : 0;
        if (n != 0) {
            sendFrame(FrameType::ShortAnswer, seq, shorter, n, has(g_corruptAt, nth));
        } else {
            sendFrame(FrameType::Answer, seq, answer.data(), w.size(), has(g_corruptAt, nth));
        }
    }
    ++g_served;
    g_servingUs += static_cast<unsigned long long>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began).count());
}

void serveConnection(int fd) {
    {
        std::lock_guard<std::mutex> g(g_writeLock);
        g_peer = fd;
    }
    closeOpened();
    g_shortAnswers = false;  // until the new image's reset frame says otherwise
    sendFrame(FrameType::Reset, 0, nullptr, 0);
    netlink::FrameDecoder rx;
    std::vector<uint8_t> answer(netlink::kLinkPayloadMax);
    bridge::QemuStreamReader stream;
    const auto takeStream = [&](const uint8_t *p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            for (bool more = rx.take(p[i]); more; more = rx.next()) serveFrame(rx, answer);
        }
    };
    uint8_t buf[2048];
    // A frame under way on a line quiet this long is given up (an image sends its frames
    // whole), and what it held is searched for the frames behind it.
    constexpr int kFrameGapMs = 100;
    for (;;) {
        const Ready ready = waitReadable(fd, rx.partial() ? kFrameGapMs : -1);
        if (ready == Ready::Stop) break;
        if (ready == Ready::Quiet) {
            for (bool more = rx.expire(); more; more = rx.next()) serveFrame(rx, answer);
            continue;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (g_ethernet) {
            std::string error;
            if (!stream.take(buf, static_cast<size_t>(n), takeStream, &error)) {
                std::fprintf(stderr, "doorbell-netproc-bridge: %s: connection closed\n", error.c_str());
                std::fflush(stderr);
                break;
            }
        } else {
            takeStream(buf, static_cast<size_t>(n));
        }
    }
    std::lock_guard<std::mutex> g(g_writeLock);
    g_peer = -1;
    ::close(fd);
}

constexpr char kUsage[] =
    "usage: doorbell-netproc-bridge --listen PATH [--world DIR] [--state DIR] [--fault OP=STATUS[@N]]...\n"
    "                               [--link-fault corrupt@N|drop@N]... [--qemu-ethernet]\n";

// A wrong command line: the reason and the usage on standard error, exit 2.
[[noreturn]] void usage(const std::string &why) {
    std::fprintf(stderr, "doorbell-netproc-bridge: %s\n%s", why.c_str(), kUsage);
    std::exit(2);
}

// Splits at the first '@': corrupt@3 adds 3 to g_corruptAt. Called repeatedly, it collects several
// faults of either kind.
bool linkFault(const std::string &text) {
    auto at = text.find('@');
    if (at == std::string::npos) return false;
    std::string kind = text.substr(0, at);
    char *end = nullptr;
    unsigned long n = std::strtoul(text.c_str() + at + 1, &end, 10);
    // Text after the number is refused, as in drop@3x. An empty number, as in drop@, reads as 0
    // and is refused with it, because answers are counted from 1.
    if (*end != '\0' || n == 0 || n > 1000000) return false;
    if (kind == "corrupt") {
        g_corruptAt.push_back(static_cast<unsigned>(n));
    } else if (kind == "drop") {
        g_dropAt.push_back(static_cast<unsigned>(n));
    } else {
        return false;
    }
    return true;
}

void wake() {
    const char one = 1;
    // write() may be used in a signal handler. If the non-blocking pipe is full the write fails,
    // which does no harm: the bytes already in it wake poll() anyway.
    ssize_t ignored = ::write(g_wake[1], &one, 1);
    (void)ignored;
}

void onSignal(int) {
    // Set before the wake byte is written, so that readable() finds the flag when the byte wakes
    // it.
    g_stop = true;
    wake();
}

void onReport(int) {
    g_reportWanted = true;
    wake();
}

}  // namespace

extern "C" {
// These handlers have fixed names that the processor's side calls. They may run while a call is
// being served, which is why they go through the locked sendFrame.
void SimpleLinkWlanEventHandler(SlWlanEvent_t *e) { forward(netlink::EventKind::Wlan, e); }
void SimpleLinkNetAppEventHandler(SlNetAppEvent_t *e) { forward(netlink::EventKind::NetApp, e); }
void SimpleLinkSockEventHandler(SlSockEvent_t *e) { forward(netlink::EventKind::Sock, e); }
void SimpleLinkGeneralEventHandler(SlDeviceEvent_t *e) { forward(netlink::EventKind::General, e); }
// Leaves the response untouched: HTTP server events do not cross the link.
void SimpleLinkHttpServerCallback(SlHttpServerEvent_t *, SlHttpServerResponse_t *) {}
}

int main(int argc, char **argv) {
    std::string listenPath;
    hostnetproc::Config config;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage("option '" + a + "' needs a value");
            return argv[++i];
        };
        if (a == "--listen") {
            listenPath = value();
        } else if (a == "--world") {
            config.world_dir = value();
        } else if (a == "--state") {
            config.state_dir = value();
        } else if (a == "--fault") {
            std::string error;
            if (!hostfaults::add_from_text(value(), &error)) usage(error);
        } else if (a == "--link-fault") {
            std::string v = value();
            if (!linkFault(v)) usage("link fault '" + v + "': expected corrupt@N or drop@N");
        } else if (a == "--qemu-ethernet") {
            g_ethernet = true;
        } else if (a == "-h" || a == "--help") {
            std::printf("doorbell-netproc-bridge: the emulated network processor for a QEMU image, on the\n"
                        "image's serial link, QEMU's UART1 on the Unix-domain socket PATH\n%s"
                        "  --world DIR             the world it joins (as the host image's --world)\n"
                        "  --state DIR             its persistent state (default DIR/device with --world)\n"
                        "  --fault OP=STATUS[@N]   a platform fault, as the host image's\n"
                        "  --link-fault KIND@N     corrupt@N flips a byte of the N-th answer, drop@N sends none\n"
                        "  --qemu-ethernet         PATH is QEMU's stream network back-end (-netdev stream) for\n"
                        "                          the board's Ethernet controller: the link in Ethernet frames\n"
                        "  --version               the version\n",
                        kUsage);
            std::exit(0);
        } else if (a == "--version") {
            std::printf("doorbell-netproc-bridge " DOORBELL_VERSION "\n");
            std::exit(0);
        } else {
            usage("unknown option '" + a + "'");
        }
    }
    if (listenPath.empty()) usage("--listen PATH is needed");
    // As the host image: a world's device keeps its state in the world.
    if (config.state_dir.empty() && !config.world_dir.empty()) config.state_dir = config.world_dir + "/device";
    sockaddr_un addr{};
    if (listenPath.size() >= sizeof addr.sun_path) usage("the socket path is too long");
    std::string error;
    if (!hostnetproc::init(config, &error)) {
        std::fprintf(stderr, "doorbell-netproc-bridge: %s\n", error.c_str());
        return 1;
    }
    int ls = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", listenPath.c_str());
    ::unlink(listenPath.c_str());
    if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(ls, 1) != 0) {
        std::fprintf(stderr, "doorbell-netproc-bridge: cannot listen on %s: %s\n", listenPath.c_str(), std::strerror(errno));
        return 1;
    }
    if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "doorbell-netproc-bridge: no pipe: %s\n", std::strerror(errno));
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    struct sigaction report {};
    report.sa_handler = onReport;
    sigaction(SIGUSR1, &report, nullptr);
    std::fprintf(stderr, "doorbell-netproc-bridge: listening on %s\n", listenPath.c_str());
    while (readable(ls)) {
        int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            break;
        }
        serveConnection(fd);
    }
    ::close(ls);
    ::unlink(listenPath.c_str());
    hostnetproc::shutdown();
    return 0;
}
