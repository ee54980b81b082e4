// The token request's response as the gateway may send it, read by HTTPGetMethod.
#include <cstdio>

#include "console_match.h"
#include "gateway_fixture.h"
#include "app_common.h"
#include "token_request.h"

namespace {

using gwtest::GatewayTest;
using gwtest::kNewToken;
using gwtest::kOldToken;
using gwtest::ok;
using gwtest::response;
using gwtest::tokenJson;
using fakenp::sockets::End;
using fakenp::sockets::Op;

// Needles for the console text, each complete to its line end. These lines end LF CR, while some
// others that the cases spell out in full, such as the "File not found" one, end CR LF; a needle
// with the two bytes swapped would not be found.
constexpr char kStatus200[] = "HTTP Status 200\n\r";
// Five tokens are the object, two names and two values. An answer of bearer and lifetime alone
// also comes to five, so this line does not prove that a token was taken; tokenAfter does. The
// cases that must not parse at all list the shorter "Successfully parsed" as absent, which rules
// out every count.
constexpr char kParsed5[] = "Successfully parsed 5 JSON tokens\n\r";
// Expected when the body stops short of its Content-Length, or when a body without a length passes
// 1460 bytes or is still waiting for its close. The good cases list it as absent.
constexpr char kMismatch[] = "Mismatch in content length and received data length\n\r";
// Expected for a length that is empty, signed, mixed with letters or too large for 32 bits. A
// length of 100000 passes this check and fails later, at the allocation.
constexpr char kBadLength[] = "Invalid Content-Length\n\r";
constexpr char kClosed[] = "Connection terminated by server\n\r";
// Printed for text/plain as well as for JSON, so it shows that the header was there and not that
// the body was parsed.
constexpr char kContentType[] = "Content-Type : application/json\n\r";
// Goes with INVALID_SERVER_RESPONSE on a 200 answer: the exchange itself worked, but the body was
// not taken as JSON or held no top-level string member for the token.
constexpr char kNoToken[] = "No access token in the response\n\r";

// A chunked body in chunks of at most n bytes.
std::string chunked(std::string_view body, size_t n) {
    // Each chunk is its size in hex, CR LF, the bytes, CR LF. The 67 bytes of kJson at n = 16 give
    // four chunks headed "10" and a last one headed "3". An empty body gives the end mark alone.
    std::string out;
    // n must not be 0, or i would stand still and the loop would not end on a body that has bytes.
    for (size_t i = 0; i < body.size(); i += n) {
        // substr cuts the last piece to what is left, so the body size need not be a multiple of
        // n: 1461 bytes at 500 make pieces of 500, 500 and 461.
        const std::string_view piece = body.substr(i, n);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        out += size + std::string(piece) + "\r\n";
    }
    // The zero-size chunk and the blank line are what tell the reader that the body is over. The
    // chunked token answers are followed by silence, so without this mark they would not complete.
    return out + "0\r\n\r\n";
}

// A JSON token answer padded with blanks to exactly size bytes: still five tokens, and
// no long trace line.
std::string paddedJson(size_t size) {
    // size must be at least the length of the plain answer, 67 bytes. Below that the subtraction
    // wraps to a huge count and insert throws.
    std::string json = tokenJson(kNewToken);
    // The blanks go in front of the closing brace, where JSON allows white space and where they
    // belong to no string. For a size of 1460 that is 1393 blanks.
    json.insert(json.size() - 1, size - json.size(), ' ');
    return json;
}

// The length is put in as text and is not compared with the body, so a case can announce something
// malformed or untrue: "90" over 30 bytes leaves the reader waiting for 60 more, and "0700" over
// 700 bytes must still read as 700.
std::string withLength(std::string_view length, std::string_view body) {
    return response("HTTP/1.1 200 OK",
                    {"Content-Type: application/json", "Content-Length: " + std::string(length)}, body);
}

// One scripted exchange and what it must leave behind. The members are filled by position, so a
// new one belongs at the end with a default; otherwise the values in the existing cases move to
// the wrong member.
struct ResponseCase {
    const char *name;
    // What the server sends, piece by piece. Where a piece ends is part of the test: the drain
    // case cuts its 12-byte body into 5 and 7 bytes, so that the first piece ends in CR LF in the
    // middle of the body.
    std::vector<std::string> server;
    // What follows the last piece. Silence shows that the reader finds the end of the body by
    // itself, from the length or the last chunk. A body with neither needs Close: the same answer
    // gives 0 when closed and HTTPCli_ERECVFAILURE when followed by silence.
    End end;
    // What HTTPGetMethod returns. A failure while draining a 401 does not replace
    // INVALID_SERVER_RESPONSE, not even a timeout, whereas a timeout in the status line, the
    // header or the body of a 200 gives HTTPCli_EDEADLINE.
    long result;
    // Looked for in this order, so they must be listed in the order they are printed.
    std::vector<std::string> lines;
    // Looked for anywhere in the output, whatever the order. A short piece such as "q=" or a bare
    // escape byte is enough to catch a peer's text that got through.
    std::vector<std::string> absent;
    // Decides two checks: the token itself and, unless expiresAfter is set, which lifetime is
    // expected. kOldToken means that the answer gave none.
    const char *tokenAfter;
    // Has an effect with End::Error alone. Cases that end otherwise write SL_ECONNRESET out just
    // to reach expiresAfter behind it.
    int16_t error = SL_ECONNRESET;  // how an End::Error script fails its receives
    // Needed where token and lifetime part ways: a lifetime of "60" is taken although no token
    // came, and "1234" stays beside a new token when the lifetime is too long or not in the
    // answer.
    const char *expiresAfter = nullptr;  // default: the answer's when a token was taken
};
void PrintTo(const ResponseCase &c, std::ostream *os) { *os << c.name; }  // the case's name, not its bytes

class TokenResponseTest : public GatewayTest, public ::testing::WithParamInterface<ResponseCase> {};

// The script is set up first, then a single call sends the request and reads the answer. The
// checks all use EXPECT, so a failed one does not keep the connection from being cleaned up at the
// end.
TEST_P(TokenResponseTest, ReadsAsTheGatewayAnswers) {
    const ResponseCase &c = GetParam();
    connect(c.server, c.end, c.error);

    const long result = HTTPGetMethod(&cli_);
    // Read before cleanUp, so that nothing printed while closing can satisfy or upset the checks
    // on the lines.
    const std::string out = console();

    EXPECT_EQ(result, c.result);
    // The lines in this order; between them anything may be printed.
    EXPECT_EQ(console_match::missing_in_order(out, c.lines), "") << "missing (in order) in:\n" << out;
    for (const std::string &line : c.absent) {
        EXPECT_EQ(out.find(line), std::string::npos) << "unexpected \"" << line << "\" in:\n" << out;
    }
    EXPECT_STREQ(accessToken, c.tokenAfter);
    // Compares the characters and not the pointers. Tokens other than kNewToken count as taken
    // too, such as those the escape cases decode to.
    const bool taken = std::strcmp(c.tokenAfter, kOldToken) != 0;
    // With no expiresAfter, a taken token expects the "3599" of the usual answer, and an untaken
    // one expects "1234", the value from before the call.
    EXPECT_STREQ(expiresIn, c.expiresAfter != nullptr ? c.expiresAfter : taken ? "3599" : "1234");
    cleanUp(&cli_);
}

// The usual answer, 67 bytes long. Cases that announce 90 bytes and send the first 30 are
// therefore cut inside the JSON as well as short of the length.
const std::string kJson = tokenJson(kNewToken);

INSTANTIATE_TEST_SUITE_P(
    Token, TokenResponseTest,
    ::testing::Values(
        ResponseCase{"one_piece", {ok(kJson)}, End::Close, 0,
                     {kStatus200, kContentType, kParsed5,
                      "access_token: 28 characters\n\r"},
                     {kMismatch}, kNewToken},
        ResponseCase{"split_over_records", gwtest::pieces(ok(kJson), 7), End::Close, 0,
                     {kStatus200, kParsed5}, {kMismatch}, kNewToken},
        ResponseCase{"body_in_two_records", {ok(kJson).substr(0, ok(kJson).size() - 20),
                                              ok(kJson).substr(ok(kJson).size() - 20)},
                     End::Silence, 0, {kParsed5}, {kMismatch}, kNewToken},
        ResponseCase{"chunked",
                     {response("HTTP/1.1 200 OK",
                               {"Content-Type: application/json", "Transfer-Encoding: chunked"},
                               chunked(kJson, 16))},
                     End::Silence, 0, {kStatus200, kParsed5}, {kMismatch}, kNewToken},
        ResponseCase{"chunked_filling_the_buffer",
                     {response("HTTP/1.1 200 OK",
                               {"Content-Type: application/json", "Transfer-Encoding: chunked"},
                               chunked(paddedJson(1460), 730))},
                     End::Silence, 0, {kParsed5}, {kMismatch}, kNewToken},
        ResponseCase{"chunked_over_the_buffer",
                     {response("HTTP/1.1 200 OK",
                               {"Content-Type: application/json", "Transfer-Encoding: chunked"},
                               chunked(paddedJson(1461), 500))},
                     End::Silence, -1, {kMismatch}, {"Successfully parsed"}, kOldToken},
        ResponseCase{"media_type_exact", {ok(kJson, "application/json")}, End::Close, 0,
                     {kContentType, kParsed5}, {}, kNewToken},
        // The Content-Type line reads the same whatever the value; before, it showed the
        // peer's value, and a 200 answer that gave no token counted as the token step's
        // success.
        ResponseCase{"media_type_upper_case", {ok(kJson, "APPLICATION/JSON")}, End::Close, 0,
                     {kContentType, kParsed5}, {"APPLICATION"}, kNewToken},
        ResponseCase{"media_type_other", {ok(kJson, "text/plain")}, End::Close, INVALID_SERVER_RESPONSE,
                     {kContentType, kNoToken}, {"Successfully parsed", "text/plain"}, kOldToken},
        ResponseCase{"no_content_type",
                     {response("HTTP/1.1 200 OK", {"Content-Length: " + std::to_string(kJson.size())}, kJson)},
                     End::Close, INVALID_SERVER_RESPONSE, {kStatus200, kNoToken}, {"Content-Type", "Successfully parsed"},
                     kOldToken},
        ResponseCase{"json_without_the_member", {ok(R"({"token_type":"bearer","expires_in":"60"})")}, End::Close,
                     INVALID_SERVER_RESPONSE, {kContentType, "Successfully parsed 5 JSON tokens\n\r", kNoToken}, {},
                     kOldToken, SL_ECONNRESET, "60"},
        ResponseCase{"json_with_a_nested_token", {ok(R"({"data":{"access_token":"NESTED"}})")}, End::Close,
                     INVALID_SERVER_RESPONSE, {kNoToken}, {"NESTED"}, kOldToken},
        ResponseCase{"json_with_a_null_token", {ok(R"({"access_token":null})")}, End::Close,
                     INVALID_SERVER_RESPONSE, {kNoToken}, {}, kOldToken},
        ResponseCase{"length_with_leading_zero",
                     {withLength("0700", paddedJson(700))}, End::Close, 0, {kParsed5}, {kMismatch}, kNewToken},
        ResponseCase{"length_negative", {withLength("-1", kJson)}, End::Close, -1, {kStatus200, kBadLength},
                     {"Successfully parsed"}, kOldToken},
        ResponseCase{"length_not_a_number", {withLength("12abc", kJson)}, End::Close, -1, {kBadLength},
                     {"Successfully parsed"}, kOldToken},
        ResponseCase{"length_signed", {withLength("+44", kJson)}, End::Close, -1, {kBadLength},
                     {"Successfully parsed"}, kOldToken},
        ResponseCase{"length_empty", {withLength("", kJson)}, End::Close, -1, {kBadLength},
                     {"Successfully parsed"}, kOldToken},
        ResponseCase{"length_over_32_bits", {withLength("4294967340", kJson)}, End::Close, -1, {kBadLength},
                     {"Successfully parsed"}, kOldToken},
        ResponseCase{"length_over_the_heap", {withLength("100000", kJson)}, End::Close, -1,
                     {"Failed to allocate memory\n\r"}, {"Successfully parsed"}, kOldToken},
        ResponseCase{"cut_in_mid_body", {withLength("90", kJson.substr(0, 30))}, End::Close,
                     HTTPCli_ERECVFAILURE, {kMismatch}, {"Successfully parsed"}, kOldToken},
        ResponseCase{"silent_in_mid_body", {withLength("90", kJson.substr(0, 30))}, End::Silence,
                     HTTPCli_ERECVFAILURE, {kMismatch}, {"Successfully parsed"}, kOldToken},
        ResponseCase{"malformed_json", {ok("{\"access_token\":\"" + std::string(kNewToken) + "\"}}")},
                     End::Close, -2, {"Failed to parse JSON tokens\n\r"}, {}, kOldToken},
        ResponseCase{"empty_body", {ok("")}, End::Close, -1, {"Failed to initialize JSON parser\n\r"}, {},
                     kOldToken},
        ResponseCase{"token_too_long", {ok(tokenJson(std::string(kNewToken) + "X"))}, End::Close, -1,
                     {"Access token over 28 characters, not taken\n\r"}, {}, kOldToken},
        ResponseCase{"status_line_garbage", {"SMTP ready\r\n\r\n"}, End::Close, HTTPCli_ESTATUSINVALID,
                     {"Failed to receive data from server.\r\n"}, {kStatus200}, kOldToken},
        ResponseCase{"cut_in_mid_header", {"HTTP/1.1 200 OK\r\nContent-Ty"}, End::Close, -1,
                     {kStatus200, "Wrong filter id\n\r"}, {}, kOldToken},
        ResponseCase{"unauthorized_close",
                     {response("HTTP/1.1 401 Unauthorized", {"Connection: close", "Content-Length: 12"},
                               "unauthorized")},
                     End::Close, INVALID_SERVER_RESPONSE, {"HTTP Status 401\n\r", kClosed},
                     {kStatus200, "File not found"}, kOldToken},
        ResponseCase{"unauthorized_keep_alive",
                     {response("HTTP/1.1 401 Unauthorized", {"Connection: keep-alive", "Content-Length: 3"},
                               "no\n")},
                     End::Silence, INVALID_SERVER_RESPONSE, {"HTTP Status 401\n\r"}, {kClosed, "Error ["},
                     kOldToken},
        ResponseCase{"server_error",
                     {response("HTTP/1.1 500 Internal Server Error", {"Content-Length: 2"}, "{}")},
                     End::Silence, INVALID_SERVER_RESPONSE, {"HTTP Status 500\n\r"}, {"Error ["}, kOldToken},
        ResponseCase{"not_found",
                     {response("HTTP/1.1 404 Not Found", {"Content-Length: 9"}, "not here\n")}, End::Close,
                     INVALID_SERVER_RESPONSE, {"HTTP Status 404\n\r", "File not found. \r\n"}, {kStatus200},
                     kOldToken},
        // The drain ends however the rest of the response fails.
        ResponseCase{"unauthorized_cut_in_mid_header", {"HTTP/1.1 401 Unauthorized\r\nConn"}, End::Close,
                     INVALID_SERVER_RESPONSE,
                     {"in function [FlushHTTPResponse]"}, {}, kOldToken},
        ResponseCase{"unauthorized_silent_in_mid_body",
                     {response("HTTP/1.1 401 Unauthorized", {"Content-Length: 300"}, "part")}, End::Silence,
                     INVALID_SERVER_RESPONSE,
                     {"in function [FlushHTTPResponse]"}, {}, kOldToken},
        ResponseCase{"unauthorized_reset_in_mid_body",
                     {response("HTTP/1.1 401 Unauthorized", {"Transfer-Encoding: chunked"}, "10\r\nabc")},
                     End::Error, INVALID_SERVER_RESPONSE, {"in function [FlushHTTPResponse]"}, {}, kOldToken},
        // A piece of the drain that ends in CR LF is not the end of the body.
        ResponseCase{"unauthorized_body_of_lines",
                     {response("HTTP/1.1 401 Unauthorized", {"Content-Length: 12"}, "one\r\n"), "two\r\nxx"},
                     End::Silence, INVALID_SERVER_RESPONSE, {"HTTP Status 401\n\r"}, {"Error ["}, kOldToken},
        ResponseCase{"unauthorized_body_over_the_drain_bound",
                     {response("HTTP/1.1 401 Unauthorized", {"Content-Length: 20000"}, std::string(20000, 'z'))},
                     End::Silence, INVALID_SERVER_RESPONSE,
                     {"HTTP Status 401\n\r", "Unused response body over 16384 bytes, not read on\n\r"}, {},
                     kOldToken},
        // A year's lifetime does not fit expiresIn: skipped, and the token is still taken.
        ResponseCase{"expires_in_a_year", {ok(tokenJson(kNewToken, "31536000"))}, End::Close, 0,
                     {kParsed5, "expires_in over 7 characters, not taken\n\r"}, {}, kNewToken, SL_ECONNRESET,
                     "1234"},
        ResponseCase{"token_with_escaped_slash", {ok(tokenJson("NEWtoken0123456789abcdefgh\\/j"))}, End::Close,
                     0, {kParsed5}, {}, "NEWtoken0123456789abcdefgh/j"},
        ResponseCase{"token_with_escaped_quote", {ok(tokenJson("NEWtoken0123456789abcdefgh\\\"j"))},
                     End::Close, 0, {kParsed5}, {}, "NEWtoken0123456789abcdefgh\"j"},
        ResponseCase{"token_with_unicode_escape", {ok(tokenJson("NEWtoken0123456789abcdef\\u00e9"))},
                     End::Close, 0, {kParsed5}, {}, "NEWtoken0123456789abcdef\xc3\xa9"},
        ResponseCase{"token_decoding_to_a_control_character",
                     {ok(tokenJson("NEWtoken0123\\u000d\\u000aX-Injected: 1"))}, End::Close, -1,
                     {"Access token holds a control character, not taken\n\r"}, {}, kOldToken},
        ResponseCase{"token_decoding_over_28_characters",
                     {ok(tokenJson("NEWtoken0123456789abcdefghi\\u00e9"))}, End::Close, -1,
                     {"Access token over 28 characters, not taken\n\r"}, {}, kOldToken},
        ResponseCase{"token_with_a_lone_surrogate", {ok(tokenJson("NEWtoken\\ud800x"))}, End::Close, -1,
                     {"Access token has a malformed escape, not taken\n\r"}, {}, kOldToken},
        // A peer's control bytes reach the console escaped: no cursor moves, no new lines.
        ResponseCase{"content_type_with_an_escape_sequence",
                     {ok(kJson, "application/json; q=\x1b[2J\x1b[H\x07")}, End::Close, 0,
                     {kContentType, kParsed5}, {"\x1b", "q="}, kNewToken},
        ResponseCase{"trace_of_a_value_with_raw_control_bytes",
                     {ok("{\"access_token\":\"" + std::string(kNewToken) + "\",\"note\":\"a\rb\x1b[2Jc\"}")},
                     End::Close, 0, {"a\\x0Db\\x1B[2Jc\n\r"}, {"\x1b", "a\rb"}, kNewToken, SL_ECONNRESET, "1234"},
        // Interim answers come before the real one and are skipped.
        ResponseCase{"continue_before_the_answer", {"HTTP/1.1 100 Continue\r\n\r\n", ok(kJson)}, End::Close, 0,
                     {kStatus200, kParsed5}, {}, kNewToken},
        ResponseCase{"interim_answers_without_end",
                     {std::string("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n") +
                      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"
                      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"
                      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n" + ok(kJson)},
                     End::Close, HTTPCli_ERESPONSEINVALID, {"Failed to receive data from server.\r\n"},
                     {kStatus200}, kOldToken},
        // HTTP/1.1: a body with neither length nor chunks runs to the close.
        ResponseCase{"body_delimited_by_the_close",
                     {response("HTTP/1.1 200 OK", {"Content-Type: application/json"}, kJson.substr(0, 20)),
                      kJson.substr(20)},
                     End::Close, 0, {kStatus200, kParsed5}, {kMismatch}, kNewToken},
        ResponseCase{"body_delimited_by_the_close_over_the_buffer",
                     {response("HTTP/1.1 200 OK", {"Content-Type: application/json"}, paddedJson(1461))},
                     End::Close, -1, {kMismatch}, {"Successfully parsed"}, kOldToken},
        ResponseCase{"body_delimited_by_a_close_that_never_comes",
                     {response("HTTP/1.1 200 OK", {"Content-Type: application/json"}, kJson)}, End::Silence,
                     HTTPCli_ERECVFAILURE, {kMismatch}, {"Successfully parsed"}, kOldToken},
        // The network processor ends a response that takes too long, however it is paced.
        ResponseCase{"over_the_deadline_in_the_status_line", {"HTTP/1.1 2"}, End::Error, HTTPCli_EDEADLINE,
                     {"Failed to receive data from server.\r\n", "Response not complete within "}, {}, kOldToken,
                     SL_ETIMEDOUT},
        ResponseCase{"over_the_deadline_in_the_header", {"HTTP/1.1 200 OK\r\nContent-Le"}, End::Error,
                     HTTPCli_EDEADLINE, {"Wrong filter id\n\r", "Response not complete within "}, {}, kOldToken,
                     SL_ETIMEDOUT},
        ResponseCase{"over_the_deadline_in_the_body", {withLength("90", kJson.substr(0, 30))}, End::Error,
                     HTTPCli_EDEADLINE, {"Failed to received response body\n\r", "Response not complete within "},
                     {}, kOldToken, SL_ETIMEDOUT},
        ResponseCase{"over_the_deadline_in_the_drain",
                     {response("HTTP/1.1 401 Unauthorized", {"Content-Length: 300"}, "part")}, End::Error,
                     INVALID_SERVER_RESPONSE,
                     {"HTTP Status 401\n\r", "Response not complete within ", "in function [FlushHTTPResponse]"}, {},
                     kOldToken, SL_ETIMEDOUT}),
    gwtest::caseName);

TEST_F(GatewayTest, DrainReadsTheWholeBody) {
    const std::string body(1000, 'z');
    // Silence after the body means that the drain has to stop by counting the 1000 bytes; no close
    // comes to end it.
    connect({response("HTTP/1.1 401 Unauthorized", {"Content-Length: 1000"}, body)}, End::Silence);
    EXPECT_EQ(HTTPGetMethod(&cli_), INVALID_SERVER_RESPONSE);
    // An exact match, so neither the line for an oversized body nor an error from the drain may
    // appear.
    EXPECT_EQ(console(), "HTTP Status 401\n\r");
    // Nothing may be left over from the old response, since the next one on the same connection
    // would otherwise start with its remains.
    EXPECT_EQ(fakenp::sockets::unread(), 0u);
    cleanUp(&cli_);
}

// 1460 bytes fit the static buffer; one more takes a heap block of the length plus
// one, given back before the call returns.
TEST_F(GatewayTest, BodyOverTheBufferGoesToTheHeap) {
    struct Size {
        size_t body;
        bool heap;
    };
    // The two sizes on either side of the edge. With 1460 bytes the terminating zero goes to
    // g_buff[1460], so the buffer has to hold 1461.
    for (const Size s : {Size{1460, false}, Size{1461, true}}) {
        SCOPED_TRACE(s.body);
        // Puts the old token back, so that the second round cannot pass on the token the first one
        // took.
        setToken(kOldToken);
        connect({ok(paddedJson(s.body))});
        // Wipes the first round's body. Both padded answers begin with the same 100 bytes, so
        // without this the second round would find them in g_buff and its check that the buffer
        // was not used would fail.
        std::memset(g_buff, '#', sizeof g_buff);
        hostheap::reset_peak();
        // Taken after connect, so whatever the connection itself holds is part of the base and
        // only what the call adds is measured.
        const size_t before = hostheap::in_use();

        EXPECT_EQ(HTTPGetMethod(&cli_), 0);
        EXPECT_STREQ(accessToken, kNewToken);
        // Equal and not merely close: the body's block and the JSON token array must both be given
        // back by now.
        EXPECT_EQ(hostheap::in_use(), before);
        if (s.heap) {
            // For 1461 bytes the peak must rise by at least 1462, the body and its terminating
            // zero.
            EXPECT_GE(hostheap::peak() - before, s.body + 1);
            EXPECT_NE(std::memcmp(g_buff, paddedJson(s.body).data(), 100), 0);
        } else {
            // Smaller blocks, such as the one for the JSON tokens, are allowed here; a rise as
            // large as the body would mean that the body went to the heap after all.
            EXPECT_LT(hostheap::peak() - before, s.body);
            EXPECT_EQ(std::memcmp(g_buff, paddedJson(s.body).data(), s.body), 0);
            EXPECT_EQ(g_buff[1460], '\0');
        }
        cleanUp(&cli_);
    }
    console();
}

TEST_F(GatewayTest, TokenRequestOnTheWire) {
    connect({ok(kJson)});
    // ASSERT, because comparing the sends says nothing about the request's form if the exchange
    // failed.
    ASSERT_EQ(HTTPGetMethod(&cli_), 0);
    // One send (before: one per line, five).
    const std::vector<std::string> expected = {
        "GET " SETTING_TOKEN_TARGET " HTTP/1.1\r\n"
        "Host: " SETTING_GATEWAY_HOST "\r\n"
        "Accept: */*\r\n"
        "Content-Length: 0\r\n"
        "\r\n",
    };
    // Compares whole lists, so the number of sends is checked along with the bytes: the same text
    // split over two sends would fail.
    EXPECT_EQ(sendsSinceConnect(), expected);
    cleanUp(&cli_);
}

// The production image carries the credentials in the query, the test image does not.
TEST_F(GatewayTest, TokenTargetOfThisImage) {
    const std::string target = SETTING_TOKEN_TARGET;
    // The image name is a compile-time setting, so one build runs one of the two branches; both
    // images have to be built to cover both.
    if (std::string(SETTING_IMAGE_NAME) == "doorbell-test") {
        EXPECT_EQ(target, "/1bshqxx1");
    } else {
        // rfind with position 0 can match at the very start and nowhere else, which makes this a
        // test for a prefix.
        EXPECT_EQ(target.rfind("/v1/oauth/token?client_id=", 0), 0u) << target;
        // The & on both sides makes the secret the whole value of its parameter; a longer value
        // that merely begins with it would not match.
        EXPECT_NE(target.find("&client_secret=" + gwtest::clientSecret() + "&"), std::string::npos);
        const std::string tail = "&grant_type=client_credentials&scope=SMS";
        // Guards the subtraction below: with a shorter target it would wrap, and substr would
        // throw instead of reporting a failed check.
        ASSERT_GT(target.size(), tail.size());
        EXPECT_EQ(target.substr(target.size() - tail.size()), tail);
    }
}

TEST_F(GatewayTest, SendFailureReadsNoResponse) {
    connect({ok(kJson)});
    // The count so far plus one names the next send, which is the request, however many sends
    // connect has made. It has to be set after connect for that count to be right.
    fakenp::sockets::fail(Op::Send, SL_ECONNRESET, fakenp::sockets::calls(Op::Send) + 1);
    EXPECT_EQ(HTTPGetMethod(&cli_), HTTPCli_ESENDFAILURE);
    EXPECT_EQ(console(), "Failed to send HTTP GET request.\n\r");
    // An answer lies ready in the script, so a call that read on after the failed send would be
    // noticed here.
    EXPECT_EQ(fakenp::sockets::calls(Op::Recv), 0);
    EXPECT_STREQ(accessToken, kOldToken);
    cleanUp(&cli_);
}

}  // namespace
