// The NTP responder from a client's side: the reply to a request, each fault mode, and
// its settable clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "world_test_support.h"

namespace {

using namespace world_test;

// Queries the NTP responder over UDP and checks the raw reply by byte offset: leap, version and
// mode in byte 0, stratum in byte 1, and the originate, receive and transmit times at 24, 32 and
// 40. The constant goes out as the client's transmit time and must come back as originate. Fault
// mode and clock are two settings made through the control command, and TearDown resets both. The
// last test uses its own socket to send packets that deserve no answer.
constexpr uint64_t kTransmit = 0xE6A1B2C3D4E5F607ULL;  // the client's own, echoed back

int64_t ntp_now() {
    using namespace std::chrono;
    // NTP counts seconds from 1900 and Unix from 1970: 25567 days of 86400 seconds make
    // 2208988800.
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count() + 2208988800LL;
}

class Ntp : public SharedWorld<Ntp> {
protected:
    void TearDown() override {
        w().ctl_ok({"ntp", "normal"});
        w().ctl_ok({"ntp-clock", "real"});
    }
};

TEST_F(Ntp, AnswersWithTheRequestsTransmitTimeAsOriginate) {
    for (uint8_t version : {3, 4}) {
        SCOPED_TRACE(int(version));
        auto reply = sntp_query(w(), version, kTransmit);
        ASSERT_TRUE(reply);
        const auto &b = reply->bytes;
        ASSERT_EQ(b.size(), 48u);
        // Byte 0 packs leap (2 bits), version (3) and mode (3). A version 3 server reply without a
        // warning is 0x1C, a version 4 one 0x24.
        EXPECT_EQ(b[0] & 0x07, 4);         // server
        EXPECT_EQ((b[0] >> 3) & 0x07, version);
        EXPECT_EQ(b[0] >> 6, 0);           // no leap warning
        EXPECT_EQ(b[1], 2);                // stratum
        EXPECT_EQ(be64(b, 24), kTransmit);  // originate
        const int64_t transmit = be32(b, 40);
        // The field holds only the low 32 bits of the seconds, which wrap in 2036, so the expected
        // time is masked the same way.
        EXPECT_NEAR(static_cast<double>(transmit), static_cast<double>(ntp_now() & 0xFFFFFFFF), 5.0);
        EXPECT_LE(be64(b, 32), be64(b, 40));  // received before sent
        EXPECT_EQ(reply->from_port, w().port("ntp"));
    }
}

TEST_F(Ntp, EachModeBreaksOneThing) {
    struct Case {
        const char *mode;
        size_t size;  // 0: no reply at all
        int mode_bits, stratum, leap;
        bool origin_matches, from_service_port;
    };
    // Each replying fault differs from the "normal" row in one column. For "silent" just the size
    // is used.
    const Case cases[] = {
        {"normal", 48, 4, 2, 0, true, true},
        {"silent", 0, 0, 0, 0, false, false},
        {"wrong-mode", 48, 3, 2, 0, true, true},
        {"kiss-o-death", 48, 4, 0, 0, true, true},
        {"leap3", 48, 4, 2, 3, true, true},
        {"wrong-origin", 48, 4, 2, 0, false, true},
        {"wrong-port", 48, 4, 2, 0, true, false},
        {"short", 40, 4, 2, 0, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        w().ctl_ok({"ntp", c.mode});
        // A silent server uses up the whole timeout, so that case gets a shorter one.
        auto reply = sntp_query(w(), 3, kTransmit, c.size == 0 ? 300 : 1000);
        if (c.size == 0) {
            EXPECT_FALSE(reply);
            continue;
        }
        ASSERT_TRUE(reply);
        const auto &b = reply->bytes;
        // The short reply has 40 bytes, and the checks below read no further than byte 31. A check
        // of the transmit time at 40 would run past its end.
        ASSERT_EQ(b.size(), c.size);
        EXPECT_EQ(b[0] & 0x07, c.mode_bits);
        EXPECT_EQ(b[1], c.stratum);
        EXPECT_EQ(b[0] >> 6, c.leap);
        EXPECT_EQ(be64(b, 24) == kTransmit, c.origin_matches);
        EXPECT_EQ(reply->from_port == w().port("ntp"), c.from_service_port);
        if (c.stratum == 0) {
            // Stratum 0 marks a kiss-o'-death packet, whose reference ID in bytes 12 to 15 holds
            // an ASCII code.
            EXPECT_EQ(std::string(b.begin() + 12, b.begin() + 16), "RATE");
        }
    }
    // The apostrophe spelling names the same mode.
    w().ctl_ok({"ntp", "kiss-o'-death"});
    auto kod = sntp_query(w(), 3, kTransmit);
    ASSERT_TRUE(kod);
    EXPECT_EQ(kod->bytes[1], 0);
}

TEST_F(Ntp, ClockIsRealFixedOrOffset) {
    struct Case {
        std::vector<std::string> setting;
        int64_t expected;  // NTP seconds
        double tolerance;
    };
    // The moving times are worked out once, before the first query, so the tolerance of 5 seconds
    // also has to cover the time the loop takes.
    const Case cases[] = {
        {{"fixed", "3927409445"}, 3927409445LL, 0},
        {{"fixed", "0"}, 0, 0},
        {{"offset", "86400"}, ntp_now() + 86400, 5},
        {{"offset", "-3600"}, ntp_now() - 3600, 5},
        {{"real"}, ntp_now(), 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.setting[0] + " " + (c.setting.size() > 1 ? c.setting[1] : ""));
        std::vector<std::string> args{"ntp-clock"};
        args.insert(args.end(), c.setting.begin(), c.setting.end());
        w().ctl_ok(args);
        auto reply = sntp_query(w(), 3, kTransmit);
        ASSERT_TRUE(reply);
        EXPECT_NEAR(static_cast<double>(be32(reply->bytes, 40)), static_cast<double>(c.expected & 0xFFFFFFFF),
                    c.tolerance);
        if (c.tolerance == 0) {
            EXPECT_EQ(be32(reply->bytes, 44), 0u);  // a fixed instant has no fraction
        }
    }
}

TEST_F(Ntp, IgnoresWhatIsNotAClientRequest) {
    // A server's own packet (mode 4) echoed at it, and a short datagram, get no answer.
    auto reply = sntp_query(w(), 3, kTransmit);
    ASSERT_TRUE(reply);
    // One socket sends both packets, so a single poll catches an answer to either. The one-byte
    // packet 0x1B has a valid first byte, version 3 and mode 3, so its length is what disqualifies
    // it.
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(w().port("ntp"));
    inet_pton(AF_INET, w().address("ntp").c_str(), &to.sin_addr);
    ::sendto(s, reply->bytes.data(), reply->bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    ::sendto(s, "\x1b", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    pollfd p{s, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 300), 0);
    ::close(s);
    // A normal query still gets its answer, so the silence above was a choice and not a stopped
    // responder.
    EXPECT_TRUE(sntp_query(w(), 3, kTransmit));
}

}  // namespace
