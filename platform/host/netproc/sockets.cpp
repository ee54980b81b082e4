// The processor's sockets (real host sockets behind a small descriptor table) and DNS.
#include "processor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "debug_log.h"

namespace hostnetproc::detail {

namespace {

std::string dotted(uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Where the device's peer is, for the debug log: "sms.example.com (127.0.0.2:443)".
struct Peer {
    // Besides marking a world, this is the directory log_unreachable asks about when nobody
    // answers.
    std::string world_dir;  // empty: the host's own network
    std::string name;
    uint32_t address = 0;
    uint16_t port = 0;
    std::string text() const {
        return (name.empty() ? "" : name + " (") + dotted(address) + ":" + std::to_string(port) + (name.empty() ? "" : ")");
    }
    // Leaves the name out and uses the device's port, so log_unreachable and log_reached arrive at
    // the same topic for the same address and port.
    std::string topic() const { return "peer " + dotted(address) + ":" + std::to_string(port); }
};

// A connect that found nobody: the world is not running, or its service is not there.
void log_unreachable(const Peer &peer, const std::string &what) {
    if (!peer.world_dir.empty()) {
        // A stopped world explains every failed peer at once, so it is reported under the single
        // topic "world" and the peer gets no message of its own.
        if (std::string why = world_not_running(peer.world_dir); !why.empty()) {
            reasons().say("world", why);
            return;
        }
    }
    reasons().say(peer.topic(), "no answer from " + peer.text() + ": " + what +
                                    (peer.world_dir.empty() ? "" : " (the world runs, but not this service)"));
}

// A CA file the handshake cannot start without: what is wrong with it, from the outside
// (the file itself is read by the TLS session alone, without following links).
void log_ca_problem(const Peer &peer, const std::string &fs_root, const std::string &name) {
    std::string where = fs_root.empty() ? std::string("no state directory") : fs_root + name;
    std::string what = "cannot be read as a certificate";
    struct stat st {};
    // lstat looks at the entry itself, so a link is reported as a link and not as whatever it
    // points to. A regular file passes all three tests and keeps the first wording, that it cannot
    // be read as a certificate.
    if (fs_root.empty() || ::lstat(where.c_str(), &st) != 0) {
        what = "is not on the device's file system";
    } else if (S_ISLNK(st.st_mode)) {
        what = "is a symbolic link on the device's file system (never followed)";
    } else if (!S_ISREG(st.st_mode)) {
        what = "is not a file on the device's file system";
    }
    reasons().say("ca file", "CA file \"" + name + "\" " + what + " (" + where + "): no TLS connection to " +
                                 peer.text() + " without it");
}

// Must clear both topics that log_unreachable can use, since an answer from a peer also shows that
// the world runs.
void log_reached(const Peer &peer) {
    reasons().clear(peer.topic());
    reasons().clear("world");
}

// Limits of our own waits besides the receive time-out; scaled, but never below a floor
// so that a slow handshake under a sanitizer still completes at a small time scale.
constexpr double kConnectLimitMs = 30000;
constexpr double kSendLimitMs = 30000;
constexpr double kFloorMs = 1000;

// Applied to names for look-up and to the TLS server name alike. 253 characters is the longest a
// DNS name can be in text form. The loop reads unsigned char because isalnum is undefined for
// negative values.
bool host_name_acceptable(const std::string &n) {
    if (n.empty() || n.size() > 253) return false;
    for (unsigned char c : n)
        if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_')) return false;
    return true;
}

// Copies the address out instead of casting the pointer, so the caller's buffer needs no
// particular alignment. A length of 8 copies 8 bytes and the rest stays zero; a longer one is cut
// at the structure's size. On false the outputs are not written, so callers must not read them.
bool read_address(const SlSockAddr_t *addr, int len, uint32_t *address, uint16_t *port) {
    if (!addr || len < 8) return false;
    SlSockAddrIn_t in;
    std::memset(&in, 0, sizeof in);
    std::memcpy(&in, addr, std::min<size_t>(static_cast<size_t>(len), sizeof in));
    if (in.sin_family != SL_AF_INET) return false;
    *address = ntohl(in.sin_addr.s_addr);
    *port = ntohs(in.sin_port);
    return true;
}

// Names from the firmware end at the given length or at a terminator before it,
// whichever is first.
std::string bounded_text(const void *p, size_t len) {
    const char *c = static_cast<const char *>(p);
    return std::string(c, strnlen(c, len));
}

// The inverse of read_address for the host side: address and port come in host byte order and are
// swapped here.
sockaddr_in host_address(uint32_t address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(port);
    return a;
}

// Turns a host errno into the status the firmware sees. Several host errors share one code, for
// example EPIPE from sending to a closed peer counts as a reset, and whatever is not listed
// becomes SL_ERROR_GENERAL.
int socket_error(int e) {
    switch (e) {
        case ECONNREFUSED: return SL_ECONNREFUSED;
        case ECONNRESET:
        case EPIPE: return SL_ECONNRESET;
        case ETIMEDOUT: return SL_ETIMEDOUT;
        case ENOTCONN: return SL_ENOTCONN;
        case EADDRINUSE: return SL_EADDRINUSE;
        case EINVAL:
        case EMSGSIZE:
        case EACCES: return SL_EINVAL;
        case ENOMEM:
        case ENOBUFS: return SL_ENOMEM;
        default: return SL_ERROR_GENERAL;
    }
}

}  // namespace

// Runs when the last shared_ptr goes, which may be in a command that outlived socket_close. The
// counter drops only for an open fd, matching socket_open, which counts a socket only after both
// descriptors exist.
Socket::~Socket() {
    if (fd >= 0) {
        ::close(fd);
        --Processor::open_host_sockets;
    }
    if (abort_fd >= 0) ::close(abort_fd);
}

// An eventfd write must be 8 bytes. It makes abort_fd readable, which ends a wait_fd on this
// socket with Wait::Aborted. The descriptor is non-blocking, so the write cannot stall the closing
// thread.
void Socket::abort() {
    uint64_t one = 1;
    ssize_t n = ::write(abort_fd, &one, sizeof one);
    (void)n;
}

// Gives back one count of in_flight_ when a command ends, on whichever return path. The destructor
// locks mu_, which is not recursive, so it must not run while the same thread holds mu_. Commands
// therefore create it after the block that locked mu_, and before later guards, which are then
// released first.
struct Processor::InFlight {
    Processor &p;
    explicit InFlight(Processor &proc) : p(proc) {}  // in_flight_ was counted by socket_for()
    ~InFlight() {
        std::lock_guard<std::mutex> g(p.mu_);
        --p.in_flight_;
        p.idle_cv_.notify_all();
    }
};

// Takes no lock itself, although sockets_ is otherwise used under mu_ here. Each socket is aborted
// before its table reference is dropped: a command still waiting holds its own reference, wakes
// up, and closes the descriptors as the last user.
void Processor::close_all_sockets() {
    for (auto &s : sockets_) {
        if (!s) continue;
        s->abort();
        s.reset();
    }
}

double Processor::scaled(double ms) const { return ms * time_scale(); }

// The caller must hold mu_. Success also adds to in_flight_, so the caller has to create an
// InFlight right after releasing mu_; without it the count never comes down again. On failure
// nothing is counted and *error holds the status to return.
std::shared_ptr<Socket> Processor::socket_for(int16_t sd, int *error) {
    if (!running_locked()) {
        *error = SL_ERROR_NOT_RUNNING;
        return nullptr;
    }
    if (sd < 0 || sd >= kSocketCount || !sockets_[static_cast<size_t>(sd)]) {
        *error = SL_EBADF;
        return nullptr;
    }
    ++in_flight_;
    // Hands out a second owner, so a concurrent socket_close can empty the slot without closing
    // the host descriptor under the command.
    return sockets_[static_cast<size_t>(sd)];
}

// ---- DNS --------------------------------------------------------------------------

int Processor::dns_lookup(const int8_t *name, uint16_t len, uint32_t *out, uint8_t family) {
    if (!name || !out || len == 0) return SL_EINVAL;
    if (family != SL_AF_INET) return SL_EINVAL;
    reload_world_if_changed();
    std::string n = bounded_text(name, len);
    bool world;
    uint32_t table_address = 0;
    bool in_table = false;
    {
        // Everything needed from world_ is copied while mu_ is held, because the entry found
        // belongs to world_ and must not be used after the lock is released.
        std::lock_guard<std::mutex> g(mu_);
        if (!running_locked()) return SL_ERROR_NOT_RUNNING;
        if (!network_up()) return SL_NET_APP_DNS_NO_SERVER;
        world = has_world_;
        if (world) {
            if (const HostEntry *h = world_.find_host(n)) {
                in_table = true;
                table_address = h->address;
            }
        }
        // Counted by hand because a look-up has no descriptor and does not pass through
        // socket_for; the InFlight below takes it back.
        ++in_flight_;
    }
    InFlight done(*this);
    uint32_t literal;
    if (parse_ipv4(n, &literal)) {
        *out = literal;
        return 0;
    }
    if (!host_name_acceptable(n)) return SL_NET_APP_DNS_NOT_FOUND;
    if (world) {
        // In a world the table is the whole name service: a name it lacks is not found and does
        // not reach the host's resolver.
        if (!in_table) return SL_NET_APP_DNS_NOT_FOUND;
        *out = table_address;
        return 0;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from returning each address once per type. Only the
    // first result is used.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    // May block for long, so it runs without mu_, and other commands can go on meanwhile.
    int rc = ::getaddrinfo(n.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) {
        if (res) ::freeaddrinfo(res);
        // EAI_AGAIN means that the name server gave no answer for now, which is kept apart from a
        // name that does not exist.
        return rc == EAI_AGAIN ? SL_NET_APP_DNS_QUERY_NO_RESPONSE : SL_NET_APP_DNS_NOT_FOUND;
    }
    *out = ntohl(reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr.s_addr);
    ::freeaddrinfo(res);
    return 0;
}

// ---- table ------------------------------------------------------------------------

int Processor::socket_open(int16_t domain, int16_t type, int16_t protocol) {
    if (domain != SL_AF_INET) return SL_EINVAL;
    Socket::Kind kind;
    // Protocol 0 picks the plain protocol of the type. TLS has to be asked for by SL_SEC_SOCKET on
    // a stream socket; other pairs are refused before a slot is looked for.
    if (type == SL_SOCK_DGRAM && (protocol == SL_IPPROTO_UDP || protocol == 0))
        kind = Socket::Kind::Udp;
    else if (type == SL_SOCK_STREAM && (protocol == SL_IPPROTO_TCP || protocol == 0))
        kind = Socket::Kind::Tcp;
    else if (type == SL_SOCK_STREAM && protocol == SL_SEC_SOCKET)
        kind = Socket::Kind::Tls;
    else
        return SL_EINVAL;
    std::lock_guard<std::mutex> g(mu_);
    if (!running_locked()) return SL_ERROR_NOT_RUNNING;
    int slot = -1;
    // The lowest free slot wins, so a number just closed can come back at once: with 0 and 2 in
    // use, the next socket is 1.
    for (int i = 0; i < kSocketCount && slot < 0; ++i)
        if (!sockets_[static_cast<size_t>(i)]) slot = i;
    if (slot < 0) return SL_ENSOCK;
    auto s = std::make_shared<Socket>();
    s->kind = kind;
    s->abort_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Returning here or below drops s, whose destructor closes whatever was opened; the table and
    // the counter are still untouched.
    if (s->abort_fd < 0) return SL_ENOMEM;
    int host_type = kind == Socket::Kind::Udp ? SOCK_DGRAM : SOCK_STREAM;
    // Non-blocking, so that waiting happens in wait_fd, where a deadline and an abort can end it.
    s->fd = ::socket(AF_INET, host_type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s->fd < 0) return SL_ENOMEM;
    if (host_type == SOCK_STREAM) {
        // Each send leaves at once, as from the chip. With Nagle a small record held for
        // the peer's delayed ACK costs 40 ms (the handshake's last flight, a request sent
        // field by field).
        int one = 1;
        ::setsockopt(s->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ++open_host_sockets;
    sockets_[static_cast<size_t>(slot)] = std::move(s);
    return slot;
}

// Empties the slot under mu_ first, so new commands get SL_EBADF while those already running keep
// the socket through their own reference.
int Processor::socket_close(int16_t sd) {
    std::shared_ptr<Socket> s;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!running_locked()) return SL_ERROR_NOT_RUNNING;
        if (sd < 0 || sd >= kSocketCount || !sockets_[static_cast<size_t>(sd)]) return SL_EBADF;
        s = std::move(sockets_[static_cast<size_t>(sd)]);
    }
    if (s->tls) {
        // Only tries the lock: a read or write in progress holds tls_io, and waiting for it would
        // delay the abort below that is meant to wake it. In that case the closing TLS message is
        // left out.
        std::unique_lock<std::mutex> io(s->tls_io, std::try_to_lock);
        if (io.owns_lock()) s->tls->close_notify();
    }
    // Wakes any command still blocked on it; the host socket goes with its last user.
    s->abort();
    return 0;
}

// The options only change fields of the Socket; no host socket option is set. The TLS ones are
// refused on other kinds and take effect at connect, which copies tls_params.
int Processor::set_sock_opt(int16_t sd, int16_t level, int16_t name, const void *value, SlSocklen_t len) {
    int err = 0;
    std::shared_ptr<Socket> s;
    double ms_per_ms = 1.0;
    {
        std::lock_guard<std::mutex> g(mu_);
        s = socket_for(sd, &err);
        if (!s) return err;
        // The factor is fetched while mu_ is held and applied later under s->m, so the two locks
        // are not held together.
        ms_per_ms = scaled(1.0);
    }
    InFlight done(*this);
    if (level != SL_SOL_SOCKET || !value) return SL_EINVAL;
    std::lock_guard<std::mutex> g(s->m);
    bool secure = s->kind == Socket::Kind::Tls;
    switch (name) {
        case SL_SO_RCVTIMEO: {
            if (len < sizeof(SlTimeval_t)) return SL_EINVAL;
            SlTimeval_t tv;
            std::memcpy(&tv, value, sizeof tv);
            if (tv.tv_sec < 0 || tv.tv_usec < 0 || tv.tv_usec >= 1000000) return SL_EINVAL;
            // Kept in unscaled milliseconds, 1 s and 250000 us giving 1250; the receive calls
            // scale it at each use. Zero means no time-out there.
            s->rcv_timeout_ms = tv.tv_sec * 1000.0 + tv.tv_usec / 1000.0;
            return 0;
        }
        case SL_SO_NONBLOCKING: {
            if (len < 1) return SL_EINVAL;
            const uint8_t on = *static_cast<const uint8_t *>(value);
            if (on > 1) return SL_EINVAL;
            s->nonblocking = on == 1;
            return 0;
        }
        case SL_SO_RCVDEADLINE: {
            if (len < sizeof(SlTimeval_t)) return SL_EINVAL;
            SlTimeval_t tv;
            std::memcpy(&tv, value, sizeof tv);
            if (tv.tv_sec < 0 || tv.tv_usec < 0 || tv.tv_usec >= 1000000) return SL_EINVAL;
            const double ms = tv.tv_sec * 1000.0 + tv.tv_usec / 1000.0;
            // Unlike the time-out, this is a fixed point in time that starts now, so it is scaled
            // here. With a time scale of 0.1, 5 s ends 500 ms from now. It covers all later stream
            // receives until set again, and zero removes it.
            s->rcv_deadline = ms > 0 ? Deadline::after_ms(ms * ms_per_ms) : Deadline::never();
            return 0;
        }
        case SL_SO_SECMETHOD: {
            if (!secure || len < 1) return SL_EINVAL;
            uint8_t m = *static_cast<const uint8_t *>(value);
            if (!tls_method_supported(m)) return SL_EINVAL;
            s->tls_params.method = m;
            return 0;
        }
        case SL_SO_SECURE_MASK: {
            if (!secure || len < sizeof(uint32_t)) return SL_EINVAL;
            uint32_t mask;
            std::memcpy(&mask, value, sizeof mask);
            if (!tls_mask_supported(mask)) return SL_EINVAL;
            s->tls_params.mask = mask;
            return 0;
        }
        case SL_SO_SECURE_FILES_CA_FILE_NAME: {
            if (!secure) return SL_EINVAL;
            std::string file = bounded_text(value, len);
            if (!tls_ca_name_acceptable(file)) return SL_EINVAL;
            s->tls_params.ca_file = file;
            return 0;
        }
        case SL_SO_SECURE_DOMAIN_NAME: {
            if (!secure) return SL_EINVAL;
            std::string host = bounded_text(value, len);
            // The same rule as for a look-up, so an empty name is refused here too.
            if (!host_name_acceptable(host)) return SL_EINVAL;
            s->tls_params.server_name = host;
            return 0;
        }
        default:
            return SL_EINVAL;
    }
}

// ---- addressing -------------------------------------------------------------------

int Processor::ensure_bound(Socket &s, bool world) {
    if (s.bound) return 0;
    uint32_t local = world ? INADDR_LOOPBACK : INADDR_ANY;
    sockaddr_in a = host_address(local, 0);
    if (::bind(s.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return socket_error(errno);
    s.bound = true;
    return 0;
}

int Processor::bind(int16_t sd, const SlSockAddr_t *addr, int16_t len) {
    int err = 0;
    std::shared_ptr<Socket> s;
    bool world;
    {
        std::lock_guard<std::mutex> g(mu_);
        s = socket_for(sd, &err);
        if (!s) return err;
        world = has_world_;
    }
    InFlight done(*this);
    uint32_t address;
    uint16_t port;
    if (!read_address(addr, len, &address, &port)) return SL_EINVAL;
    std::lock_guard<std::mutex> g(s->m);
    if (s->bound) {
        // The chip lets a socket bind after its first send; the host socket is bound by
        // then, so "any address, any port" is already true.
        return (port == 0 && address == 0) ? 0 : SL_EINVAL;
    }
    // In a world the device's addresses are not the host's: stay on loopback.
    uint32_t local = world ? INADDR_LOOPBACK : address;
    // The port asked for is used as it is, also in a world; only the address is replaced there.
    sockaddr_in a = host_address(local, port);
    if (::bind(s->fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return socket_error(errno);
    s->bound = true;
    return 0;
}

// Runs in stages: copy what is needed under mu_ and s->m, load the CA file, connect the host
// socket, do the handshake, and set connected last. No wait happens under mu_ or s->m, so close
// and other commands can get in.
int Processor::connect(int16_t sd, const SlSockAddr_t *addr, int16_t len) {
    int err = 0;
    std::shared_ptr<Socket> s;
    {
        std::lock_guard<std::mutex> g(mu_);
        s = socket_for(sd, &err);
        if (!s) return err;
    }
    InFlight done(*this);
    uint32_t address;
    uint16_t port;
    if (!read_address(addr, len, &address, &port)) return SL_EINVAL;
    uint16_t host_port;
    double limit_ms;
    std::string fs_root;
    Peer peer;
    int64_t device_seconds = 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!network_up()) return SL_ENOTCONN;
        // In a world each service listens on some host port, so the device's port is translated; 0
        // stands for a service without one.
        host_port = has_world_ ? world_.to_loopback_port(address, port) : port;
        if (has_world_) {
            peer.world_dir = config_.world_dir;
            for (const HostEntry &h : world_.hosts)
                if (h.address == address) {
                    peer.name = h.name;
                    break;
                }
        }
        peer.address = address;
        peer.port = port;
        // At a time scale of 0.01 the 30000 ms become 300 and are raised to the floor of 1000; at
        // scale 1 they stay 30000.
        limit_ms = std::max(kFloorMs, scaled(kConnectLimitMs));
        // A certificate's validity by the device's clock, as the chip's processor has it.
        const int64_t ms = clock_now_ms();
        // Rounds down for times before 1970 too, where plain division would round towards zero:
        // -1500 ms gives -(2499 / 1000) = -2 and -1000 ms gives -1.
        device_seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
        fs_root = config_.state_dir.empty() ? std::string()
                                            : (std::filesystem::path(config_.state_dir) / "fs").string();
    }
    TlsParams params;
    {
        std::lock_guard<std::mutex> g(s->m);
        // A failed handshake is final for the socket: the firmware has to close it and open
        // another to try again.
        if (s->connected || s->failed) return SL_EALREADY;
        params = s->tls_params;
    }
    params.device_seconds = device_seconds;
    // A service of the world that is not running has no port yet.
    if (host_port == 0) {
        log_unreachable(peer, "the service has no port yet");
        return SL_ECONNREFUSED;
    }
    sockaddr_in a = host_address(address, host_port);
    // Connecting a datagram socket sends nothing; it fixes the peer and gives the socket a local
    // address. Hence bound is set as well, so that ensure_bound does not bind a second time.
    if (s->kind == Socket::Kind::Udp) {
        if (::connect(s->fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return socket_error(errno);
        std::lock_guard<std::mutex> g(s->m);
        s->bound = s->connected = true;
        s->peer_address = address;
        s->peer_port = port;
        return 0;
    }

    std::unique_ptr<TlsSession> tls;
    if (s->kind == Socket::Kind::Tls) {
        // The trust anchor is read before any traffic: without it nothing could be verified.
        if (params.ca_file.empty()) return SL_ESECBADCAFILE;
        // The session stays local until its handshake has succeeded, so the send and receive calls
        // cannot find a half-made one in s->tls.
        tls = std::make_unique<TlsSession>();
        int r = fs_root.empty() ? SL_ESECBADCAFILE : tls->load_ca(fs_root, params.ca_file);
        if (r < 0) {
            log_ca_problem(peer, fs_root, params.ca_file);
            return r;
        }
        reasons().clear("ca file");
    }

    // One deadline for the TCP connect and the handshake together: if the connect takes 10 s of
    // 30, the handshake has 20 left.
    Deadline deadline = Deadline::after_ms(limit_ms);
    if (::connect(s->fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (errno != EINPROGRESS) {
            // Saved first because building and logging the message may change errno.
            const int e = errno;
            log_unreachable(peer, std::string("connect: ") + std::strerror(e));
            return socket_error(e);
        }
        Wait w = wait_fd(s->fd, POLLOUT, s->abort_fd, deadline);
        // An abort means that the descriptor was closed or the processor stopped during the wait,
        // so the firmware gets the status of a bad descriptor.
        if (w == Wait::Aborted) return SL_EBADF;
        if (w == Wait::TimedOut) {
            log_unreachable(peer, "connect timed out");
            return SL_ETIMEDOUT;
        }
        // A writable socket only tells that the attempt is over. Whether it succeeded is in
        // SO_ERROR, where 0 means connected.
        int so = 0;
        socklen_t sl = sizeof so;
        ::getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &so, &sl);
        if (so != 0) {
            log_unreachable(peer, std::string("connect: ") + std::strerror(so));
            return socket_error(so);
        }
    }
    log_reached(peer);
    if (tls) {
        // Held for the whole handshake. Where both are needed, tls_io is taken before s->m, as
        // below; keep that order to avoid a deadlock.
        std::lock_guard<std::mutex> io(s->tls_io);
        std::string why;
        int r = tls->handshake(s->fd, s->abort_fd, deadline, params, &why);
        // Said beside the console, also without --trace: the firmware prints only
        // the connect's status.
        if (r < 0 && !why.empty()) reasons().say("tls " + peer.topic(), "TLS with " + peer.text() + " refused: " + why);
        // Has its own topic beside the peer's, because log_reached has just cleared that one: the
        // peer answers, yet TLS with it may still be refused.
        if (r == 0) reasons().clear("tls " + peer.topic());
        if (r < 0) {
            ::shutdown(s->fd, SHUT_RDWR);
            std::lock_guard<std::mutex> g(s->m);
            s->failed = true;
            return r;
        }
        s->tls = std::move(tls);
    }
    // connected is set after s->tls is in place, since stream_send and stream_recv test connected
    // first and then use the session.
    std::lock_guard<std::mutex> g(s->m);
    s->bound = s->connected = true;
    s->peer_address = address;
    s->peer_port = port;
    return 0;
}

// ---- data -------------------------------------------------------------------------

int Processor::udp_send(Socket &s, const void *buf, int16_t len, uint32_t address, uint16_t port) {
    uint16_t host_port;
    bool world;
    {
        std::lock_guard<std::mutex> g(mu_);
        world = has_world_;
        host_port = world ? world_.to_loopback_port(address, port) : port;
    }
    {
        std::lock_guard<std::mutex> g(s.m);
        // Binds even if the datagram is dropped just below, so a socket has a local port after its
        // first send in either case.
        int r = ensure_bound(s, world);
        if (r < 0) return r;
    }
    if (host_port == 0) return len;  // nobody listens: the datagram is lost, as on the air
    sockaddr_in a = host_address(address, host_port);
    // A fixed second, not scaled: it only covers a full send buffer on the host.
    Deadline deadline = Deadline::after_ms(kFloorMs);
    for (;;) {
        ssize_t n = ::sendto(s.fd, buf, static_cast<size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL,
                             reinterpret_cast<sockaddr *>(&a), sizeof a);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return socket_error(errno);
        Wait w = wait_fd(s.fd, POLLOUT, s.abort_fd, deadline);
        if (w == Wait::Aborted) return SL_EBADF;
        if (w == Wait::TimedOut) return SL_ETIMEDOUT;
    }
}

int Processor::udp_recv(Socket &s, void *buf, int16_t len, SlSockAddr_t *from, SlSocklen_t *from_len) {
    double timeout;
    {
        std::lock_guard<std::mutex> g(s.m);
        timeout = s.rcv_timeout_ms;
    }
    Deadline deadline = Deadline::never();
    std::string world_dir;
    {
        std::lock_guard<std::mutex> g(mu_);
        // A time-out of zero leaves the deadline at never; the wait then ends with a datagram, an
        // error or an abort.
        if (timeout > 0) deadline = Deadline::after_ms(scaled(timeout));
        if (has_world_) world_dir = config_.world_dir;
    }
    for (;;) {
        Wait w = wait_fd(s.fd, POLLIN, s.abort_fd, deadline);
        if (w == Wait::Aborted) return SL_EBADF;
        if (w == Wait::TimedOut) {
            // A silent server is the world's to choose; a world that is not running is not.
            if (!world_dir.empty()) {
                if (std::string why = world_not_running(world_dir); !why.empty()) reasons().say("world", why);
            }
            return SL_EAGAIN;
        }
        sockaddr_in a{};
        socklen_t al = sizeof a;
        ssize_t n = ::recvfrom(s.fd, buf, static_cast<size_t>(len), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&a), &al);
        if (n < 0) {
            // Readiness is no promise: the datagram may be gone by the time it is read. The loop
            // waits again with the same deadline, so retries do not extend the time-out.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return socket_error(errno);
        }
        if (from && from_len) {
            uint32_t address = ntohl(a.sin_addr.s_addr);
            uint16_t port = ntohs(a.sin_port);
            {
                std::lock_guard<std::mutex> g(mu_);
                // The reverse of the translation when sending, so the firmware sees the service's
                // device port and not the host port behind it.
                if (has_world_) port = world_.to_device_port(address, port);
            }
            SlSockAddrIn_t in;
            std::memset(&in, 0, sizeof in);
            in.sin_family = SL_AF_INET;
            in.sin_port = htons(port);
            in.sin_addr.s_addr = htonl(address);
            // Copies no more than the caller has room for, while the length handed back is that of
            // the full structure.
            std::memcpy(from, &in, std::min<size_t>(*from_len, sizeof in));
            *from_len = sizeof in;
        }
        return static_cast<int>(n);
    }
}

std::shared_ptr<Socket> Processor::use_socket(int16_t sd, int *error) {
    std::lock_guard<std::mutex> g(mu_);
    return socket_for(sd, error);
}

// On a stream socket the destination is ignored and the call acts as send. On UDP a missing
// destination means the peer set by connect, and without one the call is refused.
int Processor::send_to(int16_t sd, const void *buf, int16_t len, const SlSockAddr_t *to, SlSocklen_t to_len) {
    int err = 0;
    std::shared_ptr<Socket> s = use_socket(sd, &err);
    if (!s) return err;
    InFlight done(*this);
    if (s->kind != Socket::Kind::Udp) return stream_send(*s, buf, len);
    if (len < 0 || (!buf && len > 0)) return SL_EINVAL;
    uint32_t address;
    uint16_t port;
    if (!to) {
        std::lock_guard<std::mutex> g(s->m);
        if (!s->connected) return SL_EINVAL;
        address = s->peer_address;
        port = s->peer_port;
    } else if (!read_address(to, to_len, &address, &port)) {
        return SL_EINVAL;
    }
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!network_up()) return SL_ENOTCONN;
    }
    return udp_send(*s, buf, len, address, port);
}

int Processor::recv_from(int16_t sd, void *buf, int16_t len, SlSockAddr_t *from, SlSocklen_t *from_len) {
    int err = 0;
    std::shared_ptr<Socket> s = use_socket(sd, &err);
    if (!s) return err;
    InFlight done(*this);
    // For stream sockets from and from_len are left as they were.
    if (s->kind != Socket::Kind::Udp) return stream_recv(*s, buf, len);
    if (len <= 0 || !buf) return SL_EINVAL;
    // At least 8 bytes are asked for, the same minimum read_address sets for incoming addresses.
    if (from && (!from_len || *from_len < 8)) return SL_EINVAL;
    return udp_recv(*s, buf, len, from, from_len);
}

int Processor::send(int16_t sd, const void *buf, int16_t len) {
    int err = 0;
    std::shared_ptr<Socket> s = use_socket(sd, &err);
    if (!s) return err;
    InFlight done(*this);
    return stream_send(*s, buf, len);
}

int Processor::recv(int16_t sd, void *buf, int16_t len) {
    int err = 0;
    std::shared_ptr<Socket> s = use_socket(sd, &err);
    if (!s) return err;
    InFlight done(*this);
    return stream_recv(*s, buf, len);
}

// Also serves UDP sockets that were connected. Lengths are checked first, then the connection,
// then the network, so a zero-length send on a dead connection still reports the error.
int Processor::stream_send(Socket &s, const void *buf, int16_t len) {
    if (len < 0 || (!buf && len > 0)) return SL_EINVAL;
    bool connected;
    uint32_t address;
    uint16_t port;
    {
        std::lock_guard<std::mutex> g(s.m);
        connected = s.connected;
        address = s.peer_address;
        port = s.peer_port;
    }
    if (!connected) return SL_ENOTCONN;
    double limit_ms;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!network_up()) return SL_ENOTCONN;
        limit_ms = std::max(kFloorMs, scaled(kSendLimitMs));
    }
    // Ends here for UDP as well, so no empty datagram leaves this way, while send_to does pass one
    // on.
    if (len == 0) return 0;
    if (s.kind == Socket::Kind::Udp) return udp_send(s, buf, len, address, port);
    Deadline deadline = Deadline::after_ms(limit_ms);
    if (s.kind == Socket::Kind::Tls) {
        std::lock_guard<std::mutex> io(s.tls_io);
        if (!s.tls) return SL_ENOTCONN;
        return s.tls->write(buf, static_cast<size_t>(len), deadline);
    }
    const char *p = static_cast<const char *>(buf);
    size_t sent = 0;
    // Returns the full length or an error, no short count on plain TCP. Of 1000 bytes the host may
    // take 600; the next round offers the other 400 under the same deadline. After an error, part
    // of the data may already have left.
    while (sent < static_cast<size_t>(len)) {
        ssize_t n = ::send(s.fd, p + sent, static_cast<size_t>(len) - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return socket_error(errno);
        Wait w = wait_fd(s.fd, POLLOUT, s.abort_fd, deadline);
        if (w == Wait::Aborted) return SL_EBADF;
        if (w == Wait::TimedOut) return SL_ETIMEDOUT;
    }
    return len;
}

int Processor::stream_recv(Socket &s, void *buf, int16_t len) {
    if (len <= 0 || !buf) return SL_EINVAL;
    if (s.kind == Socket::Kind::Udp) return udp_recv(s, buf, len, nullptr, nullptr);
    double timeout;
    bool connected;
    bool nonblocking;
    Deadline overall = Deadline::never();
    {
        std::lock_guard<std::mutex> g(s.m);
        timeout = s.rcv_timeout_ms;
        connected = s.connected;
        overall = s.rcv_deadline;
        nonblocking = s.nonblocking;
    }
    if (!connected) return SL_ENOTCONN;
    // Checked before reading, so once the overall deadline has passed, data already waiting is not
    // delivered either.
    if (overall.expired()) return SL_ETIMEDOUT;
    Deadline deadline = Deadline::never();
    {
        std::lock_guard<std::mutex> g(mu_);
        if (timeout > 0) deadline = Deadline::after_ms(scaled(timeout));
    }
    // Replaces the receive time-out by a deadline that is due at once, so the wait becomes a
    // single look at the socket.
    if (nonblocking) deadline = Deadline::after_ms(0);
    // With a time-out of 5 s and 2 s left overall, the wait ends after 2 s and timed_out gives
    // SL_ETIMEDOUT; with 8 s left it ends after 5 s with SL_EAGAIN.
    deadline = Deadline::earlier(deadline, overall);
    // A wait cut short by the overall deadline says so, apart from a plain time-out.
    auto timed_out = [&overall] { return overall.expired() ? SL_ETIMEDOUT : SL_EAGAIN; };
    if (s.kind == Socket::Kind::Tls) {
        std::lock_guard<std::mutex> io(s.tls_io);
        if (!s.tls) return SL_ENOTCONN;
        const int n = s.tls->read(buf, static_cast<size_t>(len), deadline);
        // The session reports an expired wait as SL_EAGAIN without knowing which limit ended it,
        // so that is decided here; other results pass through.
        return n == SL_EAGAIN ? timed_out() : n;
    }
    for (;;) {
        Wait w = wait_fd(s.fd, POLLIN, s.abort_fd, deadline);
        if (w == Wait::Aborted) return SL_EBADF;
        if (w == Wait::TimedOut) return timed_out();
        ssize_t n = ::recv(s.fd, buf, static_cast<size_t>(len), MSG_DONTWAIT);
        // Zero means that the peer has ended its side of the stream; len is above zero here, so it
        // cannot stand for an empty request.
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return socket_error(errno);
    }
}

}  // namespace hostnetproc::detail
