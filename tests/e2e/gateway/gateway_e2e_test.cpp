// The production image against the world's SMS gateway, with a recording TLS relay in
// between: the connection, the token request and its answer, the SMS request that
// carries the token, and what the gateway made of it; also the runs whose token
// request the gateway refuses.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>

#include "bell.h"
#include "doorbell_settings.h"
#include "tls_relay.h"

namespace {

using namespace std::chrono_literals;
using e2e::Bell;
using e2e::BellOptions;
using e2e::TlsRelay;
using e2e::visible;

const std::string kSmsBody = "{\"to\":\"" SETTING_RECIPIENT "\", \"body\":\"" SETTING_MESSAGE "\"}";

// One HTTP message cut from a recorded stream: the head's lines and the body that its
// Content-Length announced.
struct Message {
    std::vector<std::string> lines;
    std::string body;
};

// Cuts a stream into its messages; whatever is left over (an unterminated head, a body
// shorter than announced) comes back in `rest`.
std::vector<Message> messages_in(const std::string &stream, std::string *rest = nullptr) {
    std::vector<Message> out;
    size_t at = 0;
    static const std::regex length("content-length:[ \\t]*(\\d+)", std::regex::icase);
    for (;;) {
        size_t end = stream.find("\r\n\r\n", at);
        if (end == std::string::npos) break;
        Message m;
        for (size_t p = at, e; p < end + 2; p = e + 2) {
            e = stream.find("\r\n", p);
            m.lines.push_back(stream.substr(p, e - p));
        }
        m.lines.push_back("");
        size_t n = 0;
        std::smatch match;
        for (const auto &l : m.lines)
            if (std::regex_match(l, match, length)) n = std::stoul(match[1]);
        if (end + 4 + n > stream.size()) break;
        m.body = stream.substr(end + 4, n);
        out.push_back(m);
        at = end + 4 + n;
    }
    if (rest) *rest = stream.substr(at);
    return out;
}

// The production image with the relay in front of the gateway.
struct RelayedBell {
    RelayedBell() : bell(no_image()) {
        relay = std::make_unique<TlsRelay>(bell.world.dir() / "pki", "gateway.crt", bell.world.address("gateway"),
                                           bell.world.port("gateway"), SETTING_GATEWAY_HOST);
        e2e::redirect_host(bell.world.dir(), SETTING_GATEWAY_HOST, relay->port());
        bell.start_image();
    }
    static BellOptions no_image() {
        BellOptions o;
        o.start_image = false;
        // The relay is one more hop: receive time-outs of 1 s instead of 0.5 s leave it room
        // (longer on a smaller or busier machine).
        o.world.time_scale = world_fixture::machine_time_scale(0.1);
        return o;
    }

    // The exchange of run n (1-based): its requests and the gateway's answers.
    struct Exchange {
        std::vector<Message> requests, answers;
        std::string rest;  // what the image sent after its last whole request
    };
    Exchange exchange(size_t n) {
        Exchange x;
        // The relay records the connection as closed once both ends are done with it.
        const auto deadline = std::chrono::steady_clock::now() + 20s * world_fixture::machine_factor();
        for (;;) {
            auto c = relay->connections();
            if ((c.size() >= n && c[n - 1].closed) || std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(10ms);
        }
        auto c = relay->connections();
        if (c.size() < n) return x;
        x.requests = messages_in(c[n - 1].from_client, &x.rest);
        x.answers = messages_in(c[n - 1].from_server);
        return x;
    }

    Bell bell;
    std::unique_ptr<TlsRelay> relay;
};

std::string token_in(const Message &answer) {
    nlohmann::json j = nlohmann::json::parse(answer.body, nullptr, false);
    return j.is_object() && j.contains("access_token") ? j["access_token"].get<std::string>() : "";
}

std::vector<std::string> sms_head(const std::string &authorization) {
    return {"POST " SETTING_SMS_TARGET " HTTP/1.1",
            "Host: " SETTING_GATEWAY_HOST,
            "Accept: */*",
            "Content-Type: application/json",
            "Authorization: " + authorization,
            "Idempotency-Key: <16 hex digits>",
            "Content-Length: 43",
            ""};
}

// The head with the press's key, which differs from press to press, masked once it has
// the key's shape.
std::vector<std::string> key_masked(std::vector<std::string> lines) {
    const std::string field = "Idempotency-Key: ";
    for (std::string &l : lines)
        if (l.rfind(field, 0) == 0 && l.size() == field.size() + 16 &&
            l.find_first_not_of("0123456789abcdef", field.size()) == std::string::npos)
            l = field + "<16 hex digits>";
    return lines;
}

TEST(GatewayWire, TheTokenFromTheAnswerGoesOutInTheSmsRequestAndTheGatewayAcceptsIt) {
    RelayedBell r;
    ASSERT_TRUE(r.bell.joined());
    ASSERT_TRUE(r.bell.press_and_finish("s2", 1));
    const std::string console = r.bell.image->console();
    EXPECT_NE(console.find("Connection to server created successfully\r\n"), std::string::npos) << visible(console);

    auto x = r.exchange(1);
    ASSERT_EQ(x.requests.size(), 2u) << visible(r.relay->connections().at(0).from_client) << visible(console);
    ASSERT_GE(x.answers.size(), 1u);
    EXPECT_EQ(x.requests[0].lines, (std::vector<std::string>{"GET " SETTING_TOKEN_TARGET " HTTP/1.1",
                                                             "Host: " SETTING_GATEWAY_HOST, "Accept: */*",
                                                             "Content-Length: 0", ""}));
    EXPECT_EQ(x.answers[0].lines.at(0), "HTTP/1.1 200 OK");
    const std::string token = token_in(x.answers[0]);
    ASSERT_EQ(token.size(), 28u) << x.answers[0].body;

    EXPECT_EQ(key_masked(x.requests[1].lines), sms_head("Bearer " + token));
    EXPECT_EQ(x.requests[1].body, kSmsBody);
    ASSERT_EQ(kSmsBody.size(), 43u);
    EXPECT_EQ(x.rest, "") << "bytes after the SMS body";

    // The console tells the token's length only; neither it nor the client secret shows.
    EXPECT_NE(console.find("access_token: 28 characters\n\r"), std::string::npos) << visible(console);
    EXPECT_EQ(console.find(token), std::string::npos);
    EXPECT_EQ(console.find("client_secret"), std::string::npos);
    EXPECT_EQ(r.bell.image->errors().find(token), std::string::npos);

    ASSERT_TRUE(r.bell.world.wait_messages(1));
    EXPECT_EQ(r.bell.world.messages()[0]["to"], SETTING_RECIPIENT);
    EXPECT_EQ(r.bell.world.messages()[0]["body"], SETTING_MESSAGE);
}

struct RefusedToken {
    const char *id;
    // Runs before the refused one; then a power cycle or not.
    size_t good_runs;
    bool power_cycle;
    bool accepted;  // whether the gateway takes the SMS of the refused run
};

void PrintTo(const RefusedToken &c, std::ostream *os) { *os << c.id; }

class TokenRefused : public ::testing::TestWithParam<RefusedToken> {};

// A run whose token request is refused still sends the SMS, with whatever token the
// device holds: the latest one it was given, or none after power-up.
TEST_P(TokenRefused, TheSmsGoesOutWithTheTokenTheDeviceHolds) {
    const RefusedToken &c = GetParam();
    RelayedBell r;
    ASSERT_TRUE(r.bell.joined());
    std::string latest;
    for (size_t i = 1; i <= c.good_runs; ++i) {
        ASSERT_TRUE(r.bell.press_and_finish("s2", i));
        auto x = r.exchange(i);
        ASSERT_EQ(x.requests.size(), 2u);
        const std::string token = token_in(x.answers.at(0));
        ASSERT_EQ(token.size(), 28u);
        EXPECT_NE(token, latest) << "a new token every run";
        EXPECT_EQ(key_masked(x.requests[1].lines), sms_head("Bearer " + token)) << "the SMS carries this run's token";
        latest = token;
    }
    ASSERT_TRUE(r.bell.world.wait_messages(c.good_runs));
    size_t run = c.good_runs + 1;
    if (c.power_cycle) {
        r.bell.power_cycle();
        ASSERT_TRUE(r.bell.joined());
        latest.clear();
        run = 1;
    }

    r.bell.world.ctl_ok({"gateway", "token-401"});
    ASSERT_TRUE(r.bell.press_and_finish("s2", run));
    auto x = r.exchange(c.good_runs + 1);
    ASSERT_EQ(x.requests.size(), 2u);
    EXPECT_EQ(x.answers.at(0).lines.at(0), "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(key_masked(x.requests[1].lines), sms_head("Bearer " + latest));
    EXPECT_EQ(x.requests[1].body, kSmsBody);

    // The gateway's verdict on the last SMS request is in its log once it has decided;
    // only then is the count of messages final.
    const size_t expected = c.good_runs + (c.accepted ? 1 : 0);
    const std::string verdict = c.accepted ? "SMS accepted for" : "SMS refused, 401 (no bearer token)";
    const auto deadline = std::chrono::steady_clock::now() + 20s * world_fixture::machine_factor();
    while (e2e::count(r.bell.world.log(), "SMS accepted for") + e2e::count(r.bell.world.log(), "SMS refused") <
               c.good_runs + 1 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(r.bell.world.log().find(verdict), std::string::npos) << r.bell.world.log();
    EXPECT_EQ(r.bell.world.messages().size(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, TokenRefused,
                         ::testing::Values(
                             // The gateway still honours the token of the run before.
                             RefusedToken{"AfterTwoRunsTheLatestToken", 2, false, true},
                             // The token lives in RAM only: after power-up there is none.
                             RefusedToken{"AfterPowerUpBearerAlone", 1, true, false}),
                         [](const auto &param_info) { return std::string(param_info.param.id); });

}  // namespace
