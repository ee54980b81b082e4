// Server-side TLS set-up shared by the gateway and the inspector.
#pragma once

#include <openssl/ssl.h>

#include <filesystem>
#include <memory>
#include <string>

namespace world {

// TLS 1.2 and later; modern ECDHE suites plus AES256-SHA with RSA key exchange, the one
// suite the door bell offers.
extern const char kServerCiphers[];
// ECDHE only: no suite the door bell can use.
extern const char kNoDeviceCiphers[];

// How long a session the server issued can be resumed.
constexpr long kSessionLifetimeSeconds = 3600;

// Also offers session resumption (tickets and session IDs).
void configure_server_ctx(SSL_CTX *ctx, const std::filesystem::path &cert, const std::filesystem::path &key);

// From the ClientHello callback: this connection gets a full handshake, whatever session
// the client offers (a connection whose certificate or suites differ from the usual).
void refuse_resumption(SSL *ssl);

struct SslCtxFree {
    void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};
using SslCtx = std::unique_ptr<SSL_CTX, SslCtxFree>;
SslCtx make_server_ctx(const std::filesystem::path &cert, const std::filesystem::path &key);

// A certificate and key loaded once, to be put on single connections.
struct Credential {
    X509 *cert = nullptr;
    EVP_PKEY *key = nullptr;
    Credential() = default;
    Credential(const std::filesystem::path &cert_path, const std::filesystem::path &key_path);
    ~Credential();
    Credential(const Credential &) = delete;
    Credential &operator=(const Credential &) = delete;
    bool use_on(SSL *ssl) const;
};

// Drops a TCP connection with a reset. The descriptor stays valid (it now refers to an
// unconnected socket) so its owner can close it as usual.
void reset_connection(int fd);

std::string openssl_error();

}  // namespace world
