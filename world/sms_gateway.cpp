/*
 * Plays an SMS provider over HTTPS: one endpoint issues bearer tokens for client credentials, the
 * other takes messages from holders of such a token, and a watched setting makes either of them,
 * or TLS itself, misbehave on purpose. The TLS callbacks fix the setting for a connection at its
 * first ClientHello, while the handlers read it again for each request. Tokens, idempotency keys
 * and the fault clock are shared by the worker threads under one mutex. The constructor binds the
 * port, start() serves on a thread of its own, and stop() ends and joins it.
 */
#include "sms_gateway.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <ostream>
#include <thread>
#include <utility>

#include "connection_pool.h"
#include "listen_backlog.h"
#include "message_store.h"
#include "service_settings.h"
#include "tls_server.h"

namespace world {

namespace {

using Clock = std::chrono::steady_clock;
using ordered_json = nlohmann::ordered_json;

constexpr size_t kTokenLength = 28;
constexpr size_t kOversizedTokenLength = 40;
constexpr auto kTokenLifetime = std::chrono::seconds(3599);
constexpr size_t kMaxSmsBody = 64 * 1024;
// Bounds two maps: at this size a new token pushes another out, while a new idempotency key is not
// remembered.
constexpr size_t kMaxTokens = 10000;

// Maps random bytes onto 62 characters: byte 70 gives index 8, an "I". Bytes from 248 up are
// dropped, so the loop draws again until n characters are there. A failing generator throws rather
// than yield a predictable token.
std::string random_text(size_t n) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    while (out.size() < n) {
        unsigned char b[64];
        if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("RAND_bytes failed");
        for (unsigned char c : b)
            if (c < 248 && out.size() < n) out.push_back(alphabet[c % 62]);  // 248 = 4 * 62: no bias
    }
    return out;
}

// The comparison takes the same time wherever the first difference lies. Lengths go first, because
// CRYPTO_memcmp reads a.size() bytes from both.
bool same_secret(const std::string &a, const std::string &b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void json_reply(httplib::Response &res, int status, const ordered_json &body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

// What the TLS callbacks learnt about the connection this thread serves: cpp-httplib
// runs a connection's handshake and all its requests on one worker thread.
struct Connection {
    const SSL *ssl = nullptr;
    int fd = -1;
    GatewaySetting setting;
};
// Overwritten at the thread's next connection but not cleared when one ends, so it can be out of
// date; serves() tests that.
thread_local Connection t_connection;

}  // namespace

struct SmsGateway::Impl {
    Impl(const Paths &p, const GatewayOptions &o, Log &l, std::ostream &out)
        : paths(p),
          options(o),
          log(l),
          messages_out(out),
          store(p.messages()),
          setting(p.gateway_mode(), GatewaySetting{},
                  [](std::string_view t) { return parse_gateway_setting(split_words(t)); }),
          other_ca(p.pki() / "other-ca-gateway.crt", p.pki() / "server.key"),
          wrong_name(p.pki() / "wrong-name.crt", p.pki() / "server.key"),
          server([this](SSL_CTX &ctx) { return setup_ctx(ctx); }) {}

    // Runs inside the constructor of the server member. A failure is logged and returned as false,
    // which the SmsGateway constructor then finds through is_valid().
    bool setup_ctx(SSL_CTX &ctx) {
        try {
            configure_server_ctx(&ctx, paths.pki() / "gateway.crt", paths.pki() / "server.key");
        } catch (const std::exception &e) {
            log.line("gateway", e.what());
            return false;
        }
        // The info callback gets no argument of ours, so on_info finds its Impl through this
        // pointer.
        SSL_CTX_set_app_data(&ctx, this);
        SSL_CTX_set_info_callback(&ctx, &Impl::on_info);
        SSL_CTX_set_client_hello_cb(&ctx, &Impl::on_client_hello, this);
        return true;
    }

    // One decision per connection, at its first ClientHello (the earliest callback a
    // server gets). The mark lives on the SSL object: a thread's next connection may get
    // a new SSL at the same address.
    static int mark_index() {
        static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
        return index;
    }

    static int on_client_hello(SSL *ssl, int *, void *arg) {
        // Only the address matters: a non-null mark for "setting already chosen". A further
        // ClientHello on the same connection skips the block below and keeps the first choice,
        // even if the setting file changed in between.
        static int decided;
        auto *self = static_cast<Impl *>(arg);
        if (SSL_get_ex_data(ssl, mark_index()) == nullptr) {
            SSL_set_ex_data(ssl, mark_index(), &decided);
            if (ConnectionPool *pool = self->pool.load()) pool->hello_arrived(ssl);
            // Noted before the switch below and before any request, since both the TLS faults and
            // the later resets work from this copy.
            t_connection = {ssl, SSL_get_fd(ssl), self->setting.get()};
            if (t_connection.setting.mode == GatewayMode::refuse) {
                self->log.line("gateway", "connection reset at accept (refuse)");
                reset_connection(t_connection.fd);
                return SSL_CLIENT_HELLO_ERROR;
            }
        }
        bool ok = true;
        switch (t_connection.setting.mode) {
        case GatewayMode::tls_other_ca: ok = self->other_ca.use_on(ssl); break;
        case GatewayMode::tls_wrong_name: ok = self->wrong_name.use_on(ssl); break;
        case GatewayMode::tls_no_common_suite: ok = SSL_set_cipher_list(ssl, kNoDeviceCiphers) == 1; break;
        default: return SSL_CLIENT_HELLO_SUCCESS;
        }
        // The client must see this certificate or these suites: it may not skip them.
        refuse_resumption(ssl);
        self->log.line("gateway", "handshake with " + to_text(t_connection.setting));
        return ok ? SSL_CLIENT_HELLO_SUCCESS : SSL_CLIENT_HELLO_ERROR;
    }

    // Where the connection pool learns of a handshake and its end, so that silent
    // connections give way to those that speak.
    static int pool_index() {
        static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &Impl::on_free);
        return index;
    }

    // Once the index exists, OpenSSL calls this for each SSL it frees, also for one that on_info
    // gave no pool; hence the null test.
    static void on_free(void *parent, void *pool, CRYPTO_EX_DATA *, int, long, void *) {
        if (pool) static_cast<ConnectionPool *>(pool)->ended(static_cast<SSL *>(parent));
    }

    static void on_info(const SSL *ssl, int where, int) {
        auto *self = static_cast<Impl *>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
        if (where & SSL_CB_HANDSHAKE_START) {
            // Null until the server has made its task queue. The pool is also stored on the SSL,
            // because on_free receives no Impl to look it up from.
            if (ConnectionPool *pool = self->pool.load()) {
                SSL_set_ex_data(const_cast<SSL *>(ssl), pool_index(), pool);
                pool->handshake_started(ssl, SSL_get_fd(ssl));
            }
            return;
        }
        if (!(where & SSL_CB_HANDSHAKE_DONE)) return;
        self->log.line("gateway", std::string("TLS ") + SSL_get_version(ssl) + " " +
                                      SSL_CIPHER_get_name(SSL_get_current_cipher(ssl)) +
                                      (SSL_session_reused(ssl) ? " (session resumed)" : ""));
    }

    // With `inner`, the token holds that character in its middle.
    std::string issue_token(size_t length, char inner = '\0') {
        std::string token = random_text(length);
        if (inner != '\0') token[length / 2] = inner;
        std::lock_guard lock(mutex);
        // Expired tokens are cleared out here and nowhere else by age. If the map is still full,
        // the token that sorts first makes room, so it never exceeds kMaxTokens.
        auto now = Clock::now();
        std::erase_if(tokens, [&](const auto &t) { return t.second <= now; });
        if (tokens.size() >= kMaxTokens) tokens.erase(tokens.begin());
        tokens[token] = now + kTokenLifetime;
        return token;
    }

    bool token_valid(const std::string &token) {
        std::lock_guard lock(mutex);
        auto it = tokens.find(token);
        // The time is tested as well as the presence, because an expired token stays in the map
        // until the next one is issued.
        return it != tokens.end() && it->second > Clock::now();
    }

    // Kept only once it is on disk: a message the device is told was refused is never
    // recorded as received, nor one it is told was taken left out. Empty, or why not.
    std::string keep_message(const std::string &to, const std::string &body) {
        // Held over both the append and the print, so that the store and the printed messages have
        // the same order.
        std::lock_guard lock(mutex);
        // received_at to the millisecond as ever; received_at_us the same moment in
        // microseconds since 1970 (UTC), for measurements.
        const auto now = std::chrono::system_clock::now();
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
        try {
            store.append({{"to", to},
                          {"body", body},
                          {"received_at", utc_timestamp(now)},
                          {"received_at_us", static_cast<int64_t>(us)}});
        } catch (const std::exception &e) {
            return e.what();
        }
        messages_out << "SMS to " << printable(to) << ": " << printable(body) << std::endl;
        return "";
    }

    void token_request(const httplib::Request &req, httplib::Response &res) {
        // Read once, so that a mode changed midway cannot mix two behaviours in one answer.
        const GatewaySetting s = setting.get();
        const bool credentials = req.get_param_value("client_id") == options.client_id &&
                                 same_secret(req.get_param_value("client_secret"), options.client_secret);
        if (s.mode == GatewayMode::token_401 || !credentials) {
            log.line("gateway", std::string("token request refused, 401") +
                                    (credentials ? " (token-401)" : " (wrong client credentials)"));
            json_reply(res, 401, {{"error", "invalid_client"}});
            return;
        }
        if (req.get_param_value("grant_type") != "client_credentials") {
            log.line("gateway", "token request refused, 400 (grant_type)");
            json_reply(res, 400, {{"error", "unsupported_grant_type"}});
            return;
        }
        if (req.get_param_value("scope") != "SMS") {
            log.line("gateway", "token request refused, 400 (scope)");
            json_reply(res, 400, {{"error", "invalid_scope"}});
            return;
        }
        // Comes after the checks on credentials, grant type and scope, so a 500 also shows that
        // the request itself was right.
        if (s.mode == GatewayMode::token_500) {
            log.line("gateway", "token request answered 500 (token-500)");
            json_reply(res, 500, {{"error", "server_error"}});
            return;
        }

        std::string token;
        // This switch picks the token to register; the one further down only alters how the answer
        // carries it.
        switch (s.mode) {
        case GatewayMode::token_oversized: token = issue_token(kOversizedTokenLength); break;
        // JSON escapes in the token: the device must decode them to send the token issued.
        case GatewayMode::token_slash: token = issue_token(kTokenLength, '/'); break;
        case GatewayMode::token_quote: token = issue_token(kTokenLength, '"'); break;
        default: token = issue_token(kTokenLength); break;
        }
        ordered_json body;
        body["access_token"] = token;
        body["token_type"] = "Bearer";
        // Sent as text, not as a number. 31536000 is 365 days of 86400 seconds; whatever is
        // claimed here, the gateway itself honours a token for kTokenLifetime only.
        body["expires_in"] = s.mode == GatewayMode::token_year ? "31536000" : "3599";
        body["scope"] = "SMS";
        std::string text = body.dump();
        std::string type = options.token_content_type;

        switch (s.mode) {
        case GatewayMode::token_slash: {
            // nlohmann writes "/" as it is; a gateway may escape it.
            const size_t at = text.find('/');
            text.replace(at, 1, "\\/");
            break;
        }
        case GatewayMode::token_control: {
            // Replaces the token's character 14 of 28 with an escaped control character. The token
            // registered keeps its original character, so the decoded value is not a valid token.
            const size_t at = text.find(token) + kTokenLength / 2;
            text.replace(at, 1, "\\u0007");
            break;
        }
        // Terminal sequences that clear the screen and move the cursor home if a client prints the
        // content type raw.
        case GatewayMode::token_type_escape: type += "; x=\x1b[2J\x1b[H"; break;
        case GatewayMode::token_close: res.set_header("Connection", "close"); break;
        case GatewayMode::token_drip: {
            // Each byte well within the device's receive time-out, the whole far beyond
            // any sensible deadline for one answer.
            auto shared = std::make_shared<std::string>(text);
            // One second of world time for each byte: with a time_scale of 0.1 the gap is 100 ms.
            const auto gap = std::chrono::microseconds(static_cast<long long>(1e6 * options.time_scale));
            res.status = 200;
            res.set_content_provider(shared->size(), type, [shared, gap](size_t offset, size_t, httplib::DataSink &sink) {
                if (offset >= shared->size()) return false;
                std::this_thread::sleep_for(gap);
                return sink.write(shared->data() + offset, 1);
            });
            log.line("gateway", "token " + masked(token) + " sent a byte at a time (token-drip)");
            return;
        }
        case GatewayMode::token_malformed:
            // Neither the last string nor the object is closed, although the token inside is a
            // registered one.
            text = "{\"access_token\": \"" + token + "\", \"expires_in\": \"3599";  // unterminated
            break;
        case GatewayMode::token_huge: {
            // Added empty first, so that base counts the field's name and quotes. With a
            // 28-character token base is 116, so 40000 bytes need 39884 of padding; "x" needs no
            // escape, which makes the total exact.
            body["padding"] = "";
            const size_t base = body.dump().size();
            body["padding"] = std::string(s.huge_bytes > base ? s.huge_bytes - base : 0, 'x');
            text = body.dump();
            break;
        }
        case GatewayMode::token_cut: {
            // Declares more than it sends, then closes: cancelling the provider drops the connection.
            auto shared = std::make_shared<std::string>(text);
            res.status = 200;
            // An ordinary body of 103 bytes is announced as 203. Once all 103 are out, the
            // provider returns false and the client is left waiting for the rest.
            res.set_content_provider(
                text.size() + 100, type,
                [shared](size_t offset, size_t, httplib::DataSink &sink) {
                    if (offset >= shared->size()) return false;
                    return sink.write(shared->data() + offset, shared->size() - offset);
                });
            log.line("gateway", "token " + masked(token) + " sent cut short (token-cut)");
            return;
        }
        default: break;
        }
        log.line("gateway", "token issued " + masked(token) + ", body " + std::to_string(text.size()) +
                                " bytes (" + to_text(s) + ")");
        res.status = 200;
        res.set_content(text, type);
    }

    // True when this thread's noted connection is the one the request came on, so a reset
    // can never hit another descriptor.
    static bool serves(const httplib::Request &req) {
        if (t_connection.ssl == nullptr) return false;
        sockaddr_in peer{};
        socklen_t n = sizeof peer;
        // Fails when the descriptor is no longer a connected socket, which counts as a mismatch.
        // Otherwise address and port must both equal the request's.
        if (::getpeername(t_connection.fd, reinterpret_cast<sockaddr *>(&peer), &n) != 0) return false;
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        return req.remote_addr == text && req.remote_port == ntohs(peer.sin_port);
    }

    void sms_request(const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &read) {
        const GatewaySetting s = setting.get();
        // Called before any check, so even a request refused below starts the mode's clock. For
        // sms-401-stale it also empties the token map, which must happen before token_valid() is
        // asked.
        const double in_mode = seconds_in_mode(s);
        // Must come before the body is read, so that the reset hits the client while it is still
        // sending.
        if (s.mode == GatewayMode::sms_reset && serves(req)) {
            log.line("gateway", "SMS request: connection reset while receiving (sms-reset)");
            reset_connection(t_connection.fd);
            return;
        }
        std::string body;
        bool complete = read([&](const char *data, size_t n) {
            // Tested before appending, so the buffer never grows past 64 KiB; a body of exactly
            // 65536 bytes still passes.
            if (body.size() + n > kMaxSmsBody) return false;
            body.append(data, n);
            return true;
        });
        if (!complete) {
            // Part of the body may still be unread on the connection, and it would be taken for
            // the next request if the connection were kept.
            res.set_header("Connection", "close");
            json_reply(res, 413, {{"error", "body_too_large"}});
            return;
        }
        const std::string auth = req.get_header_value("Authorization");
        // "Bearer " has 7 characters, so at least one more must follow; any other scheme or
        // spelling leaves the token empty and ends in the 401 below.
        const std::string token = auth.size() > 7 && auth.compare(0, 7, "Bearer ") == 0 ? auth.substr(7) : "";
        if (token.empty() || !token_valid(token)) {
            log.line("gateway", "SMS refused, 401 (" + (token.empty() ? std::string("no bearer token") : "unknown token " + masked(token)) + ")");
            res.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
            json_reply(res, 401, {{"error", "invalid_token"}});
            return;
        }
        // With exceptions off, bad JSON gives a discarded value that is not an object, so it takes
        // the same 400 path as a wrong shape.
        nlohmann::json message = nlohmann::json::parse(body, nullptr, false);
        if (!message.is_object() || !message.contains("to") || !message["to"].is_string() ||
            !message.contains("body") || !message["body"].is_string()) {
            log.line("gateway", "SMS refused, 400 (body is not {\"to\": text, \"body\": text})");
            json_reply(res, 400, {{"error", "invalid_request"}});
            return;
        }
        const std::string to = message["to"], text = message["body"];
        // The faults come after the token and body checks, so they answer only well-formed,
        // authorised requests. A case that breaks goes on to keep the message; one that returns
        // leaves nothing stored.
        switch (s.mode) {
        case GatewayMode::sms_500:
            // With "sms-500 30" a request 29 seconds into the mode gets 500, and one at 30 is
            // handled normally.
            if (s.seconds > 0 && in_mode >= static_cast<double>(s.seconds)) break;  // over: normal again
            [[fallthrough]];
        case GatewayMode::sms_400:
        case GatewayMode::sms_401: {
            const int status = s.mode == GatewayMode::sms_400 ? 400 : s.mode == GatewayMode::sms_401 ? 401 : 500;
            log.line("gateway", "SMS refused, " + std::to_string(status) + " (" + to_text(s) + ")");
            json_reply(res, status, {{"error", status == 500 ? "server_error" : "refused"}});
            return;
        }
        case GatewayMode::sms_silent:
            // Longer than the device's receive time-out: it must give up on the answer.
            log.line("gateway", "SMS left unanswered (sms-silent)");
            // Twelve seconds of world time, 6 real ones at a time_scale of 0.5. The message is not
            // kept, so a later try counts as new.
            std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long long>(12e6 * options.time_scale)));
            json_reply(res, 503, {{"error", "too_late"}});
            return;
        case GatewayMode::sms_429:
        case GatewayMode::sms_503: {
            if (in_mode >= static_cast<double>(s.seconds)) break;
            const int status = s.mode == GatewayMode::sms_429 ? 429 : 503;
            // 429 asks in seconds, 503 with a date: the two forms a gateway may use.
            if (status == 429) {
                res.set_header("Retry-After", std::to_string(s.seconds));
            } else {
                const auto now = std::chrono::system_clock::now();
                // With Date beside it, a client without a set clock can subtract the two and still
                // get s.seconds.
                res.set_header("Date", http_date(now));
                res.set_header("Retry-After", http_date(now + std::chrono::seconds(s.seconds)));
            }
            log.line("gateway", "SMS refused, " + std::to_string(status) + " (" + to_text(s) + ")");
            json_reply(res, status, {{"error", status == 429 ? "too_many_requests" : "maintenance"}});
            return;
        }
        default: break;
        }
        // Looked up only after the fault modes, so a refused try leaves no key behind and its
        // repeat is treated as a first one.
        const std::string key = req.get_header_value("Idempotency-Key");
        if (const std::string earlier = kept_under(key); !earlier.empty()) {
            // The device tried again after an answer it never read: the message is there.
            count_duplicate();
            log.line("gateway", "SMS with a key already kept, not kept again (" + masked(key) + ")");
            ordered_json reply;
            reply["status"] = "queued";
            reply["to"] = to;
            reply["message_id"] = earlier;
            json_reply(res, 201, reply);
            return;
        }
        const std::string id = random_text(12);
        if (const std::string why = keep_message(to, text); !why.empty()) {
            log.line("gateway", "SMS refused, 500 (not recorded: " + printable(why) + ")");
            json_reply(res, 500, {{"error", "server_error"}});
            return;
        }
        // Only after the message is stored: a key kept earlier would make the retry of a failed
        // store look like a duplicate, and the message would be lost.
        keep_key(key, id);
        // Message and key are already kept, so a retry with the same key gets the earlier id. Only
        // the mode's first accepted message loses its answer; otherwise the retry would never
        // learn of it.
        if (s.mode == GatewayMode::sms_lost_answer && first_in_mode(s)) {
            log.line("gateway", "SMS accepted, connection reset before the answer (sms-lost-answer)");
            reset_connection(t_connection.fd);
            return;
        }
        log.line("gateway", "SMS accepted for " + printable(to));
        ordered_json reply;
        reply["status"] = "queued";
        reply["to"] = to;
        reply["message_id"] = id;
        json_reply(res, 201, reply);
    }

    // World seconds since the first SMS request in the gateway's present mode (0 at it).
    double seconds_in_mode(const GatewaySetting &s) {
        std::lock_guard lock(mutex);
        const std::string text = to_text(s);
        if (text != fault_text) {
            fault_text = text;
            fault_since = Clock::now();
            fault_once = false;
            // Stale from now on: every token issued before the mode.
            if (s.mode == GatewayMode::sms_401_stale) tokens.clear();
        }
        return std::chrono::duration<double>(Clock::now() - fault_since).count() / options.time_scale;
    }

    // True for the first call in the present mode (after seconds_in_mode saw it).
    bool first_in_mode(const GatewaySetting &) {
        std::lock_guard lock(mutex);
        // The exchange reads and sets the flag in one step under the lock, so just one of several
        // simultaneous requests gets true.
        return !std::exchange(fault_once, true);
    }

    // The message id kept under an Idempotency-Key ("" for none or an unknown key).
    std::string kept_under(const std::string &key) {
        if (key.empty()) return "";
        std::lock_guard lock(mutex);
        auto it = keys.find(key);
        return it == keys.end() ? "" : it->second;
    }

    void keep_key(const std::string &key, const std::string &id) {
        // A key not kept, whether empty, over 255 characters or beyond the cap, means that a
        // repeat is stored as a new message.
        if (key.empty() || key.size() > 255) return;
        std::lock_guard lock(mutex);
        if (keys.size() < kMaxTokens) keys[key] = id;
    }

    void count_duplicate() {
        std::lock_guard lock(mutex);
        ++duplicates;
        // Written under the lock, so an older count cannot overwrite a newer one.
        write_file_atomic(paths.sms_duplicates(), std::to_string(duplicates) + "\n");
    }

    // Gives the HTTP date form, always in UTC: the epoch becomes "Thu, 01 Jan 1970 00:00:00 GMT",
    // 29 characters, which fit the buffer. gmtime_r fills a local tm, because worker threads may
    // call this together.
    static std::string http_date(std::chrono::system_clock::time_point t) {
        const std::time_t secs = std::chrono::system_clock::to_time_t(t);
        std::tm tm{};
        gmtime_r(&secs, &tm);
        char text[40];
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        return text;
    }

    const Paths &paths;
    GatewayOptions options;
    Log &log;
    std::ostream &messages_out;
    MessageStore store;
    WatchedSetting<GatewaySetting> setting;
    Credential other_ca;
    Credential wrong_name;
    // Guards the tokens, keys, duplicate count and fault fields, and puts message writes in order.
    // The methods that use it lock it themselves and it is not recursive, so none may call another
    // while holding it.
    std::mutex mutex;
    std::map<std::string, Clock::time_point> tokens;
    std::atomic<ConnectionPool *> pool{nullptr};  // made by the server when it listens
    std::map<std::string, std::string> keys;  // Idempotency-Key -> message id
    size_t duplicates = 0;
    std::string fault_text;  // the mode the fault clock below belongs to
    Clock::time_point fault_since;
    bool fault_once = false;
    // Declared after paths and log, which setup_ctx() uses while this member is being constructed.
    httplib::SSLServer server;
    int port = -1;
    std::thread thread;
};

SmsGateway::SmsGateway(const Paths &paths, const std::string &address, const GatewayOptions &options, Log &log,
                       std::ostream &messages_out)
    : impl_(std::make_unique<Impl>(paths, options, log, messages_out)) {
    Impl &i = *impl_;
    if (!i.server.is_valid()) throw std::runtime_error("gateway: TLS set-up failed (see " + paths.log().string() + ")");
    // The count starts from zero with each gateway, matching the duplicates field, so a value from
    // an earlier run does not linger.
    write_file_atomic(paths.sms_duplicates(), "0\n");
    i.server.Get("/v1/oauth/token",
                 [&i](const httplib::Request &req, httplib::Response &res) { i.token_request(req, res); });
    // The form with a content reader calls the handler before the body is received, which
    // sms-reset and the size limit rely on.
    i.server.Post("/v1/sms/messages", [&i](const httplib::Request &req, httplib::Response &res,
                                           const httplib::ContentReader &read) { i.sms_request(req, res, read); });
    i.server.new_task_queue = [&i] {
        // The server owns the pool and deletes it; the atomic copy only lets the TLS callbacks
        // reach it from the worker threads.
        auto *pool = new ConnectionPool(PoolLimits{});
        i.pool = pool;
        return pool;
    };
    i.server.set_read_timeout(5, 0);
    i.server.set_write_timeout(5, 0);
    i.server.set_keep_alive_timeout(5);
    // The library writes a response's head and body apart: with Nagle the body waits for
    // the client's delayed ACK, 40 ms on every response.
    i.server.set_tcp_nodelay(true);
    // Binding here rather than in start() makes port() valid as soon as the object exists, and a
    // taken address throws from the constructor.
    i.port = bind_with_backlog(i.server, address);
    if (i.port <= 0) throw std::runtime_error("gateway: cannot bind " + address);
}

// A std::thread destroyed while joinable ends the process, so it is joined here; after an explicit
// stop() this does nothing.
SmsGateway::~SmsGateway() { stop(); }

uint16_t SmsGateway::port() const { return static_cast<uint16_t>(impl_->port); }

void SmsGateway::start() {
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
}

void SmsGateway::stop() {
    if (impl_->thread.joinable()) {
        // stop() is a no-op until the listener runs; the thread starts it at once.
        for (int i = 0; i < 500 && !impl_->server.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        impl_->server.stop();
        impl_->thread.join();
        impl_->pool = nullptr;  // the server deleted it when it stopped listening
    }
}

}  // namespace world
