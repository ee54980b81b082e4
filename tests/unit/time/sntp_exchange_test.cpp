// The SNTP exchange against a scripted fake of the network processor's UDP calls.
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "app_common.h"
#include "calendar.h"
#include "doorbell_settings.h"
#include "fake_console.h"
#include "fake_netproc/device.h"
#include "sntp.h"

namespace {

// Kept in host byte order with the first part of the address in the top byte; it is converted
// wherever a socket address is built.
constexpr uint32_t kServerIp = 0xC0A80114;  // 192.168.1.20
// The instant shown as Sat Jun 15 13:04:05 2024 at the build's offset ahead of UTC
// (2024-06-15 03:04:05 UTC at the default +10 h).
constexpr uint32_t kNtpJune2024 = static_cast<uint32_t>(3927409445LL + 36000 - SETTING_LOCAL_OFFSET_S);

// Printed once the lookup has succeeded. Rows that fail at the socket or the lookup expect a
// console without it.
const std::string kLookupLine = "\nGet Host IP succeeded.\n\rHost: ntp.example.net IP: 192.168.1.20 \n\r";
const std::string kFetching = "Fetching Time From SNTP Server\n\r";
// The time has no leading zeros, as the calendar writes it. It is the same for every build offset,
// because kNtpJune2024 moves the other way: at -5 h it is 54000 s later than at +10 h.
const std::string kResponse = "Response from server: ntp.example.net\n\rSat Jun 15 13:4:5 2024\n\r";

// A reply as a well-behaved server sends it: mode 4, version 3, stratum 2, our transmit
// timestamp as its originate, a transmit time with a fraction of 0.999 s.
std::string goodReply(const std::string &request, uint32_t ntp = kNtpJune2024) {
    // Zeros in all fields not set below, in the 48 bytes of an NTP packet without extensions.
    std::string r(48, '\0');
    // In bits 00 011 100: leap indicator 0, version 3, mode 4. The rows that spoil this byte
    // change one of the three parts.
    r[0] = 0x1C;
    r[1] = 2;
    // The request carries its transmit timestamp in bytes 40 to 47; a server returns it in bytes
    // 24 to 31, and that ties the reply to this request.
    r.replace(24, 8, request.substr(40, 8));
    // Most significant byte first, as NTP sends it: 3927409445 is 0xEA178325 and goes out as EA 17
    // 83 25.
    for (int i = 0; i < 4; ++i) r[40 + i] = static_cast<char>(ntp >> (24 - 8 * i));
    // A fraction just below one second shows that it is dropped and not rounded: the console must
    // still say 13:4:5, not 13:4:6.
    for (int i = 0; i < 4; ++i) r[44 + i] = static_cast<char>(0xFFBE76C8u >> (24 - 8 * i));
    return r;
}

// Installs a scripted server that answers each request with a good reply after change has altered
// it. The function is captured by value because it is called long after this returns, and an empty
// one leaves the reply as it is.
void answer(std::function<void(fakenp::device::Datagram &)> change) {
    fakenp::device::state().server = [change](const std::string &request) {
        fakenp::device::Datagram d;
        d.bytes = goodReply(request);
        d.from_ip = kServerIp;
        // Runs last, so a case can override anything set before it, the sender's address included.
        if (change) change(d);
        return d;
    };
}

class SntpExchange : public ::testing::Test {
protected:
    // The table tests call this again for each row, so that no scripted result, recorded call or
    // global carries over from the row before.
    void SetUp() override {
        fakenp::reset();
        fakeconsole::clear();
        fakenp::add_host("ntp.example.net", kServerIp);
        // A successful exchange leaves this non-zero, and the rows for refused replies expect it
        // to be still 0.
        g_ulElapsedSec = 0;
        g_ulDestinationIP = 0;
        dateTime = SlDateTime_t{};
    }
};

// One scripted failure or reply with its expected return value and whole console text. Where no
// datagram is received, verdict is not looked at and SNTP_REPLY_OK merely fills the field.
struct ReplyCase {
    const char *name;
    std::function<void()> setup;
    long result;
    std::string console;
    SntpVerdict verdict;  // of the received datagram, where one came
};

// The closing line of an attempt that got as far as fetching. Failures of the socket, the lookup
// or the time-out option end without it.
std::string failed(long status) {
    return "Server Get Time failed. Error Number: " + std::to_string(status) + "\n\r";
}

TEST_F(SntpExchange, EveryReplyAndFailure) {
    const std::string upToFetch = kLookupLine + kFetching;
    // Wraps a change to the reply into a setup function. The server is installed only when the row
    // runs; doing it while the table is built would be undone by the SetUp before each row.
    const auto mutate = [](auto f) { return [f] { answer(f); }; };
    // Each spoiled reply differs from the good one in a single respect, so its verdict can come
    // only from that check. For example 0x1B has mode 3, 0x1D mode 5 and 0x04 version 0, while
    // 0xDC differs from 0x1C only in the two leap bits.
    const ReplyCase cases[] = {
        {"good reply", mutate([](fakenp::device::Datagram &) {}), 0,
         upToFetch + kResponse + "Server Get Time Successful - RTC Updated\n\n\r", SNTP_REPLY_OK},
        {"silent server", [] {}, SL_EAGAIN,
         upToFetch + "Did not receive valid response from SNTP server: -11\n\r" + failed(SL_EAGAIN),
         SNTP_REPLY_OK},
        {"receive error", mutate([](fakenp::device::Datagram &d) { d.status = SL_ECONNREFUSED; }),
         SL_ECONNREFUSED,
         upToFetch + "Did not receive valid response from SNTP server: -111\n\r" +
             failed(SL_ECONNREFUSED),
         SNTP_REPLY_OK},
        {"client mode", mutate([](fakenp::device::Datagram &d) { d.bytes[0] = 0x1B; }), -1,
         upToFetch + failed(-1), SNTP_REPLY_WRONG_MODE},
        {"broadcast mode", mutate([](fakenp::device::Datagram &d) { d.bytes[0] = 0x1D; }), -1,
         upToFetch + failed(-1), SNTP_REPLY_WRONG_MODE},
        {"version 0", mutate([](fakenp::device::Datagram &d) { d.bytes[0] = 0x04; }), -1,
         upToFetch + failed(-1), SNTP_REPLY_NO_VERSION},
        {"stratum 0 (kiss-o'-death)", mutate([](fakenp::device::Datagram &d) { d.bytes[1] = 0; }), -1,
         upToFetch + failed(-1), SNTP_REPLY_KISS_OF_DEATH},
        {"stratum 16", mutate([](fakenp::device::Datagram &d) { d.bytes[1] = 16; }), -1,
         upToFetch + failed(-1), SNTP_REPLY_BAD_STRATUM},
        {"leap indicator 3", mutate([](fakenp::device::Datagram &d) { d.bytes[0] = static_cast<char>(0xDC); }),
         -1, upToFetch + failed(-1), SNTP_REPLY_UNSYNCHRONISED},
        {"zero transmit time",
         mutate([](fakenp::device::Datagram &d) { d.bytes.replace(40, 8, std::string(8, '\0')); }), -1,
         upToFetch + failed(-1), SNTP_REPLY_NO_TIME},
        {"wrong origin", mutate([](fakenp::device::Datagram &d) { d.bytes[31] ^= 1; }), -1,
         upToFetch + failed(-1), SNTP_REPLY_WRONG_ORIGIN},
        {"zero origin", mutate([](fakenp::device::Datagram &d) { d.bytes.replace(24, 8, std::string(8, '\0')); }),
         -1, upToFetch + failed(-1), SNTP_REPLY_WRONG_ORIGIN},
        {"wrong sender port", mutate([](fakenp::device::Datagram &d) { d.from_port = 1123; }), -1,
         upToFetch + failed(-1), SNTP_REPLY_WRONG_SENDER},
        {"wrong sender address", mutate([](fakenp::device::Datagram &d) { d.from_ip = kServerIp + 1; }), -1,
         upToFetch + failed(-1), SNTP_REPLY_WRONG_SENDER},
        {"short reply", mutate([](fakenp::device::Datagram &d) { d.bytes.resize(47); }), -1,
         upToFetch + failed(-1), SNTP_REPLY_SHORT},
        {"longer reply", mutate([](fakenp::device::Datagram &d) { d.bytes += std::string(20, 'x'); }), 0,
         upToFetch + kResponse + "Server Get Time Successful - RTC Updated\n\n\r", SNTP_REPLY_OK},
        {"DNS failure", [] { fakenp::forget_hosts(); }, SL_NET_APP_DNS_NOT_FOUND,
         "DNS lookup failed. Error Number: -163\n\r", SNTP_REPLY_OK},
        {"no socket", [] { fakenp::device::state().socket_result = SL_ENSOCK; }, SL_ENSOCK,
         "Could not create UDP socket. Error Number: -23\n\r", SNTP_REPLY_OK},
        {"time-out option refused", [] { fakenp::device::state().set_sock_opt_result = SL_EINVAL; },
         SL_EINVAL,
         kLookupLine + "Could not configure socket option (receive timeout). Error Number: -22\n\r",
         SNTP_REPLY_OK},
        {"send fails", [] { fakenp::device::state().send_to_result = SL_ENOMEM; }, SL_ENOMEM,
         upToFetch + "Could not send request to SNTP server: -12\n\r" + failed(SL_ENOMEM),
         SNTP_REPLY_OK},
        {"partial send", [] { fakenp::device::state().send_to_result = 20; }, -1,
         upToFetch + "Could not send request to SNTP server: 20\n\r" + failed(-1), SNTP_REPLY_OK},
        {"bind fails", [] { fakenp::device::state().bind_result = SL_EINVAL; }, SL_EINVAL,
         upToFetch + "Could not bind to SNTP server: -22\n\r" + failed(SL_EINVAL), SNTP_REPLY_OK},
        {"clock update fails",
         [] {
             // A good reply is needed here, or the exchange would fail before it came to set the
             // clock.
             answer(nullptr);
             fakenp::device::state().dev_set_status = SL_ERROR_NOT_RUNNING;
         },
         SL_ERROR_NOT_RUNNING,
         upToFetch + kResponse + "Unable to set time in the device. Error Number: -2018\n\r" +
             failed(SL_ERROR_NOT_RUNNING),
         SNTP_REPLY_OK},
    };

    for (const ReplyCase &c : cases) {
        SCOPED_TRACE(c.name);
        // This has to come before the row's setup, which scripts the state that a reset would
        // clear.
        SetUp();
        c.setup();
        const auto &s = fakenp::device::state();

        EXPECT_EQ(GetCurrentTime(), c.result);
        EXPECT_EQ(fakeconsole::text(), c.console);

        // A socket that was made is closed once, whatever happened.
        if (s.socket_result >= 0) {
            // One comparison covers both the number and the count of closes. It holds for a failed
            // lookup as well, since the socket is made before the name is looked up.
            EXPECT_EQ(s.closed, std::vector<int16_t>{s.socket_result});
        } else {
            EXPECT_TRUE(s.closed.empty());
        }
        EXPECT_EQ(fakenp::bad_closes(), 0) << "a close of a number not open";

        // Only a reply that passed the checks reaches the clock and the bind flag.
        const bool passed = c.result == 0 || c.result == SL_ERROR_NOT_RUNNING;
        // A refused clock update counts as passed: the call was made, and the elapsed seconds were
        // stored although the result is an error.
        EXPECT_EQ(fakenp::count("sl_DevSet"), passed ? 1 : 0);
        // Seconds since the start of 2013 in local time: 3927409445 - 3565987200 + 36000 =
        // 361458245. Another build offset gives the same number, because the reply's time is
        // shifted against it.
        EXPECT_EQ(g_ulElapsedSec, passed ? 361458245u : 0u);
        if (c.result == 0) {
            EXPECT_EQ(s.clock.sl_tm_year, 2024u);
            EXPECT_EQ(s.clock.sl_tm_mon, 6u);
            EXPECT_EQ(s.clock.sl_tm_day, 15u);
            EXPECT_EQ(s.clock.sl_tm_hour, 13u);
            EXPECT_EQ(s.clock.sl_tm_min, 4u);
            EXPECT_EQ(s.clock.sl_tm_sec, 5u);
        }

        // The verdict of the pure check on the very datagram the exchange received.
        if (s.server && !s.requests.empty()) {
            // The server function is asked again with the last request. The replies in this table
            // depend on nothing but the request, so this yields the same datagram.
            fakenp::device::Datagram d = s.server(s.requests.back());
            // A negative status stands for a failed receive, which leaves no datagram to judge.
            if (d.status >= 0) {
                SlSockAddrIn_t from{};
                from.sin_family = SL_AF_INET;
                // Port and address go in network byte order, as a received socket address holds
                // them, while the expected server address is passed in host order.
                from.sin_port = sl_Htons(d.from_port);
                from.sin_addr.s_addr = sl_Htonl(d.from_ip);
                uint32_t seconds = 0;
                EXPECT_EQ(JudgeSntpReply(reinterpret_cast<const unsigned char *>(d.bytes.data()),
                                         static_cast<long>(d.bytes.size()),
                                         reinterpret_cast<const SlSockAddr_t *>(&from), kServerIp,
                                         reinterpret_cast<const unsigned char *>(s.requests.back().data()) + 40,
                                         &seconds),
                          c.verdict);
                // The seconds are compared only for an accepted reply; a refused one promises
                // nothing about them.
                if (c.verdict == SNTP_REPLY_OK) {
                    EXPECT_EQ(seconds, kNtpJune2024);
                }
            }
        }
    }
}

// Datagrams from another sender before the reply. Before, the first of them failed the
// attempt with -1 (so one stray ahead of every reply kept the clock from ever being
// set); now each is passed over and the wait goes on, each further wait half as long,
// until the server's reply, a time-out, or the seventh stray, which is judged as the
// reply and refused.
struct StrayCase {
    // More than a label: a name that begins with "short" makes the strays 10 bytes long, so
    // renaming a row can change what it tests.
    const char *name;
    int strays;           // datagrams from elsewhere before the server's reply
    bool wrongPort;       // from the server's address but another port (else another address)
    bool replyAfter;      // then the server's reply (else silence)
    long result;
    std::string console;
};

TEST_F(SntpExchange, StrayDatagramsAreNotTheReply) {
    const std::string upToFetch = kLookupLine + kFetching;
    const std::string success = upToFetch + kResponse + "Server Get Time Successful - RTC Updated\n\n\r";
    const StrayCase cases[] = {
        {"one from another address", 1, false, true, 0, success},
        {"one from another port", 1, true, true, 0, success},
        {"short, from another address", 1, false, true, 0, success},
        {"six, then the reply", 6, false, true, 0, success},
        {"seven: the last is judged", 7, false, true, -1, upToFetch + failed(-1)},
        {"one, then silence", 1, false, false, SL_EAGAIN,
         upToFetch + "Did not receive valid response from SNTP server: -11\n\r" + failed(SL_EAGAIN)},
    };
    for (const StrayCase &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Counts the datagrams handed out. It is shared because std::function may copy the lambda,
        // and the copies must go on with one count.
        auto received = std::make_shared<int>(0);
        fakenp::device::state().server = [c, received](const std::string &request) {
            fakenp::device::Datagram d;
            const int n = (*received)++;
            // The count starts at 0: with one stray, n = 0 is the stray and n = 1 the reply or the
            // silence.
            if (n < c.strays) {
                // A stray that would pass every other check.
                d.bytes = goodReply(request);
                if (std::string(c.name).rfind("short", 0) == 0) d.bytes.resize(10);
                // Either the address or the port is wrong, not both, so each has to be enough to
                // tell a stray.
                d.from_ip = c.wrongPort ? kServerIp : kServerIp + 1;
                d.from_port = c.wrongPort ? 1123 : 123;
            } else if (c.replyAfter) {
                d.bytes = goodReply(request);
                d.from_ip = kServerIp;
            } else {
                // The status of a receive that timed out, which the exchange must pass on as its
                // result.
                d.status = SL_EAGAIN;
            }
            return d;
        };

        EXPECT_EQ(GetCurrentTime(), c.result);
        EXPECT_EQ(fakeconsole::text(), c.console);
        const auto &s = fakenp::device::state();
        // One receive for each stray passed over and one that ends the wait. One stray gives 2,
        // six give 7, and seven also give 7, as the seventh is not passed over.
        const int receives = std::min(c.strays, 6) + 1;
        EXPECT_EQ(fakenp::count("sl_RecvFrom"), receives);
        EXPECT_EQ(fakenp::count("sl_SendTo"), 1) << "one request per attempt";
        EXPECT_EQ(s.closed, std::vector<int16_t>{s.socket_result});
        // The receive time-out: 10 s, then half of the wait before after each stray.
        std::vector<std::string> options;
        // The waits run 10, 5, 2.5, 1.25, 0.625, 0.3125 and 0.15625 s, so even with six strays an
        // attempt waits less than 20 s in all.
        long us = 10'000'000;
        for (int i = 0; i < receives; ++i, us /= 2) {
            // Whole seconds and the remaining microseconds: the third wait of 2,500,000 us becomes
            // 2 s and 500,000 us.
            const SlTimeval_t tv{static_cast<_i32>(us / 1'000'000), static_cast<_i32>(us % 1'000'000)};
            // The value is compared as the raw bytes of the structure, so both fields count.
            options.push_back("1/20=" + std::string(reinterpret_cast<const char *>(&tv), sizeof tv));
        }
        EXPECT_EQ(s.options, options);
        EXPECT_EQ(fakenp::count("sl_DevSet"), c.result == 0 ? 1 : 0);
    }
}

TEST_F(SntpExchange, RequestGoesToPort123OfTheServerWithOurTimestamp) {
    answer(nullptr);
    ASSERT_EQ(GetCurrentTime(), 0);
    const auto &s = fakenp::device::state();
    // The order is part of the check: the time-out is set before anything is sent, and the socket
    // is closed last, after the clock.
    EXPECT_EQ(fakenp::calls(), (std::vector<std::string>{"sl_Socket", "sl_NetAppDnsGetHostByName",
                                                  "sl_SetSockOpt", "sl_SendTo", "sl_Bind",
                                                  "sl_RecvFrom", "sl_DevSet", "sl_Close"}));
    EXPECT_EQ(fakenp::looked_up(), std::vector<std::string>{"ntp.example.net"});
    EXPECT_EQ(g_ulDestinationIP, kServerIp);
    // Receive time-out 10 s, 0 us, at the socket level.
    SlTimeval_t tv{10, 0};
    EXPECT_EQ(s.options, std::vector<std::string>{
                             "1/20=" + std::string(reinterpret_cast<const char *>(&tv), sizeof tv)});

    ASSERT_EQ(s.requests.size(), 1u);
    const std::string &req = s.requests[0];
    ASSERT_EQ(req.size(), 48u);
    // In bits 00 011 011: leap indicator 0, version 3, mode 3, a client's request.
    EXPECT_EQ(static_cast<unsigned char>(req[0]), 0x1B);
    EXPECT_EQ(req.substr(1, 39), std::string(39, '\0'));
    // The timestamp must not be zero, or a reply with an empty origin field would match it.
    EXPECT_NE(req.substr(40, 8), std::string(8, '\0'));
    const SlSockAddr_t &to = s.request_destinations[0];
    EXPECT_EQ(to.sa_family, SL_AF_INET);
    // Port 123 is 0x007B, high byte first, then the address. The eight bytes not listed are zero,
    // so the padding must be zero too.
    const unsigned char want[14] = {0x00, 0x7B, 192, 168, 1, 20};
    EXPECT_EQ(std::memcmp(to.sa_data, want, sizeof want), 0);
    EXPECT_EQ(s.recv_len, 48);
}

TEST_F(SntpExchange, BindsOnlyUntilTheFirstGoodReply) {
    auto &s = fakenp::device::state();
    // A refused reply does not count: the next exchange binds again.
    answer([](fakenp::device::Datagram &d) { d.bytes[1] = 0; });
    // Binds for the first time and is refused for stratum 0.
    EXPECT_EQ(GetCurrentTime(), -1);
    answer(nullptr);
    std::vector<std::string> requests;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(GetCurrentTime(), 0);
        requests.push_back(s.requests.back().substr(40, 8));
    }
    // One bind for the refused exchange and one for the first good one; the second and third good
    // ones go without.
    EXPECT_EQ(fakenp::count("sl_Bind"), 2);
    // Four exchanges so far, each with a socket of its own. The stale one below comes after these
    // counts.
    EXPECT_EQ(fakenp::count("sl_Socket"), 4);
    EXPECT_EQ(fakenp::count("sl_Close"), 4);
    // Each request carries a timestamp of its own, so a late reply to an earlier one fails.
    EXPECT_NE(requests[0], requests[1]);
    EXPECT_NE(requests[1], requests[2]);
    const std::string stale = requests[1];
    s.server = [stale](const std::string &request) {
        fakenp::device::Datagram d;
        d.bytes = goodReply(request);
        // Replaces the right origin with that of an earlier request. All else is good, so the
        // refusal can come only from the origin.
        d.bytes.replace(24, 8, stale);
        d.from_ip = kServerIp;
        return d;
    };
    EXPECT_EQ(GetCurrentTime(), -1);
}

}  // namespace
