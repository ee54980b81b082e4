// The least a press's work costs on this machine: the door bell's exchanges (one SNTP
// request, one TLS 1.2 connection with AES256-SHA verified against the world's CA, the
// token request, the SMS post) done by a plain client in one process, with the same TLS
// library as our network processor. Also the parts: a bare loopback UDP round trip, the
// NTP responder's round trip, the TLS set-up and the handshake.
//
//   press_floor_probe --world W    (commands on standard input, see main)
//
// Client id, secret, recipient, message and paths come from the environment
// (BENCH_CLIENT_ID, BENCH_CLIENT_SECRET, BENCH_RECIPIENT, BENCH_MESSAGE, BENCH_TOKEN_PATH,
// BENCH_SMS_TARGET), never from the command line, and are never printed. Each command is
// answered with one JSON line, times in microseconds; a run's start is CLOCK_REALTIME in
// ns so that the caller can compare it with the gateway's receipt of the SMS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <nlohmann/json.hpp>

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Applies to each step separately: a UDP exchange, the connect with its handshake, one write, one
// response.
constexpr auto kIoLimit = std::chrono::seconds(5);

// Derives from std::runtime_error so that the handlers in main, which catch std::exception, turn
// it into an error line or exit status 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Uses the steady clock, so setting the system time during a run does not distort a duration.
double us_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

long long realtime_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::string env_or(const char *name, const char *fallback) {
    const char *v = std::getenv(name);
    // A variable that is set but empty counts as unset.
    return v && *v ? v : fallback;
}

struct Endpoint {
    std::string name;
    sockaddr_in addr{};
};

// Finds the first host with the given service. device_port is the port the device would use, such
// as "123"; the world file maps it to the port really open on this machine. A missing key makes
// the JSON library throw, which ends the probe in main before it takes a command.
Endpoint service_of(const json &world, const std::string &service, const std::string &device_port) {
    for (const json &h : world.at("hosts")) {
        if (h.value("service", "") != service) continue;
        Endpoint e;
        e.name = h.at("name").get<std::string>();
        e.addr.sin_family = AF_INET;
        if (inet_pton(AF_INET, h.at("address").get<std::string>().c_str(), &e.addr.sin_addr) != 1)
            throw Failure(service + ": bad address in world.json");
        const int port = h.at("ports").at(device_port).get<int>();
        if (port <= 0 || port > 65535) throw Failure(service + ": the world is not running (no real port)");
        e.addr.sin_port = htons(static_cast<uint16_t>(port));
        return e;
    }
    throw Failure("world.json has no " + service + " service");
}

// Owns one descriptor and closes it on every way out of a scope, exceptions included. Copying is
// deleted because two owners would close the same number twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {
        if (fd_ < 0) throw Failure(std::string("socket: ") + std::strerror(errno));
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Waits for fd to be ready; false when the limit passed.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Worked out afresh on each round, so an interrupted poll does not extend the total wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        // The cast above drops the fraction of a millisecond; adding one makes poll sleep past the
        // deadline instead of waking just short of it. A result of 0 goes round again and is
        // caught by the check on left.
        int n = ::poll(&p, 1, static_cast<int>(left) + 1);
        // An error or hang-up on the descriptor also counts as ready; the caller's next socket
        // call then reports it.
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) throw Failure(std::string("poll: ") + std::strerror(errno));
    }
}

// ---- UDP --------------------------------------------------------------------------

// One datagram out, one back; the reply must come from where the request went.
double udp_exchange(int fd, const sockaddr_in &to, unsigned char *buf, size_t len) {
    // Taken before the send, so the cost of sendto is part of the round trip.
    const auto t0 = Clock::now();
    if (::sendto(fd, buf, len, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) != static_cast<ssize_t>(len))
        throw Failure(std::string("sendto: ") + std::strerror(errno));
    const auto deadline = t0 + kIoLimit;
    for (;;) {
        if (!wait_ready(fd, POLLIN, deadline)) throw Failure("no UDP reply within 5 s");
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        // buf serves as request and reply, so the request is gone after this. MSG_DONTWAIT matters
        // because poll can announce a datagram that the kernel then drops; the call returns EAGAIN
        // and the wait resumes under the same deadline.
        ssize_t n = ::recvfrom(fd, buf, len, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fl);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n < 0) throw Failure(std::string("recvfrom: ") + std::strerror(errno));
        // Datagrams from elsewhere or of another length are passed over, without resetting the
        // deadline.
        if (from.sin_addr.s_addr == to.sin_addr.s_addr && from.sin_port == to.sin_port &&
            static_cast<size_t>(n) == len)
            return us_since(t0);
    }
}

// The bare loopback round trip: an echo thread of our own, 48-byte datagrams.
std::vector<double> loopback_rtt(int samples) {
    Fd echo(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in at is still 0, so the kernel picks a free one; getsockname then writes it into
    // at, which the client below uses as its destination.
    if (::bind(echo.get(), reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) throw Failure("bind echo");
    socklen_t al = sizeof at;
    ::getsockname(echo.get(), reinterpret_cast<sockaddr *>(&at), &al);
    std::atomic<bool> stop{false};
    std::thread t([&] {
        unsigned char b[64];
        while (!stop) {
            pollfd p{echo.get(), POLLIN, 0};
            // The 200 ms limit is what lets the thread notice stop when no datagram arrives.
            if (::poll(&p, 1, 200) <= 0) continue;
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            ssize_t n = ::recvfrom(echo.get(), b, sizeof b, 0, reinterpret_cast<sockaddr *>(&from), &fl);
            if (n > 0) ::sendto(echo.get(), b, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from), fl);
        }
    });
    std::vector<double> out;
    try {
        Fd c(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        unsigned char b[48] = {0x1b};
        // The buffer needs no refill between samples, because the echo puts the same 48 bytes
        // back.
        for (int i = 0; i < samples; ++i) out.push_back(udp_exchange(c.get(), at, b, sizeof b));
    } catch (...) {
        // The thread must be joined before the exception leaves: destroying a joinable std::thread
        // ends the process, and the lambda uses echo and stop, which live in this frame.
        stop = true;
        t.join();
        throw;
    }
    stop = true;
    t.join();
    return out;
}

// One SNTP client request (version 3, mode 3) and its server reply.
double sntp_exchange(const Endpoint &ntp) {
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    unsigned char b[48] = {0x1b};
    // The socket is opened before the timing starts, so its cost is not in the result.
    double us = udp_exchange(fd.get(), ntp.addr, b, sizeof b);
    // The low three bits are the mode, and 4 is a server: 0x1c & 7 = 4.
    if ((b[0] & 0x7) != 4) throw Failure("the NTP reply is not a server reply");
    return us;
}

// ---- TLS --------------------------------------------------------------------------

struct TlsIo {
    int fd = -1;
    // Read by both callbacks. TlsClient sets it before each step, and all sends and receives of
    // that step share it.
    Clock::time_point deadline;
};

// The send callback for mbedTLS. It waits for room in the socket itself, up to the deadline, and
// may report fewer bytes than len, in which case the library calls it again for the rest.
int bio_send(void *ctx, const unsigned char *buf, size_t len) {
    auto *io = static_cast<TlsIo *>(ctx);
    for (;;) {
        // MSG_NOSIGNAL turns a write to a connection the peer has closed into an error; otherwise
        // SIGPIPE would end the probe.
        ssize_t n = ::send(io->fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return MBEDTLS_ERR_NET_SEND_FAILED;
        if (!wait_ready(io->fd, POLLOUT, io->deadline)) return MBEDTLS_ERR_SSL_TIMEOUT;
    }
}

// The receive callback, which waits for data before it reads. A return of 0 means the peer ended
// the stream, and mbedTLS reports that to its caller as an error.
int bio_recv(void *ctx, unsigned char *buf, size_t len) {
    auto *io = static_cast<TlsIo *>(ctx);
    for (;;) {
        if (!wait_ready(io->fd, POLLIN, io->deadline)) return MBEDTLS_ERR_SSL_TIMEOUT;
        ssize_t n = ::recv(io->fd, buf, len, MSG_DONTWAIT);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR || errno == EAGAIN) continue;
        return MBEDTLS_ERR_NET_RECV_FAILED;
    }
}

std::vector<unsigned char> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure("cannot read " + path);
    // The extra parentheses round the first iterator keep this from being read as a function
    // declaration.
    std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    data.push_back(0);  // the PEM parser counts the terminator
    return data;
}

// The zero ends the list. mbedTLS keeps the pointer and not a copy, so the array has to outlive
// each configuration that uses it.
constexpr int kSuites[] = {MBEDTLS_TLS_RSA_WITH_AES_256_CBC_SHA, 0};

// What a client keeps from one connection to the next: entropy, DRBG, the parsed CA and
// the configuration (TLS 1.2 only, the one suite, the peer verified).
class TlsContext {
public:
    explicit TlsContext(const std::string &ca_file) {
        // All four contexts are initialised before anything can use them, since the seeding,
        // parsing and configuration calls below expect initialised structures.
        mbedtls_entropy_init(&entropy_);
        mbedtls_ctr_drbg_init(&drbg_);
        mbedtls_x509_crt_init(&ca_);
        mbedtls_ssl_config_init(&conf_);
        static const char pers[] = "press floor probe";
        if (mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_,
                                  reinterpret_cast<const unsigned char *>(pers), sizeof pers - 1) != 0)
            throw Failure("DRBG seed failed");
        std::vector<unsigned char> pem = read_file(ca_file);
        // A positive result counts certificates that could not be parsed, so this also refuses a
        // file that was read only in part.
        if (mbedtls_x509_crt_parse(&ca_, pem.data(), pem.size()) != 0) throw Failure("the CA does not parse");
        if (mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                        MBEDTLS_SSL_PRESET_DEFAULT) != 0)
            throw Failure("TLS configuration failed");
        // Major 3, minor 3 is how the protocol numbers TLS 1.2. Minimum and maximum are equal, so
        // no other version can be negotiated.
        mbedtls_ssl_conf_min_version(&conf_, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
        mbedtls_ssl_conf_max_version(&conf_, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
        mbedtls_ssl_conf_ciphersuites(&conf_, kSuites);
        // The handshake fails unless the server's certificate leads to the CA below and matches
        // the name given to mbedtls_ssl_set_hostname.
        mbedtls_ssl_conf_authmode(&conf_, MBEDTLS_SSL_VERIFY_REQUIRED);
        // The configuration stores pointers to ca_ and drbg_, which is why this object cannot be
        // copied and must outlive the clients made from it.
        mbedtls_ssl_conf_ca_chain(&conf_, &ca_, nullptr);
        mbedtls_ssl_conf_rng(&conf_, mbedtls_ctr_drbg_random, &drbg_);
    }
    ~TlsContext() {
        // The configuration goes first because it points to the CA and the DRBG; the DRBG in turn
        // goes before the entropy source it draws on.
        mbedtls_ssl_config_free(&conf_);
        mbedtls_x509_crt_free(&ca_);
        mbedtls_ctr_drbg_free(&drbg_);
        mbedtls_entropy_free(&entropy_);
    }
    TlsContext(const TlsContext &) = delete;
    TlsContext &operator=(const TlsContext &) = delete;
    const mbedtls_ssl_config *conf() const { return &conf_; }

private:
    mbedtls_entropy_context entropy_;
    mbedtls_ctr_drbg_context drbg_;
    mbedtls_x509_crt ca_;
    mbedtls_ssl_config conf_;
};

// The set-up our network processor does for each connection besides the handshake: a
// DRBG seeded from a long-lived entropy pool, the CA parsed from its file, the
// configuration. Measured on its own; the floor's client keeps all this instead.
double per_connection_setup_us(mbedtls_entropy_context &pool, const std::vector<unsigned char> &pem) {
    const auto t0 = Clock::now();
    mbedtls_ctr_drbg_context drbg;
    mbedtls_x509_crt ca;
    mbedtls_ssl_config conf;
    mbedtls_ssl_context ssl;
    // Everything is initialised before the first step that can fail, so the four frees below are
    // valid however far the set-up got.
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_x509_crt_init(&ca);
    mbedtls_ssl_config_init(&conf);
    mbedtls_ssl_init(&ssl);
    static const char pers[] = "press floor probe";
    // The chain stops at the first failure and leaves ok false; the error is thrown only after the
    // clean-up.
    bool ok = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &pool,
                                    reinterpret_cast<const unsigned char *>(pers), sizeof pers - 1) == 0 &&
              mbedtls_x509_crt_parse(&ca, pem.data(), pem.size()) == 0 &&
              mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                          MBEDTLS_SSL_PRESET_DEFAULT) == 0;
    if (ok) {
        mbedtls_ssl_conf_ciphersuites(&conf, kSuites);
        mbedtls_ssl_conf_ca_chain(&conf, &ca, nullptr);
        mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
        ok = mbedtls_ssl_setup(&ssl, &conf) == 0;
    }
    // The frees come before the final clock reading, so the result covers tearing down as well as
    // setting up.
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    mbedtls_x509_crt_free(&ca);
    mbedtls_ctr_drbg_free(&drbg);
    if (!ok) throw Failure("per-connection TLS set-up failed");
    return us_since(t0);
}

// A TLS session kept from one connection for the next (the resumed floor).
struct KeptSession {
    mbedtls_ssl_session session;
    bool valid = false;
    KeptSession() { mbedtls_ssl_session_init(&session); }
    ~KeptSession() { mbedtls_ssl_session_free(&session); }
    KeptSession(const KeptSession &) = delete;
    KeptSession &operator=(const KeptSession &) = delete;
};

// One connection of the floor's client. With a kept session it offers that session and
// keeps the new one after the handshake.
class TlsClient {
public:
    TlsClient(const TlsContext &ctx, const Endpoint &server, KeptSession *kept = nullptr)
        : server_(server), kept_(kept) {
        mbedtls_ssl_init(&ssl_);
        if (mbedtls_ssl_setup(&ssl_, ctx.conf()) != 0) throw Failure("TLS set-up failed");
        if (mbedtls_ssl_set_hostname(&ssl_, server_.name.c_str()) != 0) throw Failure("bad server name");
        mbedtls_ssl_set_bio(&ssl_, &io_, bio_send, bio_recv, nullptr);
        // Called for each certificate of a chain the server sends: a resumed handshake has none.
        mbedtls_ssl_set_verify(&ssl_, on_certificate, this);
        if (kept_ != nullptr && kept_->valid && mbedtls_ssl_set_session(&ssl_, &kept_->session) != 0)
            throw Failure("cannot offer the kept session");
    }
    bool resumed() const { return established_ && !chain_seen_; }
    ~TlsClient() {
        if (io_.fd >= 0) {
            if (established_) {
                io_.deadline = Clock::now() + std::chrono::milliseconds(50);
                (void)mbedtls_ssl_close_notify(&ssl_);
            }
            ::close(io_.fd);
        }
        mbedtls_ssl_free(&ssl_);
    }
    TlsClient(const TlsClient &) = delete;
    TlsClient &operator=(const TlsClient &) = delete;

    // TCP connect and the full handshake; small records go out at once, as any
    // latency-minded client sends them.
    double connect() {
        const auto t0 = Clock::now();
        io_.deadline = t0 + kIoLimit;
        io_.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (io_.fd < 0) throw Failure("socket");
        int one = 1;
        ::setsockopt(io_.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(io_.fd, reinterpret_cast<const sockaddr *>(&server_.addr), sizeof server_.addr) != 0) {
            if (errno != EINPROGRESS) throw Failure(std::string("connect: ") + std::strerror(errno));
            if (!wait_ready(io_.fd, POLLOUT, io_.deadline)) throw Failure("connect timed out");
            int err = 0;
            socklen_t el = sizeof err;
            ::getsockopt(io_.fd, SOL_SOCKET, SO_ERROR, &err, &el);
            if (err != 0) throw Failure(std::string("connect: ") + std::strerror(err));
        }
        int ret;
        do {
            ret = mbedtls_ssl_handshake(&ssl_);
        } while (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE);
        if (ret != 0) throw Failure("TLS handshake failed (" + std::to_string(ret) + ")");
        if (std::strcmp(mbedtls_ssl_get_ciphersuite(&ssl_), "TLS-RSA-WITH-AES-256-CBC-SHA") != 0)
            throw Failure("unexpected suite");
        established_ = true;
        const double us = us_since(t0);
        if (kept_ != nullptr) {
            mbedtls_ssl_session_free(&kept_->session);
            mbedtls_ssl_session_init(&kept_->session);
            kept_->valid = mbedtls_ssl_get_session(&ssl_, &kept_->session) == 0;
        }
        return us;
    }

    void write_all(const std::string &data) {
        io_.deadline = Clock::now() + kIoLimit;
        size_t done = 0;
        while (done < data.size()) {
            // One call may take only part of the data. After a WANT result done is unchanged, so
            // the call is repeated with the same arguments, as mbedTLS requires.
            int ret = mbedtls_ssl_write(&ssl_, reinterpret_cast<const unsigned char *>(data.data()) + done,
                                        data.size() - done);
            if (ret > 0)
                done += static_cast<size_t>(ret);
            else if (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE)
                throw Failure("TLS write failed");
        }
    }

    struct Response {
        int status = 0;
        std::string body;
    };

    // One HTTP/1.1 response with a Content-Length body.
    Response read_response() {
        io_.deadline = Clock::now() + kIoLimit;
        std::string in;
        size_t header_end = std::string::npos;
        size_t body_len = 0;
        unsigned char buf[4096];
        for (;;) {
            // header_end is the offset of the first body byte. With 90 bytes of header and a
            // length of 42, reading stops once 132 bytes are in.
            if (header_end != std::string::npos && in.size() >= header_end + body_len) break;
            int ret = mbedtls_ssl_read(&ssl_, buf, sizeof buf);
            if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
            // A close in mid-response ends up here as well, as 0 or as a negative code, since a
            // complete response has left the loop by then.
            if (ret <= 0) throw Failure("the gateway closed before the response ended");
            in.append(reinterpret_cast<char *>(buf), static_cast<size_t>(ret));
            // The limit is 1 MiB; the shift binds more tightly than the comparison.
            if (in.size() > 1 << 20) throw Failure("response too large");
            if (header_end == std::string::npos) {
                // Searches everything received so far, because the blank line can be split between
                // two reads.
                size_t at = in.find("\r\n\r\n");
                if (at == std::string::npos) continue;
                header_end = at + 4;
                std::string head = in.substr(0, at);
                // Header names are case-insensitive, so a lower-case copy is searched. The body is
                // later taken from the untouched original.
                for (char &c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                // The leading line break makes the match start at a header name, not in the middle
                // of another one such as x-content-length.
                size_t cl = head.find("\r\ncontent-length:");
                if (cl == std::string::npos) throw Failure("response without Content-Length");
                // 17 is the length of the search text, line break and colon included. strtoul
                // skips the space and stops at the end of the line.
                body_len = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
            }
        }
        Response r;
        if (in.compare(0, 9, "HTTP/1.1 ") != 0) throw Failure("not an HTTP/1.1 response");
        // The status code follows the 9 characters of "HTTP/1.1 ", and atoi stops at the space
        // after it: "200 OK" gives 200.
        r.status = std::atoi(in.c_str() + 9);
        // Bytes beyond the announced length are dropped, so the client must not send a second
        // request before it has read the first response.
        r.body = in.substr(header_end, body_len);
        return r;
    }

private:
    static int on_certificate(void *self, mbedtls_x509_crt *, int, uint32_t *) {
        static_cast<TlsClient *>(self)->chain_seen_ = true;
        return 0;
    }

    Endpoint server_;
    KeptSession *kept_ = nullptr;
    bool chain_seen_ = false;
    mbedtls_ssl_context ssl_;
    TlsIo io_;
    bool established_ = false;
};

struct Settings {
    // main fills these by position, so the order here and the order of its initialisers must stay
    // the same.
    std::string client_id, client_secret, recipient, message, token_path, sms_target;
};

// Parses a whole decimal number. "12x" is refused because text remains, an empty string because it
// yields 0, and a number too large for long because strtol returns the limit, which exceeds
// 100000. The exception becomes an error line in main's command loop.
int positive(const char *text, const char *what) {
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (!end || *end || v < 1 || v > 100000) throw std::invalid_argument(std::string(what) + " must be 1 to 100000");
    return static_cast<int>(v);
}


struct Run {
    long long t0_ns = 0;
    double sntp_us = 0, handshake_us = 0, token_us = 0, sms_us = 0;
    bool resumed = false;
};

// The press's work, from its start to the SMS response.
// With a kept session: offered to the gateway, and the new one kept.
Run one_run(const Endpoint &ntp, const Endpoint &gw, const TlsContext &tls, const Settings &s,
            KeptSession *kept = nullptr) {
    Run r;
    r.t0_ns = realtime_ns();
    r.sntp_us = sntp_exchange(ntp);
    TlsClient c(tls, gw, kept);
    r.handshake_us = c.connect();
    r.resumed = c.resumed();
    auto t = Clock::now();
    c.write_all("GET " + s.token_path + "?client_id=" + s.client_id + "&client_secret=" + s.client_secret +
                "&grant_type=client_credentials&scope=SMS HTTP/1.1\r\nHost: " + gw.name +
                "\r\nAccept: */*\r\nContent-Length: 0\r\n\r\n");
    TlsClient::Response token = c.read_response();
    if (token.status != 200) throw Failure("token request answered " + std::to_string(token.status));
    json tj = json::parse(token.body, nullptr, false);
    if (!tj.is_object() || !tj.contains("access_token") || !tj["access_token"].is_string())
        throw Failure("token response without access_token");
    r.token_us = us_since(t);
    t = Clock::now();
    const std::string body = json{{"to", s.recipient}, {"body", s.message}}.dump();
    c.write_all("POST " + s.sms_target + " HTTP/1.1\r\nHost: " + gw.name + "\r\nAuthorization: Bearer " +
                tj["access_token"].get<std::string>() + "\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
    TlsClient::Response sms = c.read_response();
    if (sms.status / 100 != 2) throw Failure("SMS post answered " + std::to_string(sms.status));
    r.sms_us = us_since(t);
    return r;
}

// The parts on their own, K samples each.
json parts(const Endpoint &ntp, const Endpoint &gw, const TlsContext &tls, const std::string &ca, int samples) {
    json out;
    out["loopback_rtt_us"] = loopback_rtt(samples);
    std::vector<double> ntp_us, setup_us, hs_us;
    for (int i = 0; i < samples; ++i) ntp_us.push_back(sntp_exchange(ntp));
    mbedtls_entropy_context pool;
    mbedtls_entropy_init(&pool);
    try {
        const std::vector<unsigned char> pem = read_file(ca);
        for (int i = 0; i < samples; ++i) setup_us.push_back(per_connection_setup_us(pool, pem));
    } catch (...) {
        mbedtls_entropy_free(&pool);
        throw;
    }
    mbedtls_entropy_free(&pool);
    for (int i = 0; i < std::min(samples, 50); ++i) {
        TlsClient c(tls, gw);
        hs_us.push_back(c.connect());
    }
    // Resumed handshakes: the session of the connection before offered each time.
    std::vector<double> resumed_us;
    KeptSession kept;
    {
        TlsClient first(tls, gw, &kept);
        first.connect();
    }
    for (int i = 0; i < std::min(samples, 50); ++i) {
        TlsClient c(tls, gw, &kept);
        const double us = c.connect();
        if (c.resumed()) resumed_us.push_back(us);
    }
    out["ntp_rtt_us"] = ntp_us;
    out["tls_setup_us"] = setup_us;
    out["tls_handshake_us"] = hs_us;
    out["tls_handshake_resumed_us"] = resumed_us;
    return out;
}

}  // namespace

// Commands on standard input, one JSON line out for each:
//   run        one press's work, a full handshake; {"t0_ns", "sntp_us", "handshake_us", "token_us",
//              "sms_us", "resumed"}
//   run resumed  the same, offering the session of the last "run resumed" (a full handshake
//              the first time, or when the gateway refuses it; "resumed" says which)
//   parts K    the parts, K samples each (at most 50 handshakes)
// A failure prints {"error": ...} and the probe goes on; end of input ends it.
int main(int argc, char **argv) {
    std::string world_dir;
    if (argc == 3 && std::string(argv[1]) == "--world") {
        world_dir = argv[2];
    } else {
        std::cerr << "usage: press_floor_probe --world W   (commands on standard input: run, parts K)\n";
        return 2;
    }
    try {
        std::ifstream wf(world_dir + "/world.json");
        if (!wf) throw Failure("cannot read " + world_dir + "/world.json");
        json world = json::parse(wf);
        const Endpoint ntp = service_of(world, "ntp", "123");
        const Endpoint gw = service_of(world, "gateway", "443");
        const std::string ca = world_dir + "/pki/ca.crt";
        Settings s{env_or("BENCH_CLIENT_ID", ""),
                   env_or("BENCH_CLIENT_SECRET", ""),
                   env_or("BENCH_RECIPIENT", "0412345678"),
                   env_or("BENCH_MESSAGE", "Knock, knock!"),
                   env_or("BENCH_TOKEN_PATH", "/v1/oauth/token"),
                   env_or("BENCH_SMS_TARGET", "/v1/sms/messages")};
        if (s.client_id.empty() || s.client_secret.empty())
            throw Failure("BENCH_CLIENT_ID and BENCH_CLIENT_SECRET must be set");
        const TlsContext tls(ca);
        KeptSession kept;
        for (std::string line; std::getline(std::cin, line);) {
            json out;
            try {
                if (line == "run" || line == "run resumed") {
                    Run r = one_run(ntp, gw, tls, s, line == "run" ? nullptr : &kept);
                    out = {{"t0_ns", r.t0_ns},
                           {"sntp_us", r.sntp_us},
                           {"handshake_us", r.handshake_us},
                           {"token_us", r.token_us},
                           {"sms_us", r.sms_us},
                           {"resumed", r.resumed}};
                } else if (line.rfind("parts ", 0) == 0) {
                    out = parts(ntp, gw, tls, ca, positive(line.c_str() + 6, "parts"));
                } else {
                    out = {{"error", "unknown command"}};
                }
            } catch (const std::exception &e) {
                out = {{"error", e.what()}};
            }
            std::cout << out.dump() << std::endl;
        }
        return 0;
    } catch (const std::exception &e) {
        std::cerr << "press_floor_probe: " << e.what() << "\n";
        return 1;
    }
}
