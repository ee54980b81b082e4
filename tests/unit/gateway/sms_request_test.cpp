// The SMS request on the wire, with the token the token request left behind.
#include "gateway_fixture.h"
#include "sms_submit.h"
#include "token_request.h"

namespace {

using gwtest::GatewayTest;
using gwtest::kNewToken;
using gwtest::kOldToken;
using scripted_net::Op;

constexpr char kBody[] = "{\"to\":\"" SETTING_RECIPIENT "\", \"body\":\"Knock, knock!\"}";

std::vector<std::string> smsRequest(const std::string &authorization) {
    return {
        "POST " SETTING_SMS_TARGET " HTTP/1.1\r\n",
        "Host: " SETTING_GATEWAY_HOST "\r\n",
        "Accept: */*\r\n",
        "Content-Type: application/json\r\n",
        "Authorization: " + authorization + "\r\n",
        "Content-Length: 43\r\n",
        "\r\n",
        kBody,
    };
}

// The Authorization line of the last SMS request sent.
std::string lastAuthorization() {
    std::string found;
    for (const std::string &s : scripted_net::sends()) {
        if (s.rfind("Authorization: ", 0) == 0) found = s;
    }
    return found;
}

TEST_F(GatewayTest, SmsRequestOnTheWire) {
    ASSERT_EQ(sizeof(kBody) - 1, 43u);
    const std::string answer = "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok";
    connect({answer});
    setToken(kNewToken);

    EXPECT_EQ(HTTPPostMethod(&cli_), 0);
    EXPECT_EQ(sendsSinceConnect(), smsRequest(std::string("Bearer ") + kNewToken));
    EXPECT_EQ(console(), "");
    EXPECT_EQ(scripted_net::unread(), answer.size()) << "the answer is left unread";
    cleanUp(&cli_);
}

TEST_F(GatewayTest, BearerAloneAfterPowerUp) {
    connect({});
    setToken("");
    EXPECT_EQ(HTTPPostMethod(&cli_), 0);
    EXPECT_EQ(sendsSinceConnect(), smsRequest("Bearer "));
    cleanUp(&cli_);
}

// One door-bell run's gateway steps; the token server answers with tokenAnswer.
void run(HTTPCli_Struct &cli, const std::string &tokenAnswer) {
    scripted_net::script({tokenAnswer});
    ASSERT_EQ(ConnectToHTTPServer(&cli), 0);
    HTTPGetMethod(&cli);
    EXPECT_EQ(HTTPPostMethod(&cli), 0);
    cleanUp(&cli);
}

TEST_F(GatewayTest, EachRunSendsOnlyItsOwnToken) {
    const std::string second = "SECOND0123456789abcdefghijkl";
    run(cli_, gwtest::ok(gwtest::tokenJson(kNewToken)));
    EXPECT_EQ(lastAuthorization(), std::string("Authorization: Bearer ") + kNewToken + "\r\n");
    run(cli_, gwtest::ok(gwtest::tokenJson(second)));
    EXPECT_EQ(lastAuthorization(), "Authorization: Bearer " + second + "\r\n");
    console();
}

TEST_F(GatewayTest, FailedTokenRequestSendsThePreviousToken) {
    const std::string refused = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";
    struct Case {
        const char *before;
        std::string answer;
    };
    for (const Case &c : {Case{kOldToken, refused}, Case{kOldToken, gwtest::ok("{\"access_token\":")},
                          Case{"", refused}}) {
        SCOPED_TRACE(c.answer);
        setToken(c.before);
        run(cli_, c.answer);
        EXPECT_EQ(lastAuthorization(), std::string("Authorization: Bearer ") + c.before + "\r\n");
    }
    console();
}

struct SendFailure {
    const char *name;
    int send;  // which send of the request fails, from 1
    const char *line;
};

class SmsSendFailureTest : public GatewayTest, public ::testing::WithParamInterface<SendFailure> {};

TEST_P(SmsSendFailureTest, StopsAtTheFailedSend) {
    const SendFailure &f = GetParam();
    connect({});
    scripted_net::fail(Op::Send, SL_ECONNRESET, scripted_net::calls(Op::Send) + f.send);

    EXPECT_EQ(HTTPPostMethod(&cli_), HTTPCli_ESENDFAILURE);
    EXPECT_EQ(console(), f.line);
    const std::vector<std::string> all = smsRequest(std::string("Bearer ") + kOldToken);
    EXPECT_EQ(sendsSinceConnect(), std::vector<std::string>(all.begin(), all.begin() + (f.send - 1)));
    cleanUp(&cli_);
}

constexpr char kHeaderFailed[] = "Failed to send HTTP POST request header.\n\r";

INSTANTIATE_TEST_SUITE_P(Sms, SmsSendFailureTest,
                         ::testing::Values(SendFailure{"request_line", 1, kHeaderFailed},
                                           SendFailure{"authorization", 5, kHeaderFailed},
                                           SendFailure{"content_length", 6, kHeaderFailed},
                                           SendFailure{"end_of_header", 7, kHeaderFailed},
                                           SendFailure{"body", 8, "Failed to send HTTP POST request body.\n\r"}),
                         gwtest::caseName);

TEST_F(GatewayTest, SmsOnAnUnconnectedObjectFailsAtTheHeader) {
    scripted_net::fail(Op::Connect, SL_ECONNREFUSED);
    scripted_net::script({});
    ASSERT_LT(ConnectToHTTPServer(&cli_), 0);
    console();
    EXPECT_LT(HTTPPostMethod(&cli_), 0);
    EXPECT_EQ(console(), kHeaderFailed);
    EXPECT_TRUE(scripted_net::sends().empty());
    cleanUp(&cli_);
}

}  // namespace
