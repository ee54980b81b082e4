// The SMS request on the wire, with the token the token request left behind.
#include "gateway_fixture.h"

#include <cstring>
#include "sms_submit.h"
#include "app_common.h"
#include "token_request.h"

namespace {

using gwtest::GatewayTest;
using gwtest::kNewToken;
using gwtest::kOldToken;
using fakenp::sockets::Op;

// The text around the recipient takes 33 bytes, so the Content-Length of 43 in smsRequest holds
// for a recipient of 10 characters. A recipient of another length needs that line changed too.
constexpr char kBody[] = "{\"to\":\"" SETTING_RECIPIENT "\", \"body\":\"Knock, knock!\"}";

// The whole request in one send (before, each line and the body went in sends of
// their own: the same bytes in eight).
std::vector<std::string> smsRequest(const std::string &authorization) {
    return {
        "POST " SETTING_SMS_TARGET " HTTP/1.1\r\n"
        "Host: " SETTING_GATEWAY_HOST "\r\n"
        "Accept: */*\r\n"
        "Content-Type: application/json\r\n"
        "Authorization: " + authorization + "\r\n"
        "Content-Length: 43\r\n"
        "\r\n" + kBody,
    };
}

// The Authorization line of the last SMS request sent.
std::string lastAuthorization() {
    std::string found;
    for (const std::string &s : fakenp::sockets::sends()) {
        const size_t at = s.find("\r\nAuthorization: ");
        if (at != std::string::npos) found = s.substr(at + 2, s.find("\r\n", at + 2) + 2 - (at + 2));
    }
    return found;
}

// The length counts the trailing CR LF: 19 bytes of JSON plus 2 make 21.
const std::string kAccepted =
    gwtest::response("HTTP/1.1 201 Created", {"Content-Type: application/json", "Content-Length: 21"},
                     "{\"status\":\"queued\"}\r\n");

TEST_F(GatewayTest, SmsRequestOnTheWire) {
    // sizeof counts the terminator, hence the minus one. The assertion stops the test before the
    // wire is compared with a Content-Length that no longer fits the body.
    ASSERT_EQ(sizeof(kBody) - 1, 43u);
    connect({kAccepted}, fakenp::sockets::End::Silence);
    setToken(kNewToken);

    EXPECT_EQ(HTTPPostMethod(&cli_), 0);
    EXPECT_EQ(sendsSinceConnect(), smsRequest(std::string("Bearer ") + kNewToken));
    EXPECT_EQ(console(), "SMS accepted, HTTP Status 201\n\r");
    EXPECT_EQ(fakenp::sockets::unread(), 0u) << "the answer is read to its end";
    EXPECT_TRUE(HTTPCli_canSendAgain(&cli_));
    cleanUp(&cli_);
}

struct SmsAnswer {
    const char *name;
    std::vector<std::string> server;
    fakenp::sockets::End end;
    long result;
    std::vector<std::string> lines;  // the whole console, in this order
    // The default reset gives HTTPCli_ERECVFAILURE; SL_ETIMEDOUT, set in over_the_deadline, gives
    // HTTPCli_EDEADLINE and a second console line.
    int16_t error = SL_ECONNRESET;
};
void PrintTo(const SmsAnswer &c, std::ostream *os) { *os << c.name; }  // the case's name, not its bytes

class SmsAnswerTest : public GatewayTest, public ::testing::WithParamInterface<SmsAnswer> {};

// The joined lines are compared with the whole console, so an extra line fails the case, unlike in
// the token response tests, which allow other output in between.
TEST_P(SmsAnswerTest, TheGatewaysAnswerDecides) {
    const SmsAnswer &a = GetParam();
    connect(a.server, a.end, a.error);
    EXPECT_EQ(HTTPPostMethod(&cli_), a.result);
    std::string lines;
    for (const std::string &l : a.lines) lines += l;
    EXPECT_EQ(console(), lines);
    cleanUp(&cli_);
}

std::string answer(const char *status, std::string_view body = "{}") {
    return gwtest::response(status, {"Content-Length: " + std::to_string(body.size())}, body);
}

using fakenp::sockets::End;

// The final status decides the result: 200 and 201 give 0, the refusals INVALID_SERVER_RESPONSE,
// and a missing or unreadable status the client's own error code. What follows an accepted status
// does not undo it: in the last case 20000 of 100000 announced bytes arrive, reading stops past
// 16384, and the call still returns 0. A 100 answer is passed over, even in the same record as the
// 201.
INSTANTIATE_TEST_SUITE_P(
    Sms, SmsAnswerTest,
    ::testing::Values(
        SmsAnswer{"created", {kAccepted}, End::Silence, 0, {"SMS accepted, HTTP Status 201\n\r"}},
        SmsAnswer{"ok_in_pieces", gwtest::pieces(answer("HTTP/1.1 200 OK", "{\"id\":1}"), 5), End::Silence, 0,
                  {"SMS accepted, HTTP Status 200\n\r"}},
        SmsAnswer{"continue_then_created", {"HTTP/1.1 100 Continue\r\n\r\n" + kAccepted}, End::Silence, 0,
                  {"SMS accepted, HTTP Status 201\n\r"}},
        SmsAnswer{"created_and_closing",
                  {gwtest::response("HTTP/1.1 201 Created", {"Connection: close", "Content-Length: 2"}, "{}")},
                  End::Close, 0, {"SMS accepted, HTTP Status 201\n\r", "Connection terminated by server\n\r"}},
        SmsAnswer{"bad_request", {answer("HTTP/1.1 400 Bad Request")}, End::Silence, INVALID_SERVER_RESPONSE,
                  {"SMS refused, HTTP Status 400\n\r"}},
        SmsAnswer{"unauthorized", {answer("HTTP/1.1 401 Unauthorized")}, End::Silence, INVALID_SERVER_RESPONSE,
                  {"SMS refused, HTTP Status 401\n\r"}},
        SmsAnswer{"server_error", {answer("HTTP/1.1 500 Internal Server Error")}, End::Silence,
                  INVALID_SERVER_RESPONSE, {"SMS refused, HTTP Status 500\n\r"}},
        SmsAnswer{"no_answer_in_time", {}, End::Silence, HTTPCli_ERECVFAILURE,
                  {"No answer to the SMS request, error(-104)\n\r"}},
        SmsAnswer{"closed_before_the_answer", {}, End::Close, HTTPCli_ERECVFAILURE,
                  {"No answer to the SMS request, error(-104)\n\r"}},
        SmsAnswer{"reset_before_the_answer", {"HTTP/1.1 20"}, End::Error, HTTPCli_ERECVFAILURE,
                  {"No answer to the SMS request, error(-104)\n\r"}},
        SmsAnswer{"not_http", {"220 smtp ready\r\n"}, End::Close, HTTPCli_ESTATUSINVALID,
                  {"No answer to the SMS request, error(-112)\n\r"}},
        SmsAnswer{"over_the_deadline", {"HTTP/1.1 201 Cre"}, End::Error, HTTPCli_EDEADLINE,
                  {"No answer to the SMS request, error(-115)\n\r", "Response not complete within 30 s\n\r"},
                  SL_ETIMEDOUT},
        SmsAnswer{"accepted_but_the_body_goes_on_for_ever",
                  {gwtest::response("HTTP/1.1 201 Created", {"Content-Length: 100000"}, std::string(20000, ' '))},
                  End::Silence, 0,
                  {"SMS accepted, HTTP Status 201\n\r", "Unused response body over 16384 bytes, not read on\n\r"}}),
    gwtest::caseName);

// An empty token is not an error for HTTPPostMethod: the request still goes out, with "Bearer "
// and its trailing space, and the result is 0 because the scripted gateway accepts it.
TEST_F(GatewayTest, BearerAloneAfterPowerUp) {
    connect({kAccepted});
    setToken("");
    EXPECT_EQ(HTTPPostMethod(&cli_), 0);
    EXPECT_EQ(sendsSinceConnect(), smsRequest("Bearer "));
    cleanUp(&cli_);
}

// One door-bell run's gateway steps; the token server answers with tokenAnswer.
void run(HTTPCli_Struct &cli, const std::string &tokenAnswer) {
    // Both answers are queued before the connect because the two requests share one connection.
    // HTTPGetMethod has to consume the first one whole, or HTTPPostMethod would start reading in
    // the middle of it.
    fakenp::sockets::script({tokenAnswer, kAccepted});
    ASSERT_EQ(ConnectToHTTPServer(&cli), 0);
    // The result goes unchecked because some callers pass answers that make this step fail, and
    // the SMS request follows either way.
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
        // accessToken is shared by the whole loop, so each case sets its own starting value.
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
void PrintTo(const SendFailure &c, std::ostream *os) { *os << c.name; }  // the case's name, not its bytes

class SmsSendFailureTest : public GatewayTest, public ::testing::WithParamInterface<SendFailure> {};

TEST_P(SmsSendFailureTest, StopsAtTheFailedSend) {
    const SendFailure &f = GetParam();
    connect({});
    // The sends already made are added to f.send: after 2 earlier ones, send 5 of the request is
    // call 7. This has to follow connect(), whose own sends would otherwise shift the count.
    fakenp::sockets::fail(Op::Send, SL_ECONNRESET, fakenp::sockets::calls(Op::Send) + f.send);

    EXPECT_EQ(HTTPPostMethod(&cli_), HTTPCli_ESENDFAILURE);
    EXPECT_EQ(console(), f.line);
    const std::vector<std::string> all = smsRequest(std::string("Bearer ") + kOldToken);
    // The failed send is not recorded and nothing follows it: with f.send 5 the list holds the
    // first 4 entries, up to Content-Type.
    EXPECT_EQ(sendsSinceConnect(), std::vector<std::string>(all.begin(), all.begin() + (f.send - 1)));
    cleanUp(&cli_);
}

constexpr char kHeaderFailed[] = "Failed to send HTTP POST request header.\n\r";

// The request goes in one send with its body, so a failed send shows as the body's;
// before, the failing line's own send decided between the header's line and the body's.
INSTANTIATE_TEST_SUITE_P(Sms, SmsSendFailureTest,
                         ::testing::Values(SendFailure{"the_one_send", 1, "Failed to send HTTP POST request body.\n\r"}),
                         gwtest::caseName);

TEST_F(GatewayTest, SmsOnAnUnconnectedObjectFailsAtTheHeader) {
    fakenp::sockets::fail(Op::Connect, SL_ECONNREFUSED);
    // Scripted directly, since the fixture's connect() asserts that the connection succeeds.
    fakenp::sockets::script({});
    ASSERT_LT(ConnectToHTTPServer(&cli_), 0);
    console();
    EXPECT_LT(HTTPPostMethod(&cli_), 0);
    EXPECT_EQ(console(), kHeaderFailed);
    EXPECT_TRUE(fakenp::sockets::sends().empty());
    cleanUp(&cli_);
}

}  // namespace

namespace {

TEST_F(GatewayTest, ThePressKeyGoesWithTheRequestWhenThereIsOne) {
    connect({kAccepted}, fakenp::sockets::End::Silence);
    setToken(kNewToken);
    memcpy(g_acSmsKey, "0123456789abcdef", sizeof(g_acSmsKey));

    EXPECT_EQ(HTTPPostMethod(&cli_), 0);
    // The key is the field after Authorization, in the request's one send.
    std::vector<std::string> want = smsRequest(std::string("Bearer ") + kNewToken);
    const size_t at = want[0].find("Content-Length: ");
    want[0].insert(at, "Idempotency-Key: 0123456789abcdef\r\n");
    EXPECT_EQ(sendsSinceConnect(), want);
    EXPECT_EQ(g_smsAnswer.status, 201);
    g_acSmsKey[0] = '\0';
    cleanUp(&cli_);
}

// What a refusal tells the run about the next try; the console as for any refusal.
struct Refusal {
    const char *name;
    std::vector<std::string> fields;
    long status;
    bool given;
    uint32_t seconds;
    std::string extraLine = "";
};

class SmsRefusalTest : public GatewayTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(SmsRefusalTest, RetryAfterIsTakenFromTheAnswer) {
    const Refusal &r = GetParam();
    std::vector<std::string> fields = r.fields;
    fields.push_back("Content-Length: 2");
    const std::string status = "HTTP/1.1 " + std::to_string(r.status) + " Nope";
    connect({gwtest::response(status, fields, "{}")}, End::Silence);
    EXPECT_EQ(HTTPPostMethod(&cli_), INVALID_SERVER_RESPONSE);
    EXPECT_EQ(g_smsAnswer.status, r.status);
    EXPECT_EQ(g_smsAnswer.retryAfterGiven, r.given);
    EXPECT_EQ(g_smsAnswer.retryAfterSec, r.seconds);
    EXPECT_EQ(console(), "SMS refused, HTTP Status " + std::to_string(r.status) + "\n\r" + r.extraLine);
    EXPECT_EQ(fakenp::sockets::unread(), 0u) << "the answer is read to its end";
    cleanUp(&cli_);
}

INSTANTIATE_TEST_SUITE_P(
    Sms, SmsRefusalTest,
    ::testing::Values(
        Refusal{"none", {}, 503, false, 0},
        Refusal{"seconds", {"Retry-After: 5"}, 429, true, 5},
        Refusal{"seconds_among_others", {"Date: Sun, 06 Nov 1994 08:49:37 GMT", "Retry-After: 120", "X-A: b"}, 503, true, 120},
        Refusal{"http_date_against_the_answers_date",
                {"Date: Sun, 06 Nov 1994 08:49:37 GMT", "Retry-After: Sun, 06 Nov 1994 08:50:07 GMT"}, 503, true, 30},
        Refusal{"http_date_before_the_date_field",
                {"Retry-After: Mon, 07 Nov 1994 08:49:37 GMT", "Date: Sun, 06 Nov 1994 08:49:37 GMT"}, 503, true, 86400},
        // Without the gateway's own clock the date cannot be judged: the run's back-off instead.
        Refusal{"http_date_without_a_date", {"Retry-After: Sun, 06 Nov 1994 08:50:07 GMT"}, 503, false, 0},
        Refusal{"unreadable", {"Retry-After: soon"}, 429, false, 0},
        Refusal{"closing", {"Connection: close", "Retry-After: 7"}, 503, true, 7, "Connection terminated by server\n\r"}),
    gwtest::caseName);

}  // namespace
