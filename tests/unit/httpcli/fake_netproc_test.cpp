// The fake network processor itself: other folders' tests rely on what it promises.
// These tests link it without fake_netproc_host.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_netproc/device.h"
#include "fake_netproc/sockets.h"
#include "fake_netproc/wlan.h"

namespace {

// Calls the simulated sl_* functions directly and checks what they return against what the fake
// stored about them. A test first arranges scripts, faults, limits or host names, then makes the
// calls, then reads the records back. All of that state is global and is cleared by
// fakenp::reset(), so nothing arranged before a reset survives it. The first fixture covers TCP
// streams and name lookup, the second the rules that span UDP, TCP, device and WLAN calls. Stream
// reads go through recv_some, which passes the return code out separately because a close and an
// error both give an empty string.
std::string recv_some(int16_t sd, int16_t len, int16_t *rc) {
    // No caller may pass a len above 64, the size of this buffer; the largest used here is exactly
    // 64.
    char buf[64];
    *rc = sl_Recv(sd, buf, len, 0);
    // A negative code cast to size_t would become a huge length, so the string is built for
    // positive counts alone.
    return *rc > 0 ? std::string(buf, static_cast<size_t>(*rc)) : std::string();
}

class FakeSockets : public ::testing::Test {
protected:
    void SetUp() override { fakenp::reset(); }
};

TEST_F(FakeSockets, ReceivesAtMostOnePiecePerCallThenTheScriptedEnd) {
    struct Case {
        fakenp::sockets::End end;
        int16_t expect;
    };
    for (const Case &c : {Case{fakenp::sockets::End::Close, 0},
                          Case{fakenp::sockets::End::Error, SL_ECONNRESET},
                          Case{fakenp::sockets::End::Silence, SL_EAGAIN}}) {
        // SetUp runs once per test, not once per case, so the loop must clear the previous case's
        // sockets and scripts itself.
        fakenp::reset();
        // The empty middle piece must not come out as a receive of 0 bytes, which a caller would
        // take for a close: the call after "abc" already returns bytes of "defgh".
        fakenp::sockets::script({"abc", "", "defgh"}, c.end);
        const int16_t sd = sl_Socket(SL_AF_INET, SL_SOCK_STREAM, 0);
        ASSERT_GE(sd, 0);
        int16_t rc = 0;
        EXPECT_EQ(recv_some(sd, 10, &rc), "abc");
        // Two of the five bytes of "defgh" are taken; the other three stay queued for the next
        // call and are what unread() reports.
        EXPECT_EQ(recv_some(sd, 2, &rc), "de");
        EXPECT_EQ(fakenp::sockets::unread(), 3u);
        EXPECT_EQ(recv_some(sd, 10, &rc), "fgh");
        // The pieces are used up by now, so this call meets the scripted end; the string is
        // ignored because the code is what differs by case.
        recv_some(sd, 10, &rc);
        EXPECT_EQ(rc, c.expect);
        recv_some(sd, 10, &rc);
        EXPECT_EQ(rc, c.expect) << "the end repeats";
        EXPECT_EQ(sl_Close(sd), 0);
        EXPECT_EQ(fakenp::sockets::open_sockets(), 0);
    }
}

TEST_F(FakeSockets, EachSocketTakesTheNextScript) {
    fakenp::sockets::script({"first"});
    fakenp::sockets::script({"second"});
    const int16_t a = sl_Socket(SL_AF_INET, SL_SOCK_STREAM, 0);
    const int16_t b = sl_Socket(SL_AF_INET, SL_SOCK_STREAM, 0);
    const int16_t c = sl_Socket(SL_AF_INET, SL_SOCK_STREAM, 0);
    int16_t rc = 0;
    // Reading b before a shows that a script belongs to a socket by order of creation, not by
    // order of the first receive.
    EXPECT_EQ(recv_some(b, 64, &rc), "second");
    EXPECT_EQ(recv_some(a, 64, &rc), "first");
    recv_some(c, 64, &rc);
    EXPECT_EQ(rc, 0) << "no script: closed";
    // The peer's close on c does not free its number: a socket counts as open until sl_Close.
    EXPECT_EQ(fakenp::sockets::open_sockets(), 3);
    sl_Close(a);
    // The first close succeeded, so this second one alone makes up the single bad close counted
    // below.
    EXPECT_EQ(sl_Close(a), SL_EBADF);
    EXPECT_EQ(fakenp::bad_closes(), 1);
}

TEST_F(FakeSockets, CapturesSendsOneStringPerCallAndAppliesLimitsAndFaults) {
    const int16_t sd = sl_Socket(SL_AF_INET, SL_SOCK_STREAM, 0);
    // The first number is the byte limit and the second the call it applies to: call 2 takes 2 of
    // 5 bytes, while call 4 takes its 4 bytes whole.
    fakenp::sockets::limit_send(2, 2);
    fakenp::sockets::fail(fakenp::sockets::Op::Send, SL_ECONNRESET, 3);
    EXPECT_EQ(sl_Send(sd, "one\r\n", 5, 0), 5);
    EXPECT_EQ(sl_Send(sd, "two\r\n", 5, 0), 2);
    EXPECT_EQ(sl_Send(sd, "three", 5, 0), SL_ECONNRESET);
    EXPECT_EQ(sl_Send(sd, "four", 4, 0), 4);
    // A short send is recorded with the bytes it accepted, "tw", and the failed third call leaves
    // no entry, although calls() still counts it.
    EXPECT_EQ(fakenp::sockets::sends(), (std::vector<std::string>{"one\r\n", "tw", "four"}));
    EXPECT_EQ(fakenp::sockets::sent(), "one\r\ntwfour");
    EXPECT_EQ(fakenp::sockets::calls(fakenp::sockets::Op::Send), 4);
    EXPECT_EQ(sl_Send(99, "x", 1, 0), SL_EBADF);
}

TEST_F(FakeSockets, RecordsOptionsExactlyAndRefusesChosenOnes) {
    const int16_t sd = sl_Socket(SL_AF_INET, SL_SOCK_STREAM, SL_SEC_SOCKET);
    fakenp::sockets::refuse_option(SL_SO_SECURE_MASK, SL_ESECBADCAFILE);
    const uint8_t method = SL_SO_SEC_METHOD_TLSV1_2;
    const uint32_t mask = 4;
    EXPECT_EQ(sl_SetSockOpt(sd, SL_SOL_SOCKET, SL_SO_SECMETHOD, &method, 1), 0);
    EXPECT_EQ(sl_SetSockOpt(sd, SL_SOL_SOCKET, SL_SO_SECURE_MASK, &mask, 4), SL_ESECBADCAFILE);
    // The explicit length of 3 carries the zero byte in the middle; a copy that stopped at the
    // first NUL would keep just "a".
    EXPECT_EQ(sl_SetSockOpt(sd, SL_SOL_SOCKET, SL_SO_SECURE_FILES_CA_FILE_NAME, "a\0b", 3), 0);
    EXPECT_EQ(fakenp::sockets::option(SL_SO_SECMETHOD), std::string(1, '\3'));
    // A refused option has no stored value, yet it still appears in options() with accepted false,
    // so a test can see the attempt.
    EXPECT_FALSE(fakenp::sockets::option(SL_SO_SECURE_MASK).has_value());
    EXPECT_EQ(fakenp::sockets::option(SL_SO_SECURE_FILES_CA_FILE_NAME), std::string("a\0b", 3));
    ASSERT_EQ(fakenp::sockets::options().size(), 3u);
    EXPECT_FALSE(fakenp::sockets::options()[1].accepted);
    ASSERT_EQ(fakenp::sockets::sockets().size(), 1u);
    EXPECT_EQ(fakenp::sockets::sockets()[0].protocol, SL_SEC_SOCKET);
}

TEST_F(FakeSockets, FaultsByCallNumberOrEveryCall) {
    // The last argument is a call number counted from 1, and 0 on the next line means every call.
    // So the second socket fails, the third works, and both connects are refused.
    fakenp::sockets::fail(fakenp::sockets::Op::Socket, SL_ENSOCK, 2);
    fakenp::sockets::fail(fakenp::sockets::Op::Connect, SL_ECONNREFUSED, 0);
    const int16_t a = sl_Socket(SL_AF_INET, SL_SOCK_STREAM, 0);
    EXPECT_GE(a, 0);
    EXPECT_EQ(sl_Socket(SL_AF_INET, SL_SOCK_STREAM, 0), SL_ENSOCK);
    EXPECT_GE(sl_Socket(SL_AF_INET, SL_SOCK_STREAM, 0), 0);
    SlSockAddrIn_t in{};
    in.sin_family = SL_AF_INET;
    in.sin_port = sl_Htons(443);
    in.sin_addr.s_addr = sl_Htonl(0x7f000002);
    EXPECT_EQ(sl_Connect(a, reinterpret_cast<SlSockAddr_t *>(&in), sizeof in), SL_ECONNREFUSED);
    EXPECT_EQ(sl_Connect(a, reinterpret_cast<SlSockAddr_t *>(&in), sizeof in), SL_ECONNREFUSED);
    // The address is recorded even though both connects failed.
    ASSERT_TRUE(fakenp::sockets::connected_to().has_value());
    EXPECT_EQ(fakenp::sockets::connected_to()->sin_port, sl_Htons(443));
    const uint8_t *port = reinterpret_cast<const uint8_t *>(&in.sin_port);
    // 443 is 0x01bb, so the high byte 1 must come first in memory.
    EXPECT_EQ(port[0], 1);
    EXPECT_EQ(port[1], 0xbb) << "network order on a little-endian host";
}

TEST_F(FakeSockets, DnsAnswersFromTheNameTable) {
    fakenp::add_host("sms.example.com", 0x7f000002);
    _u32 ip = 0;
    // A writable array is used because the lookup takes a non-const pointer. The length passed is
    // 15, the characters without the closing NUL.
    char name[] = "sms.example.com";
    EXPECT_EQ(sl_NetAppDnsGetHostByName(reinterpret_cast<_i8 *>(name), 15, &ip, SL_AF_INET), 0);
    // The lookup gives the number exactly as add_host took it, unlike the socket address above,
    // which goes through sl_Htonl.
    EXPECT_EQ(ip, 0x7f000002u);
    char other[] = "nowhere.example";
    EXPECT_EQ(sl_NetAppDnsGetHostByName(reinterpret_cast<_i8 *>(other), 15, &ip, SL_AF_INET),
              SL_NET_APP_DNS_NOT_FOUND);
    // The rest of the processor keeps its own defaults: the station role.
    EXPECT_EQ(sl_Start(nullptr, nullptr, nullptr), ROLE_STA);
}

// ---- what the areas share ----------------------------------------------------------

class FakeNetproc : public ::testing::Test {
protected:
    void SetUp() override { fakenp::reset(); }

    static int16_t udpSocket() { return sl_Socket(SL_AF_INET, SL_SOCK_DGRAM, SL_IPPROTO_UDP); }
    static int16_t tcpSocket() { return sl_Socket(SL_AF_INET, SL_SOCK_STREAM, SL_IPPROTO_TCP); }
};

TEST_F(FakeNetproc, UdpAndTcpSocketsNeverShareANumberAndKeepTheirOwnRecords) {
    auto &device = fakenp::device::state();
    device.socket_result = 0;  // the number a TCP socket would take first
    ASSERT_EQ(udpSocket(), 0);
    // Number 0 is held by the UDP socket, so TCP moves on to 1.
    const int16_t tcp = tcpSocket();
    EXPECT_EQ(tcp, 1);

    const SlTimeval_t tv{10, 0};
    EXPECT_EQ(sl_SetSockOpt(0, SL_SOL_SOCKET, SL_SO_RCVTIMEO, &tv, sizeof tv), 0);
    EXPECT_EQ(sl_SetSockOpt(tcp, SL_SOL_SOCKET, SL_SO_RCVTIMEO, &tv, sizeof tv), 0);
    // The same option was set on both sockets, but each area lists just its own: one entry here
    // and one in the TCP records.
    EXPECT_EQ(device.options.size(), 1u);
    ASSERT_EQ(fakenp::sockets::options().size(), 1u);
    EXPECT_EQ(fakenp::sockets::options()[0].sd, tcp);
    EXPECT_EQ(fakenp::sockets::sockets().size(), 1u) << "only the TCP socket";

    // Each close frees its own socket only; a second close of a number is a bad close.
    EXPECT_EQ(sl_Close(tcp), 0);
    EXPECT_EQ(fakenp::sockets::open_sockets(), 0);
    EXPECT_EQ(sl_Bind(0, nullptr, 0), 0) << "the UDP socket is still open";
    EXPECT_EQ(sl_Close(0), 0);
    EXPECT_EQ(sl_Close(0), SL_EBADF);
    // The failed second close is not added to this list; it shows up in bad_closes() instead.
    EXPECT_EQ(device.closed, std::vector<int16_t>{0});
    EXPECT_EQ(fakenp::bad_closes(), 1);
    EXPECT_EQ(sl_Bind(0, nullptr, 0), SL_EBADF) << "closed";

    // A UDP socket cannot take a number a TCP socket holds.
    ASSERT_EQ(tcpSocket(), 0);
    // socket_result is still 0, the number TCP has just taken, so the UDP call fails rather than
    // picking another number.
    EXPECT_EQ(udpSocket(), SL_ENSOCK);
}

TEST_F(FakeNetproc, FaultsAndCountsGoByCallNameWhicheverAreaAnswers) {
    // The call number runs across both kinds of socket: UDP makes call 1, so the fault on call 2
    // hits the first TCP socket.
    fakenp::fail("sl_Socket", SL_ENSOCK, 2);
    EXPECT_GE(udpSocket(), 0);
    EXPECT_EQ(tcpSocket(), SL_ENSOCK);
    EXPECT_GE(tcpSocket(), 0);
    EXPECT_EQ(fakenp::count("sl_Socket"), 3);
    EXPECT_EQ(fakenp::sockets::calls(fakenp::sockets::Op::Socket), 3);
    // The failed call is listed too, so a count includes attempts that gave no socket.
    EXPECT_EQ(fakenp::calls(), (std::vector<std::string>{"sl_Socket", "sl_Socket", "sl_Socket"}));
    EXPECT_EQ(fakenp::log(), (std::vector<std::string>{"sl_Socket(2,2,17)", "sl_Socket(2,1,6)",
                                                       "sl_Socket(2,1,6)"}));
    // A fault for every call decides a device call too, and it records nothing there.
    fakenp::fail("sl_DevSet", SL_ERROR_NOT_RUNNING);
    SlDateTime_t t{};
    EXPECT_EQ(sl_DevSet(SL_DEVICE_GENERAL_CONFIGURATION, SL_DEVICE_GENERAL_CONFIGURATION_DATE_TIME,
                        sizeof t, reinterpret_cast<_u8 *>(&t)),
              SL_ERROR_NOT_RUNNING);
    EXPECT_TRUE(fakenp::device::state().dev_sets.empty());
}

TEST_F(FakeNetproc, ResetForgetsEveryArea) {
    fakenp::add_host("ntp.example.net", 0x7f000001);
    fakenp::fail("sl_Send", SL_ECONNRESET, 0);
    fakenp::sockets::script({"left over"});
    fakenp::wlan::start_results({ROLE_AP});
    fakenp::device::state().device_name = "CHANGED";
    fakenp::device::state().socket_result = 3;
    // Both sockets are left open on purpose, so the reset has something to free in either area.
    ASSERT_EQ(udpSocket(), 3);
    ASSERT_GE(tcpSocket(), 0);

    fakenp::reset();

    // This must come first after the reset, because the checks below make calls of their own.
    EXPECT_TRUE(fakenp::calls().empty());
    EXPECT_EQ(fakenp::sockets::open_sockets(), 0);
    EXPECT_EQ(fakenp::device::state().device_name, "TOVELIN_TEST");
    EXPECT_EQ(udpSocket(), 7) << "the UDP socket's number is free again";
    const int16_t tcp = tcpSocket();
    char buf[16];
    EXPECT_EQ(sl_Recv(tcp, buf, sizeof buf, 0), 0) << "no script left";
    EXPECT_EQ(sl_Send(tcp, "x", 1, 0), 1) << "no fault left";
    EXPECT_EQ(sl_Start(nullptr, nullptr, nullptr), ROLE_STA);
    EXPECT_EQ(sl_WlanDisconnect(), -1) << "the default: nothing to disconnect";
    _u32 ip = 0;
    char name[] = "ntp.example.net";
    EXPECT_EQ(sl_NetAppDnsGetHostByName(reinterpret_cast<_i8 *>(name), 15, &ip, SL_AF_INET),
              SL_NET_APP_DNS_NOT_FOUND);
    // A name is noted even when the lookup fails, and the list holds just the one lookup made
    // since the reset.
    EXPECT_EQ(fakenp::looked_up(), std::vector<std::string>{"ntp.example.net"});
}

TEST_F(FakeNetproc, EventsWithoutTheHostPartAreLoggedAsUndelivered) {
    for (const fakenp::wlan::Timing timing : {fakenp::wlan::Timing::DuringCall, fakenp::wlan::Timing::Later}) {
        fakenp::reset();
        fakenp::wlan::deliver_after("sl_WlanConnect", 2, {fakenp::wlan::wlan_connected("BN")}, timing);
        // The event is tied to the second call, so two are needed to set it off.
        for (int i = 0; i < 2; ++i) EXPECT_EQ(sl_WlanConnect(nullptr, 0, nullptr, nullptr, nullptr), 0);
        // Settling before the log is read lets both timings be compared with the same three lines,
        // the undelivered event last.
        fakenp::wlan::settle();
        EXPECT_EQ(fakenp::log(),
                  (std::vector<std::string>{"sl_WlanConnect(null,0,mac=null,sec=null,ext=null)",
                                            "sl_WlanConnect(null,0,mac=null,sec=null,ext=null)",
                                            "undelivered wlan 1"}));
    }
}

} // namespace
