#include "tls_server.h"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace world {

const char kServerCiphers[] =
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305:AES256-SHA";
const char kNoDeviceCiphers[] = "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256";

// Empties the whole queue, oldest entry first and joined with "; ", so a second call straight
// afterwards finds no reason left.
std::string openssl_error() {
    std::string s;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!s.empty()) s += "; ";
        s += buf;
    }
    return s.empty() ? "no OpenSSL reason" : s;
}

namespace {

// Takes whatever name the client asks for (one certificate serves all), and says so: a
// name taken is kept with the session, so that a resumed connection still reports the
// name its client asked for.
int take_server_name(SSL *, int *, void *) { return SSL_TLSEXT_ERR_OK; }

}  // namespace

void configure_server_ctx(SSL_CTX *ctx, const std::filesystem::path &cert, const std::filesystem::path &key) {
    // Level 1 keeps plain-RSA key exchange available whatever the system default says.
    SSL_CTX_set_security_level(ctx, 1);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (SSL_CTX_set_cipher_list(ctx, kServerCiphers) != 1)
        throw std::runtime_error("cipher list: " + openssl_error());
    if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1)
        throw std::runtime_error(cert.string() + ": " + openssl_error());
    if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error(key.string() + ": " + openssl_error());
    if (SSL_CTX_check_private_key(ctx) != 1) throw std::runtime_error(key.string() + ": key does not match");
    // Sessions resumed as a real gateway offers them: a ticket to a client that asks for
    // one, the session ID (from the server's cache) to one that does not.
    SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_tlsext_servername_callback(ctx, take_server_name);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    SSL_CTX_set_timeout(ctx, kSessionLifetimeSeconds);
    static const unsigned char context[] = "doorbell world";
    if (SSL_CTX_set_session_id_context(ctx, context, sizeof context - 1) != 1)
        throw std::runtime_error("session id context: " + openssl_error());
}

void refuse_resumption(SSL *ssl) {
    // No ticket taken, and a session from the cache no longer matches this context.
    SSL_set_options(ssl, SSL_OP_NO_TICKET);
    static const unsigned char context[] = "doorbell world, full handshake";
    SSL_set_session_id_context(ssl, context, sizeof context - 1);
}

SslCtx make_server_ctx(const std::filesystem::path &cert, const std::filesystem::path &key) {
    SslCtx ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) throw std::runtime_error("SSL_CTX_new: " + openssl_error());
    configure_server_ctx(ctx.get(), cert, key);
    return ctx;
}

Credential::Credential(const std::filesystem::path &cert_path, const std::filesystem::path &key_path) {
    std::FILE *f = std::fopen(cert_path.c_str(), "re");
    // A file that cannot be opened just leaves its pointer null, so missing and unparsable files
    // meet in the one check below.
    if (f) {
        cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
        std::fclose(f);
    }
    f = std::fopen(key_path.c_str(), "re");
    if (f) {
        key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        std::fclose(f);
    }
    // The destructor does not run for an object whose constructor throws, so whichever half did
    // load is freed here; both free functions accept null.
    if (!cert || !key) {
        X509_free(cert);
        EVP_PKEY_free(key);
        throw std::runtime_error(cert_path.string() + ": cannot load certificate and key");
    }
}

Credential::~Credential() {
    X509_free(cert);
    EVP_PKEY_free(key);
}

// The SSL object takes its own references, so one Credential can serve many connections and still
// frees its own pair. It must be applied before the handshake sends the certificate.
bool Credential::use_on(SSL *ssl) const {
    return SSL_use_certificate(ssl, cert) == 1 && SSL_use_PrivateKey(ssl, key) == 1;
}

void reset_connection(int fd) {
    // Linger switched on with a timeout of zero seconds.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    int spare = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Without a spare descriptor the connection is shut down in both directions instead, and fd
    // still stays open for its owner.
    if (spare < 0) {
        ::shutdown(fd, SHUT_RDWR);
        return;
    }
    // Replacing the descriptor closes the connection's last reference: with a zero
    // linger time the kernel answers with RST.
    ::dup2(spare, fd);
    ::close(spare);
}

}  // namespace world
