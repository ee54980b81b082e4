// Taking the access token and its lifetime out of the gateway's JSON answer.
// Types and error codes only; the tokenizer itself lives in the firmware.
#define JSMN_HEADER
#include <jsmn.h>

#include "gateway_fixture.h"

namespace {

using gwtest::GatewayTest;
using gwtest::kNewToken;
using gwtest::kOldToken;

int parse(const std::string &text) {
    return ParseJSONData(reinterpret_cast<const unsigned char *>(text.c_str()));
}

TEST_F(GatewayTest, ExampleAnswerTracesTheTokensLengthOnly) {
    EXPECT_EQ(parse(gwtest::tokenJson(kNewToken)), 0);
    EXPECT_STREQ(accessToken, kNewToken);
    EXPECT_STREQ(expiresIn, "3599");
    EXPECT_EQ(console(),
              "Successfully parsed 5 JSON tokens\n\r"
              "1\n\rKey: access_token\n\rtokens[0].end: 67\n\rtokens[1].end: 14\n\raccess_token\n\r"
              "2\n\raccess_token: 28 characters\n\rtokens[0].end: 67\n\rtokens[2].end: 45\n\r"
              "3\n\rKey: expires_in\n\rtokens[0].end: 67\n\rtokens[3].end: 58\n\rexpires_in\n\r"
              "4\n\rKey: 3599\n\rtokens[0].end: 67\n\rtokens[4].end: 65\n\r3599\n\r");
}

struct JsonCase {
    const char *name;
    std::string text;
    int result;
    const char *token;    // accessToken afterwards
    const char *expires;  // expiresIn afterwards
    const char *line;     // printed somewhere, or nullptr
    const char *absent = nullptr;  // never printed
};
void PrintTo(const JsonCase &c, std::ostream *os) { *os << c.name; }  // the case's name, not its bytes

class TokenJsonTest : public GatewayTest, public ::testing::WithParamInterface<JsonCase> {};

TEST_P(TokenJsonTest, TakesTheMembers) {
    const JsonCase &c = GetParam();
    EXPECT_EQ(parse(c.text), c.result);
    EXPECT_STREQ(accessToken, c.token);
    EXPECT_STREQ(expiresIn, c.expires);
    const std::string out = console();
    if (c.line != nullptr) {
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
    if (c.absent != nullptr) {
        EXPECT_EQ(out.find(c.absent), std::string::npos) << out;
    }
}

const std::string kTok = kNewToken;

INSTANTIATE_TEST_SUITE_P(
    Json, TokenJsonTest,
    ::testing::Values(
        JsonCase{"member_twice_later_wins",
                 R"({"access_token":"first","expires_in":"1","access_token":")" + kTok + R"(","expires_in":"2"})",
                 0, kNewToken, "2", nullptr},
        JsonCase{"string_value_taken_as_key", R"({"list":["access_token",")" + kTok + R"("]})", 0, kNewToken,
                 "1234", "access_token: 28 characters\n\r"},
        JsonCase{"numeric_expires_in", R"({"expires_in":3599})", 0, kOldToken, "3599", nullptr},
        JsonCase{"object_value_copied_raw", R"({"access_token":{"a":[1,2]}})", 0, R"({"a":[1,2]})", "1234",
                 nullptr},
        JsonCase{"neither_member", R"({"token_type":"bearer"})", 0, kOldToken, "1234", nullptr},
        JsonCase{"text_after_the_object", R"({"a":"b"} {"access_token":"late"})", 0, kOldToken, "1234",
                 nullptr},
        JsonCase{"empty", "", -1, kOldToken, "1234", "Failed to initialize JSON parser\n\r"},
        JsonCase{"whitespace", " \t\r\n ", -1, kOldToken, "1234", "Failed to initialize JSON parser\n\r"},
        JsonCase{"unterminated_string", R"({"access_token":"abc)", -1, kOldToken, "1234",
                 "Failed to initialize JSON parser\n\r"},
        JsonCase{"token_over_28", R"({"access_token":")" + kTok + R"(X"})", -1, kOldToken, "1234",
                 "Access token over 28 characters, not taken\n\r"},
        // Nothing reads the lifetime: one too long is skipped and the token still taken.
        JsonCase{"expires_in_over_7", R"({"access_token":")" + kTok + R"(","expires_in":"12345678"})", 0,
                 kNewToken, "1234", "expires_in over 7 characters, not taken\n\r"},
        // A failed answer changes neither buffer, even where one member was good.
        // Not a string, but still sent as the header's text: no control byte in it either.
        JsonCase{"token_array_with_a_raw_control_byte", "{\"access_token\":[\"\x13SMS\"]}", -1, kOldToken, "1234",
                 "Access token holds a control character, not taken\n\r"},
        JsonCase{"good_lifetime_bad_token", R"({"expires_in":"60","access_token":"a\u0007b"})", -1,
                 kOldToken, "1234", "Access token holds a control character, not taken\n\r"},
        JsonCase{"key_over_199", R"({")" + std::string(300, 'k') + R"(":"v","expires_in":"9"})", 0, kOldToken,
                 "9", nullptr},
        JsonCase{"second_pass_fails_after_the_object", R"({"access_token":")" + kTok + R"("}})", JSMN_ERROR_INVAL,
                 kOldToken, "1234", "Failed to parse JSON tokens\n\r"},
        // Tokens left open by the failed pass (end -1) are not read.
        JsonCase{"second_pass_leaves_open_tokens", R"({"expires_in":"5"}[{"access_token":"x")", JSMN_ERROR_PART,
                 kOldToken, "1234", "Failed to parse JSON tokens\n\r", "end: -1"},
        JsonCase{"object_never_closed", R"({"access_token":")" + kTok + R"(")", JSMN_ERROR_PART, kOldToken,
                 "1234", "Failed to parse JSON tokens\n\r"}),
    gwtest::caseName);

// A nested answer: the object holding the token is not traced either.
TEST_F(GatewayTest, ContainerOfTheTokenIsNotTraced) {
    EXPECT_EQ(parse(R"({"data":{"access_token":")" + kTok + R"("}})"), 0);
    EXPECT_STREQ(accessToken, kNewToken);
    const std::string out = console();
    EXPECT_NE(out.find("Key: (47 characters, not shown)\n\r"), std::string::npos) << out;
}

TEST_F(GatewayTest, NoTokenAfterPowerUpStaysEmpty) {
    setToken("");
    EXPECT_EQ(parse(R"({"expires_in":"60"})"), 0);
    EXPECT_STREQ(accessToken, "");
}

TEST_F(GatewayTest, TokenArrayNotAllocated) {
    // 46 tokens need more than the console's own 256-byte buffer, which stays granted.
    std::string text = R"({"access_token":")" + kTok + R"(","expires_in":"1","pad":[0)";
    for (int i = 1; i < 40; ++i) text += "," + std::to_string(i);
    text += "]}";
    hostheap::refuse_from(46 * sizeof(jsmntok_t));
    const int result = parse(text);
    hostheap::refuse_from(0);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(console(), "Failed to allocate memory\n\r");
    EXPECT_STREQ(accessToken, kOldToken);
}

}  // namespace
