// The board's HTTP server under hostile clients: slow, oversized, foreign and silent ones
// are bounded and answered early, and a client with the token still gets its answer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "board_http.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A small server: limits short enough to be reached in a test, one route behind a token.
class BoardHttp : public ::testing::Test {
protected:
    void SetUp() override {
        world::HttpLimits limits;
        limits.head_time = 300ms;
        limits.idle_time = 300ms;
        limits.max_head = 1024;
        limits.max_body = 64;
        limits.max_connections = 4;
        server_ = std::make_unique<world::HttpServer>(limits);
        port_ = server_->bind_loopback();
        ASSERT_GT(port_, 0);
        host_ = "127.0.0.1:" + std::to_string(port_);
        world::HttpResponse refusal;
        refusal.status = 403;
        refusal.body = "wrong host\n";
        server_->allow_hosts({host_}, refusal);
        server_->head_check([](const world::HttpRequest &req) -> std::optional<world::HttpResponse> {
            if (req.header("X-Token") == "t0k" || req.param("token") == "t0k") return std::nullopt;
            world::HttpResponse r;
            r.status = 403;
            r.body = "no token\n";
            return r;
        });
        server_->route("GET", "/x", [](const world::HttpRequest &, world::HttpResponse &res) { res.body = "x\n"; });
        server_->route("POST", "/echo",
                       [](const world::HttpRequest &req, world::HttpResponse &res) { res.body = req.body; });
        server_->start();
    }
    void TearDown() override { server_->stop(); }

    int connect_one() const {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        return fd;
    }
    static void send_text(int fd, const std::string &s) { (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
    // What the server sends until it closes, or until the bound.
    static std::string read_all(int fd, std::chrono::milliseconds bound = 3s) {
        std::string out;
        const auto end = Clock::now() + bound;
        while (Clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char b[4096];
            ssize_t n = ::recv(fd, b, sizeof b, 0);
            if (n <= 0) break;
            out.append(b, static_cast<size_t>(n));
        }
        return out;
    }
    // One request on a fresh connection with Connection: close; the status line.
    std::string ask(const std::string &head_rest, const std::string &body = "") const {
        int fd = connect_one();
        send_text(fd, head_rest + "Connection: close\r\n\r\n" + body);
        std::string r = read_all(fd);
        ::close(fd);
        return r.substr(0, r.find("\r\n"));
    }

    std::unique_ptr<world::HttpServer> server_;
    int port_ = -1;
    std::string host_;
};

TEST_F(BoardHttp, AnswersWhatItMustAndRefusesTheRest) {
    const std::string h = "Host: " + host_ + "\r\n";
    struct Case {
        const char *what;
        std::string head, body, status;
    } cases[] = {
        {"token in a field", "GET /x HTTP/1.1\r\n" + h + "X-Token: t0k\r\n", "", "HTTP/1.1 200 OK"},
        {"token in the query", "GET /x?token=t0k HTTP/1.1\r\n" + h, "", "HTTP/1.1 200 OK"},
        {"a body", "POST /echo?token=t0k HTTP/1.1\r\n" + h + "Content-Length: 3\r\n", "abc", "HTTP/1.1 200 OK"},
        {"no token", "GET /x HTTP/1.1\r\n" + h, "", "HTTP/1.1 403 Forbidden"},
        {"wrong host", "GET /x?token=t0k HTTP/1.1\r\nHost: evil.example:80\r\n", "", "HTTP/1.1 403 Forbidden"},
        {"no host", "GET /x?token=t0k HTTP/1.1\r\n", "", "HTTP/1.1 403 Forbidden"},
        {"two hosts", "GET /x?token=t0k HTTP/1.1\r\n" + h + h, "", "HTTP/1.1 403 Forbidden"},
        {"unknown path", "GET /y?token=t0k HTTP/1.1\r\n" + h, "", "HTTP/1.1 404 Not Found"},
        {"body too large", "POST /echo?token=t0k HTTP/1.1\r\n" + h + "Content-Length: 65\r\n", "", "HTTP/1.1 413 Payload Too Large"},
        {"chunked body", "POST /echo?token=t0k HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n", "", "HTTP/1.1 501 Not Implemented"},
        {"bad length", "POST /echo?token=t0k HTTP/1.1\r\n" + h + "Content-Length: -1\r\n", "", "HTTP/1.1 400 Bad Request"},
        {"head too large", "GET /x?token=t0k HTTP/1.1\r\n" + h + "X-Pad: " + std::string(2000, 'p') + "\r\n", "",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"no request line", "GARBAGE\r\n" + h, "", "HTTP/1.1 400 Bad Request"},
    };
    for (const auto &c : cases) EXPECT_EQ(ask(c.head, c.body), c.status) << c.what;
}

TEST_F(BoardHttp, AStrangerIsAnsweredAtItsHostLineAndNothingMoreIsTaken) {
    int fd = connect_one();
    send_text(fd, "GET /x HTTP/1.1\r\nHost: evil.example\r\n");
    // The answer comes before the head ends, and the connection with it.
    std::string r = read_all(fd, 2s);
    EXPECT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.1 403 Forbidden");
    size_t taken = 0;
    const std::string line = "X-Fill: " + std::string(1000, 'f') + "\r\n";
    for (int i = 0; i < 1000; ++i) {
        ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        taken += static_cast<size_t>(n);
    }
    EXPECT_LT(taken, 1000 * line.size()) << "the server kept reading a refused client";
    ::close(fd);
}

TEST_F(BoardHttp, SlowAndSilentClientsGiveWayToOneWithTheToken) {
    // More drippers than connections, each a field every 50 ms: the head limit ends them,
    // and a newcomer takes the oldest one's place at once.
    std::vector<int> drips;
    for (int i = 0; i < 6; ++i) {
        drips.push_back(connect_one());
        send_text(drips.back(), "GET /x?token=t0k HTTP/1.1\r\nHost: " + host_ + "\r\n");
    }
    std::vector<int> idle;
    for (int i = 0; i < 50; ++i) idle.push_back(connect_one());
    for (int round = 0; round < 3; ++round) {
        for (int fd : drips) send_text(fd, "X-Drip: 1\r\n");
        EXPECT_LE(server_->connections(), 8u);  // never more than twice the bound, evictions in flight
        EXPECT_EQ(ask("GET /x HTTP/1.1\r\nHost: " + host_ + "\r\nX-Token: t0k\r\n"), "HTTP/1.1 200 OK") << round;
    }
    // A dripper that keeps its connection is told it was too slow when the head limit passes.
    int slow = connect_one();
    send_text(slow, "GET /x?token=t0k HTTP/1.1\r\nHost: " + host_ + "\r\n");
    std::string told;
    const auto end = Clock::now() + 3s;
    while (Clock::now() < end && told.empty()) {
        send_text(slow, "X-Drip: 1\r\n");
        pollfd p{slow, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) told = read_all(slow, 500ms);
    }
    EXPECT_EQ(told.substr(0, told.find("\r\n")), "HTTP/1.1 408 Request Timeout");
    for (int fd : drips) ::close(fd);
    for (int fd : idle) ::close(fd);
    ::close(slow);
}

}  // namespace
