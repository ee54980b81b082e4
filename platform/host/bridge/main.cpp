// The bridge between a QEMU image and the emulated network processor: it listens on a
// Unix socket (QEMU's UART1 connects to it), takes call frames, makes each call on the
// emulated processor with the caller's arguments, answers with the result and the
// outputs, and forwards the processor's events as event frames. The processor keeps its
// world, state directory and fault table as in the host image.
//
//   doorbell-netproc-bridge --listen PATH [--world DIR] [--state DIR (default: WORLD/device)]
//                           [--fault OP=STATUS[@N]]... [--link-fault KIND@N]...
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
#include "link_calls.h"
#include "link_frame.h"
#include "netproc.h"

namespace {

using netlink::FrameType;
using netlink::Op;
using netlink::Reader;
using netlink::Writer;

std::mutex g_writeLock;
int g_peer = -1;  // under g_writeLock
std::atomic<bool> g_stop{false};
// Written by the signal handler, so that a wait in poll() sees the stop at once: a flag
// alone could be set just before a blocking call begins, and then nothing would wake it.
int g_wake[2] = {-1, -1};

// Waits until fd is readable; false once a stop was asked.
// The calls served and the time spent serving them (from a whole call frame to its
// answer sent), written to standard error on SIGUSR1 with the processor's open sockets:
// what a measurement subtracts from a call's round trip to find the link's share.
std::atomic<bool> g_reportWanted{false};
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
    if (g_peer >= 0) writeAll(g_peer, out.data(), n);
}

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

// A blob argument that must hold at least len bytes (or be null when null is allowed).
struct Blob {
    const uint8_t *p = nullptr;
    size_t len = 0;
    bool isNull = true;
};

Blob blob(Reader &r) {
    Blob b;
    b.p = r.blob(&b.len, &b.isNull);
    return b;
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

// Makes the call of one frame; writes the answer's payload.
void serve(Reader &r, Writer &out, uint8_t seq) {
    auto op = static_cast<Op>(r.u8());
    int32_t result = SL_EINVAL;
    std::vector<uint8_t> outs(netlink::kLinkPayloadMax);
    Writer o(outs.data(), outs.size());
    auto bad = [&] { return !r.at_end(); };
    switch (op) {
        case Op::Start:
            if (!bad()) result = sl_Start(nullptr, nullptr, nullptr);
            break;
        case Op::Stop: {
            uint16_t t = r.u16();
            if (!bad()) result = sl_Stop(t);
            break;
        }
        case Op::DevGet: {
            uint8_t id = r.u8(), opt = r.u8(), len = r.u8();
            std::vector<uint8_t> v(len);
            if (!bad()) result = sl_DevGet(id, &opt, &len, v.data());
            o.u8(opt).u8(len).blob(v.data(), result >= 0 ? std::min<size_t>(len, v.size()) : 0);
            break;
        }
        case Op::DevSet: {
            uint8_t id = r.u8(), opt = r.u8(), len = r.u8();
            Blob v = blob(r);
            if (!bad() && fits(v, len)) result = sl_DevSet(id, opt, len, const_cast<uint8_t *>(v.p));
            break;
        }
        case Op::WlanSetMode: {
            uint8_t m = r.u8();
            if (!bad()) result = sl_WlanSetMode(m);
            break;
        }
        case Op::WlanPolicySet: {
            uint8_t type = r.u8(), policy = r.u8();
            Blob v = blob(r);
            uint8_t len = r.u8();
            if (!bad() && fits(v, len)) result = sl_WlanPolicySet(type, policy, const_cast<uint8_t *>(v.p), len);
            break;
        }
        case Op::WlanProfileDel: {
            auto i = static_cast<int16_t>(r.u16());
            if (!bad()) result = sl_WlanProfileDel(i);
            break;
        }
        case Op::WlanDisconnect:
            if (!bad()) result = sl_WlanDisconnect();
            break;
        case Op::WlanConnect: {
            Blob name = blob(r);
            auto nameLen = static_cast<int16_t>(r.u16());
            Blob mac = blob(r);
            bool hasSec = r.u8() != 0;
            SlSecParams_t sec{};
            std::vector<int8_t> key;
            if (hasSec) {
                sec.Type = r.u8();
                Blob k = blob(r);
                sec.KeyLen = r.u8();
                if (!k.isNull && k.len >= sec.KeyLen) {
                    key.assign(k.p, k.p + k.len);
                    sec.Key = key.data();
                } else if (!k.isNull) {
                    break;
                }
            }
            if (bad() || nameLen < 0 || name.len < static_cast<size_t>(nameLen) || (!mac.isNull && mac.len < 6)) break;
            result = sl_WlanConnect(reinterpret_cast<const int8_t *>(name.p), nameLen, mac.isNull ? nullptr : mac.p,
                                    hasSec ? &sec : nullptr, nullptr);
            break;
        }
        case Op::WlanSet: {
            uint16_t id = r.u16(), opt = r.u16(), len = r.u16();
            Blob v = blob(r);
            if (!bad() && fits(v, len)) result = sl_WlanSet(id, opt, len, v.p);
            break;
        }
        case Op::WlanGet: {
            uint16_t id = r.u16(), opt = r.u16(), len = r.u16();
            std::vector<uint8_t> v(len);
            if (!bad()) result = sl_WlanGet(id, &opt, &len, v.data());
            o.u16(opt).u16(len).blob(v.data(), result >= 0 ? std::min<size_t>(len, v.size()) : 0);
            break;
        }
        case Op::WlanRxFilterSet: {
            uint8_t op8 = r.u8();
            Blob v = blob(r);
            uint16_t len = r.u16();
            if (!bad() && fits(v, len)) result = sl_WlanRxFilterSet(op8, v.p, len);
            break;
        }
        case Op::NetCfgSet: {
            uint8_t id = r.u8(), opt = r.u8(), len = r.u8();
            Blob v = blob(r);
            if (!bad() && fits(v, len)) result = sl_NetCfgSet(id, opt, len, const_cast<uint8_t *>(v.p));
            break;
        }
        case Op::NetCfgGet: {
            uint8_t id = r.u8();
            bool hasOpt = r.u8() != 0;
            uint8_t opt = r.u8(), len = r.u8();
            std::vector<uint8_t> v(len);
            if (!bad()) result = sl_NetCfgGet(id, hasOpt ? &opt : nullptr, &len, v.data());
            o.u8(opt).u8(len).blob(v.data(), result >= 0 ? std::min<size_t>(len, v.size()) : 0);
            break;
        }
        case Op::NetAppSet: {
            uint8_t app = r.u8(), opt = r.u8(), len = r.u8();
            Blob v = blob(r);
            if (!bad() && fits(v, len)) result = sl_NetAppSet(app, opt, len, v.p);
            break;
        }
        case Op::NetAppGet: {
            uint8_t app = r.u8(), opt = r.u8(), len = r.u8();
            std::vector<uint8_t> v(len);
            if (!bad()) result = sl_NetAppGet(app, opt, &len, v.data());
            o.u8(len).blob(v.data(), result >= 0 ? std::min<size_t>(len, v.size()) : 0);
            break;
        }
        case Op::MdnsRegister: {
            Blob name = blob(r);
            uint8_t nlen = r.u8();
            Blob text = blob(r);
            uint8_t tlen = r.u8();
            uint16_t port = r.u16();
            uint32_t ttl = r.u32(), options = r.u32();
            if (bad() || (!name.isNull && name.len < nlen) || (!text.isNull && text.len < tlen)) break;
            result = sl_NetAppMDNSRegisterService(reinterpret_cast<const int8_t *>(name.p), nlen,
                                                  reinterpret_cast<const int8_t *>(text.p), tlen, port, ttl, options);
            break;
        }
        case Op::MdnsUnregister: {
            Blob name = blob(r);
            uint8_t nlen = r.u8();
            if (bad() || (!name.isNull && name.len < nlen)) break;
            result = sl_NetAppMDNSUnRegisterService(reinterpret_cast<const int8_t *>(name.p), nlen);
            break;
        }
        case Op::DnsGetHostByName: {
            Blob name = blob(r);
            uint16_t len = r.u16();
            uint8_t family = r.u8();
            uint32_t ip = 0;
            if (bad() || name.isNull || name.len < len) break;
            std::vector<int8_t> copy(name.p, name.p + name.len);
            result = sl_NetAppDnsGetHostByName(copy.data(), len, &ip, family);
            o.u32(ip);
            break;
        }
        case Op::Socket: {
            auto d = static_cast<int16_t>(r.u16()), t = static_cast<int16_t>(r.u16()), p = static_cast<int16_t>(r.u16());
            if (!bad()) result = sl_Socket(d, t, p);
            if (result >= 0) noteOpened(seq, static_cast<int16_t>(result));
            break;
        }
        case Op::Close: {
            auto sd = static_cast<int16_t>(r.u16());
            if (!bad()) result = sl_Close(sd);
            if (result >= 0) noteClosed(sd);
            break;
        }
        case Op::Abandon: {
            uint8_t which = r.u8();
            if (!bad()) result = abandon(which);
            break;
        }
        case Op::SetSockOpt: {
            auto sd = static_cast<int16_t>(r.u16()), level = static_cast<int16_t>(r.u16()),
                 name = static_cast<int16_t>(r.u16());
            Blob v = blob(r);
            uint16_t len = r.u16();
            if (!bad() && fits(v, len)) result = sl_SetSockOpt(sd, level, name, v.p, len);
            break;
        }
        case Op::Bind:
        case Op::Connect: {
            auto sd = static_cast<int16_t>(r.u16());
            Blob a = blob(r);
            auto len = static_cast<int16_t>(r.u16());
            if (bad() || len < 0 || (!a.isNull && a.len < static_cast<size_t>(len))) break;
            SlSockAddr_t addr{};
            if (!a.isNull) std::memcpy(&addr, a.p, std::min(a.len, sizeof addr));
            const SlSockAddr_t *pa = a.isNull ? nullptr : &addr;
            result = op == Op::Bind ? sl_Bind(sd, pa, len) : sl_Connect(sd, pa, len);
            break;
        }
        case Op::Send: {
            auto sd = static_cast<int16_t>(r.u16());
            Blob b = blob(r);
            auto len = static_cast<int16_t>(r.u16()), flags = static_cast<int16_t>(r.u16());
            if (bad() || (!b.isNull && len > 0 && b.len < static_cast<size_t>(len))) break;
            result = sl_Send(sd, b.p, len, flags);
            break;
        }
        case Op::Recv: {
            auto sd = static_cast<int16_t>(r.u16()), len = static_cast<int16_t>(r.u16()),
                 flags = static_cast<int16_t>(r.u16());
            if (bad() || len <= 0) break;
            len = std::min(len, kRecvMax);  // less is a receive's right
            std::vector<uint8_t> v(static_cast<size_t>(len));
            result = sl_Recv(sd, v.data(), len, flags);
            o.blob(v.data(), result > 0 ? static_cast<size_t>(result) : 0);
            break;
        }
        case Op::SendTo: {
            auto sd = static_cast<int16_t>(r.u16());
            Blob b = blob(r);
            auto len = static_cast<int16_t>(r.u16()), flags = static_cast<int16_t>(r.u16());
            Blob to = blob(r);
            uint16_t tolen = r.u16();
            if (bad() || (!b.isNull && len > 0 && b.len < static_cast<size_t>(len)) || (!to.isNull && to.len < tolen)) break;
            SlSockAddr_t addr{};
            if (!to.isNull) std::memcpy(&addr, to.p, std::min(to.len, sizeof addr));
            result = sl_SendTo(sd, b.p, len, flags, to.isNull ? nullptr : &addr, tolen);
            break;
        }
        case Op::RecvFrom: {
            auto sd = static_cast<int16_t>(r.u16()), len = static_cast<int16_t>(r.u16()),
                 flags = static_cast<int16_t>(r.u16());
            bool wantFrom = r.u8() != 0;
            SlSocklen_t fromLen = r.u16();
            if (bad() || len <= 0) break;
            len = std::min(len, kRecvMax);
            std::vector<uint8_t> v(static_cast<size_t>(len));
            SlSockAddr_t from{};
            result = sl_RecvFrom(sd, v.data(), len, flags, wantFrom ? &from : nullptr, wantFrom ? &fromLen : nullptr);
            size_t addrBytes = wantFrom && result >= 0 ? std::min<size_t>(fromLen, sizeof from) : 0;
            o.blob(v.data(), result > 0 ? static_cast<size_t>(result) : 0).blob(&from, addrBytes).u16(fromLen);
            break;
        }
        default:
            break;
    }
    if (!o.ok()) result = SL_ERROR_GENERAL;  // outputs over the frame: none sent, the call fails
    out.u32(static_cast<uint32_t>(result));
    for (size_t i = 0; o.ok() && i < o.size(); ++i) out.u8(outs[i]);
}

// One good frame from the image: a call is made and answered; a reset (a fresh image:
// nothing of ours is in flight) and anything else need no answer.
void serveFrame(const netlink::FrameDecoder &rx, std::vector<uint8_t> &answer) {
    if (rx.type() == FrameType::Reset) closeOpened();
    if (rx.type() != FrameType::Call) return;
    const auto began = std::chrono::steady_clock::now();
    Reader r(rx.payload(), rx.length());
    uint8_t seq = rx.seq();
    Writer w(answer.data(), answer.size());
    serve(r, w, seq);
    unsigned nth = ++g_answers;
    if (!has(g_dropAt, nth) && w.ok()) {
        sendFrame(FrameType::Answer, seq, answer.data(), w.size(), has(g_corruptAt, nth));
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
    sendFrame(FrameType::Reset, 0, nullptr, 0);
    netlink::FrameDecoder rx;
    std::vector<uint8_t> answer(netlink::kLinkPayloadMax);
    uint8_t buf[512];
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
        for (ssize_t i = 0; i < n; ++i) {
            for (bool more = rx.take(buf[i]); more; more = rx.next()) serveFrame(rx, answer);
        }
    }
    std::lock_guard<std::mutex> g(g_writeLock);
    g_peer = -1;
    ::close(fd);
}

constexpr char kUsage[] =
    "usage: doorbell-netproc-bridge --listen PATH [--world DIR] [--state DIR] [--fault OP=STATUS[@N]]...\n"
    "                               [--link-fault corrupt@N|drop@N]...\n";

// A wrong command line: the reason and the usage on standard error, exit 2.
[[noreturn]] void usage(const std::string &why) {
    std::fprintf(stderr, "doorbell-netproc-bridge: %s\n%s", why.c_str(), kUsage);
    std::exit(2);
}

bool linkFault(const std::string &text) {
    auto at = text.find('@');
    if (at == std::string::npos) return false;
    std::string kind = text.substr(0, at);
    char *end = nullptr;
    unsigned long n = std::strtoul(text.c_str() + at + 1, &end, 10);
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
    ssize_t ignored = ::write(g_wake[1], &one, 1);
    (void)ignored;
}

void onSignal(int) {
    g_stop = true;
    wake();
}

void onReport(int) {
    g_reportWanted = true;
    wake();
}

}  // namespace

extern "C" {
void SimpleLinkWlanEventHandler(SlWlanEvent_t *e) { forward(netlink::EventKind::Wlan, e); }
void SimpleLinkNetAppEventHandler(SlNetAppEvent_t *e) { forward(netlink::EventKind::NetApp, e); }
void SimpleLinkSockEventHandler(SlSockEvent_t *e) { forward(netlink::EventKind::Sock, e); }
void SimpleLinkGeneralEventHandler(SlDeviceEvent_t *e) { forward(netlink::EventKind::General, e); }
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
        } else if (a == "-h" || a == "--help") {
            std::printf("doorbell-netproc-bridge: the emulated network processor for a QEMU image, on the\n"
                        "image's serial link, QEMU's UART1 on the Unix-domain socket PATH\n%s"
                        "  --world DIR             the world it joins (as the host image's --world)\n"
                        "  --state DIR             its persistent state (default DIR/device with --world)\n"
                        "  --fault OP=STATUS[@N]   a platform fault, as the host image's\n"
                        "  --link-fault KIND@N     corrupt@N flips a byte of the N-th answer, drop@N sends none\n"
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
