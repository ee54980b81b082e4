/*
 * Accepts loopback connections on one thread and serves each on a thread of its own, which parses
 * requests by hand, finds the route and writes the answer. The accept thread also joins finished
 * threads and, at the connection limit, shuts down a waiting one. Both kinds of thread share the
 * connection list, with its phases and descriptors, under mutex_; closed_ tells the acceptor that
 * a descriptor has been released. Hosts, head check, routes and default headers must be set before
 * start, because connection threads read them without a lock.
 */
#include "board_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>

namespace world {

namespace {

using Clock = std::chrono::steady_clock;

// The size test comes first because std::equal reads as many characters from b as a has. The casts
// keep bytes above 0x7F from reaching tolower as negative numbers.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string trim(std::string_view s) {
    const size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string_view::npos ? std::string() : std::string(s.substr(b, e - b + 1));
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Malformed escapes stay as they are: "%zz" and a cut-off "%4" come out unchanged.
std::string percent_decoded(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            // For "%41" the digits 4 and 1 give 4 * 16 + 1 = 65, the letter A. The loop's own step
            // then passes the percent sign and i += 2 the digits.
            out.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i] == '+' ? ' ' : s[i]);
        }
    }
    return out;
}

const char *reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

HttpResponse plain(int status, std::string text) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(text);
    return r;
}

enum class Read { data, ended, timed_out };

// Appends what arrives before the deadline.
Read read_more(int fd, std::string &buf, Clock::time_point deadline) {
    for (;;) {
        const auto now = Clock::now();
        // The deadline is a fixed moment, so a client that sends one byte at a time gains no time
        // over repeated calls.
        if (now >= deadline) return Read::timed_out;
        // Rounded up, so that a fraction of a millisecond still waits 1 ms instead of polling with
        // 0 in a tight loop.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return Read::ended;
        if (r == 0) continue;
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Zero means the peer has closed, or that make_room_locked or stop has shut the socket
        // down; that is how another thread gets this one out of its wait.
        if (n <= 0) return Read::ended;
        buf.append(chunk, static_cast<size_t>(n));
        return Read::data;
    }
}

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
    for (const auto &[n, v] : headers)
        if (same_name(n, name)) return v;
    return "";
}

std::string HttpRequest::param(std::string_view name) const {
    size_t at = 0;
    // With <=, an empty query still gets one pass over an empty pair. For "a=1&b=2" at goes 0, 4,
    // 8, and 8 is past the size of 7.
    while (at <= query.size()) {
        size_t amp = query.find('&', at);
        if (amp == std::string::npos) amp = query.size();
        std::string_view pair(query.data() + at, amp - at);
        const size_t eq = pair.find('=');
        // Names are compared after decoding. A pair without '=' is all name, since substr(0, npos)
        // takes the whole of it, and its value is empty.
        if (percent_decoded(pair.substr(0, eq)) == name)
            return eq == std::string_view::npos ? "" : percent_decoded(pair.substr(eq + 1));
        at = amp + 1;
    }
    return "";
}

HttpServer::HttpServer(HttpLimits limits) : limits_(limits) {}

HttpServer::~HttpServer() {
    // The threads must be gone before the descriptors they poll are closed. When start was never
    // called, stop returns at once and the closing still happens.
    stop();
    if (listener_ >= 0) ::close(listener_);
    if (wake_ >= 0) ::close(wake_);
}

int HttpServer::bind_loopback() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (listener_ < 0 || wake_ < 0) return -1;
    sockaddr_in a{};
    // The port stays 0 from the zeroed address, so the kernel picks a free one and getsockname
    // reads it back. After a failure the destructor closes what was opened.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(listener_, 128) != 0) return -1;
    socklen_t n = sizeof a;
    if (::getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &n) != 0) return -1;
    return ntohs(a.sin_port);
}

void HttpServer::allow_hosts(std::vector<std::string> hosts, HttpResponse refusal) {
    // An empty list turns the Host check off. Otherwise the values are compared exactly, port
    // included.
    hosts_ = std::move(hosts);
    host_refusal_ = std::move(refusal);
}

void HttpServer::route(std::string method, std::string path, Handler handler) {
    routes_.push_back({std::move(method), std::move(path), std::move(handler)});
}

void HttpServer::start() {
    // stopping_ is never set back to false, so a server that was stopped does not accept again.
    acceptor_ = std::thread([this] { accept_loop(); });
}

void HttpServer::stop() {
    if (!acceptor_.joinable()) return;
    // Set before the write, so that the woken acceptor finds the flag. Nothing reads the eventfd,
    // so it stays readable from then on.
    stopping_ = true;
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // Once the acceptor is gone nobody adds or erases connections, which lets the joins below walk
    // the list without the lock. They must not hold it: each thread takes mutex_ once more before
    // it ends.
    acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        for (auto &c : connections_)
            if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
    for (auto &c : connections_)
        if (c.thread.joinable()) c.thread.join();
    connections_.clear();
}

unsigned HttpServer::connections() const {
    // An ended one stays listed (its thread joined) until the acceptor's next pass; its
    // descriptor is closed already.
    std::lock_guard lock(mutex_);
    unsigned n = 0;
    for (const auto &c : connections_) n += !c.done;
    return n;
}

// The oldest connection still waiting for (or reading) a head gives way. False when
// every connection is in the middle of an answer.
bool HttpServer::make_room_locked() {
    // The caller holds mutex_. The phase stays head until the body is in, so a connection reading
    // its body can be chosen too. since restarts with each request, so the oldest is the one
    // longest in its present wait.
    Connection *oldest = nullptr;
    for (auto &c : connections_)
        if (!c.evicted && c.fd >= 0 && c.phase == Phase::head && (!oldest || c.since < oldest->since)) oldest = &c;
    if (!oldest) return false;
    oldest->evicted = true;
    ::shutdown(oldest->fd, SHUT_RDWR);  // its thread closes it
    return true;
}

void HttpServer::accept_loop() {
    while (!stopping_) {
        {
            std::lock_guard lock(mutex_);
            for (auto it = connections_.begin(); it != connections_.end();) {
                if (it->done) {
                    // done is set under mutex_ as the thread's last use of that lock, so a join
                    // made with the lock held cannot deadlock.
                    it->thread.join();
                    it = connections_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        pollfd p[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
        // A time-out, an error and the wake-up all go back to the loop's test of stopping_. The
        // 200 ms also bound how long a finished thread waits to be joined on a quiet server.
        if (::poll(p, 2, 200) <= 0 || (p[1].revents & POLLIN)) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors: wait for a connection to end rather than spin.
            if (errno == EMFILE || errno == ENFILE) ::poll(nullptr, 0, 10);
            continue;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const auto send_ms = limits_.send_time.count();
        // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. A
        // send blocked that long fails, which frees the thread from a client that does not read.
        timeval tv{static_cast<time_t>(send_ms / 1000), static_cast<suseconds_t>((send_ms % 1000) * 1000)};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        std::unique_lock lock(mutex_);
        // Without evicted ones the count is held to max_connections, with them to twice that. At
        // the default 64, a newcomer evicts one, leaving 63 and 1 evicted; 64 is under 128, so it
        // gets in without waiting.
        auto count = [&](bool evicted_too) {
            unsigned n = 0;
            for (const auto &c : connections_) n += !c.done && (evicted_too || !c.evicted);
            return n;
        };
        bool room = count(false) < limits_.max_connections || make_room_locked();
        // Evicted ones hold their descriptors until their threads have closed them; a
        // newcomer waits a moment for that rather than being turned away in a burst.
        if (room)
            room = closed_.wait_for(lock, std::chrono::milliseconds(200),
                                    [&] { return count(true) < 2u * limits_.max_connections; });
        if (!room) {
            ::close(fd);
            continue;
        }
        // A list keeps its elements in place, so the reference handed to the thread stays valid
        // while others are added or erased.
        Connection &c = connections_.emplace_back();
        c.fd = fd;
        c.since = Clock::now();
        c.thread = std::thread([this, &c] { serve(c); });
    }
}

void HttpServer::set_phase(Connection &c, Phase p) {
    // make_room_locked reads both fields from the accept thread, so they change together under the
    // lock.
    std::lock_guard lock(mutex_);
    c.phase = p;
    c.since = Clock::now();
}

bool HttpServer::send_all(int fd, std::string_view data) const {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would
        // end the process. A short send goes round again with the rest.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void HttpServer::answer(Connection &c, const HttpRequest &req, HttpResponse &res, bool close) {
    std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) + "\r\n";
    auto add = [&](const std::string &n, const std::string &v) { head += n + ": " + v + "\r\n"; };
    // Defaults and the response's own fields are both written; neither replaces the other.
    for (const auto &[n, v] : defaults_) add(n, v);
    for (const auto &[n, v] : res.headers) add(n, v);
    if (!res.stream) {
        if (res.status != 204) {
            add("Content-Type", res.type);
            add("Content-Length", std::to_string(res.body.size()));
        }
        add("Connection", close ? "close" : "keep-alive");
        head += "\r\n";
        // HEAD gets the length of the body but not the body.
        if (req.method != "HEAD") head += res.body;
        send_all(c.fd, head);
        return;
    }
    add("Content-Type", res.type);
    add("Transfer-Encoding", "chunked");
    add("Connection", "close");
    head += "\r\n";
    bool ok = send_all(c.fd, head);
    while (ok && !stopping_) {
        std::string out;
        const bool more = res.stream(out);
        // A chunk of size 0 would mark the end of the body, so an empty result sends nothing and
        // the stream is asked again.
        if (!out.empty()) {
            char size[20];
            // The size is in hexadecimal: 26 bytes give "1a". Sixteen digits, CR, LF and the final
            // zero need 19 of the 20 characters.
            std::snprintf(size, sizeof size, "%zx\r\n", out.size());
            ok = send_all(c.fd, size + out + "\r\n");
        }
        // Tested after the send, so what the last call appended still goes out.
        if (!more) break;
    }
    // The end mark goes out only if the sends before it worked; stream_done runs either way, so a
    // handler can give back what it holds.
    if (ok) send_all(c.fd, "0\r\n\r\n");
    if (res.stream_done) res.stream_done();
}

void HttpServer::serve(Connection &c) {
    // Lives across requests: bytes read past one request are the start of the next.
    std::string buf;
    for (unsigned n = 0; n < limits_.max_requests_per_connection && !stopping_; ++n) {
        set_phase(c, Phase::head);
        // A new connection has head_time for its whole head; a kept-alive one idle_time
        // for the next request to begin, then head_time for the rest of it.
        auto deadline = Clock::now() + (n == 0 ? limits_.head_time : limits_.idle_time);
        bool begun = n == 0 || !buf.empty();
        HttpRequest req;
        std::string version;
        bool have_line = false, have_host = false, complete = false;
        std::optional<HttpResponse> refusal;
        // Start of the first line not yet parsed. Nothing is erased from buf until the head is
        // complete, so pos is also the size of the head so far.
        size_t pos = 0;
        while (!complete && !refusal) {
            const size_t nl = buf.find('\n', pos);
            if (nl == std::string::npos) {
                if (buf.size() > limits_.max_head) {
                    refusal = plain(431, "request head too large\n");
                    break;
                }
                if (!begun && !buf.empty()) {
                    begun = true;
                    deadline = Clock::now() + limits_.head_time;
                }
                if (const Read r = read_more(c.fd, buf, deadline); r != Read::data) {
                    // Only a client that has sent part of a request hears 408; an idle or closed
                    // connection ends without an answer.
                    if (r == Read::timed_out && !buf.empty()) refusal = plain(408, "request head too slow\n");
                    break;
                }
                continue;
            }
            std::string_view line(buf.data() + pos, nl - pos);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            pos = nl + 1;
            if (pos > limits_.max_head) {
                refusal = plain(431, "request head too large\n");
                break;
            }
            if (!have_line) {
                if (line.empty()) continue;  // blank lines before a request
                // Split at the first and last space: in "GET /x HTTP/1.1" these are 3 and 6, so
                // the target is the 2 characters from 4. A line with a single space has s1 equal
                // to s2 and is refused.
                const size_t s1 = line.find(' '), s2 = line.rfind(' ');
                if (s1 == std::string_view::npos || s2 == s1) {
                    refusal = plain(400, "bad request line\n");
                    break;
                }
                req.method = line.substr(0, s1);
                req.target = line.substr(s1 + 1, s2 - s1 - 1);
                version = line.substr(s2 + 1);
                const size_t q = req.target.find('?');
                req.path = req.target.substr(0, q);
                req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
                have_line = true;
                continue;
            }
            if (line.empty()) {
                complete = true;
                break;
            }
            // The first colon splits, so a value may hold more of them, as a host with a port
            // does.
            const size_t colon = line.find(':');
            if (colon == std::string_view::npos) {
                refusal = plain(400, "bad header field\n");
                break;
            }
            req.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
            if (!hosts_.empty() && same_name(req.headers.back().first, "Host")) {
                // Checked at once: a stranger's further fields are never kept.
                if (have_host || std::find(hosts_.begin(), hosts_.end(), req.headers.back().second) == hosts_.end())
                    refusal = host_refusal_;
                have_host = true;
            }
        }
        if (!complete && !refusal) break;  // gone, timed out before a byte, or stopping
        if (!refusal && !hosts_.empty() && !have_host) refusal = host_refusal_;
        if (!refusal && head_check_) refusal = head_check_(req);
        size_t length = 0;
        if (!refusal) {
            // Nine digits at most keep std::stoul from overflowing. The last test also stores
            // length, which stays 0 without a Content-Length.
            const std::string te = req.header("Transfer-Encoding"), cl = req.header("Content-Length");
            if (!te.empty()) refusal = plain(501, "chunked request bodies are not taken\n");
            else if (!cl.empty() && (cl.size() > 9 || cl.find_first_not_of("0123456789") != std::string::npos))
                refusal = plain(400, "bad Content-Length\n");
            else if (!cl.empty() && (length = std::stoul(cl)) > limits_.max_body)
                refusal = plain(413, "request body too large\n");
        }
        // A refusal closes the connection, because an unread body would otherwise be parsed as the
        // next request.
        if (refusal) {
            // Nothing more is read from a refused client.
            set_phase(c, Phase::busy);
            answer(c, req, *refusal, true);
            break;
        }
        buf.erase(0, pos);
        const auto body_deadline = Clock::now() + limits_.head_time;
        bool body_ok = true;
        while (buf.size() < length && (body_ok = read_more(c.fd, buf, body_deadline) == Read::data)) {
        }
        if (!body_ok) break;
        req.body = buf.substr(0, length);
        buf.erase(0, length);

        set_phase(c, Phase::busy);
        const bool close = version != "HTTP/1.1" || same_name(req.header("Connection"), "close");
        HttpResponse res;
        const Route *found = nullptr;
        // There is no break, so of two routes with the same method and path the later one wins.
        for (const auto &r : routes_)
            if (r.method == req.method && r.path == req.path) found = &r;
        // An exception leaving the thread would end the process. The response is replaced whole,
        // so nothing half set by the handler is sent.
        try {
            if (found) found->handler(req, res);
            else res = plain(404, "not found\n");
        } catch (const std::exception &e) {
            res = plain(500, std::string("internal error: ") + e.what() + "\n");
        }
        answer(c, req, res, close || res.stream);
        if (close || res.stream) break;
    }
    {
        // Closed under the lock, because make_room_locked and stop shut descriptors down under it;
        // otherwise they could hit a number already reused for another file.
        std::lock_guard lock(mutex_);
        ::close(c.fd);
        c.fd = -1;
        c.done = true;
    }
    closed_.notify_all();
}

}  // namespace world
