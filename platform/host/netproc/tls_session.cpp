#include "tls_session.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <list>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/oid.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include "netproc.h"
#include "settings_store.h"
#include "state_files.h"

namespace hostnetproc::detail {

namespace {

struct SuiteBit {
    uint32_t bit;
    int suite;
};

// The mask bits and the suites they stand for. RC4 suites stay listed so a mask asking for
// them alone fails the handshake instead of silently getting something else.
constexpr SuiteBit kSuites[] = {
    {SL_SEC_MASK_SSL_RSA_WITH_RC4_128_SHA, MBEDTLS_TLS_RSA_WITH_RC4_128_SHA},
    {SL_SEC_MASK_SSL_RSA_WITH_RC4_128_MD5, MBEDTLS_TLS_RSA_WITH_RC4_128_MD5},
    {SL_SEC_MASK_TLS_RSA_WITH_AES_256_CBC_SHA, MBEDTLS_TLS_RSA_WITH_AES_256_CBC_SHA},
    {SL_SEC_MASK_TLS_DHE_RSA_WITH_AES_256_CBC_SHA, MBEDTLS_TLS_DHE_RSA_WITH_AES_256_CBC_SHA},
    {SL_SEC_MASK_TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA, MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA},
    {SL_SEC_MASK_TLS_ECDHE_RSA_WITH_RC4_128_SHA, MBEDTLS_TLS_ECDHE_RSA_WITH_RC4_128_SHA},
    {SL_SEC_MASK_TLS_RSA_WITH_AES_128_CBC_SHA256, MBEDTLS_TLS_RSA_WITH_AES_128_CBC_SHA256},
    {SL_SEC_MASK_TLS_RSA_WITH_AES_256_CBC_SHA256, MBEDTLS_TLS_RSA_WITH_AES_256_CBC_SHA256},
    {SL_SEC_MASK_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256},
};

uint32_t all_mask_bits() {
    uint32_t m = 0;
    for (const SuiteBit &s : kSuites) m |= s.bit;
    return m;
}

constexpr int kAborted = -0x7f01;  // private BIO code: the socket was closed under us
constexpr size_t kMaxCaFile = 256 * 1024;

// One entropy pool for every session: setting one up gathers entropy afresh (about
// 0.4 ms here), which a connection need not pay. Each session still seeds its own DRBG
// from it; the library locks the pool. Never freed, so no session outlives it at exit.
mbedtls_entropy_context *shared_entropy() {
    static mbedtls_entropy_context *const pool = [] {
        auto *e = new mbedtls_entropy_context;
        mbedtls_entropy_init(e);
        return e;
    }();
    return pool;
}

int64_t seconds_of(const mbedtls_x509_time &t) {
    return days_from_civil(t.year, static_cast<unsigned>(t.mon), static_cast<unsigned>(t.day)) * 86400 +
           t.hour * 3600 + t.min * 60 + t.sec;
}

std::string time_text(int64_t seconds) {
    int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    int64_t rem = seconds - days * 86400;
    int64_t y;
    unsigned m, d;
    civil_from_days(days, &y, &m, &d);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                  static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                  static_cast<long long>(rem % 60));
    return buf;
}

std::string version_text(int minor) {
    switch (minor) {
        case MBEDTLS_SSL_MINOR_VERSION_0: return "SSL 3.0";
        case MBEDTLS_SSL_MINOR_VERSION_1: return "TLS 1.0";
        case MBEDTLS_SSL_MINOR_VERSION_2: return "TLS 1.1";
        case MBEDTLS_SSL_MINOR_VERSION_3: return "TLS 1.2";
        default: return "TLS of minor version " + std::to_string(minor);
    }
}

std::string versions_text(int min_minor, int max_minor) {
    return min_minor == max_minor ? version_text(min_minor) : version_text(min_minor) + " to " + version_text(max_minor);
}

std::string alert_text(int alert) {
    switch (alert) {
        case MBEDTLS_SSL_ALERT_MSG_HANDSHAKE_FAILURE: return "handshake_failure";
        case MBEDTLS_SSL_ALERT_MSG_PROTOCOL_VERSION: return "protocol_version";
        case MBEDTLS_SSL_ALERT_MSG_INSUFFICIENT_SECURITY: return "insufficient_security";
        case MBEDTLS_SSL_ALERT_MSG_ILLEGAL_PARAMETER: return "illegal_parameter";
        default: return std::to_string(alert);
    }
}

// The common name of a certificate's subject, or its whole subject.
std::string subject_of(const mbedtls_x509_crt &crt) {
    for (const mbedtls_x509_name *n = &crt.subject; n != nullptr; n = n->next) {
        if (MBEDTLS_OID_CMP(MBEDTLS_OID_AT_CN, &n->oid) == 0)
            return std::string(reinterpret_cast<const char *>(n->val.p), n->val.len);
    }
    char buf[256];
    int len = mbedtls_x509_dn_gets(buf, sizeof buf, &crt.subject);
    return len > 0 ? std::string(buf, static_cast<size_t>(len)) : std::string("?");
}

// Sessions kept for resumption on a later connection, in memory only (the master secret
// never reaches the file system). A session is offered again only to the same server
// (address and port) under the same name, with the same CA file (name and content) and
// the same protocol and suites, and only while the certificates that the full handshake
// checked are still valid by the clock of the moment. A server that refuses it gets a
// full handshake on the same connection, with every check.
struct SessionKey {
    std::string server_name;
    std::string ca_file;
    std::string ca_der;  // the CA file's certificates, as parsed
    uint64_t endpoint = 0;
    int method = 0;
    uint32_t mask = 0;
    bool operator==(const SessionKey &) const = default;
};

struct KeptSession {
    SessionKey key;
    mbedtls_ssl_session session;
    int64_t valid_from = 0, valid_to = 0;  // the narrowest validity of the chain checked
    std::chrono::steady_clock::time_point kept;
    KeptSession() { mbedtls_ssl_session_init(&session); }
    ~KeptSession() { mbedtls_ssl_session_free(&session); }
    KeptSession(const KeptSession &) = delete;
    KeptSession &operator=(const KeptSession &) = delete;
};

constexpr size_t kMaxKeptSessions = 8;
// Whatever lifetime the server gives its tickets, a session is not offered after this.
constexpr auto kMaxSessionAge = std::chrono::hours(1);

std::mutex g_sessions_mutex;
std::list<KeptSession> g_sessions;  // most recent first

std::list<KeptSession>::iterator find_session(const SessionKey &key) {
    return std::find_if(g_sessions.begin(), g_sessions.end(), [&](const KeptSession &k) { return k.key == key; });
}

void forget_session(const SessionKey &key) {
    std::lock_guard<std::mutex> g(g_sessions_mutex);
    if (auto it = find_session(key); it != g_sessions.end()) g_sessions.erase(it);
}

int64_t now_seconds(const std::optional<int64_t> &device_seconds) {
    return device_seconds ? *device_seconds : static_cast<int64_t>(std::time(nullptr));
}

uint64_t endpoint_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0 || a.sin_family != AF_INET) return 0;
    return (static_cast<uint64_t>(ntohl(a.sin_addr.s_addr)) << 16) | ntohs(a.sin_port);
}

}  // namespace

void forget_tls_sessions() {
    std::lock_guard<std::mutex> g(g_sessions_mutex);
    g_sessions.clear();
}

size_t kept_tls_sessions() {
    std::lock_guard<std::mutex> g(g_sessions_mutex);
    return g_sessions.size();
}

bool tls_method_supported(int method) {
    // SSLv3 alone is not offered: the library has no SSLv3 and it would be unsafe anyway.
    return method >= SL_SO_SEC_METHOD_TLSV1 && method <= SL_SO_SEC_METHOD_SSLv3_TLSV1_2;
}

bool tls_mask_supported(uint32_t mask) { return mask != 0 && (mask & ~all_mask_bits()) == 0; }

// Accepts "/cert/orv.crt" (13 characters). Refuses "cert/a" for the missing leading slash, "/" for
// ending in one, and names longer than 16 characters.
bool tls_ca_name_acceptable(const std::string &name) {
    if (name.empty() || name.size() > 16 || name[0] != '/') return false;
    if (name.find("..") != std::string::npos) return false;
    for (unsigned char c : name)
        if (c < 0x21 || c == 0x7f || c == '\\') return false;
    return name.find("//") == std::string::npos && name.back() != '/';
}

struct TlsSession::Impl {
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ssl_config conf;
    mbedtls_ssl_context ssl;
    mbedtls_x509_crt ca;
    std::vector<int> suites;
    bool ca_loaded = false;
    bool established = false;

    // The device's clock for the validity check, and what the check found.
    std::optional<int64_t> device_seconds;
    std::string time_fault;    // the certificate nearest the server's outside its validity, in words
    int time_fault_depth = -1;
    bool leaf_self_signed = false;
    // Whether the server sent its chain (a full handshake) and the chain's narrowest validity.
    bool chain_seen = false;
    int64_t chain_from = INT64_MIN, chain_to = INT64_MAX;
    bool resumed = false;

    // Called for each certificate of the chain, the trust anchor included: the library's
    // validity flags come from the host's clock, so they are replaced by the device's.
    static int verify_cert(void *ctx, mbedtls_x509_crt *crt, int depth, uint32_t *flags) {
        auto *self = static_cast<Impl *>(ctx);
        self->chain_seen = true;
        self->chain_from = std::max(self->chain_from, seconds_of(crt->valid_from));
        self->chain_to = std::min(self->chain_to, seconds_of(crt->valid_to));
        if (depth == 0)
            self->leaf_self_signed = crt->issuer_raw.len == crt->subject_raw.len &&
                                     std::memcmp(crt->issuer_raw.p, crt->subject_raw.p, crt->issuer_raw.len) == 0;
        if (!self->device_seconds) return 0;
        const int64_t now = *self->device_seconds;
        *flags &= ~static_cast<uint32_t>(MBEDTLS_X509_BADCERT_EXPIRED | MBEDTLS_X509_BADCERT_FUTURE);
        const char *whose = depth == 0 ? "its certificate" : "the CA certificate";
        const int64_t from = seconds_of(crt->valid_from), to = seconds_of(crt->valid_to);
        std::string fault;
        if (now > to) {
            *flags |= MBEDTLS_X509_BADCERT_EXPIRED;
            fault = std::string(whose) + " (" + subject_of(*crt) + ") expired on " + time_text(to);
        } else if (now < from) {
            *flags |= MBEDTLS_X509_BADCERT_FUTURE;
            fault = std::string(whose) + " (" + subject_of(*crt) + ") is valid only from " + time_text(from);
        }
        // The chain comes from its anchor down: the server's own certificate is said first.
        if (!fault.empty() && (self->time_fault_depth < 0 || depth < self->time_fault_depth)) {
            self->time_fault = fault + "; the device's clock says " + time_text(now);
            self->time_fault_depth = depth;
        }
        return 0;
    }

    // Why the verification failed, from its final flags.
    std::string verify_reason(uint32_t flags, const TlsParams &params) const {
        std::string out;
        auto add = [&out](const std::string &part) { out += (out.empty() ? "" : "; ") + part; };
        const uint32_t time_flags = MBEDTLS_X509_BADCERT_EXPIRED | MBEDTLS_X509_BADCERT_FUTURE;
        if (flags & time_flags) {
            add(time_fault.empty() ? std::string("a certificate outside its validity by the host's clock")
                                   : time_fault);
        }
        if (flags & MBEDTLS_X509_BADCERT_NOT_TRUSTED) {
            add(leaf_self_signed ? "its certificate is self-signed and not in the CA file " + params.ca_file
                                 : "its certificate is not signed by a CA of the CA file " + params.ca_file);
        }
        if (flags & MBEDTLS_X509_BADCERT_CN_MISMATCH) add("its certificate is not for " + params.server_name);
        const uint32_t rest =
            flags & ~(time_flags | MBEDTLS_X509_BADCERT_NOT_TRUSTED | MBEDTLS_X509_BADCERT_CN_MISMATCH);
        if (rest != 0) {
            char buf[512];
            int n = mbedtls_x509_crt_verify_info(buf, sizeof buf, "", rest);
            std::string info = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
            for (char &c : info)
                if (c == '\n') c = ',';
            while (!info.empty() && (info.back() == ',' || info.back() == ' ')) info.pop_back();
            add("its certificate failed verification: " + info);
        }
        return out;
    }

    int fd = -1;
    int abort_fd = -1;
    Deadline deadline = Deadline::never();
    bool aborted = false;
    bool timed_out = false;
    bool reset = false;

    Impl() {
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_ssl_config_init(&conf);
        mbedtls_ssl_init(&ssl);
        mbedtls_x509_crt_init(&ca);
    }
    // Frees the user before what it uses: ssl refers to conf, and conf to ca and drbg.
    ~Impl() {
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&conf);
        mbedtls_x509_crt_free(&ca);
        mbedtls_ctr_drbg_free(&drbg);
    }

    // 0 once fd is ready; otherwise what the BIO returns for an abort or a time-out, with
    // the cause kept for io_error.
    int wait_for(short events) {
        Wait w = wait_fd(fd, events, abort_fd, deadline);
        if (w == Wait::Aborted) {
            aborted = true;
            return kAborted;
        }
        if (w == Wait::TimedOut) {
            timed_out = true;
            return MBEDTLS_ERR_SSL_TIMEOUT;
        }
        return 0;
    }

    // Tries the send first and waits only when the socket has no room. MSG_DONTWAIT keeps a
    // blocking socket from holding the call past the deadline, and MSG_NOSIGNAL makes a closed
    // peer an error return instead of a SIGPIPE.
    static int bio_send(void *ctx, const unsigned char *buf, size_t len) {
        auto *self = static_cast<Impl *>(ctx);
        for (;;) {
            ssize_t n = ::send(self->fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) return static_cast<int>(n);
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                self->reset = true;
                return MBEDTLS_ERR_NET_SEND_FAILED;
            }
            if (int w = self->wait_for(POLLOUT); w != 0) return w;
        }
    }

    static int bio_recv(void *ctx, unsigned char *buf, size_t len) {
        auto *self = static_cast<Impl *>(ctx);
        // The library reads a record's header and then its body: the body is usually there
        // already, so the socket is read first and waited on only when it has nothing.
        for (;;) {
            ssize_t n = ::recv(self->fd, buf, len, MSG_DONTWAIT);
            if (n >= 0) return static_cast<int>(n);
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                self->reset = true;
                return MBEDTLS_ERR_NET_RECV_FAILED;
            }
            if (int w = self->wait_for(POLLIN); w != 0) return w;
        }
    }

    // A time-out belongs to one call, so it is cleared here; aborted and reset concern the
    // connection and stay set.
    void begin(const Deadline &d) {
        deadline = d;
        timed_out = false;
    }

    // An abort outranks the other causes. A time-out becomes SL_EAGAIN, which is what read
    // reports; write picks SL_ETIMEDOUT before it gets here.
    int io_error(int ret) const {
        if (aborted) return SL_EBADF;
        if (timed_out || ret == MBEDTLS_ERR_SSL_TIMEOUT) return SL_EAGAIN;
        if (reset || ret == MBEDTLS_ERR_NET_CONN_RESET) return SL_ECONNRESET;
        return SL_ESECCLOSED;
    }
};

TlsSession::TlsSession() : impl_(std::make_unique<Impl>()) {}
TlsSession::~TlsSession() = default;

bool TlsSession::aborted() const { return impl_->aborted; }

bool TlsSession::resumed() const { return impl_->resumed; }

int TlsSession::load_ca(const std::string &fs_root, const std::string &name) {
    if (!tls_ca_name_acceptable(name)) return SL_ESECBADCAFILE;
    // The trust anchor comes from the device's file system only: no link is followed,
    // so nothing planted there can point the check at a file elsewhere.
    int fd = open_beneath(fs_root, name);
    if (fd < 0) return SL_ESECBADCAFILE;
    std::vector<unsigned char> data;
    char chunk[4096];
    bool bad = false;
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) bad = true;
        if (n <= 0) break;
        data.insert(data.end(), chunk, chunk + n);
        if (data.size() > kMaxCaFile) {
            bad = true;
            break;
        }
    }
    ::close(fd);
    if (bad || data.empty()) return SL_ESECBADCAFILE;
    static const char pem_mark[] = "-----BEGIN";
    // PEM may carry text ahead of its first marker, so the whole file is searched. Without a
    // marker the bytes go to the parser as they are, to be read as DER.
    bool pem = std::search(data.begin(), data.end(), pem_mark, pem_mark + sizeof pem_mark - 1) != data.end();
    if (pem) data.push_back(0);  // the PEM parser wants the terminator counted
    // mbedtls_x509_crt_parse appends to the chain it is given, so the old chain is emptied first;
    // otherwise a second load would add trusted certificates rather than replace them.
    mbedtls_x509_crt_free(&impl_->ca);
    mbedtls_x509_crt_init(&impl_->ca);
    int ret = mbedtls_x509_crt_parse(&impl_->ca, data.data(), data.size());
    // A positive result counts certificates that did not parse; any good one is enough.
    if (ret < 0 || impl_->ca.version == 0) return SL_ESECBADCAFILE;
    impl_->ca_loaded = true;
    return 0;
}

int TlsSession::handshake(int fd, int abort_fd, const Deadline &deadline, const TlsParams &params,
                          std::string *reason) {
    Impl &t = *impl_;
    std::string unused;
    std::string &why = reason ? *reason : unused;
    why.clear();
    t.device_seconds = params.device_seconds;
    t.time_fault.clear();
    t.time_fault_depth = -1;
    t.leaf_self_signed = false;
    t.chain_seen = t.resumed = false;
    t.chain_from = INT64_MIN;
    t.chain_to = INT64_MAX;
    if (!t.ca_loaded) return SL_ESECBADCAFILE;
    t.fd = fd;
    t.abort_fd = abort_fd;
    static const char pers[] = "host network processor";
    if (mbedtls_ctr_drbg_seed(&t.drbg, mbedtls_entropy_func, shared_entropy(),
                              reinterpret_cast<const unsigned char *>(pers), sizeof pers - 1) != 0)
        return SL_ERROR_GENERAL;
    if (mbedtls_ssl_config_defaults(&t.conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0)
        return SL_ERROR_GENERAL;
    int min_minor = MBEDTLS_SSL_MINOR_VERSION_1, max_minor = MBEDTLS_SSL_MINOR_VERSION_3;
    switch (params.method) {
        case SL_SO_SEC_METHOD_TLSV1: min_minor = max_minor = MBEDTLS_SSL_MINOR_VERSION_1; break;
        case SL_SO_SEC_METHOD_TLSV1_1: min_minor = max_minor = MBEDTLS_SSL_MINOR_VERSION_2; break;
        case SL_SO_SEC_METHOD_TLSV1_2: min_minor = max_minor = MBEDTLS_SSL_MINOR_VERSION_3; break;
        case SL_SO_SEC_METHOD_SSLv3_TLSV1_2: break;
        default: return SL_ESECHANDSHAKE;
    }
    mbedtls_ssl_conf_min_version(&t.conf, MBEDTLS_SSL_MAJOR_VERSION_3, min_minor);
    mbedtls_ssl_conf_max_version(&t.conf, MBEDTLS_SSL_MAJOR_VERSION_3, max_minor);
    uint32_t mask = params.mask ? params.mask : all_mask_bits();
    t.suites.clear();
    for (const SuiteBit &s : kSuites)
        if ((mask & s.bit) && mbedtls_ssl_ciphersuite_from_id(s.suite) != nullptr) t.suites.push_back(s.suite);
    if (t.suites.empty()) return SL_ESECHANDSHAKE;
    t.suites.push_back(0);
    mbedtls_ssl_conf_ciphersuites(&t.conf, t.suites.data());
    mbedtls_ssl_conf_authmode(&t.conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_ca_chain(&t.conf, &t.ca, nullptr);
    mbedtls_ssl_conf_verify(&t.conf, Impl::verify_cert, &t);
    mbedtls_ssl_conf_rng(&t.conf, mbedtls_ctr_drbg_random, &t.drbg);
    if (mbedtls_ssl_setup(&t.ssl, &t.conf) != 0) return SL_ERROR_GENERAL;
    if (!params.server_name.empty() && mbedtls_ssl_set_hostname(&t.ssl, params.server_name.c_str()) != 0)
        return SL_EINVAL;
    mbedtls_ssl_set_bio(&t.ssl, &t, Impl::bio_send, Impl::bio_recv, nullptr);

    // Without a server name nothing ties a session to the server: no resumption then.
    SessionKey key;
    const bool resumable = !params.server_name.empty();
    if (resumable) {
        key.server_name = params.server_name;
        key.ca_file = params.ca_file;
        for (const mbedtls_x509_crt *c = &t.ca; c != nullptr && c->raw.len > 0; c = c->next)
            key.ca_der.append(reinterpret_cast<const char *>(c->raw.p), c->raw.len);
        key.endpoint = endpoint_of(fd);
        key.method = params.method;
        key.mask = mask;
        std::lock_guard<std::mutex> g(g_sessions_mutex);
        auto it = find_session(key);
        if (it != g_sessions.end()) {
            const int64_t now = now_seconds(params.device_seconds);
            const bool fresh = std::chrono::steady_clock::now() - it->kept < kMaxSessionAge;
            // A certificate out of its validity by now must be judged again, in full.
            if (!fresh || now < it->valid_from || now > it->valid_to || mbedtls_ssl_set_session(&t.ssl, &it->session) != 0)
                g_sessions.erase(it);
        }
    }

    t.begin(deadline);
    int ret;
    do {
        ret = mbedtls_ssl_handshake(&t.ssl);
    } while ((ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) && !deadline.expired());
    if (ret == 0) {
        t.established = true;
        // A resumed handshake skips the chain: the server accepted the session offered.
        t.resumed = !t.chain_seen;
        if (resumable) {
            std::lock_guard<std::mutex> g(g_sessions_mutex);
            auto it = find_session(key);
            int64_t from = t.chain_from, to = t.chain_to;
            // A resumed session keeps the age and the validity of its full handshake.
            auto kept_at = std::chrono::steady_clock::now();
            const bool found = it != g_sessions.end();
            if (found) {
                if (t.resumed) {
                    from = it->valid_from;
                    to = it->valid_to;
                    kept_at = it->kept;
                }
                g_sessions.erase(it);
            }
            if (t.chain_seen || found) {
                g_sessions.emplace_front();
                KeptSession &k = g_sessions.front();
                if (mbedtls_ssl_get_session(&t.ssl, &k.session) == 0) {
                    k.key = std::move(key);
                    k.valid_from = from;
                    k.valid_to = to;
                    k.kept = kept_at;
                    if (g_sessions.size() > kMaxKeptSessions) g_sessions.pop_back();
                } else {
                    g_sessions.pop_front();
                }
            }
        }
        return 0;
    }
    if (resumable) forget_session(key);
    if (t.aborted) return SL_EBADF;
    if (t.timed_out || ret == MBEDTLS_ERR_SSL_TIMEOUT || ret == MBEDTLS_ERR_SSL_WANT_READ ||
        ret == MBEDTLS_ERR_SSL_WANT_WRITE)
        return SL_ETIMEDOUT;
    if (ret == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) {
        uint32_t flags = mbedtls_ssl_get_verify_result(&t.ssl);
        why = t.verify_reason(flags, params);
        if (flags == MBEDTLS_X509_BADCERT_CN_MISMATCH) return SL_ESECDOMAINMISMATCH;
        return SL_ESECNOTTRUSTED;
    }
    if (ret == MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE) {
        int alert = t.ssl.in_msg ? t.ssl.in_msg[1] : 0;
        if (alert == MBEDTLS_SSL_ALERT_MSG_HANDSHAKE_FAILURE || alert == MBEDTLS_SSL_ALERT_MSG_PROTOCOL_VERSION ||
            alert == MBEDTLS_SSL_ALERT_MSG_INSUFFICIENT_SECURITY || alert == MBEDTLS_SSL_ALERT_MSG_ILLEGAL_PARAMETER) {
            why = "the server ended the handshake (alert " + alert_text(alert) + "): it takes neither " +
                  versions_text(min_minor, max_minor) + " nor any of the socket's cipher suites, or not both together";
            if (alert == MBEDTLS_SSL_ALERT_MSG_PROTOCOL_VERSION)
                why = "the server refused " + versions_text(min_minor, max_minor) + " (alert protocol_version)";
            return SL_ESECHANDSHAKE;
        }
        return SL_ESECCLOSED;
    }
    if (ret == MBEDTLS_ERR_SSL_CONN_EOF || ret == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return SL_ESECCLOSED;
    if (t.reset) return SL_ECONNRESET;
    if (ret == MBEDTLS_ERR_SSL_BAD_HS_PROTOCOL_VERSION) {
        why = "the server answered with " + version_text(t.ssl.minor_ver) + "; the socket allows " +
              versions_text(min_minor, max_minor) + " only";
    } else {
        char buf[160];
        mbedtls_strerror(ret, buf, sizeof buf);
        why = std::string("the handshake failed: ") + buf;
    }
    return SL_ESECHANDSHAKE;
}

// Returns as soon as the library yields bytes, so a count below len is normal. 0 means that the
// peer ended the stream, with or without a close_notify, or that len was 0.
int TlsSession::read(void *buf, size_t len, const Deadline &deadline) {
    Impl &t = *impl_;
    if (!t.established) return SL_ENOTCONN;
    if (len == 0) return 0;
    t.begin(deadline);
    for (;;) {
        int ret = mbedtls_ssl_read(&t.ssl, static_cast<unsigned char *>(buf), len);
        if (ret > 0) return ret;
        if (ret == 0 || ret == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || ret == MBEDTLS_ERR_SSL_CONN_EOF) return 0;
        if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) {
            if (deadline.expired()) return SL_EAGAIN;
            continue;
        }
        return t.io_error(ret);
    }
}

// Returns len or an error, not a partial count. The library may take less than offered, since a
// TLS record holds at most 16384 bytes of plaintext: with full records, 40000 bytes go as 16384,
// 16384 and 7232.
int TlsSession::write(const void *buf, size_t len, const Deadline &deadline) {
    Impl &t = *impl_;
    if (!t.established) return SL_ENOTCONN;
    t.begin(deadline);
    size_t done = 0;
    const auto *p = static_cast<const unsigned char *>(buf);
    while (done < len) {
        int ret = mbedtls_ssl_write(&t.ssl, p + done, len - done);
        if (ret > 0) {
            done += static_cast<size_t>(ret);
            continue;
        }
        // After a WANT result the library expects the same arguments again; done has not moved, so
        // the retry passes them.
        if ((ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) && !deadline.expired()) continue;
        return t.timed_out ? SL_ETIMEDOUT : t.io_error(ret);
    }
    return static_cast<int>(len);
}

// Clears established first, so read and write are refused from here on and a second call does
// nothing. The 50 ms limit keeps a peer that has stopped reading from holding up the close.
void TlsSession::close_notify() {
    Impl &t = *impl_;
    if (!t.established) return;
    t.established = false;
    t.begin(Deadline::after_ms(50));
    (void)mbedtls_ssl_close_notify(&t.ssl);
}

}  // namespace hostnetproc::detail
