// The HTTP client over a transport in memory instead of the network processor: answers
// cut at every byte, answers paced against the response deadline, and two connections
// at once, each on its own peer.
#include "http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "client_test_support.h"
#include "fake_netproc/sockets.h"

namespace {

using fakenp::sockets::Op;

struct Piece {
    std::string bytes;
    int atS = 0; // when it arrives, on the peer's clock
};

// What the peer does once its answer is out.
enum class After { Close, Reset, Silence };

// A peer in memory behind a connection's transport, on a clock of seconds of its own. A
// receive hands over what is left of the next piece, at most what it asks for, after
// waiting on that clock as the processor waits: up to the receive time-out
// (SL_EAGAIN), never past the response deadline (SL_ETIMEDOUT). It answers only to its
// own socket number, so a call meant for another connection shows in wrongCalls.
class MemoryPeer {
public:
    explicit MemoryPeer(int16_t sd) : sd_(sd) {
        link_.open = open;
        link_.setOption = setOption;
        link_.connect = connect;
        link_.send = send;
        link_.recv = recv;
        link_.close = close;
        link_.peer = this;
    }
    MemoryPeer(const MemoryPeer &) = delete;
    MemoryPeer &operator=(const MemoryPeer &) = delete;

    const HTTPCli_Transport *transport() const { return &link_; }

    // Every value given to the option, in order.
    std::vector<std::string> option(int16_t name) const {
        std::vector<std::string> out;
        for (const auto &o : options)
            if (o.first == name) out.push_back(o.second);
        return out;
    }

    std::vector<Piece> answer;
    After after = After::Close;
    int nowS = 0;

    std::vector<std::string> sends;
    std::vector<std::pair<int16_t, std::string>> options;
    int opens = 0;
    int closes = 0;
    int wrongCalls = 0;

private:
    struct Link : HTTPCli_Transport {
        MemoryPeer *peer;
    };

    static MemoryPeer &of(const HTTPCli_Transport *t) { return *static_cast<const Link *>(t)->peer; }

    bool mine(int16_t sd) {
        if (sd == sd_ && open_) return true;
        ++wrongCalls;
        return false;
    }

    static int16_t open(const HTTPCli_Transport *t, int16_t, int16_t, int16_t) {
        MemoryPeer &p = of(t);
        if (p.open_) return SL_ENSOCK;
        p.open_ = true;
        ++p.opens;
        return p.sd_;
    }

    static int16_t setOption(const HTTPCli_Transport *t, int16_t sd, int16_t, int16_t name,
                             const void *value, SlSocklen_t len) {
        MemoryPeer &p = of(t);
        if (!p.mine(sd)) return SL_EBADF;
        p.options.emplace_back(name, std::string(static_cast<const char *>(value), len));
        SlTimeval_t tv{};
        if (name == SL_SO_RCVTIMEO || name == SL_SO_RCVDEADLINE) std::memcpy(&tv, value, sizeof tv);
        if (name == SL_SO_RCVTIMEO) p.timeoutS_ = static_cast<int>(tv.tv_sec);
        if (name == SL_SO_RCVDEADLINE)
            p.deadlineAtS_ = tv.tv_sec > 0 || tv.tv_usec > 0 ? p.nowS + static_cast<int>(tv.tv_sec) : -1;
        if (name == SL_SO_NONBLOCKING) p.nonblocking_ = *static_cast<const uint8_t *>(value) == 1;
        return 0;
    }

    static int16_t connect(const HTTPCli_Transport *t, int16_t sd, const SlSockAddr_t *, int16_t) {
        MemoryPeer &p = of(t);
        if (!p.mine(sd)) return SL_EBADF;
        p.connected_ = true;
        return 0;
    }

    static int16_t send(const HTTPCli_Transport *t, int16_t sd, const void *buf, int16_t len) {
        MemoryPeer &p = of(t);
        if (!p.mine(sd) || !p.connected_) return SL_ENOTCONN;
        p.sends.emplace_back(static_cast<const char *>(buf), static_cast<size_t>(len));
        return len;
    }

    static int16_t recv(const HTTPCli_Transport *t, int16_t sd, void *buf, int16_t len) {
        MemoryPeer &p = of(t);
        if (!p.mine(sd) || !p.connected_) return SL_ENOTCONN;
        if (p.deadlineAtS_ >= 0 && p.nowS >= p.deadlineAtS_) return SL_ETIMEDOUT;
        const bool more = p.piece_ < p.answer.size();
        if (!more && p.after == After::Close) return 0;
        if (!more && p.after == After::Reset) return SL_ERROR_GENERAL;
        const int arrives = more ? p.answer[p.piece_].atS : INT_MAX;
        if (arrives > p.nowS) {
            int wake = p.nonblocking_ ? p.nowS : p.timeoutS_ >= 0 ? p.nowS + p.timeoutS_ : INT_MAX;
            if (p.deadlineAtS_ >= 0) wake = std::min(wake, p.deadlineAtS_);
            if (arrives > wake || (arrives == p.deadlineAtS_)) {
                if (wake != INT_MAX) p.nowS = wake;
                return p.deadlineAtS_ >= 0 && p.nowS >= p.deadlineAtS_ ? SL_ETIMEDOUT : SL_EAGAIN;
            }
            p.nowS = arrives;
        }
        const std::string &bytes = p.answer[p.piece_].bytes;
        const size_t n = std::min(bytes.size() - p.at_, static_cast<size_t>(len));
        std::memcpy(buf, bytes.data() + p.at_, n);
        p.at_ += n;
        if (p.at_ == bytes.size()) {
            ++p.piece_;
            p.at_ = 0;
        }
        return static_cast<int16_t>(n);
    }

    static int16_t close(const HTTPCli_Transport *t, int16_t sd) {
        MemoryPeer &p = of(t);
        if (!p.mine(sd)) return SL_EBADF;
        ++p.closes;
        p.open_ = p.connected_ = p.nonblocking_ = false;
        p.deadlineAtS_ = -1;
        return 0;
    }

    Link link_{};
    int16_t sd_;
    bool open_ = false;
    bool connected_ = false;
    bool nonblocking_ = false;
    int timeoutS_ = -1;    // none until set
    int deadlineAtS_ = -1; // none
    size_t piece_ = 0;
    size_t at_ = 0;
};

std::string timeval(int32_t sec, int32_t usec = 0) {
    const SlTimeval_t tv = {sec, usec};
    return std::string(reinterpret_cast<const char *>(&tv), sizeof tv);
}

// One response read as the gateway steps read one: the status, the listed fields, the
// body in reads of bodyRead bytes. Written down as text, or up to the first failure.
std::string readResponse(HTTPCli_Handle cli, int bodyRead = 7) {
    std::string out;
    const int status = HTTPCli_getResponseStatus(cli);
    out += std::to_string(status);
    if (status < 0) return out;
    const char *filter[] = {"Content-Type", "X-Long", "Content-Length", nullptr};
    HTTPCli_setResponseFields(cli, filter);
    char value[400];
    for (int i = 0; i < 20; ++i) {
        bool more = false;
        const int id = HTTPCli_getResponseField(cli, value, sizeof value, &more);
        out += "|" + std::to_string(id);
        if (id < 0) break;
        out += std::string(":") + value + (more ? "+" : "");
    }
    if (out.size() < 4 || out.compare(out.size() - 4, 4, "|-12") != 0) return out;
    out += "|";
    std::vector<char> buf(static_cast<size_t>(bodyRead));
    for (int i = 0; i < 1000; ++i) {
        bool more = false;
        const int n = HTTPCli_readResponseBody(cli, buf.data(), bodyRead, &more);
        if (n < 0) return out + "|" + std::to_string(n);
        out.append(buf.data(), static_cast<size_t>(n));
        if (!more) break;
    }
    return out;
}

class MemoryTransport : public ::testing::Test {
protected:
    void SetUp() override { resetClientLibrary(); }
    void TearDown() override {
        HTTPCli_setResponseDeadline(HTTPCli_RESP_DEADLINE_S);
        EXPECT_EQ(fakenp::sockets::calls(Op::Socket), 0) << "the processor was never to be asked";
    }
};

// Two answers on one kept connection, the first with a listed value longer than the
// receive buffer and a chunked body with a trailer, cut in two at every byte: each cut
// must read as the whole does, and the second answer must not lose a byte to the first.
TEST_F(MemoryTransport, AnswersCutAtEveryByteReadAsTheWhole) {
    const std::string longValue(300, 'v');
    const std::string first = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Long: " + longValue +
                              "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;ext\r\n world\r\n"
                              "0\r\nX-Trailer: t\r\n\r\n";
    const std::string second = "HTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\nnext";
    const std::string whole = first + second;
    const std::string expectFirst = "200|0:application/json|1:" + longValue + "|-12|hello world";
    const std::string expectSecond = "201|2:4|-12|next";
    ASSERT_GT(first.size(), 3u * HTTPCli_RECV_BUF_SIZE);

    for (size_t cut = 1; cut < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        MemoryPeer peer(3);
        peer.answer = {{whole.substr(0, cut)}, {whole.substr(cut)}};
        HTTPCli_Struct cli;
        HTTPCli_constructOn(&cli, peer.transport());
        ASSERT_EQ(HTTPCli_connect(&cli, gatewayAddress(), 0, nullptr), 0);
        ASSERT_EQ(HTTPCli_sendRequest(&cli, "GET", "/one", false), 0);
        ASSERT_EQ(readResponse(&cli), expectFirst);
        ASSERT_EQ(HTTPCli_sendRequest(&cli, "GET", "/two", false), 0);
        ASSERT_EQ(readResponse(&cli), expectSecond);
        HTTPCli_destruct(&cli);
        EXPECT_EQ(peer.sends, (std::vector<std::string>{"GET /one HTTP/1.1\r\n\r\n", "GET /two HTTP/1.1\r\n\r\n"}));
        EXPECT_EQ(peer.closes, 1);
        EXPECT_EQ(peer.wrongCalls, 0);
    }
}

// A peer that paces its answers: the deadline runs from each status line, whatever the
// receive time-out lets each single receive take.
TEST_F(MemoryTransport, EachAnswerHasItsDeadlineFromItsStatusLine) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n";
    struct Case {
        const char *name;
        uint16_t deadlineS;
        std::vector<Piece> answer; // the answer to the first request
        After after;
        std::string expect;
        int failed; // the error the response was given up with, 0: read whole
        int endS;   // the peer's clock when the answer was given up or read
    };
    std::vector<Piece> trickle = {{head, 0}};
    for (int i = 0; i < 6; ++i) trickle.push_back({"t", 9 * (i + 1)});
    const std::vector<Case> cases = {
        {"in time", 7, {{head, 0}, {"abc", 3}, {"def", 6}}, After::Close, "200|2:6|-12|abcdef", 0, 6},
        {"over it in mid-body", 7, {{head, 0}, {"abc", 4}, {"def", 8}}, After::Close,
         "200|2:6|-12|abc|" + std::to_string(HTTPCli_EDEADLINE), HTTPCli_EDEADLINE, 7},
        {"over it in the header", 5, {{"HTTP/1.1 200 OK\r\n", 0}, {"Content-Length: 6\r\n", 6}}, After::Close,
         "200|" + std::to_string(HTTPCli_EDEADLINE), HTTPCli_EDEADLINE, 5},
        {"a trickle within every receive time-out", 30, trickle, After::Close,
         "200|2:6|-12|ttt|" + std::to_string(HTTPCli_EDEADLINE), HTTPCli_EDEADLINE, 30},
        {"no deadline: the trickle comes whole", 0, trickle, After::Close, "200|2:6|-12|tttttt", 0, 54},
        {"silent past the receive time-out", 30, {{head, 0}, {"abc", 11}}, After::Close,
         "200|2:6|-12||" + std::to_string(HTTPCli_ERECVFAILURE), HTTPCli_ERECVFAILURE, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HTTPCli_setResponseDeadline(c.deadlineS);
        MemoryPeer peer(3);
        peer.answer = c.answer;
        peer.after = c.after;
        HTTPCli_Struct cli;
        HTTPCli_constructOn(&cli, peer.transport());
        ASSERT_EQ(HTTPCli_connect(&cli, gatewayAddress(), 0, nullptr), 0);
        ASSERT_EQ(HTTPCli_sendRequest(&cli, "GET", "/", false), 0);
        EXPECT_EQ(readResponse(&cli, 3), c.expect);
        EXPECT_EQ(peer.nowS, c.endS);
        EXPECT_EQ(peer.option(SL_SO_RCVDEADLINE),
                  c.deadlineS > 0 ? std::vector<std::string>{timeval(c.deadlineS)} : std::vector<std::string>{});
        if (c.failed != 0) {
            // Given up: the same error again, and the connection is not for another request.
            char buf[8];
            bool more = true;
            EXPECT_EQ(HTTPCli_readResponseBody(&cli, buf, sizeof buf, &more), c.failed);
            EXPECT_FALSE(more);
            EXPECT_FALSE(HTTPCli_canSendAgain(&cli));
        }
        HTTPCli_destruct(&cli);
        EXPECT_EQ(peer.wrongCalls, 0);
    }

    // A kept connection: the second answer ends 11 s after the connect, but only 5 s after
    // its own status line, so a deadline of 7 holds for both.
    HTTPCli_setResponseDeadline(7);
    MemoryPeer peer(3);
    peer.after = After::Silence;
    HTTPCli_Struct cli;
    HTTPCli_constructOn(&cli, peer.transport());
    ASSERT_EQ(HTTPCli_connect(&cli, gatewayAddress(), 0, nullptr), 0);
    peer.answer = {{head, 0}, {"abcdef", 5}, {head, 6}, {"ghi", 9}, {"jkl", 11}};
    ASSERT_EQ(HTTPCli_sendRequest(&cli, "GET", "/", false), 0);
    EXPECT_EQ(readResponse(&cli, 6), "200|2:6|-12|abcdef");
    EXPECT_TRUE(HTTPCli_canSendAgain(&cli));
    ASSERT_EQ(HTTPCli_sendRequest(&cli, "GET", "/", false), 0);
    EXPECT_EQ(readResponse(&cli, 3), "200|2:6|-12|ghijkl");
    EXPECT_EQ(peer.nowS, 11);
    const std::vector<std::string> deadlines = peer.option(SL_SO_RCVDEADLINE);
    EXPECT_EQ(std::count(deadlines.begin(), deadlines.end(), timeval(7)), 2) << "one for each answer";
    HTTPCli_destruct(&cli);
}

// Two connections at once, each on its own peer: requests, answers, deadlines and the
// request held unsent stay with the connection they belong to.
TEST_F(MemoryTransport, TwoConnectionsKeepTheirOwnState) {
    MemoryPeer peerA(3);
    MemoryPeer peerB(4);
    peerA.after = After::Silence;
    for (char c : std::string("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\naaa")) peerA.answer.push_back({{c}});
    for (char c : std::string("HTTP/1.1 201 Created\r\nContent-Length: 3\r\n\r\nbbb")) peerB.answer.push_back({{c}});
    HTTPCli_Struct a;
    HTTPCli_Struct b;
    HTTPCli_setResponseDeadline(7);
    HTTPCli_constructOn(&a, peerA.transport());
    ASSERT_EQ(HTTPCli_connect(&a, gatewayAddress(), 0, nullptr), 0);
    HTTPCli_setResponseDeadline(9); // b's connect takes it; a keeps its 7
    HTTPCli_constructOn(&b, peerB.transport());
    ASSERT_EQ(HTTPCli_connect(&b, gatewayAddress(), 0, nullptr), 0);

    // a's request is held open; b's request sends it first, on a's own peer.
    ASSERT_EQ(HTTPCli_sendRequest(&a, "GET", "/a", true), 0);
    EXPECT_TRUE(peerA.sends.empty());
    ASSERT_EQ(HTTPCli_sendRequest(&b, "GET", "/b", false), 0);
    EXPECT_EQ(peerA.sends, std::vector<std::string>{"GET /a HTTP/1.1\r\n"});
    EXPECT_EQ(peerB.sends, std::vector<std::string>{"GET /b HTTP/1.1\r\n\r\n"});

    // Answers read in turns, a byte at a time from each peer.
    EXPECT_EQ(HTTPCli_getResponseStatus(&a), 200);
    EXPECT_EQ(HTTPCli_getResponseStatus(&b), 201);
    char buf[4] = {};
    bool more = false;
    EXPECT_EQ(HTTPCli_readResponseBody(&b, buf, 3, &more), 3);
    EXPECT_STREQ(buf, "bbb");
    EXPECT_EQ(HTTPCli_readResponseBody(&a, buf, 3, &more), 3);
    EXPECT_STREQ(buf, "aaa");
    EXPECT_EQ(peerA.option(SL_SO_RCVDEADLINE), std::vector<std::string>{timeval(7)});
    EXPECT_EQ(peerB.option(SL_SO_RCVDEADLINE), std::vector<std::string>{timeval(9)});

    // Closing one drops nothing of the other's held request; each keeps its transport
    // through its next connect.
    ASSERT_EQ(HTTPCli_sendRequest(&b, "GET", "/b2", true), 0);
    HTTPCli_disconnect(&a);
    ASSERT_EQ(HTTPCli_connect(&a, gatewayAddress(), 0, nullptr), 0);
    EXPECT_EQ(HTTPCli_getResponseStatus(&b), HTTPCli_ERECVFAILURE); // b's peer has closed
    EXPECT_EQ(peerB.sends.back(), "GET /b2 HTTP/1.1\r\n");
    EXPECT_EQ(peerA.opens, 2);
    EXPECT_EQ(peerB.opens, 1);
    HTTPCli_destruct(&a);
    HTTPCli_destruct(&b);
    EXPECT_EQ(peerA.closes, 2);
    EXPECT_EQ(peerB.closes, 1);
    EXPECT_EQ(peerA.wrongCalls + peerB.wrongCalls, 0);
}

} // namespace
