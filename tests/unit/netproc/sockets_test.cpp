// DNS from the world's name table, and UDP through the world's port remapping.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "host_faults.h"
#include "support.h"

using namespace nptest;

namespace {

// Setting up and starting are separate steps: SetUp only prepares the default world in memory, so
// a test can change world_json, for instance to enter a port it has just been given, before
// start() writes it out and starts the processor.
class Sockets : public ::testing::Test {
protected:
    void SetUp() override {
        clear_seen();
        world_json = default_world();
    }
    void start(bool joined = true) {
        // The world has to be on disk before the processor is started with its path.
        write_world(world.path(), world_json);
        start_processor(state.path(), world.path());
        if (joined) join_bn();
    }
    // gtest runs this even after a failed ASSERT, so neither a running processor nor a planted
    // fault carries over into the next test. The temporary directories are members and go only
    // after it, when the processor is already down.
    void TearDown() override {
        hostnetproc::shutdown();
        hostfaults::clear();
    }
    TempDir state, world;
    nlohmann::json world_json;
};

_i16 lookup(const char *name, _u16 len, _u32 *ip) {
    return sl_NetAppDnsGetHostByName(reinterpret_cast<_i8 *>(const_cast<char *>(name)), len, ip, SL_AF_INET);
}

TEST_F(Sockets, DnsFromTheNameTable) {
    start();
    struct Case {
        const char *what;
        const char *name;
        _u16 len;
        long result;
        uint32_t ip;
    } cases[] = {
        {"in the table", "ntp.example.net", 15, 0, 0x7f000004},
        {"any case", "SMS.Example.COM", 15, 0, 0x7f000002},
        {"terminator before the length", "sms.example.com\0junk", 20, 0, 0x7f000002},
        {"a literal address", "127.0.0.9", 9, 0, 0x7f000009},
        {"not in the table", "gone.example.org", 16, SL_NET_APP_DNS_NOT_FOUND, 0},
        // Only the given length is read: "ntp.example.net" cut to "ntp.exam".
        {"length shorter than the name", "ntp.example.net", 8, SL_NET_APP_DNS_NOT_FOUND, 0},
        {"not a host name", "bad name!", 9, SL_NET_APP_DNS_NOT_FOUND, 0},
        {"empty", "", 0, SL_EINVAL, 0},
    };
    for (const Case &c : cases) {
        // Starts as a value that no row expects, so an address that was never written cannot pass
        // for an answer.
        _u32 ip = 0xdeadbeef;
        EXPECT_EQ(c.result, lookup(c.name, c.len, &ip)) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(c.ip, ip) << c.what;
        }
    }
    // A name that is not terminated within its length: the bytes after it are never read
    // (the buffer ends exactly there, so ASan would see a read past it).
    std::unique_ptr<char[]> exact(new char[15]);
    // Copies the 15 letters without a terminator.
    std::memcpy(exact.get(), "ntp.example.net", 15);
    _u32 ip = 0;
    EXPECT_EQ(0, lookup(exact.get(), 15, &ip));
    EXPECT_EQ(0x7f000004u, ip);
    _u32 v6 = 0;
    // The name is one that was just found, so only the address family, 10 for IPv6, can be the
    // reason for the refusal.
    EXPECT_EQ(SL_EINVAL, sl_NetAppDnsGetHostByName(reinterpret_cast<_i8 *>(exact.get()), 15, &v6, 10));
}

// The world's names change under a running processor (a name retired, and back): the
// lookup right after the change answers from the new table, not from the one before it.
TEST_F(Sockets, DnsAnswersFromTheWorldAsItIsNow) {
    start();
    // A copy, so world_json keeps the full table for the second write of each round.
    nlohmann::json without = world_json;
    auto &hosts = without["hosts"];
    for (auto it = hosts.begin(); it != hosts.end(); ++it) {
        if ((*it)["name"] == "ntp.example.net") {
            // erase makes the loop's iterator invalid, so the loop has to end right here.
            hosts.erase(it);
            break;
        }
    }
    // Makes sure exactly one host went; otherwise the failed lookups below would prove nothing.
    ASSERT_EQ(hosts.size() + 1, world_json["hosts"].size());
    // Quick rewrites can fall within one tick of a file's time stamp, where a reader that goes by
    // the stamp alone would keep the old table. Many rounds make such a miss likely to show.
    for (int round = 0; round < 50; ++round) {
        _u32 ip = 0;
        write_world(world.path(), without);
        EXPECT_EQ(SL_NET_APP_DNS_NOT_FOUND, lookup("ntp.example.net", 15, &ip)) << "round " << round;
        write_world(world.path(), world_json);
        EXPECT_EQ(0, lookup("ntp.example.net", 15, &ip)) << "round " << round;
        EXPECT_EQ(0x7f000004u, ip);
    }
}

TEST_F(Sockets, DnsFailsWhileNotJoined) {
    start(false);
    _u32 ip = 0;
    // The name is in the table, so the error comes from not being joined and differs from the one
    // for an unknown name.
    EXPECT_EQ(SL_NET_APP_DNS_NO_SERVER, lookup("ntp.example.net", 15, &ip));
}

// A small UDP responder on the world's loopback address and mapped port.
class UdpPeer {
public:
    explicit UdpPeer(const char *address) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        // The port stays 0, which lets the system choose a free one; getsockname then tells which,
        // for the test to enter in the world's port map. Tests running side by side thus do not
        // fight over a number.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &a.sin_addr);
        EXPECT_EQ(0, ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a));
        socklen_t l = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &l);
        port_ = ntohs(a.sin_port);
    }
    ~UdpPeer() {
        // The thread uses fd_, so it has to end before the descriptor is closed. Destroying a
        // thread that was not joined would also end the whole program.
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    // Answers one datagram with reply (within a few seconds), remembering what came.
    void answer_once(std::string reply) {
        // reply is captured by copy because the parameter is gone once answer_once returns. this
        // is captured as a pointer, so the peer must outlive the thread, which the destructor sees
        // to.
        thread_ = std::thread([this, reply] {
            pollfd p{fd_, POLLIN, 0};
            // The limit of 5 s keeps join() from hanging when the datagram never comes; received
            // then stays empty.
            if (::poll(&p, 1, 5000) != 1) return;
            char buf[512];
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
            if (n > 0) received.assign(buf, static_cast<size_t>(n));
            ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), fl);
        });
    }
    // Call this before reading received: the thread writes it without a lock, and joining is what
    // makes the read safe from a race. The check allows the destructor to come after it.
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    std::string received;

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// Takes address and port in host order and swaps both for the wire; the family stays as it is.
SlSockAddrIn_t device_address(uint32_t host_order, uint16_t port) {
    SlSockAddrIn_t a{};
    a.sin_family = SL_AF_INET;
    a.sin_port = sl_Htons(port);
    a.sin_addr.s_addr = sl_Htonl(host_order);
    return a;
}

TEST_F(Sockets, UdpRoundTripThroughThePortMap) {
    UdpPeer peer("127.0.0.4");
    // The device sends to port 123 and the world leads that to the port the peer really has. The
    // entry must be made before start(), which writes the world out.
    world_json["hosts"][0]["ports"]["123"] = peer.port();
    start();
    peer.answer_once("reply from the server");

    _i16 sd = sl_Socket(SL_AF_INET, SL_SOCK_DGRAM, SL_IPPROTO_UDP);
    ASSERT_GE(sd, 0);
    EXPECT_EQ(1u, hostnetproc::open_sockets());
    // At the default world's time scale of 0.01 these 10 s are 0.1 s of real time, in which the
    // peer's answer has to arrive.
    SlTimeval_t tv{10, 0};
    ASSERT_EQ(0, sl_SetSockOpt(sd, SL_SOL_SOCKET, SL_SO_RCVTIMEO, &tv, sizeof tv));
    char request[48] = {0x1b};
    SlSockAddrIn_t to = device_address(0x7f000004, 123);
    ASSERT_EQ(48, sl_SendTo(sd, request, 48, 0, reinterpret_cast<SlSockAddr_t *>(&to), sizeof to));
    // The firmware binds after its first send.
    SlSockAddrIn_t any{};
    any.sin_family = SL_AF_INET;
    ASSERT_EQ(0, sl_Bind(sd, reinterpret_cast<SlSockAddr_t *>(&any), sizeof any));

    char buf[48] = {};
    SlSockAddrIn_t from{};
    // Goes in as the room for the address and comes back as the size written.
    SlSocklen_t from_len = sizeof from;
    _i16 n = sl_RecvFrom(sd, buf, sizeof buf, 0, reinterpret_cast<SlSockAddr_t *>(&from), &from_len);
    // "reply from the server" is 21 bytes, less than the room of 48: a datagram comes with its own
    // length.
    ASSERT_EQ(21, n);
    EXPECT_EQ("reply from the server", std::string(buf, 21));
    EXPECT_EQ(16, from_len);
    EXPECT_EQ(SL_AF_INET, from.sin_family);
    // Swapping bytes is its own inverse, so sl_Htons serves for the way back too. The port has to
    // be 123 and not peer.port(): the map is applied in reverse for the sender.
    EXPECT_EQ(123, sl_Htons(from.sin_port)) << "the sender is reported with the device's port";
    EXPECT_EQ(0x7f000004u, sl_Htonl(from.sin_addr.s_addr));
    // Waits for the thread, so that received is complete and may be read.
    peer.join();
    EXPECT_EQ(48u, peer.received.size());
    EXPECT_EQ(0x1b, peer.received[0]);

    EXPECT_EQ(0, sl_Close(sd));
    EXPECT_EQ(0u, hostnetproc::open_sockets());
    // The number was given up by the first close and no socket has been opened since, so it is no
    // longer valid.
    EXPECT_EQ(SL_EBADF, sl_Close(sd));
}

// The receive time-out is the world's time scale times the option: 10 s at 0.01 is 0.1 s.
TEST_F(Sockets, ReceiveTimeOutIsScaled) {
    start();
    _i16 sd = sl_Socket(SL_AF_INET, SL_SOCK_DGRAM, SL_IPPROTO_UDP);
    ASSERT_GE(sd, 0);
    SlTimeval_t tv{10, 0};
    ASSERT_EQ(0, sl_SetSockOpt(sd, SL_SOL_SOCKET, SL_SO_RCVTIMEO, &tv, sizeof tv));
    SlSockAddrIn_t any{};
    any.sin_family = SL_AF_INET;
    ASSERT_EQ(0, sl_Bind(sd, reinterpret_cast<SlSockAddr_t *>(&any), sizeof any));
    char buf[48];
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(SL_EAGAIN, sl_RecvFrom(sd, buf, sizeof buf, 0, nullptr, nullptr));
    auto waited = std::chrono::steady_clock::now() - t0;
    // The wait should be 100 ms; 5 ms less allows for rounding in timers. The upper limit is wide
    // enough for a slow machine and still below the unscaled 10 s, so a time-out that ignores the
    // scale fails.
    EXPECT_GE(waited, std::chrono::milliseconds(95));
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_EQ(0, sl_Close(sd));
}

TEST_F(Sockets, BadSocketRequestsAreRefused) {
    start();
    struct Case {
        const char *what;
        _i16 domain, type, protocol;
    } bad[] = {
        {"IPv6", 10, SL_SOCK_DGRAM, SL_IPPROTO_UDP},
        {"datagram over TCP", SL_AF_INET, SL_SOCK_DGRAM, SL_IPPROTO_TCP},
        {"raw", SL_AF_INET, 3, 0},
    };
    for (const Case &c : bad) EXPECT_EQ(SL_EINVAL, sl_Socket(c.domain, c.type, c.protocol)) << c.what;

    _i16 sd = sl_Socket(SL_AF_INET, SL_SOCK_DGRAM, SL_IPPROTO_UDP);
    ASSERT_GE(sd, 0);
    // One value has negative seconds; the other has 1000000 microseconds, one more than the
    // largest fraction of a second.
    SlTimeval_t negative{-1, 0}, bad_usec{1, 1000000};
    EXPECT_EQ(SL_EINVAL, sl_SetSockOpt(sd, SL_SOL_SOCKET, SL_SO_RCVTIMEO, &negative, sizeof negative));
    EXPECT_EQ(SL_EINVAL, sl_SetSockOpt(sd, SL_SOL_SOCKET, SL_SO_RCVTIMEO, &bad_usec, sizeof bad_usec));
    EXPECT_EQ(SL_EINVAL, sl_SetSockOpt(sd, SL_SOL_SOCKET, SL_SO_RCVTIMEO, &negative, 4)) << "short option";
    _u8 method = SL_SO_SEC_METHOD_TLSV1_2;
    EXPECT_EQ(SL_EINVAL, sl_SetSockOpt(sd, SL_SOL_SOCKET, SL_SO_SECMETHOD, &method, 1)) << "TLS option on UDP";
    char buf[8];
    SlSockAddrIn_t v6 = device_address(0x7f000004, 123);
    v6.sin_family = 10;
    EXPECT_EQ(SL_EINVAL, sl_SendTo(sd, buf, 8, 0, reinterpret_cast<SlSockAddr_t *>(&v6), sizeof v6));
    // The socket is good here; what is refused is a buffer of length 0.
    EXPECT_EQ(SL_EINVAL, sl_RecvFrom(sd, buf, 0, 0, nullptr, nullptr));
    // The address is null as well, yet the error has to be the one for the descriptor.
    EXPECT_EQ(SL_EBADF, sl_SendTo(7, buf, 8, 0, nullptr, 0));
    EXPECT_EQ(SL_EBADF, sl_RecvFrom(-1, buf, 8, 0, nullptr, nullptr));
    EXPECT_EQ(0, sl_Close(sd));
}

TEST_F(Sockets, TheTableHoldsEightSockets) {
    start();
    std::vector<_i16> sds;
    for (int i = 0; i < 8; ++i) {
        // Datagram and stream sockets alternate, to show that both kinds draw on the same eight
        // places.
        _i16 sd = sl_Socket(SL_AF_INET, i % 2 ? SL_SOCK_STREAM : SL_SOCK_DGRAM, i % 2 ? SL_IPPROTO_TCP : SL_IPPROTO_UDP);
        ASSERT_GE(sd, 0);
        sds.push_back(sd);
    }
    EXPECT_EQ(8u, hostnetproc::open_sockets());
    EXPECT_EQ(SL_ENSOCK, sl_Socket(SL_AF_INET, SL_SOCK_DGRAM, SL_IPPROTO_UDP));
    ASSERT_EQ(0, sl_Close(sds[3]));
    // The new socket gets the very number just closed, so sds still names all eight open sockets
    // and the loop below can close each of them.
    EXPECT_EQ(sds[3], sl_Socket(SL_AF_INET, SL_SOCK_DGRAM, SL_IPPROTO_UDP)) << "a freed slot is used again";
    for (_i16 sd : sds) EXPECT_EQ(0, sl_Close(sd));
    EXPECT_EQ(0u, hostnetproc::open_sockets());
}

// Sockets can be made without a network; it is sending and connecting that fail, and for both
// protocols with the same error.
TEST_F(Sockets, TrafficFailsWhileNotJoined) {
    start(false);
    _i16 udp = sl_Socket(SL_AF_INET, SL_SOCK_DGRAM, SL_IPPROTO_UDP);
    _i16 tcp = sl_Socket(SL_AF_INET, SL_SOCK_STREAM, SL_IPPROTO_TCP);
    ASSERT_GE(udp, 0);
    ASSERT_GE(tcp, 0);
    char buf[4] = {};
    SlSockAddrIn_t to = device_address(0x7f000004, 123);
    EXPECT_EQ(SL_ENOTCONN, sl_SendTo(udp, buf, 4, 0, reinterpret_cast<SlSockAddr_t *>(&to), sizeof to));
    EXPECT_EQ(SL_ENOTCONN, sl_Connect(tcp, reinterpret_cast<SlSockAddr_t *>(&to), sizeof to));
    EXPECT_EQ(SL_ENOTCONN, sl_Send(tcp, buf, 4, 0));
}

TEST_F(Sockets, TcpConnectRefusedAndPeerClose) {
    // A listener on the mapped port that accepts, writes and closes.
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    ASSERT_EQ(0, ::bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a));
    ASSERT_EQ(0, ::listen(lfd, 1));
    socklen_t l = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &l);
    // The listener was bound to port 0, so its real port is known only now. All three entries have
    // to be in place before start() writes the world.
    world_json["hosts"][1]["ports"]["443"] = ntohs(a.sin_port);
    world_json["hosts"][1]["ports"]["444"] = 1;  // nobody listens there
    world_json["hosts"][1]["ports"]["445"] = 0;  // a service of the world not running yet
    start();
    // The server needs its own thread because the connect and the reads below block this one. Its
    // wait is limited to 5 s, so the join further down comes to an end even if no connection is
    // made.
    std::thread server([lfd] {
        pollfd p{lfd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) return;
        int c = ::accept(lfd, nullptr, nullptr);
        ::send(c, "hello", 5, MSG_NOSIGNAL);
        ::close(c);
    });
    _i16 sd = sl_Socket(SL_AF_INET, SL_SOCK_STREAM, SL_IPPROTO_TCP);
    SlSockAddrIn_t to = device_address(0x7f000002, 443);
    ASSERT_EQ(0, sl_Connect(sd, reinterpret_cast<SlSockAddr_t *>(&to), sizeof to));
    // A socket already connected refuses a second connect, and the reads below show that the first
    // connection is left intact.
    EXPECT_EQ(SL_EALREADY, sl_Connect(sd, reinterpret_cast<SlSockAddr_t *>(&to), sizeof to));
    std::string got;
    // A fatal failure inside a helper only leaves the helper; this wrapper makes it end the test
    // too.
    ASSERT_NO_FATAL_FAILURE(recv_until_closed(sd, &got));
    EXPECT_EQ("hello", got);
    char buf[16];
    // The end was already seen in the helper, so reading again has to give 0 once more, not an
    // error or a wait.
    EXPECT_EQ(0, sl_Recv(sd, buf, sizeof buf, 0)) << "0 once the peer closed";
    // The thread still uses lfd until it ends, so it is joined before the listener is closed.
    server.join();
    ::close(lfd);
    EXPECT_EQ(0, sl_Close(sd));

    // Each refused attempt gets a socket of its own, so the outcome of one connect cannot affect
    // the next.
    sd = sl_Socket(SL_AF_INET, SL_SOCK_STREAM, SL_IPPROTO_TCP);
    SlSockAddrIn_t refused = device_address(0x7f000002, 444);
    EXPECT_EQ(SL_ECONNREFUSED, sl_Connect(sd, reinterpret_cast<SlSockAddr_t *>(&refused), sizeof refused));
    EXPECT_EQ(0, sl_Close(sd));
    sd = sl_Socket(SL_AF_INET, SL_SOCK_STREAM, SL_IPPROTO_TCP);
    SlSockAddrIn_t not_yet = device_address(0x7f000002, 445);
    // A port mapped to 0 has to look to the device just like one where nobody listens.
    EXPECT_EQ(SL_ECONNREFUSED, sl_Connect(sd, reinterpret_cast<SlSockAddr_t *>(&not_yet), sizeof not_yet));
    EXPECT_EQ(0, sl_Close(sd));
}

}  // namespace
