/*
 * Ends the image's TLS here, opens a second TLS connection to the service and copies the plain
 * bytes both ways, recording each direction. One background thread, started by the constructor,
 * accepts connections and relays each to its end before taking the next. It shares a stop flag
 * and, under the mutex, the connection list with the caller, who gets copies; the destructor stops
 * and joins it. Separately, a world's name table can be rewritten so that a host's port 443 leads
 * elsewhere.
 */
#include "tls_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "tls_server.h"

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kHandshakeLimit = std::chrono::seconds(5);
constexpr auto kIdleLimit = std::chrono::seconds(10);

void set_timeouts(int fd) {
    // Short receive waits let one thread serve both directions and see the stop flag.
    timeval rcv{0, 20'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
    timeval snd{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);
}

// A receive time-out on the socket shows up here as WANT_READ: try again, the connection is
// intact. Ask right after the failed call and on the same thread, since SSL_get_error also looks
// at the thread's error queue.
bool retry(SSL *ssl, int r) {
    int e = SSL_get_error(ssl, r);
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
}

bool handshake(SSL *ssl, bool server, const std::atomic<bool> &stop) {
    const auto deadline = Clock::now() + kHandshakeLimit;
    while (!stop && Clock::now() < deadline) {
        int r = server ? SSL_accept(ssl) : SSL_connect(ssl);
        if (r == 1) return true;
        if (!retry(ssl, r)) break;
    }
    // Errors left in this thread's queue would make SSL_get_error misjudge a later call, on the
    // next connection for example.
    ERR_clear_error();
    return false;
}

bool write_all(SSL *ssl, const char *data, size_t n) {
    const auto deadline = Clock::now() + kHandshakeLimit;
    while (n > 0 && Clock::now() < deadline) {
        // After a retryable failure data and n are unchanged, as OpenSSL wants the same write
        // repeated.
        int r = SSL_write(ssl, data, static_cast<int>(n));
        if (r > 0) {
            data += r;
            n -= static_cast<size_t>(r);
        } else if (!retry(ssl, r)) {
            return false;
        }
    }
    return n == 0;
}

// One read from `from`, kept in `record` and passed on to `to` while that still takes
// it: 1 read data, 0 nothing yet, -1 the connection ended. A side that stopped taking
// data does not stop the recording of the other.
int pump(SSL *from, SSL *to, bool *to_open, std::string *record, std::mutex &mutex) {
    // Smaller than the largest TLS record (16384 bytes), so one record can take several reads:
    // 10000 bytes come as 4096, 4096 and 1808. The rest waits inside OpenSSL, where poll cannot
    // see it.
    char buf[4096];
    int r = SSL_read(from, buf, sizeof buf);
    if (r <= 0) return retry(from, r) ? 0 : -1;
    {
        // Held for the append only, so a slow write below does not block connections().
        std::lock_guard lock(mutex);
        record->append(buf, static_cast<size_t>(r));
    }
    if (*to_open && !write_all(to, buf, static_cast<size_t>(r))) *to_open = false;
    return 1;
}

struct SslFree {
    void operator()(SSL *s) const { SSL_free(s); }
};
struct CtxFree {
    void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};

}  // namespace

TlsRelay::TlsRelay(const std::filesystem::path &pki, const std::string &cert_name, const std::string &address,
                   uint16_t upstream_port, const std::string &server_name)
    : pki_(pki), cert_name_(cert_name), address_(address), server_name_(server_name), upstream_port_(upstream_port) {
    // The image closes without reading the SMS answer; passing it on then meets a
    // closed socket, which is an error here, not a reason to die.
    ::signal(SIGPIPE, SIG_IGN);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) throw std::runtime_error("relay: bad address");
    if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(listen_fd_, 4) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("relay: cannot listen on " + address);
    }
    // The port was bound as 0, so the kernel chose one; ask which.
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
}

TlsRelay::~TlsRelay() {
    stop_ = true;
    // Join before closing, as the thread may still be polling this descriptor.
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
}

std::vector<TlsRelay::Connection> TlsRelay::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

void TlsRelay::serve() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // Wakes every 100 ms, so stop_ is seen even when nobody connects.
        if (::poll(&p, 1, 100) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        relay(fd);  // the image opens one connection per run, one run after the other
        ::close(fd);
    }
}

void TlsRelay::relay(int client_fd) {
    size_t index;
    {
        std::lock_guard lock(mutex_);
        // Entered before the handshake, so an attempt that fails still shows up, closed and with
        // both strings empty.
        connections_.emplace_back();
        index = connections_.size() - 1;
    }
    auto finish = [&] {
        std::lock_guard lock(mutex_);
        connections_[index].closed = true;
    };
    set_timeouts(client_fd);
    world::SslCtx server_ctx = world::make_server_ctx(pki_ / cert_name_, pki_ / "server.key");
    std::unique_ptr<SSL, SslFree> client(SSL_new(server_ctx.get()));
    SSL_set_fd(client.get(), client_fd);
    if (!handshake(client.get(), true, stop_)) return finish();

    int up_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(upstream_port_);
    ::inet_pton(AF_INET, address_.c_str(), &a.sin_addr);
    if (::connect(up_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(up_fd);
        return finish();
    }
    set_timeouts(up_fd);
    std::unique_ptr<SSL_CTX, CtxFree> client_ctx(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_load_verify_locations(client_ctx.get(), (pki_ / "ca.crt").c_str(), nullptr);
    SSL_CTX_set_verify(client_ctx.get(), SSL_VERIFY_PEER, nullptr);
    // Towards the service, the protocol and the one suite the device offers, so the
    // service sees what it would see without the relay.
    SSL_CTX_set_security_level(client_ctx.get(), 1);
    // The cipher list does not govern TLS 1.3 suites, so without this cap 1.3 could be negotiated
    // in spite of it.
    SSL_CTX_set_max_proto_version(client_ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(client_ctx.get(), "AES256-SHA");
    std::unique_ptr<SSL, SslFree> upstream(SSL_new(client_ctx.get()));
    SSL_set_fd(upstream.get(), up_fd);
    SSL_set_tlsext_host_name(upstream.get(), server_name_.c_str());
    SSL_set1_host(upstream.get(), server_name_.c_str());
    if (handshake(upstream.get(), false, stop_)) {
        std::string *to_server, *to_client;
        {
            std::lock_guard lock(mutex_);
            // The pointers are used after the lock is released: only this thread adds connections,
            // and not before relay() returns, so the vector cannot reallocate meanwhile.
            to_server = &connections_[index].from_client;
            to_client = &connections_[index].from_server;
        }
        bool client_in = true, upstream_in = true, client_out = true, upstream_out = true;
        auto idle_until = Clock::now() + kIdleLimit;
        // Until the image is done: it may go on sending after the service closed.
        while (!stop_ && client_in && Clock::now() < idle_until) {
            // Bytes already decrypted on either side mean no waiting in poll. Both sides are then
            // read, and one with nothing to give costs just its 20 ms receive time-out.
            const bool pending = SSL_pending(client.get()) > 0 || SSL_pending(upstream.get()) > 0;
            // poll ignores a descriptor of -1; a closed upstream would otherwise stay readable and
            // make the loop spin.
            pollfd fds[2] = {{client_fd, POLLIN, 0}, {upstream_in ? up_fd : -1, POLLIN, 0}};
            if (!pending && ::poll(fds, 2, 50) <= 0) continue;
            int moved = 0;
            if (pending || fds[0].revents != 0) {
                int r = pump(client.get(), upstream.get(), &upstream_out, to_server, mutex_);
                if (r < 0) client_in = false;
                moved += r > 0;
            }
            if (upstream_in && (pending || fds[1].revents != 0)) {
                int r = pump(upstream.get(), client.get(), &client_out, to_client, mutex_);
                if (r < 0) upstream_in = false;
                moved += r > 0;
            }
            // Data in either direction restarts the limit, so it bounds silence, not the length of
            // the connection.
            if (moved > 0) idle_until = Clock::now() + kIdleLimit;
        }
        SSL_shutdown(upstream.get());
    }
    ERR_clear_error();
    ::close(up_fd);
    finish();
}

void redirect_host(const std::filesystem::path &world, const std::string &name, uint16_t port) {
    const auto path = world / "world.json";
    std::ifstream in(path);
    nlohmann::json j = nlohmann::json::parse(in);
    bool found = false;
    for (auto &h : j.at("hosts"))
        if (h.at("name") == name) {
            h["ports"]["443"] = port;
            found = true;
        }
    // Thrown before anything is written, so an unknown name leaves world.json as it was.
    if (!found) throw std::runtime_error("no host " + name + " in " + path.string());
    const auto tmp = world / "world.json.relay-tmp";
    // The unnamed stream is closed at the end of this statement, so the text is written out before
    // the rename. The same directory keeps the rename within one file system.
    std::ofstream(tmp) << j.dump(2) << "\n";
    std::filesystem::rename(tmp, path);
}

}  // namespace e2e
