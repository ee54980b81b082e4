/*
 * Answers NTP client datagrams over UDP from a single thread, asking for the current clock and
 * reply mode anew with each datagram. serve() waits on the socket, ntp_reply() builds the packet
 * or declines, and the outcome is logged. The constructor binds both sockets, so port() is valid
 * before start(). stop() sets stop_ and then wakes the poll through an eventfd, which has to
 * happen before the join or the thread could wait on a quiet socket for good.
 */
#include "ntp_responder.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace world {

namespace {

constexpr int64_t kUnixToNtp = 2208988800LL;
constexpr size_t kPacket = 48;

// Writes network byte order by shifting, whatever the host's own order: 0x01020304 becomes the
// bytes 01 02 03 04.
void put32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void put_stamp(uint8_t *p, NtpTimestamp t) {
    put32(p, t.seconds);
    put32(p + 4, t.fraction);
}

// Port 0 lets the kernel pick a free port, which local_port() reads back. The caller owns the
// returned descriptor and must close it.
int bind_udp(const std::string &address) {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) throw std::runtime_error(std::string("NTP socket: ") + std::strerror(errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = 0;
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
        ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        // The text is taken before close(), which may change errno.
        std::string why = std::strerror(errno);
        ::close(s);
        throw std::runtime_error("NTP bind to " + address + ": " + why);
    }
    return s;
}

uint16_t local_port(int s) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &n);
    return ntohs(a.sin_port);
}

}  // namespace

NtpTimestamp read_ntp_clock(const NtpClock &clock) {
    if (clock.kind == NtpClock::Kind::fixed) return {static_cast<uint32_t>(clock.value), 0};
    using namespace std::chrono;
    auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    int64_t secs = us / 1'000'000 + kUnixToNtp;
    int64_t frac_us = us % 1'000'000;
    if (clock.kind == NtpClock::Kind::offset) secs += clock.value;
    NtpTimestamp t;
    t.seconds = static_cast<uint32_t>(static_cast<uint64_t>(secs));  // wraps into the current era
    // Microseconds become units of 1/2^32 s: 500,000 gives 2,147,483,648, exactly half the range.
    // The value is below 2^20, so the shift by 32 stays inside 64 bits.
    t.fraction = static_cast<uint32_t>((static_cast<uint64_t>(frac_us) << 32) / 1'000'000);
    return t;
}

std::optional<std::vector<uint8_t>> ntp_reply(const uint8_t *request, size_t length, NtpMode mode,
                                              NtpTimestamp received, NtpTimestamp transmit) {
    // Only well-formed client requests get an answer, as from a real server.
    if (length < kPacket || (request[0] & 0x07) != 3) return std::nullopt;
    if (mode == NtpMode::silent) return std::nullopt;

    std::vector<uint8_t> r(kPacket, 0);
    // The first byte packs leap (2 bits), version (3) and mode (3). A request of 0x1B is version
    // 3, mode 3; the normal reply is 3 << 3 | 4 = 0x1C, and leap3 makes it 0xDC.
    const uint8_t version = (request[0] >> 3) & 0x07;
    const uint8_t leap = mode == NtpMode::leap3 ? 3 : 0;
    const uint8_t reply_mode = mode == NtpMode::wrong_mode ? 3 : 4;
    r[0] = static_cast<uint8_t>(leap << 6 | version << 3 | reply_mode);
    r[1] = mode == NtpMode::kiss_o_death ? 0 : 2;
    r[2] = request[2] != 0 ? request[2] : 6;  // poll
    r[3] = 0xEC;                                // precision, about a microsecond
    put32(&r[4], 0x00000100);                   // root delay 1/256 s
    put32(&r[8], 0x00000200);                   // root dispersion
    if (mode == NtpMode::kiss_o_death)
        std::memcpy(&r[12], "RATE", 4);
    else
        put32(&r[12], 0x7F000001);  // upstream: 127.0.0.1
    // The reference time claims a last clock update 64 s before the reply; unsigned arithmetic
    // wraps if that crosses the start of an era.
    NtpTimestamp reference = transmit;
    reference.seconds -= 64;
    put_stamp(&r[16], reference);
    std::memcpy(&r[24], request + 40, 8);  // originate = the client's transmit timestamp
    // Inverting every bit guarantees a mismatch with what the client sent, even for an all-zero
    // timestamp.
    if (mode == NtpMode::wrong_origin)
        for (size_t i = 24; i < 32; ++i) r[i] = static_cast<uint8_t>(~r[i]);
    put_stamp(&r[32], received);
    put_stamp(&r[40], transmit);
    // 40 bytes end just before the transmit timestamp, so the reply lacks the field a client needs
    // most.
    if (mode == NtpMode::short_reply) r.resize(40);
    return r;
}

NtpResponder::NtpResponder(const Paths &paths, const std::string &address, Log &log)
    : log_(log),
      mode_(paths.ntp_mode(), NtpMode::normal,
            [](std::string_view t) {
                auto w = split_words(t);
                return w.size() == 1 ? parse_ntp_mode(w[0]) : std::nullopt;
            }),
      clock_(paths.ntp_clock(), NtpClock{}, [](std::string_view t) { return parse_ntp_clock(split_words(t)); }) {
    sock_ = bind_udp(address);
    // A constructor that throws never gets its destructor run, so the first socket has to be
    // closed here.
    try {
        other_sock_ = bind_udp(address);
    } catch (...) {
        ::close(sock_);
        throw;
    }
    port_ = local_port(sock_);
    // A failed eventfd is tolerated: wake_ stays negative and serve() polls with a timeout
    // instead.
    wake_ = ::eventfd(0, EFD_CLOEXEC);
}

NtpResponder::~NtpResponder() {
    stop();
    if (wake_ >= 0) ::close(wake_);
    if (sock_ >= 0) ::close(sock_);
    if (other_sock_ >= 0) ::close(other_sock_);
}

void NtpResponder::start() {
    thread_ = std::thread([this] { serve(); });
}

// May be called again, as the destructor does after an explicit stop. stop_ is never cleared, so a
// later start() would yield a thread that ends at once.
void NtpResponder::stop() {
    stop_ = true;
    if (wake_ >= 0) (void)::eventfd_write(wake_, 1);
    if (thread_.joinable()) thread_.join();
}

void NtpResponder::serve() {
    uint8_t buf[512];
    while (!stop_) {
        pollfd p[2] = {{sock_, POLLIN, 0}, {wake_, POLLIN, 0}};
        // With an eventfd the wait has no time limit; without one it ends every 100 ms to look at
        // stop_. A wake-up from the eventfd alone leaves p[0] unreadable, so the loop goes back to
        // its stop_ test.
        if (::poll(p, wake_ >= 0 ? 2 : 1, wake_ >= 0 ? -1 : 100) <= 0 || !(p[0].revents & POLLIN)) continue;
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        ssize_t n = ::recvfrom(sock_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
        if (n < 0) continue;
        // One copy serves both timestamps and the log line, so a setting changed in between cannot
        // mix two clocks in one reply.
        const NtpClock clock = clock_.get();
        const NtpTimestamp received = read_ntp_clock(clock);
        const NtpMode mode = mode_.get();
        auto reply = ntp_reply(buf, static_cast<size_t>(n), mode, received, read_ntp_clock(clock));
        char who[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &from.sin_addr, who, sizeof who);
        std::string peer = std::string(who) + ":" + std::to_string(ntohs(from.sin_port));
        if (!reply) {
            log_.line("ntp", "no answer to " + std::to_string(n) + " bytes from " + peer + " (" + to_text(mode) + ")");
            continue;
        }
        // The second socket has its own port, so the reply comes from a port the client never
        // asked.
        int out = mode == NtpMode::wrong_port ? other_sock_ : sock_;
        ::sendto(out, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr *>(&from), from_len);
        log_.line("ntp", "answered " + peer + " (" + to_text(mode) + ", " + to_text(clock) + ")");
    }
}

}  // namespace world
