// The board's HTTP/1.1 server on 127.0.0.1: one thread per connection, with every
// client bounded in what it may hold. A request head must arrive whole within a time
// limit and a byte limit; the Host is checked as soon as its line is in and the head's
// own check (the token) runs before any body is read, so a stranger is answered 403
// without the server keeping what it sends. When the connections are all taken, the
// oldest one still waiting for a head makes room for the new one: idle or slow clients
// cannot keep one that has the token out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace world {

struct HttpRequest {
    std::string method, target, path, query;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
    std::string body;

    // The first field of that name (any case), or "".
    std::string header(std::string_view name) const;
    // The query parameter, percent-decoded, or "".
    std::string param(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    std::string type = "text/plain";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Set for a streamed answer (sent chunked, the connection closed after it): called
    // until it returns false; what it appends to `out` is sent as one chunk each time.
    std::function<bool(std::string &out)> stream;
    // Called once when the stream has ended, however it ended.
    std::function<void()> stream_done;

    void set_content(std::string text, std::string content_type) {
        body = std::move(text);
        type = std::move(content_type);
    }
    void set_header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
};

struct HttpLimits {
    size_t max_head = 8 * 1024;     // request line and header fields
    size_t max_body = 4096;
    std::chrono::milliseconds head_time{5000};   // from the first byte of a head, or the connection, to its end
    std::chrono::milliseconds idle_time{5000};   // a kept-alive connection waiting for its next request
    std::chrono::milliseconds send_time{5000};
    unsigned max_connections = 64;
    unsigned max_requests_per_connection = 100;
};

class HttpServer {
public:
    using Handler = std::function<void(const HttpRequest &, HttpResponse &)>;
    // Runs on a complete head, before the body is read: a response to send instead
    // (and close), or nothing to go on.
    using HeadCheck = std::function<std::optional<HttpResponse>(const HttpRequest &)>;

    explicit HttpServer(HttpLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Binds 127.0.0.1 on an ephemeral port; its number, or -1.
    int bind_loopback();
    // Requests whose Host is not one of these are answered `refusal` as soon as the
    // Host field has arrived.
    void allow_hosts(std::vector<std::string> hosts, HttpResponse refusal);
    void head_check(HeadCheck check) { head_check_ = std::move(check); }
    void route(std::string method, std::string path, Handler handler);
    void default_headers(std::vector<std::pair<std::string, std::string>> headers) { defaults_ = std::move(headers); }

    void start();
    void stop();

    // Connections held now (for the log and the tests' figures).
    unsigned connections() const;

private:
    enum class Phase { head, busy };
    struct Connection {
        int fd = -1;
        Phase phase = Phase::head;
        std::chrono::steady_clock::time_point since;
        bool evicted = false;
        std::atomic<bool> done{false};
        std::thread thread;
    };
    void accept_loop();
    void serve(Connection &c);
    void set_phase(Connection &c, Phase p);
    bool make_room_locked();
    bool send_all(int fd, std::string_view data) const;
    void answer(Connection &c, const HttpRequest &req, HttpResponse &res, bool close);

    HttpLimits limits_;
    int listener_ = -1;
    int wake_ = -1;
    std::thread acceptor_;
    std::atomic<bool> stopping_{false};
    std::vector<std::string> hosts_;
    HttpResponse host_refusal_;
    HeadCheck head_check_;
    struct Route {
        std::string method, path;
        Handler handler;
    };
    std::vector<Route> routes_;
    std::vector<std::pair<std::string, std::string>> defaults_;

    mutable std::mutex mutex_;
    std::condition_variable closed_;     // a connection's thread has closed it
    std::list<Connection> connections_;  // under mutex_; each removed by the accept thread once done
};

}  // namespace world
