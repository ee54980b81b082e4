/*
 * Accepts TLS connections, parses the HTTP requests on them and keeps those not meant for its own
 * pages as JSON records, in memory and in a file. An acceptor thread gives each admitted
 * connection a worker thread, where serve() reads through Conn, records and then answers. Workers
 * share records_ and records_text_ under mutex_; workers_ belongs to the acceptor until stop() has
 * joined it. Waits on a connection are bounded so that its thread notices stop_. The listing and
 * the HTML page show copies made by redacted(), not the records themselves.
 */
#include "request_recorder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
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

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 1024 * 1024;
constexpr size_t kMaxConnections = 32;
constexpr int kMaxRequestsPerConnection = 1000;
constexpr auto kIdleLimit = std::chrono::seconds(15);
constexpr auto kHandshakeLimit = std::chrono::seconds(10);

// tolower() is undefined for negative values, hence the cast of a possibly signed char.
std::string lower(std::string s) {
    for (auto &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Text made of blanks alone finds no first character and gives an empty string. For " a b" and a
// tab, b is 1 and e is 3, so three characters remain: "a b".
std::string trim(std::string_view s) {
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string_view::npos ? std::string() : std::string(s.substr(b, e - b + 1));
}

// Requests can hold markup, which must show up as text on the page. Each input character is
// replaced once, so an ampersand produced here is not escaped again.
std::string html_escape(std::string_view s) {
    std::string o;
    for (char c : s) {
        switch (c) {
        case '&': o += "&amp;"; break;
        case '<': o += "&lt;"; break;
        case '>': o += "&gt;"; break;
        case '"': o += "&quot;"; break;
        default: o.push_back(c);
        }
    }
    return o;
}

// A fixed ASCII set: unlike std::isspace it does not depend on the locale and takes negative
// chars.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Only s is lowered, so prefix must be given in lower case.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

// One pass over the line, whatever its length: a client_secret value (up to "&" or a
// space) shown by its length, the token of an "Authorization: Bearer" line by masked().
std::string mask_line(std::string_view line) {
    static constexpr std::string_view kSecret = "client_secret=";
    std::string out;
    out.reserve(line.size());
    size_t pos = 0;
    // In "a=1&client_secret=xyz&b=2" the name is found at 4, the value runs from 18 to 21, and the
    // search goes on at the "&". pos always moves past the name just found, so the loop ends even
    // when values are empty.
    for (size_t at; (at = line.find(kSecret, pos)) != std::string_view::npos;) {
        const size_t from = at + kSecret.size();
        size_t to = from;
        while (to < line.size() && line[to] != '&' && !is_space(line[to])) ++to;
        out.append(line.substr(pos, from - pos));
        if (to > from) out += hidden(line.substr(from, to - from));
        pos = to;
    }
    out.append(line.substr(pos));

    // "authorization:", blanks, "bearer", at least one blank, then the token up to a space.
    std::string_view v(out);
    // This step works on out, where client_secret values are already replaced. For "Authorization:
    // Bearer abc x" the scheme starts at 15, the token spans 22 to 25, and the text on both sides
    // is kept as it came. A line that fails one of the tests is returned as it stands.
    if (!starts_with_nocase(v, "authorization:")) return out;
    size_t i = sizeof "authorization:" - 1;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    if (!starts_with_nocase(v.substr(i), "bearer")) return out;
    i += sizeof "bearer" - 1;
    const size_t blanks = i;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    if (i == blanks) return out;
    size_t end = i;
    while (end < v.size() && !is_space(v[end])) ++end;
    if (end == i) return out;
    return std::string(v.substr(0, i)) + masked(v.substr(i, end - i)) + std::string(v.substr(end));
}

// One TLS connection with bounded waits: the socket times out every 200 ms so the
// loops can look at the stop flag and the idle limit.
class Conn {
public:
    // Takes over fd and closes it in the destructor. If SSL_new() fails, ssl_ stays null and
    // handshake() reports failure, so the other methods must only be used after a successful
    // handshake.
    Conn(SSL_CTX *ctx, int fd, const std::atomic<bool> &stop) : fd_(fd), stop_(stop) {
        timeval tv{0, 200'000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        timeval send_tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_tv, sizeof send_tv);
        ssl_ = SSL_new(ctx);
        if (ssl_) SSL_set_fd(ssl_, fd);
    }
    // SSL_set_fd() leaves the descriptor to its caller, so SSL_free() does not close it. The
    // shutdown notice is only sent on a session whose handshake was completed.
    ~Conn() {
        if (ssl_) {
            if (handshaken_) SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        ::close(fd_);
    }
    bool handshake() {
        if (!ssl_) return false;
        // One deadline covers all attempts: a peer that trickles bytes cannot stretch the
        // handshake by keeping single reads alive.
        const auto deadline = Clock::now() + kHandshakeLimit;
        while (!stop_ && Clock::now() < deadline) {
            int r = SSL_accept(ssl_);
            if (r == 1) return handshaken_ = true;
            int e = SSL_get_error(ssl_, r);
            // A socket timeout surfaces as WANT_READ or WANT_WRITE and means try again; other
            // results end the attempt.
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
        }
        // SSL_get_error() also looks at the thread's error queue, so entries left behind could
        // distort the verdict on a later call.
        ERR_clear_error();
        return false;
    }
    // Appends what arrives; false on end, error, stop or idle limit.
    bool read_more(std::string &buf) {
        // The limit starts afresh with each call, so it bounds the silence between arrivals and
        // not the length of a whole request.
        const auto deadline = Clock::now() + kIdleLimit;
        char chunk[4096];
        while (!stop_ && Clock::now() < deadline) {
            int r = SSL_read(ssl_, chunk, sizeof chunk);
            if (r > 0) {
                buf.append(chunk, static_cast<size_t>(r));
                return true;
            }
            int e = SSL_get_error(ssl_, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
        }
        ERR_clear_error();
        handshaken_ = handshaken_ && !stop_;
        return false;
    }
    bool write_all(std::string_view data) {
        const auto deadline = Clock::now() + kIdleLimit;
        while (!data.empty() && !stop_ && Clock::now() < deadline) {
            // After WANT_WRITE, OpenSSL expects the same data again; data only advances by what
            // was accepted, so the retry meets that.
            int r = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
            if (r > 0) {
                data.remove_prefix(static_cast<size_t>(r));
                continue;
            }
            int e = SSL_get_error(ssl_, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
        }
        ERR_clear_error();
        return data.empty();
    }
    // server_name is null when the client sent no SNI, which keeps it distinct from an empty name.
    nlohmann::json tls() const {
        const char *sni = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
        return {{"version", SSL_get_version(ssl_)},
                {"cipher", SSL_CIPHER_get_name(SSL_get_current_cipher(ssl_))},
                {"server_name", sni ? nlohmann::json(sni) : nlohmann::json(nullptr)}};
    }

private:
    int fd_;
    const std::atomic<bool> &stop_;
    SSL *ssl_ = nullptr;
    bool handshaken_ = false;
};

// Content-Length counts the bytes of body, so on a kept connection the client knows where the next
// response begins.
std::string response(int status, const char *reason, std::string_view type, std::string_view body, bool close) {
    std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    r += "Content-Type: " + std::string(type) + "\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r += close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    r += "\r\n";
    r += body;
    return r;
}

}  // namespace

// Works on a copy, so the caller's record keeps its raw text. Fields that are absent or of another
// type are passed over.
nlohmann::json redacted(const nlohmann::json &record) {
    nlohmann::json r = record;
    if (r.contains("target") && r["target"].is_string()) r["target"] = mask_line(r["target"].get<std::string>());
    // mask_line() knows a bearer token only behind "authorization:", so name and value are joined
    // to a full line first and the name is cut off again. For "Authorization" that is 13 + 2 = 15
    // characters.
    if (r.contains("headers") && r["headers"].is_array())
        for (auto &h : r["headers"])
            if (h.is_array() && h.size() == 2 && h[0].is_string() && h[1].is_string())
                h[1] = mask_line(h[0].get<std::string>() + ": " + h[1].get<std::string>())
                           .substr(h[0].get<std::string>().size() + 2);
    if (r.contains("head") && r["head"].is_string()) {
        std::string head = r["head"], out;
        size_t pos = 0;
        // Goes line by line because mask_line() looks for the authorization field at the start of
        // its input. Line ends are set aside and put back, so CRLF, bare LF and a last line
        // without a newline all survive.
        while (pos < head.size()) {
            size_t nl = head.find('\n', pos);
            size_t end = nl == std::string::npos ? head.size() : nl + 1;
            std::string line = head.substr(pos, end - pos);
            size_t content = line.find_last_not_of("\r\n");
            std::string eol = content == std::string::npos ? line : line.substr(content + 1);
            std::string text = content == std::string::npos ? "" : line.substr(0, content + 1);
            out += mask_line(text) + eol;
            pos = end;
        }
        r["head"] = out;
    }
    return r;
}

// The certificate is loaded before a socket exists. Listening starts here, so the kernel can queue
// connections before start() runs the acceptor.
RequestInspector::RequestInspector(const Paths &paths, const std::string &address, Log &log)
    : paths_(paths), log_(log), ctx_(make_server_ctx(paths.pki() / "inspector.crt", paths.pki() / "server.key")) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error(std::string("inspector socket: ") + std::strerror(errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
        ::bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0) {
        std::string why = std::strerror(errno);
        ::close(listener_);
        throw std::runtime_error("inspector bind to " + address + ": " + why);
    }
    socklen_t n = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &n);
    // Bound to port 0, so the number the kernel chose has to be asked for.
    port_ = ntohs(a.sin_port);
    // Replaces the list of an earlier run, so the file agrees with the still empty records_.
    write_file_atomic(paths_.requests(), "[]\n", true);  // raw records may hold credentials
    wake_ = ::eventfd(0, EFD_CLOEXEC);
}

RequestInspector::~RequestInspector() {
    stop();
    if (listener_ >= 0) ::close(listener_);
    if (wake_ >= 0) ::close(wake_);
}

void RequestInspector::start() {
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters: stop_ goes up first, then the acceptor is woken and joined, and only then is
// workers_ walked, since the acceptor could still be adding to it. Workers see stop_ between their
// bounded socket waits.
void RequestInspector::stop() {
    stop_ = true;
    if (wake_ >= 0) (void)::eventfd_write(wake_, 1);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto &w : workers_)
        if (w.thread.joinable()) w.thread.join();
    workers_.clear();
}

void RequestInspector::accept_loop() {
    unsigned connection = 0;
    while (!stop_) {
        // Reaps finished workers. A worker sets done shortly before it returns, so join() waits at
        // most for its last clean-up, including the closing of its connection.
        workers_.remove_if([](Worker &w) {
            if (!w.done) return false;
            w.thread.join();
            return true;
        });
        pollfd p[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
        // Without an eventfd the poll ends every 100 ms to look at stop_. A wake-up through the
        // eventfd leaves the listener unreadable and leads back to the loop test.
        if (::poll(p, wake_ >= 0 ? 2 : 1, wake_ >= 0 ? -1 : 100) <= 0 || !(p[0].revents & POLLIN)) continue;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (workers_.size() >= kMaxConnections) {
            log_.line("inspector", "too many connections; one refused");
            ::close(fd);
            continue;
        }
        // The entry is created before the thread because the thread keeps a reference to it; it
        // must neither move nor be erased until it is joined. The connection number is copied into
        // the lambda, so later connections do not change it.
        Worker &w = workers_.emplace_back();
        w.thread = std::thread([this, fd, c = ++connection, &w] { serve(fd, c, w); });
    }
}

// Runs on the worker's own thread. Every return has to set self.done first, or the acceptor would
// never reap the entry.
void RequestInspector::serve(int fd, unsigned connection, Worker &self) {
    Conn conn(ctx_.get(), fd, stop_);
    if (!conn.handshake()) {
        log_.line("inspector", "connection " + std::to_string(connection) + ": TLS handshake failed");
        self.done = true;
        return;
    }
    const nlohmann::json tls = conn.tls();
    log_.line("inspector", "connection " + std::to_string(connection) + ": " + tls["version"].get<std::string>() +
                               " " + tls["cipher"].get<std::string>());
    // Outlives the single request: bytes read beyond one body are the start of the next request.
    std::string buf;
    for (int index = 0; index < kMaxRequestsPerConnection && !stop_; ++index) {
        // The head: lines up to the first empty one. Blank lines before a request are skipped.
        size_t head_end = std::string::npos, line_start = 0;
        std::vector<std::string> lines;
        bool more = true;
        while (head_end == std::string::npos) {
            size_t nl = buf.find('\n', line_start);
            // The second test catches a head whose lines are already buffered: without it,
            // newlines still to come in buf would let the head grow past the limit unnoticed.
            if (nl == std::string::npos || line_start > kMaxHead) {
                if (buf.size() > kMaxHead) {
                    conn.write_all(response(431, "Request Header Fields Too Large", "text/plain", "head too large\n", true));
                    self.done = true;
                    return;
                }
                if (!(more = conn.read_more(buf))) break;
                continue;
            }
            std::string line = buf.substr(line_start, nl - line_start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            line_start = nl + 1;
            // Skipped blank lines are erased, so head_end later counts from the first byte of the
            // request. They also never end a head, which is why lines[0] exists further down.
            if (line.empty() && lines.empty()) {
                buf.erase(0, line_start);
                line_start = 0;
                continue;
            }
            if (line.empty())
                head_end = line_start;
            else
                lines.push_back(line);
        }
        if (!more) break;

        nlohmann::json rec;
        rec["connection"] = connection;
        rec["index_in_connection"] = index;
        rec["received_at"] = utc_timestamp();
        rec["head"] = bytes_to_json_text(std::string_view(buf).substr(0, head_end));
        rec["tls"] = tls;
        const std::string &request_line = lines[0];
        // First and last space, so a target may itself contain spaces: "GET /a b HTTP/1.1" has
        // them at 3 and 8 and gives the target "/a b". With fewer than two spaces the request is
        // bad, and the whole line is recorded as the method.
        size_t s1 = request_line.find(' '), s2 = request_line.rfind(' ');
        bool bad = s1 == std::string::npos || s2 == s1;
        std::string method = bad ? request_line : request_line.substr(0, s1);
        std::string target = bad ? "" : request_line.substr(s1 + 1, s2 - s1 - 1);
        std::string version = bad ? "" : request_line.substr(s2 + 1);
        rec["method"] = bytes_to_json_text(method);
        rec["target"] = bytes_to_json_text(target);
        rec["version"] = bytes_to_json_text(version);
        nlohmann::json headers = nlohmann::json::array();
        size_t content_length = 0;
        // HTTP/1.0 closes by default and later versions stay open; a Connection field can change
        // either.
        bool close = version == "HTTP/1.0", chunked = false, bad_length = false;
        for (size_t i = 1; i < lines.size(); ++i) {
            size_t colon = lines[i].find(':');
            std::string name = colon == std::string::npos ? lines[i] : lines[i].substr(0, colon);
            std::string value = colon == std::string::npos ? "" : trim(std::string_view(lines[i]).substr(colon + 1));
            // headers is already an array, so the pair is added as a two-element array. Order and
            // repeated names are kept, which an object would lose.
            headers.push_back({bytes_to_json_text(name), bytes_to_json_text(value)});
            const std::string key = lower(name);
            if (key == "content-length") {
                // At most nine digits: 999999999 fits an unsigned long, so stoul() can neither
                // overflow nor meet a character it rejects.
                bad_length = value.empty() || value.find_first_not_of("0123456789") != std::string::npos ||
                             value.size() > 9;
                if (!bad_length) content_length = std::stoul(value);
            } else if (key == "transfer-encoding") {
                chunked = true;
            } else if (key == "connection") {
                // "close" wins, "keep-alive" lifts the HTTP/1.0 default, and another value leaves
                // the choice as it was.
                close = lower(value) == "close" || (close && lower(value) != "keep-alive");
            }
        }
        rec["headers"] = headers;
        // From here on buf starts with the body.
        buf.erase(0, head_end);

        int status = 200;
        const char *reason = "OK";
        if (bad) status = 400, reason = "Bad Request";
        else if (bad_length) status = 400, reason = "Bad Request";
        else if (chunked) status = 501, reason = "Not Implemented";  // nothing here sends chunked bodies
        else if (content_length > kMaxBody) status = 413, reason = "Content Too Large";
        // The body of a refused request is not read, so its bytes would be parsed as the next
        // request if the connection stayed open.
        if (status != 200) close = true;

        if (status == 200) {
            // Part or all of the body may have arrived with the head, so reading goes on only for
            // what is lacking. A body of exactly kMaxBody bytes is still accepted.
            while (buf.size() < content_length && (more = conn.read_more(buf))) {
            }
            if (buf.size() < content_length) {
                rec["error"] = "connection ended inside the body";
                // The shortened length makes the record show what did arrive; the request is still
                // recorded and an answer attempted.
                content_length = buf.size();
                close = true;
            }
        } else {
            content_length = 0;
            rec["error"] = reason;
        }
        rec["body"] = bytes_to_json_text(std::string_view(buf).substr(0, content_length));
        rec["body_length"] = content_length;
        // Removes just this body; a pipelined request behind it stays for the next round.
        buf.erase(0, content_length);

        const std::string path = target.substr(0, target.find('?'));
        // The inspector's own pages are answered without being recorded, so looking at the list
        // does not lengthen it.
        if (method == "GET" && (path == "/_inspector/requests.json")) {
            std::string listing;
            {
                std::lock_guard lock(mutex_);
                // Masked as ctl requests shows them; the raw records stay in the owner's
                // W/run/requests.json (mode 0600) and behind ctl requests --raw.
                nlohmann::json shown = nlohmann::json::array();
                // Building the text under the lock gives a consistent list; the slow network write
                // comes after the lock is released.
                for (const auto &raw : records_) shown.push_back(redacted(raw));
                listing = shown.dump(2) + "\n";
            }
            conn.write_all(response(200, "OK", "application/json", listing, close));
        } else if (method == "GET" && (path == "/_inspector/" || path == "/_inspector")) {
            conn.write_all(response(200, "OK", "text/html; charset=utf-8", page(), close));
        } else {
            {
                std::lock_guard lock(mutex_);
                // Taken under the lock, so numbers run from 1 without gaps across all connections
                // and match the order of records_.
                rec["seq"] = records_.size() + 1;
                records_.push_back(rec);
                // Only the new record is serialised; a long soak keeps this cheap.
                records_text_ += (records_text_.empty() ? "" : ",\n") + rec.dump(2);
                // Written before the answer goes out and still under the lock: a client that has
                // its answer can expect its record in the file, and a slower worker cannot
                // overwrite a newer list with an older one.
                write_file_atomic(paths_.requests(), "[\n" + records_text_ + "\n]\n", true);
            }
            log_.line("inspector", method + " " + mask_line(path) + " (" + std::to_string(headers.size()) +
                                       " fields, " + std::to_string(content_length) + " body bytes) -> " +
                                       std::to_string(status));
            if (!conn.write_all(response(status, reason, "text/plain", status == 200 ? "ok\n" : "refused\n", close)))
                break;
        }
        if (close || !more) break;
    }
    self.done = true;
}

// Takes mutex_ itself, so serve() calls it without holding the lock. It relies on serve() having
// filled seq, tls and the other fields before a record enters records_.
std::string RequestInspector::page() const {
    std::string h = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Request inspector</title></head>\n"
                    "<body><h1>Requests received</h1>\n";
    std::lock_guard lock(mutex_);
    if (records_.empty()) h += "<p>None yet.</p>\n";
    for (const auto &raw : records_) {
        // Masking comes before escaping, since escaping would turn the "&" that ends a
        // client_secret value into "&amp;".
        nlohmann::json r = redacted(raw);
        h += "<h2>#" + std::to_string(r["seq"].get<size_t>()) + " " + html_escape(r["method"].get<std::string>()) +
             " " + html_escape(r["target"].get<std::string>()) + "</h2>\n<p>" +
             html_escape(r["received_at"].get<std::string>()) + ", connection " +
             std::to_string(r["connection"].get<unsigned>()) + ", " + html_escape(r["tls"]["version"].get<std::string>()) +
             " " + html_escape(r["tls"]["cipher"].get<std::string>()) + "</p>\n<pre>";
        for (const auto &f : r["headers"])
            h += html_escape(f[0].get<std::string>()) + ": " + html_escape(f[1].get<std::string>()) + "\n";
        h += "</pre>\n<pre>" + html_escape(r["body"].get<std::string>()) + "</pre>\n";
    }
    h += "</body></html>\n";
    return h;
}

}  // namespace world
