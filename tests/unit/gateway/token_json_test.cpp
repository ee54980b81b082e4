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
        // A string that reads "access_token" is no member: what follows it is not taken,
        // but the trace still shows it by its length only.
        JsonCase{"string_value_reading_access_token", R"({"list":["access_token",")" + kTok + R"("]})", 0,
                 kOldToken, "1234", "access_token: 28 characters\n\r"},
        JsonCase{"numeric_expires_in", R"({"expires_in":3599})", 0, kOldToken, "3599", nullptr},
        JsonCase{"object_value_not_taken", R"({"access_token":{"a":[1,2]}})", 0, kOldToken, "1234", nullptr},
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
        JsonCase{"token_array_with_a_raw_control_byte", "{\"access_token\":[\"\x13SMS\"]}", 0, kOldToken, "1234",
                 nullptr, "control character"},
        JsonCase{"good_lifetime_bad_token", R"({"expires_in":"60","access_token":"a\u0007b"})", -1,
                 kOldToken, "1234", "Access token holds a control character, not taken\n\r"},
        JsonCase{"key_over_199", R"({")" + std::string(300, 'k') + R"(":"v","expires_in":"9"})", 0, kOldToken,
                 "9", nullptr},
        JsonCase{"second_pass_fails_after_the_object", R"({"access_token":")" + kTok + R"("}})", JSMN_ERROR_INVAL,
                 kOldToken, "1234", "Failed to parse JSON tokens\n\r"},
        // Tokens left open by the failed pass (end -1) are not read.
        JsonCase{"second_pass_leaves_open_tokens", R"({"expires_in":"5"}[{"access_token":"x")", JSMN_ERROR_PART,
                 kOldToken, "1234", "Failed to parse JSON tokens\n\r", "end: -1"},
        // The pass fails before it hands out a token: not even token 0 is read.
        JsonCase{"closing_brace_first", R"(}{"access_token":"x"})", JSMN_ERROR_INVAL, kOldToken, "1234",
                 "Failed to parse JSON tokens\n\r"},
        JsonCase{"object_never_closed", R"({"access_token":")" + kTok + R"(")", JSMN_ERROR_PART, kOldToken,
                 "1234", "Failed to parse JSON tokens\n\r"}),
    gwtest::caseName);

// A nested answer: the object holding the token is not traced either, and a nested
// member is not the token.
TEST_F(GatewayTest, ContainerOfTheTokenIsNotTraced) {
    EXPECT_EQ(parse(R"({"data":{"access_token":")" + kTok + R"("}})"), 0);
    EXPECT_STREQ(accessToken, kOldToken);
    const std::string out = console();
    EXPECT_NE(out.find("Key: (47 characters, not shown)\n\r"), std::string::npos) << out;
}

// What the answer's text makes of the token and of the trace. Before, each of the
// inputs marked "was taken" sent its text as "Bearer ..." in place of the token, and
// each marked "was shown" printed its secret on the console.
struct TokenCase {
    const char *name;
    std::string text;
    const char *token;   // accessToken afterwards (kOldToken: none taken)
    std::vector<std::string> lines = {};  // printed, in any order
};

class TokenMemberTest : public GatewayTest, public ::testing::WithParamInterface<TokenCase> {};

// Texts no test value holds, so that any of them on the console is a leak.
const std::string kRefresh = "RefreshSecret0123456789";
const std::string kId = "IdSecret9876543210";

TEST_P(TokenMemberTest, TakesOnlyATopLevelStringMember) {
    const TokenCase &c = GetParam();
    bool taken = true;
    EXPECT_EQ(ParseJSONData(reinterpret_cast<const unsigned char *>(c.text.c_str()), &taken), 0);
    EXPECT_STREQ(accessToken, c.token);
    EXPECT_EQ(taken, std::string(c.token) != kOldToken);
    const std::string out = console();
    for (const std::string &line : c.lines) {
        EXPECT_NE(out.find(line), std::string::npos) << "missing \"" << line << "\" in:\n" << out;
    }
    for (const std::string &secret : {kRefresh, kId, std::string("Xsecret"), std::string("ClientS3cret")}) {
        EXPECT_EQ(out.find(secret), std::string::npos) << secret << " on the console:\n" << out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Members, TokenMemberTest,
    ::testing::Values(
        // Not the token (each was taken before).
        TokenCase{"array_of_name_and_value", R"(["access_token","Xsecret"])", kOldToken},
        // A hidden text that reads like a secret's name does not show as the next one's.
        TokenCase{"name_as_a_value", R"({"k":"access_token","Xsecret":"v"})", kOldToken,
                  {"access_token: 7 characters\n\r", "Key: (1 characters, not shown)\n\r"}},
        TokenCase{"nested_member", R"({"data":{"access_token":"Xsecret"}})", kOldToken},
        TokenCase{"null", R"({"access_token":null})", kOldToken},
        TokenCase{"true", R"({"access_token":true})", kOldToken},
        TokenCase{"empty_object", R"({"access_token":{}})", kOldToken},
        TokenCase{"number", R"({"access_token":1e5})", kOldToken},
        TokenCase{"unquoted_name", R"({access_token:"Xsecret"})", kOldToken},
        TokenCase{"name_without_colon", R"({"access_token" "Xsecret"})", kOldToken},
        TokenCase{"name_in_another_case", R"({"Access_Token":"Xsecret"})", kOldToken},
        // The token, however the answer writes it.
        TokenCase{"escaped_name", R"({"access\u005ftoken":")" + kTok + R"("})", kNewToken,
                  {"Key: access\\u005ftoken\n\r", "access\\u005ftoken: 28 characters\n\r"}},
        TokenCase{"blanks_around_the_colon", "{ \"access_token\" \t:\n \"" + kTok + "\" }", kNewToken},
        TokenCase{"after_a_nested_decoy", R"({"data":{"access_token":"Xsecret"},"access_token":")" + kTok + R"("})",
                  kNewToken},
        TokenCase{"later_literal_keeps_the_string", R"({"access_token":")" + kTok + R"(","access_token":null})",
                  kNewToken},
        // Secret-like members in the trace by their length only (each was shown before).
        TokenCase{"refresh_and_id_token",
                  R"({"access_token":")" + kTok + R"(","refresh_token":")" + kRefresh + R"(","id_token":")" + kId +
                      R"("})",
                  kNewToken,
                  {"access_token: 28 characters\n\r", "Key: refresh_token\n\r", "refresh_token: 23 characters\n\r",
                   "id_token: 18 characters\n\r"}},
        TokenCase{"secret_and_camel_case", R"({"client_secret":"ClientS3cret","idToken":")" + kId + R"("})",
                  kOldToken, {"client_secret: 12 characters\n\r", "idToken: 18 characters\n\r"}},
        TokenCase{"escaped_secret_name", R"({"refresh\u005ftoken":")" + kRefresh + R"("})", kOldToken,
                  {"refresh\\u005ftoken: 23 characters\n\r"}},
        TokenCase{"secret_object", R"({"refresh_token":{"v":")" + kRefresh + R"("},"n":1})", kOldToken,
                  {"refresh_token: 31 characters\n\r", "Key: (23 characters, not shown)\n\r", "Key: n\n\r"}},
        TokenCase{"other_members_still_shown", R"({"token_type":"bearer","scope":"SMS"})", kOldToken,
                  {"Key: bearer\n\r", "Key: SMS\n\r"}}),
    gwtest::caseName);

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
