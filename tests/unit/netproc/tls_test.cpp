// Secure sockets against a small TLS server on loopback, with a throw-away PKI made by
// the openssl command: the method and the cipher mask pick the protocol and suite, the
// certificate must come from the CA file and be for the server name.
#include <csignal>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_cache.h>
#include <mbedtls/ssl_ticket.h>
#include <mbedtls/x509_crt.h>

#include "host_faults.h"
#include "support.h"
#include "tls_session.h"

using namespace nptest;

namespace {

// The test's own TLS server writes with plain send(); a client that hangs up first must
// not kill the test process with SIGPIPE.
[[maybe_unused]] const bool kSigpipeIgnored = [] {
    // The setting is process-wide and made during static initialization, so it is in place before
    // a server thread exists. A write to a closed peer then fails with EPIPE, which mbedTLS
    // returns as an error.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

// The PKI: ca (the device trusts it), other-ca, and three server certificates.
TempDir *g_pki = nullptr;

// Runs one bash script in dir. leaf takes the host name, the signing CA's file stem and the output
// stem: "leaf other.example.com ca wrong-name" makes wrong-name.crt, signed by ca, for
// other.example.com. These stems are what the server's cert option names. Without faketime the
// closing if still exits with 0, so the PKI counts as made and lacks just the old directory.
void make_pki(const std::string &dir) {
    std::string script = "set -e; cd '" + dir + "'\n" + R"(
ca() { openssl req -x509 -newkey rsa:2048 -nodes -keyout $1.key -out $1.crt -days 2 -subj "/CN=$2" \
         -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign; }
leaf() { openssl req -newkey rsa:2048 -nodes -keyout $3.key -out $3.csr -subj "/CN=$1"
         printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\n' $1 > $3.ext
         openssl x509 -req -in $3.csr -CA $2.crt -CAkey $2.key -CAcreateserial -out $3.crt -days 2 -extfile $3.ext; }
ca ca "Door Bell Test CA"
ca other-ca "Someone Else's CA"
leaf sms.example.com ca good
leaf other.example.com ca wrong-name
leaf sms.example.com other-ca foreign
openssl req -x509 -newkey rsa:2048 -nodes -keyout self-signed.key -out self-signed.crt -days 2 \
  -subj "/CN=sms.example.com" -addext subjectAltName=DNS:sms.example.com
openssl x509 -in ca.crt -outform DER -out ca.der
# Valid for two days from 2010-06-01 (the CA too): outside its validity by the host's
# clock, inside it by a device clock set to 2010-06-02.
if command -v faketime >/dev/null; then
  mkdir old && cd old
  faketime -f '@2010-06-01 00:00:00' bash -c "$(declare -f ca leaf); ca ca 'Door Bell Test CA'; leaf sms.example.com ca good"
  cd ..
fi
)";
    std::string path = dir + "/make.sh";
    write_file(path, script);
    // set -e stops the script at a failing openssl call, and system() then returns a nonzero
    // status. The script's output is thrown away, so run make.sh by hand to see the cause.
    ASSERT_EQ(0, std::system(("bash '" + path + "' >/dev/null 2>&1").c_str())) << "openssl failed";
}

// How a server resumes sessions: from its cache of session IDs or from the tickets it
// gave. Counts the sessions it took back.
class Resumption {
public:
    enum Kind { ids, tickets };
    // Both mechanisms are set up whatever the kind, so the destructor needs no cases; configure()
    // picks the one that is used. The ticket context draws its keys from drbg_, which therefore
    // has to be seeded first. Tickets live 3600 seconds, far longer than a test.
    explicit Resumption(Kind kind) : kind_(kind) {
        mbedtls_entropy_init(&entropy_);
        mbedtls_ctr_drbg_init(&drbg_);
        mbedtls_ssl_cache_init(&cache_);
        mbedtls_ssl_ticket_init(&ticket_);
        EXPECT_EQ(0, mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0));
        EXPECT_EQ(0, mbedtls_ssl_ticket_setup(&ticket_, mbedtls_ctr_drbg_random, &drbg_, MBEDTLS_CIPHER_AES_256_GCM,
                                              3600));
    }
    // Frees in the reverse order of use: the ticket context points to drbg_, and drbg_ points to
    // entropy_.
    ~Resumption() {
        mbedtls_ssl_ticket_free(&ticket_);
        mbedtls_ssl_cache_free(&cache_);
        mbedtls_ctr_drbg_free(&drbg_);
        mbedtls_entropy_free(&entropy_);
    }
    // Installs one mechanism and leaves the other out, so a resumption can be put down to the kind
    // under test. The configuration keeps this as the callbacks' context, so the object must
    // outlive the server that uses it.
    void configure(mbedtls_ssl_config *conf) {
        if (kind_ == ids) {
            mbedtls_ssl_conf_session_cache(conf, this, cache_get, cache_set);
        } else {
            mbedtls_ssl_conf_session_tickets_cb(conf, ticket_write, ticket_parse, this);
        }
    }
    int taken = 0;  // sessions resumed

private:
    static int cache_set(void *self, const mbedtls_ssl_session *session) {
        return mbedtls_ssl_cache_set(&static_cast<Resumption *>(self)->cache_, session);
    }
    static int cache_get(void *p, mbedtls_ssl_session *session) {
        auto *self = static_cast<Resumption *>(p);
        int r = mbedtls_ssl_cache_get(&self->cache_, session);
        // The library returns 0 when it found the session, so the comparison adds 1 for a hit and
        // 0 for a miss.
        self->taken += r == 0;
        return r;
    }
    static int ticket_write(void *p, const mbedtls_ssl_session *session, unsigned char *start,
                            const unsigned char *end, size_t *len, uint32_t *lifetime) {
        return mbedtls_ssl_ticket_write(&static_cast<Resumption *>(p)->ticket_, session, start, end, len, lifetime);
    }
    static int ticket_parse(void *p, mbedtls_ssl_session *session, unsigned char *buf, size_t len) {
        auto *self = static_cast<Resumption *>(p);
        int r = mbedtls_ssl_ticket_parse(&self->ticket_, session, buf, len);
        // 0 means that the ticket was decrypted, authentic and not expired. Another result makes
        // the server go on with a full handshake, which is not counted.
        self->taken += r == 0;
        return r;
    }
    Kind kind_;
    mbedtls_entropy_context entropy_;
    mbedtls_ctr_drbg_context drbg_;
    mbedtls_ssl_cache_context cache_;
    mbedtls_ssl_ticket_context ticket_;
};

// A TLS server on loopback: for each connection, accept, handshake, answer "pong:" + what
// came, close.
class TlsServer {
public:
    // A later connection: its certificate, and whether the server resumes sessions for it.
    struct Turn {
        std::string cert = "good";
        bool resumes = true;
    };
    struct Options {
        std::string cert = "good";  // its .crt and .key in the test PKI
        // Listed without the closing 0 that mbedTLS needs; serve_one appends it.
        std::vector<int> suites{MBEDTLS_TLS_RSA_WITH_AES_256_CBC_SHA};
        // mbedTLS counts the minor version from SSL 3.0 as 0, so 3 is TLS 1.2, 2 is TLS 1.1 and 1
        // is TLS 1.0.
        int max_minor = MBEDTLS_SSL_MINOR_VERSION_3;
        Resumption *resumption = nullptr;  // for the first connection and the later ones that resume
        std::vector<Turn> later;           // connections after the first
    };

    // The port is left at 0, so the kernel picks a free one and getsockname reads it back for
    // port(). The socket listens before the constructor returns, so a client may connect at once,
    // even if the thread has not reached its poll. The thread starts last because it uses options_
    // and lfd_.
    explicit TlsServer(Options o) : options_(std::move(o)) {
        lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
        EXPECT_EQ(0, ::bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a));
        EXPECT_EQ(0, ::listen(lfd_, 1));
        socklen_t l = sizeof a;
        ::getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &l);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The thread polls and accepts on lfd_, so it has to end before the socket is closed.
    ~TlsServer() {
        join();
        ::close(lfd_);
    }
    uint16_t port() const { return port_; }
    // May be called twice: a test joins to read the results, and the destructor joins again. The
    // wait ends even if no client comes, because the poll in serve_one times out.
    void join() {
        if (thread_.joinable()) thread_.join();
    }

    // The server thread writes these results without a lock; join() before reading them.
    bool contacted = false;
    // Starts at 1, not 0, so that a server that never got as far as a handshake does not look like
    // one that succeeded.
    int handshake = 1;  // of the last connection
    // These describe the last connection, since serve_one clears them after each accept.
    std::string sni, suite, received;
    int connections = 0;

private:
    // mbedTLS calls this when the client sends a server name, which comes with a length and no
    // terminator. Returning 0 lets the handshake go on whatever the name is: the certificate is
    // chosen by the connection's turn, not by the name. If the client sends none, sni stays empty.
    static int on_sni(void *self, mbedtls_ssl_context *, const unsigned char *name, size_t len) {
        static_cast<TlsServer *>(self)->sni.assign(reinterpret_cast<const char *>(name), len);
        return 0;
    }

    void serve() {
        serve_one(options_.cert, options_.resumption);
        for (const Turn &t : options_.later) {
            // A null resumption leaves this connection without cache and ticket callbacks, so the
            // server cannot take a session back and falls to a full handshake. That is how a case
            // plays a server that forgot.
            if (!serve_one(t.cert, t.resumes ? options_.resumption : nullptr)) return;
        }
    }

    // Returns false when no connection came or accept failed. A failed handshake still returns
    // true, so a refused client uses up its turn and the next one is served.
    bool serve_one(const std::string &cert, Resumption *resumption) {
        pollfd p{lfd_, POLLIN, 0};
        // Five seconds without a client end the wait, so a client that never connects fails the
        // test instead of hanging it in join().
        if (::poll(&p, 1, 5000) != 1) return false;
        int fd = ::accept(lfd_, nullptr, nullptr);
        if (fd < 0) return false;
        contacted = true;
        ++connections;
        sni.clear();
        suite.clear();
        received.clear();
        // A client that connects and then stays silent makes recv give up after five seconds.
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string dir = g_pki->path() + "/";
        mbedtls_entropy_context entropy;
        mbedtls_ctr_drbg_context drbg;
        mbedtls_ssl_config conf;
        mbedtls_ssl_context ssl;
        mbedtls_x509_crt crt;
        mbedtls_pk_context key;
        // Every context is initialized before the first step that can fail, because the frees at
        // the end run on every path.
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_ssl_config_init(&conf);
        mbedtls_ssl_init(&ssl);
        mbedtls_x509_crt_init(&crt);
        mbedtls_pk_init(&key);
        mbedtls_net_context net;
        net.fd = fd;
        std::vector<int> suites = options_.suites;
        // mbedTLS reads the list up to a 0 and keeps the pointer, not a copy. The vector must
        // therefore live as long as conf.
        suites.push_back(0);
        // The first step that fails skips the rest, and handshake keeps its earlier value.
        if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) == 0 &&
            mbedtls_x509_crt_parse_file(&crt, (dir + cert + ".crt").c_str()) == 0 &&
            mbedtls_pk_parse_keyfile(&key, (dir + cert + ".key").c_str(), nullptr) == 0 &&
            mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                        MBEDTLS_SSL_PRESET_DEFAULT) == 0) {
            mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
            mbedtls_ssl_conf_own_cert(&conf, &crt, &key);
            mbedtls_ssl_conf_ciphersuites(&conf, suites.data());
            // The lowest version is TLS 1.0, so max_minor alone decides what the server offers.
            // With max_minor 1 it speaks TLS 1.0 and nothing else.
            mbedtls_ssl_conf_min_version(&conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_1);
            mbedtls_ssl_conf_max_version(&conf, MBEDTLS_SSL_MAJOR_VERSION_3, options_.max_minor);
            mbedtls_ssl_conf_sni(&conf, on_sni, this);
            if (resumption) resumption->configure(&conf);
            if (mbedtls_ssl_setup(&ssl, &conf) == 0) {
                mbedtls_ssl_set_bio(&ssl, &net, mbedtls_net_send, mbedtls_net_recv, nullptr);
                // The socket is blocking, so one call carries the handshake to its end or to an
                // error.
                handshake = mbedtls_ssl_handshake(&ssl);
                if (handshake == 0) {
                    suite = mbedtls_ssl_get_ciphersuite(&ssl);
                    unsigned char buf[64];
                    // One read is enough: the tests send "ping" as a single 4-byte write, well
                    // below the 64 bytes here. A client that closes without sending gives n <= 0,
                    // and no reply is written.
                    int n = mbedtls_ssl_read(&ssl, buf, sizeof buf);
                    if (n > 0) {
                        received.assign(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
                        std::string reply = "pong:" + received;
                        mbedtls_ssl_write(&ssl, reinterpret_cast<const unsigned char *>(reply.data()), reply.size());
                    }
                    // Tells the client that the data ends here, after the reply, before the TCP
                    // connection is closed.
                    mbedtls_ssl_close_notify(&ssl);
                }
            }
        }
        ::close(fd);
        mbedtls_pk_free(&key);
        mbedtls_x509_crt_free(&crt);
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&conf);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
        return true;
    }

    Options options_;
    int lfd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

class Tls : public ::testing::Test {
protected:
    // Generating RSA keys is slow, so the PKI is made once for the suite. It must exist before the
    // first server runs, because serve_one reads its files through g_pki.
    static void SetUpTestSuite() {
        g_pki = new TempDir();
        make_pki(g_pki->path());
    }
    static void TearDownTestSuite() {
        delete g_pki;
        g_pki = nullptr;
    }
    // Lays out the device's files under state/fs: the device path /cert/ca.crt is
    // state/fs/cert/ca.crt on the host.
    void SetUp() override {
        clear_seen();
        std::filesystem::create_directories(state / "fs/cert");
        std::filesystem::copy_file(*g_pki / "ca.crt", state / "fs/cert/ca.crt");
        std::filesystem::copy_file(*g_pki / "ca.der", state / "fs/cert/ca.der");
        // Has the PEM frame but no valid body, so the file is found and opened and then fails to
        // parse.
        write_file(state / "fs/cert/junk.crt", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
        // The content is a CA that would be accepted, so a refusal of the links below can come
        // from the path alone.
        write_file(world / "secret.crt", read_file(*g_pki / "ca.crt"));
        // A good CA outside the device's file system, reachable only through a link.
        std::filesystem::create_symlink(world / "secret.crt", state / "fs/cert/out.crt");
        std::filesystem::create_directory_symlink(world.path(), state / "fs/ln");
        // Opening a FIFO for reading blocks until someone opens it for writing. A processor that
        // opened this one like a plain file would hang in connect.
        ASSERT_EQ(0, ::mkfifo((state / "fs/cert/fifo.crt").c_str(), 0600));
    }
    // Maps port 443 of the world's second host to the test server's free port, so the device code
    // connects to 443 as usual. The mapping is written before the processor starts with that
    // world, which is why a case with a new server needs a restart.
    void start(uint16_t server_port) {
        auto w = default_world();
        w["hosts"][1]["ports"]["443"] = server_port;
        write_world(world.path(), w);
        start_processor(state.path(), world.path());
        join_bn();
    }
    // GoogleTest runs this after a failed ASSERT too, so the next test does not inherit a running
    // processor or a leftover fault.
    void TearDown() override {
        hostnetproc::shutdown();
        hostfaults::clear();
    }

    // The defaults describe a connection that succeeds with a default server; a case overrides
    // just the field it is about.
    struct Params {
        _u8 method = SL_SO_SEC_METHOD_TLSV1_2;
        _u32 mask = SL_SEC_MASK_TLS_RSA_WITH_AES_256_CBC_SHA;
        std::string ca = "/cert/ca.crt";  // "" = not set
        std::string name = "sms.example.com";
    };

    // Returns a socket with its options set but not yet connected. An empty ca or name skips that
    // option, because setting an empty string is itself refused, as BadOptionsAreRefused checks.
    static _i16 secure_socket(const Params &p) {
        _i16 sd = sl_Socket(SL_AF_INET, SL_SOCK_STREAM, SL_SEC_SOCKET);
        EXPECT_GE(sd, 0);
        EXPECT_EQ(0, sl_SetSockOpt(sd, SL_SOL_SOCKET, SL_SO_SECMETHOD, &p.method, sizeof p.method));
        EXPECT_EQ(0, sl_SetSockOpt(sd, SL_SOL_SOCKET, SL_SO_SECURE_MASK, &p.mask, sizeof p.mask));
        if (!p.ca.empty()) {
            // The CA file's length counts the terminator, 13 for "/cert/ca.crt", while the domain
            // name's below does not, 15 for "sms.example.com".
            EXPECT_EQ(0, sl_SetSockOpt(sd, SL_SOL_SOCKET, SL_SO_SECURE_FILES_CA_FILE_NAME, p.ca.c_str(),
                                       static_cast<SlSocklen_t>(p.ca.size() + 1)));
        }
        if (!p.name.empty()) {
            EXPECT_EQ(0, sl_SetSockOpt(sd, SL_SOL_SOCKET, SL_SO_SECURE_DOMAIN_NAME, p.name.c_str(),
                                       static_cast<SlSocklen_t>(p.name.size())));
        }
        return sd;
    }

    static _i16 connect(_i16 sd) {
        SlSockAddrIn_t to{};
        to.sin_family = SL_AF_INET;
        to.sin_port = sl_Htons(443);
        to.sin_addr.s_addr = sl_Htonl(0x7f000002);
        return sl_Connect(sd, reinterpret_cast<SlSockAddr_t *>(&to), sizeof to);
    }

    TempDir state, world;
};

// Each case runs on a freshly started processor and checks four sides: the result of connect, the
// line on standard error, the data exchange, and what the server saw.
TEST_F(Tls, ConnectOutcomes) {
    struct Case {
        const char *what;
        TlsServer::Options server;
        Params client;
        long result;
        bool contacted;  // whether the server sees a connection at all
        const char *reason = "";  // the refusal's reason on standard error ("": no line)
    } cases[] = {
        {"TLS 1.2 with AES256-SHA", {}, {}, 0, true},
        {"a DER CA file", {}, {.ca = "/cert/ca.der"}, 0, true},
        {"no name given: the chain alone is checked", {.cert = "wrong-name"}, {.name = ""}, 0, true},
        {"server without AES256-SHA",
         {.suites = {MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, MBEDTLS_TLS_RSA_WITH_AES_128_CBC_SHA}}, {},
         SL_ESECHANDSHAKE, true, "refused: the server ended the handshake (alert handshake_failure)"},
        {"server stops at TLS 1.1", {.max_minor = MBEDTLS_SSL_MINOR_VERSION_2}, {}, SL_ESECHANDSHAKE, true,
         "refused: the server answered with TLS 1.1; the socket allows TLS 1.2 only"},
        {"server stops at TLS 1.0", {.max_minor = MBEDTLS_SSL_MINOR_VERSION_1}, {}, SL_ESECHANDSHAKE, true,
         "refused: the server answered with TLS 1.0; the socket allows TLS 1.2 only"},
        {"certificate of another CA", {.cert = "foreign"}, {}, SL_ESECNOTTRUSTED, true,
         "refused: its certificate is not signed by a CA of the CA file /cert/ca.crt"},
        {"a self-signed certificate", {.cert = "self-signed"}, {}, SL_ESECNOTTRUSTED, true,
         "refused: its certificate is self-signed and not in the CA file /cert/ca.crt"},
        {"certificate for another host name", {.cert = "wrong-name"}, {}, SL_ESECDOMAINMISMATCH, true,
         "refused: its certificate is not for sms.example.com"},
        {"CA file missing", {}, {.ca = "/cert/none.crt"}, SL_ESECBADCAFILE, false},
        {"CA file not a certificate", {}, {.ca = "/cert/junk.crt"}, SL_ESECBADCAFILE, false},
        {"no CA file set", {}, {.ca = ""}, SL_ESECBADCAFILE, false},
        {"CA file a link out of the file system", {}, {.ca = "/cert/out.crt"}, SL_ESECBADCAFILE, false},
        {"CA file behind a linked directory", {}, {.ca = "/ln/secret.crt"}, SL_ESECBADCAFILE, false},
        {"CA file a FIFO that nobody writes", {}, {.ca = "/cert/fifo.crt"}, SL_ESECBADCAFILE, false},
    };
    bool first = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<TlsServer> server;
        // The cases refused for their CA file get no server and port 1 instead. A server that
        // nobody contacts would hold join() until its poll timed out.
        if (c.contacted) server = std::make_unique<TlsServer>(c.server);
        if (first) {
            start(server ? server->port() : 1);
            first = false;
        } else {
            // The old processor must be gone before start() brings up one that knows the new
            // server's port.
            ASSERT_EQ(0, sl_Stop(200));
            hostnetproc::shutdown();
            start(server ? server->port() : 1);
        }
        _i16 sd = secure_socket(c.client);
        // Captures connect alone, so messages from the restart or from setting options cannot
        // match.
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.result, connect(sd));
        const std::string err = testing::internal::GetCapturedStderr();
        // An empty reason demands that no such line appears. That covers the successes and also
        // the CA file cases, which fail with nothing more than their status.
        if (*c.reason == '\0') {
            EXPECT_EQ(err.find("TLS with"), std::string::npos) << err;
        } else {
            EXPECT_NE(err.find("network processor: TLS with sms.example.com (127.0.0.2:443) " + std::string(c.reason)),
                      std::string::npos)
                << err;
        }
        if (c.result == 0) {
            ASSERT_EQ(4, sl_Send(sd, "ping", 4, 0));
            std::string got;
            // A fatal failure inside the helper leaves only the helper; the macro makes it end
            // this test as well.
            ASSERT_NO_FATAL_FAILURE(recv_until_closed(sd, &got));
            EXPECT_EQ("pong:ping", got);
        } else {
            EXPECT_EQ(SL_ENOTCONN, sl_Send(sd, "ping", 4, 0)) << "a failed connect leaves nothing to send on";
        }
        EXPECT_EQ(0, sl_Close(sd));
        if (server) {
            server->join();
            EXPECT_TRUE(server->contacted);
            if (c.result == 0) {
                EXPECT_EQ("TLS-RSA-WITH-AES-256-CBC-SHA", server->suite);
                // Holds for the empty name too: no name was sent, the SNI callback did not run,
                // and sni is "".
                EXPECT_EQ(c.client.name, server->sni);
            } else {
                // A client that rejects the certificate breaks off before the handshake is
                // complete, so the server sees an error as well.
                EXPECT_NE(0, server->handshake);
            }
        }
        EXPECT_EQ(0u, hostnetproc::open_sockets());
    }
}

// No connection is made, so port 1 will do. The options are judged when they are set.
TEST_F(Tls, BadOptionsAreRefused) {
    start(1);
    _i16 sd = sl_Socket(SL_AF_INET, SL_SOCK_STREAM, SL_SEC_SOCKET);
    ASSERT_GE(sd, 0);
    struct Ca {
        const char *name;
    } names[] = {{"cert/ca.crt"}, {"/cert/../ca.crt"}, {"/../secret.crt"}, {"/cert/a-name-too-long.crt"}, {""},
                 {"/cert/"}};
    // The names break one rule or another: no leading slash, a ".." part, 25 characters for a
    // 16-byte field, empty, or a directory with no file name. Whether the file exists is not asked
    // here: /cert/sixteen.ab below is accepted, and a missing file shows up at connect as
    // SL_ESECBADCAFILE.
    for (const Ca &n : names)
        EXPECT_EQ(SL_EINVAL, sl_SetSockOpt(sd, SL_SOL_SOCKET, SL_SO_SECURE_FILES_CA_FILE_NAME, n.name,
                                           static_cast<SlSocklen_t>(std::strlen(n.name) + 1)))
            << n.name;
    // A 16-byte field without a terminator is a 16-character name.
    EXPECT_EQ(0, sl_SetSockOpt(sd, SL_SOL_SOCKET, SL_SO_SECURE_FILES_CA_FILE_NAME, "/cert/sixteen.ab", 16));
    for (_u8 method : {_u8{SL_SO_SEC_METHOD_SSLV3}, _u8{5}})
        EXPECT_EQ(SL_EINVAL, sl_SetSockOpt(sd, SL_SOL_SOCKET, SL_SO_SECMETHOD, &method, 1)) << int(method);
    // No suite at all, bit 9 alone, and a supported suite together with bit 20: a good bit does
    // not make up for a bad one.
    for (_u32 mask : {_u32{0}, _u32{1u << 9}, _u32{SL_SEC_MASK_TLS_RSA_WITH_AES_256_CBC_SHA | (1u << 20)}})
        EXPECT_EQ(SL_EINVAL, sl_SetSockOpt(sd, SL_SOL_SOCKET, SL_SO_SECURE_MASK, &mask, sizeof mask)) << mask;
    _u32 short_mask = 4;
    // Two bytes are too few for the 4-byte mask; the length passed counts, not the variable's
    // size.
    EXPECT_EQ(SL_EINVAL, sl_SetSockOpt(sd, SL_SOL_SOCKET, SL_SO_SECURE_MASK, &short_mask, 2));
    EXPECT_EQ(SL_EINVAL, sl_SetSockOpt(sd, SL_SOL_SOCKET, SL_SO_SECURE_DOMAIN_NAME, "bad name", 8));
    EXPECT_EQ(SL_EINVAL, sl_SetSockOpt(sd, SL_SOL_SOCKET, SL_SO_SECURE_DOMAIN_NAME, "", 0));
    EXPECT_EQ(0, sl_Close(sd));
}

// Noon of the given day, with the full year and months counted from 1: day(2010, 6, 4) is the
// 2010-06-04 12:00:00 quoted in a refusal below.
SlDateTime_t day(unsigned y, unsigned mo, unsigned d) {
    SlDateTime_t t{};
    t.sl_tm_year = y;
    t.sl_tm_mon = mo;
    t.sl_tm_day = d;
    t.sl_tm_hour = 12;
    return t;
}

// The certificate's validity is judged by the device's clock, the one sl_DevSet sets,
// whatever the host's clock says; a refusal for time names the dates.
TEST_F(Tls, ValidityIsJudgedByTheDevicesClock) {
    const bool have_old = std::filesystem::exists(*g_pki / "old/good.crt");
    // The old certificates run from 2010-06-01 00:00:00 for two days, to 2010-06-03 00:00:00. Noon
    // of June 2 lies inside and noon of June 4 outside. The first two reasons stop before the
    // date, which depends on when the PKI was made.
    struct Case {
        const char *what;
        std::string cert;
        SlDateTime_t device;
        long result;
        const char *reason;
    } cases[] = {
        {"valid now, the device 80 years ahead", "good", day(2100, 1, 1), SL_ESECNOTTRUSTED, "expired on "},
        {"valid now, the device 30 years back", "good", day(1995, 1, 1), SL_ESECNOTTRUSTED, "is valid only from "},
        {"expired by the host's clock, valid by the device's", "old/good", day(2010, 6, 2), 0, ""},
        {"expired by both", "old/good", day(2010, 6, 4), SL_ESECNOTTRUSTED,
         "refused: its certificate (sms.example.com) expired on 2010-06-03 00:00:00; the device's clock says "
         "2010-06-04 12:00:00"},
    };
    bool first = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // rfind with position 0 can match only at the start, so this asks whether the name begins
        // with "old/".
        if (c.cert.rfind("old/", 0) == 0 && !have_old) {
            std::cout << "[ skip ] " << c.what << ": faketime is not installed (scripts/install-deps.sh)\n";
            continue;
        }
        TlsServer server({.cert = c.cert});
        if (!first) {
            ASSERT_EQ(0, sl_Stop(200));
            hostnetproc::shutdown();
        }
        first = false;
        // copy_file throws if the target exists, so the earlier file goes first. The old CA has
        // the same name as the current one but its own key, so old/good needs old/ca.crt to be
        // trusted.
        std::filesystem::remove(state / "fs/cert/ca.crt");
        std::filesystem::copy_file(*g_pki / (c.cert.rfind("old/", 0) == 0 ? "old/ca.crt" : "ca.crt"),
                                   state / "fs/cert/ca.crt");
        start(server.port());
        SlDateTime_t t = c.device;
        // Set on the running device and before connect, because the handshake compares the
        // certificate's dates with this clock.
        ASSERT_EQ(0, sl_DevSet(SL_DEVICE_GENERAL_CONFIGURATION, SL_DEVICE_GENERAL_CONFIGURATION_DATE_TIME, sizeof t,
                               reinterpret_cast<_u8 *>(&t)));
        _i16 sd = secure_socket({});
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.result, connect(sd));
        const std::string err = testing::internal::GetCapturedStderr();
        if (*c.reason == '\0') {
            EXPECT_EQ(err.find("TLS with"), std::string::npos) << err;
        } else {
            EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        }
        EXPECT_EQ(0, sl_Close(sd));
        server.join();
    }
}

// A session kept from a full handshake is resumed on the next connection to the same
// server under the same name and CA file; a server that refuses it gets a full
// handshake with every check; another name or CA file never gets it offered.
TEST_F(Tls, SessionsAreResumedOnlyWhereTheyBelong) {
    // Each case makes two connections: the first with the defaults on both sides, to leave a
    // session behind, the second with the server's turn and the client's parameters given here. In
    // "another CA file", ca.der is the same certificate as ca.crt, so the handshake succeeds and
    // the different file alone prevents the resumption.
    struct Case {
        const char *what;
        Resumption::Kind kind;
        TlsServer::Turn second;
        Params client;  // of the second connection
        long result;
        int taken;  // sessions the server resumed
    } cases[] = {
        {"session ID from the server's cache", Resumption::ids, {}, {}, 0, 1},
        {"session ticket", Resumption::tickets, {}, {}, 0, 1},
        {"the server forgot the session: a full handshake", Resumption::ids, {.resumes = false}, {}, 0, 0},
        {"the ticket refused, and the full handshake finds a foreign certificate", Resumption::tickets,
         {.cert = "foreign", .resumes = false}, {}, SL_ESECNOTTRUSTED, 0},
        {"another server name", Resumption::tickets, {.cert = "wrong-name"}, {.name = "other.example.com"}, 0, 0},
        {"another CA file", Resumption::ids, {}, {.ca = "/cert/ca.der"}, 0, 0},
        {"no server name: nothing ties the session to the server", Resumption::ids, {}, {.name = ""}, 0, 0},
    };
    bool first = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before the server and so destroyed after it, since the server's thread calls
        // into it.
        Resumption resumption(c.kind);
        TlsServer server({.resumption = &resumption, .later = {c.second}});
        if (!first) {
            ASSERT_EQ(0, sl_Stop(200));
            hostnetproc::shutdown();
        }
        first = false;
        start(server.port());
        EXPECT_EQ(0u, hostnetproc::detail::kept_tls_sessions()) << "a new processor keeps no session";
        for (int turn = 0; turn < 2; ++turn) {
            SCOPED_TRACE(turn == 0 ? "first connection" : "second connection");
            _i16 sd = secure_socket(turn == 0 ? Params{} : c.client);
            testing::internal::CaptureStderr();
            EXPECT_EQ(turn == 0 ? 0 : c.result, connect(sd));
            // Ends the capture and drops the text; this test judges the result and the counters.
            testing::internal::GetCapturedStderr();
            if (turn == 0 || c.result == 0) {
                ASSERT_EQ(4, sl_Send(sd, "ping", 4, 0));
                std::string got;
                ASSERT_NO_FATAL_FAILURE(recv_until_closed(sd, &got));
                EXPECT_EQ("pong:ping", got);
            }
            EXPECT_EQ(0, sl_Close(sd));
            if (turn == 0) {
                // Checked after sl_Close: the kept session outlives the socket it came from.
                EXPECT_EQ(1u, hostnetproc::detail::kept_tls_sessions());
            }
        }
        server.join();
        // Shows that both connections reached the server, so a taken of 0 means a full handshake
        // and not a missing one.
        EXPECT_EQ(2, server.connections);
        EXPECT_EQ(c.taken, resumption.taken);
        // A refused handshake leaves no session behind for that server.
        if (c.result != 0) {
            EXPECT_EQ(0u, hostnetproc::detail::kept_tls_sessions());
        }
    }
}

// A kept session is not resumed once the device's clock has left the validity of the
// certificates its full handshake checked: the next handshake is a full one and says why.
TEST_F(Tls, ASessionIsNotResumedPastItsCertificatesValidity) {
    Resumption resumption(Resumption::tickets);
    // Two default turns after the first connection, three connections in all.
    TlsServer server({.resumption = &resumption, .later = {{}, {}}});
    start(server.port());
    // Sets the device's clock, connects, closes and returns the result of connect. Nothing is
    // sent, so the server's read gets no data and it moves on to its next turn.
    auto connect_at = [&](SlDateTime_t t) {
        EXPECT_EQ(0, sl_DevSet(SL_DEVICE_GENERAL_CONFIGURATION, SL_DEVICE_GENERAL_CONFIGURATION_DATE_TIME, sizeof t,
                               reinterpret_cast<_u8 *>(&t)));
        _i16 sd = secure_socket({});
        long r = connect(sd);
        EXPECT_EQ(0, sl_Close(sd));
        return r;
    };
    time_t now = std::time(nullptr);
    tm utc{};
    // UTC, because certificate validity is given in UTC. tm counts years from 1900 and months from
    // 0, hence the additions below.
    gmtime_r(&now, &utc);
    // The host's own time, not noon of its day: the certificates were made a moment ago,
    // and in the afternoon noon comes before their validity begins.
    SlDateTime_t today = day(static_cast<unsigned>(utc.tm_year + 1900), static_cast<unsigned>(utc.tm_mon + 1),
                             static_cast<unsigned>(utc.tm_mday));
    today.sl_tm_hour = static_cast<unsigned>(utc.tm_hour);
    today.sl_tm_min = static_cast<unsigned>(utc.tm_min);
    today.sl_tm_sec = static_cast<unsigned>(utc.tm_sec);
    EXPECT_EQ(0, connect_at(today));
    EXPECT_EQ(0, connect_at(today));
    // The first connection was a full handshake and the second resumed its session, which makes
    // one.
    EXPECT_EQ(1, resumption.taken);
    testing::internal::CaptureStderr();
    EXPECT_EQ(SL_ESECNOTTRUSTED, connect_at(day(2100, 1, 1)));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("expired on "), std::string::npos) << err;
    EXPECT_EQ(1, resumption.taken) << "the session kept must not be offered";
    server.join();
}

}  // namespace
