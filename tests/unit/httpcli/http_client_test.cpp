// The HTTP client against a scripted peer: bytes on the wire, connect failures, and
// how responses (good, malformed, hostile, cut) are read.
#include "http_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "client_test_support.h"
#include "fake_netproc/sockets.h"

namespace {

using namespace std::string_literals;
using fakenp::sockets::End;
using fakenp::sockets::Op;

// The empty braces zero whatever is not set here, so HTTPCli_setSecureParams gets no stray bytes.
// "/cert/orv.crt" is 13 characters, 14 with its NUL, and so fits the sixteen bytes of cafile.
HTTPCli_SecureParams gatewayParams() {
    HTTPCli_SecureParams p{};
    p.method = SL_SO_SEC_METHOD_TLSV1_2;
    p.mask = SL_SEC_MASK_TLS_RSA_WITH_AES_256_CBC_SHA;
    std::strcpy(p.cafile, "/cert/orv.crt");
    return p;
}

// Splits text into pieces of n bytes: the worst a network can do to a parser.
std::vector<std::string> pieces(const std::string &text, size_t n) {
    std::vector<std::string> out;
    // substr shortens the last piece by itself: 10 characters with n = 3 give pieces of 3, 3, 3
    // and 1. n must not be 0, or i would never advance; an empty text gives no pieces at all.
    for (size_t i = 0; i < text.size(); i += n) out.push_back(text.substr(i, n));
    return out;
}

// The state expected after a failed connect and after a destruct: no socket, nothing buffered, no
// body pending and both field lists forgotten. The members are compared one by one because a
// memcmp would also compare padding.
bool constructedState(const HTTPCli_Struct &c) {
    return c.sd == -1 && c.flags == 0 && c.rbufLen == 0 && c.rbufPos == 0 && c.bodyLen == 0 &&
           c.fields == nullptr && c.respFields == nullptr;
}

// SetUp and TearDown bracket each test with a fresh client and a count of leaked sockets. Tests
// that run a table of cases against cli repeat fakenp::reset() and the construct for each case,
// but not resetClientLibrary(): TLS parameters, server name and deadline set by one case are still
// there for the next unless the case sets them again.
class HttpClient : public ::testing::Test {
protected:
    void SetUp() override {
        resetClientLibrary();
        std::memset(&cli, 0xa5, sizeof cli); // construct must not rely on zeroed memory
        HTTPCli_construct(&cli);
    }
    void TearDown() override {
        // The destruct comes before the counts, so a test may end while still connected. What is
        // then still open was lost by the client, and a bad close means that a socket was closed
        // once too often or never belonged to it.
        HTTPCli_destruct(&cli);
        EXPECT_EQ(fakenp::sockets::open_sockets(), 0);
        EXPECT_EQ(fakenp::bad_closes(), 0);
    }

    // A plain connection whose peer answers with the given pieces.
    void serve(std::vector<std::string> answer, End end = End::Close) {
        fakenp::sockets::script(std::move(answer), end);
        // Flags of 0 ask for a connection without TLS. A failed ASSERT leaves only this helper,
        // not the test that called it, so the test would run on with an unconnected client and
        // report further failures.
        ASSERT_EQ(HTTPCli_connect(&cli, gatewayAddress(), 0, nullptr), 0);
    }

    HTTPCli_Struct cli;
};

// ---- request bytes on the wire ---------------------------------------------

// Before, every line and then the body went out in a send of its own (one TLS record
// each: 5 for the token request, 8 for the SMS request); now a request goes in one
// send, byte for byte the same, and a bigger one in as few as its size allows.
TEST_F(HttpClient, RequestGoesOutInOneSend) {
    const std::string body = "{\"to\":\"0412345678\", \"body\":\"Knock, knock!\"}";
    // The length is also written out by hand below, as the "43" of Content-Length and as the count
    // given to HTTPCli_sendRequestBody. This check keeps those in step with the text.
    ASSERT_EQ(body.size(), 43u);
    // A field list ends at the entry whose name is nullptr; it carries no count, so the end marker
    // must not be left out.
    HTTPCli_Field getFields[] = {
        {"Host", "sms.example.com"}, {"Accept", "*/*"}, {"Content-Length", "0"}, {nullptr, nullptr}};
    HTTPCli_Field postFields[] = {{"Host", "sms.example.com"},
                                  {"Accept", "*/*"},
                                  {"Content-Type", "application/json"},
                                  {"Authorization", "Bearer abc"},
                                  {nullptr, nullptr}};
    const std::string big(200, 'b');
    HTTPCli_Field bigFields[] = {{"X-1", big.c_str()}, {"X-2", big.c_str()}, {"X-3", big.c_str()}, {nullptr, nullptr}};
    const std::string bigLine = "X-1: " + big + "\r\n";
    const std::string largeBody(1000, 'z');
    const std::string postHead = "POST /v1/sms/messages HTTP/1.1\r\nHost: sms.example.com\r\nAccept: */*\r\n"
                                 "Content-Type: application/json\r\nAuthorization: Bearer abc\r\n";
    // One string in wire stands for one send. Comparing the whole vector therefore checks where
    // the sends are divided as well as the bytes in them.
    struct Case {
        const char *name;
        std::function<void(HTTPCli_Handle)> run;
        std::vector<std::string> wire;
    };
    const Case cases[] = {
        {"GET, three fields, end of header",
         [&](HTTPCli_Handle c) {
             HTTPCli_setRequestFields(c, getFields);
             // The last argument tells whether the header stays open. With false the client adds
             // the blank line and sends; with true it waits for more fields.
             EXPECT_EQ(HTTPCli_sendRequest(c, "GET", "/v1/oauth/token?a=b", false), 0);
         },
         {"GET /v1/oauth/token?a=b HTTP/1.1\r\nHost: sms.example.com\r\nAccept: */*\r\nContent-Length: 0\r\n\r\n"}},
        {"POST, header left open, last field, body",
         [&](HTTPCli_Handle c) {
             HTTPCli_setRequestFields(c, postFields);
             EXPECT_EQ(HTTPCli_sendRequest(c, "POST", "/v1/sms/messages", true), 0);
             // The true marks the last field and ends the header, which would normally send it. As
             // this field announces a body, the 149 bytes of header wait and leave together with
             // the 43 of the body, 192 bytes in one send.
             EXPECT_EQ(HTTPCli_sendField(c, "Content-Length", "43", true), 0);
             EXPECT_EQ(fakenp::sockets::sends().size(), 0u) << "the header waits for its announced body";
             EXPECT_EQ(HTTPCli_sendRequestBody(c, body.data(), 43), 0);
         },
         {postHead + "Content-Length: 43\r\n\r\n" + body}},
        {"an announced body that does not fit goes on its own",
         [&](HTTPCli_Handle c) {
             HTTPCli_setRequestFields(c, postFields);
             EXPECT_EQ(HTTPCli_sendRequest(c, "POST", "/v1/sms/messages", true), 0);
             EXPECT_EQ(HTTPCli_sendField(c, "content-length", "1000", true), 0);
             // The header is 127 + 24 = 151 bytes, and 1000 more do not fit behind it. The header
             // then goes out first and the body follows in a send of its own, so the order on the
             // wire stays right.
             EXPECT_EQ(HTTPCli_sendRequestBody(c, largeBody.data(), 1000), 0);
         },
         {postHead + "content-length: 1000\r\n\r\n", largeBody}},
        {"a header over the buffer goes in pieces of whole lines",
         [&](HTTPCli_Handle c) {
             HTTPCli_setRequestFields(c, bigFields);
             EXPECT_EQ(HTTPCli_sendRequest(c, "GET", "/", false), 0);
         },
         {"GET / HTTP/1.1\r\n" + bigLine + "X-2: " + big + "\r\n", "X-3: " + big + "\r\n\r\n"}},
        {"a header left open goes out before the answer is read",
         [&](HTTPCli_Handle c) {
             // Nothing here ends the header, so the expected bytes have no blank line. Asking for
             // the status is what pushes the waiting lines out; without that the client would wait
             // for an answer to a request it still holds. The empty value leaves "X-A: " with its
             // blank.
             EXPECT_EQ(HTTPCli_sendRequest(c, "GET", "/", true), 0);
             EXPECT_EQ(HTTPCli_sendField(c, "X-A", "", false), 0);
             EXPECT_EQ(fakenp::sockets::sends().size(), 0u);
             EXPECT_EQ(HTTPCli_getResponseStatus(c), 204);
         },
         {"GET / HTTP/1.1\r\nX-A: \r\n"}},
        {"a body without a header of this client",
         [&](HTTPCli_Handle c) { EXPECT_EQ(HTTPCli_sendRequestBody(c, body.data(), 43), 0); }, {body}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The reset also clears the list of sends, so each case is compared with its own sends
        // only.
        fakenp::reset();
        HTTPCli_construct(&cli);
        // The case that leaves its header open reads a status, so a 204 is ready for it. The peer
        // then stays silent and does not close, which keeps an end of connection out of the cases
        // that only write.
        fakenp::sockets::script({"HTTP/1.1 204 No Content\r\n\r\n"}, End::Silence);
        ASSERT_EQ(HTTPCli_connect(&cli, gatewayAddress(), 0, nullptr), 0);
        c.run(&cli);
        EXPECT_EQ(fakenp::sockets::sends(), c.wire);
        // The socket must be given back here, because the next round constructs over cli and its
        // descriptor would be lost.
        HTTPCli_disconnect(&cli);
    }
}

// A request not yet sent belongs to its connection: a disconnect drops it, and another
// client's request sends it first.
TEST_F(HttpClient, AnUnsentRequestStaysWithItsConnection) {
    serve({});
    EXPECT_EQ(HTTPCli_sendRequest(&cli, "POST", "/a", true), 0);
    EXPECT_FALSE(HTTPCli_canSendAgain(&cli)) << "a request is still being written";
    HTTPCli_disconnect(&cli);
    EXPECT_TRUE(fakenp::sockets::sends().empty());

    // The dropped "/a" must not turn up on this new connection either: the list of sends checked
    // below starts with "/first".
    serve({});
    HTTPCli_Struct other;
    HTTPCli_construct(&other);
    fakenp::sockets::script({});
    ASSERT_EQ(HTTPCli_connect(&other, gatewayAddress(), 0, nullptr), 0);
    EXPECT_EQ(HTTPCli_sendRequest(&cli, "POST", "/first", true), 0);
    // The other client's request is complete and goes out at once, but the open one is sent ahead
    // of it, as far as it was written. That is why "POST /first" has no blank line in the expected
    // list, which holds the sends of both sockets in order.
    EXPECT_EQ(HTTPCli_sendRequest(&other, "GET", "/second", false), 0);
    EXPECT_EQ(fakenp::sockets::sends(),
              (std::vector<std::string>{"POST /first HTTP/1.1\r\n", "GET /second HTTP/1.1\r\n\r\n"}));
    // other is a local that the fixture knows nothing about. Without this destruct its socket
    // would still be open when TearDown counts.
    HTTPCli_destruct(&other);
}

TEST_F(HttpClient, RequestIsSentWholeAcrossPartialSends) {
    serve({});
    HTTPCli_Field fields[] = {{"Host", "h"}, {"Accept", "*/*"}, {nullptr, nullptr}};
    HTTPCli_setRequestFields(&cli, fields);
    // Only one send is cut short, to 3 bytes. The request has 16 + 9 + 13 + 2 = 40 bytes, so the
    // client has to go on with the remaining 37 in a second send, starting at the fourth byte and
    // not at the first.
    fakenp::sockets::limit_send(3, 1);
    EXPECT_EQ(HTTPCli_sendRequest(&cli, "GET", "/", false), 0);
    EXPECT_EQ(fakenp::sockets::sent(), "GET / HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\n");
    EXPECT_EQ(fakenp::sockets::sends().size(), 2u);
}

TEST_F(HttpClient, BodyIsSentWholeAcrossPartialSends) {
    serve({});
    std::string body(1000, '\0');
    // The pattern holds NUL bytes, at 0, 256, 512 and 768, so a body handled as a C string would
    // come out short. Neighbouring pieces differ, which shows a piece that was sent twice or left
    // out.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
    // Here the limit holds for each send: 1000 bytes at 64 a time are 15 full sends, 960 bytes,
    // and a last one of 40, hence the 16 below.
    fakenp::sockets::limit_send(64);
    EXPECT_EQ(HTTPCli_sendRequestBody(&cli, body.data(), static_cast<int>(body.size())), 0);
    EXPECT_EQ(fakenp::sockets::sent(), body);
    EXPECT_EQ(fakenp::sockets::sends().size(), 16u);
}

TEST_F(HttpClient, OverlongOrUnsafeLinesAreRefusedAndNothingOfTheRequestIsSent) {
    // A line counts as sent, CR LF included: 254 characters of text is the most.
    const std::string fits(254 - std::strlen("GET  HTTP/1.1"), 'a');
    // "GET  HTTP/1.1" is 13 characters, so fits has 241. Its request line is 254 characters, 256
    // with CR LF; this one is a single byte longer and must be refused.
    const std::string over = fits + "a";
    const std::string longValue(300, 'v');
    // The request line and Host are fine and are taken before the long field is met. The refusal
    // must drop them too: half a request on the wire would leave the peer waiting and spoil what
    // follows on the connection.
    HTTPCli_Field longField[] = {{"Host", "h"}, {"X-Long", longValue.c_str()}, {nullptr, nullptr}};
    // Written out as it is, this value would end its line at the CR LF, and the peer would read
    // X-Evil as a field of its own. The client refuses such a line and does not try to repair it.
    HTTPCli_Field injected[] = {{"Authorization", "Bearer x\r\nX-Evil: 1"}, {nullptr, nullptr}};
    struct Case {
        const char *name;
        std::function<int(HTTPCli_Handle)> run;
        int expect;
        size_t sends;
    };
    const Case cases[] = {
        {"request line of 256 fits", [&](HTTPCli_Handle c) { return HTTPCli_sendRequest(c, "GET", fits.c_str(), false); }, 0, 1},
        {"request line of 257", [&](HTTPCli_Handle c) { return HTTPCli_sendRequest(c, "GET", over.c_str(), false); }, HTTPCli_ESENDBUFSMALL, 0},
        {"a long field after a good request line",
         [&](HTTPCli_Handle c) {
             HTTPCli_setRequestFields(c, longField);
             return HTTPCli_sendRequest(c, "GET", "/", false);
         },
         HTTPCli_ESENDBUFSMALL, 0},
        {"sendField over the bound", [&](HTTPCli_Handle c) { return HTTPCli_sendField(c, "X-Long", longValue.c_str(), true); }, HTTPCli_ESENDBUFSMALL, 0},
        {"a CR LF in a value",
         [&](HTTPCli_Handle c) {
             HTTPCli_setRequestFields(c, injected);
             return HTTPCli_sendRequest(c, "POST", "/", true);
         },
         HTTPCli_ELINEINVALID, 0},
        {"a LF in the target", [&](HTTPCli_Handle c) { return HTTPCli_sendRequest(c, "GET", "/\nHost: x", false); }, HTTPCli_ELINEINVALID, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fakenp::reset();
        HTTPCli_construct(&cli);
        ASSERT_EQ(HTTPCli_connect(&cli, gatewayAddress(), 0, nullptr), 0);
        EXPECT_EQ(c.run(&cli), c.expect);
        EXPECT_EQ(fakenp::sockets::sends().size(), c.sends);
        if (c.sends == 1) {
            // The line itself is 256 bytes; the blank line that ends the header adds 2 and does
            // not count towards the limit of a line.
            EXPECT_EQ(fakenp::sockets::sends()[0].size(), 256u + 2u);  // and the end of the header
        }
        HTTPCli_disconnect(&cli);
    }
}

TEST_F(HttpClient, SendFailuresGive103) {
    HTTPCli_Field fields[] = {{"Host", "h"}, {"Accept", "*/*"}, {nullptr, nullptr}};
    struct Case {
        const char *name;
        // arrange runs after the connect, so that the fault meets the send of the request. The
        // fakenp::reset() of the next round removes it again.
        std::function<void()> arrange;
        bool connect;
    };
    const Case cases[] = {
        {"not connected", [] {}, false},
        {"the send fails", [] { fakenp::sockets::fail(Op::Send, SL_ECONNRESET, 1); }, true},
        {"the send takes nothing", [] { fakenp::sockets::limit_send(0, 1); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fakenp::reset();
        HTTPCli_construct(&cli);
        if (c.connect) {
            ASSERT_EQ(HTTPCli_connect(&cli, gatewayAddress(), 0, nullptr), 0);
        }
        c.arrange();
        HTTPCli_setRequestFields(&cli, fields);
        EXPECT_EQ(HTTPCli_sendRequest(&cli, "GET", "/", false), HTTPCli_ESENDFAILURE);
        HTTPCli_disconnect(&cli);
    }
    // The loop left cli disconnected, so these two calls show that a field and a body also need a
    // connection, not only a request line.
    EXPECT_EQ(HTTPCli_sendField(&cli, "A", "b", true), HTTPCli_ESENDFAILURE);
    EXPECT_EQ(HTTPCli_sendRequestBody(&cli, "abc", 3), HTTPCli_ESENDFAILURE);
    serve({});
    fakenp::sockets::fail(Op::Send, SL_ECONNRESET, 0);
    EXPECT_EQ(HTTPCli_sendRequestBody(&cli, "abc", 3), HTTPCli_ESENDFAILURE);
}

// ---- connecting -------------------------------------------------------------

TEST_F(HttpClient, TlsConnectSetsTheParametersTheTimeOutAndTheServerName) {
    HTTPCli_SecureParams p = gatewayParams();
    HTTPCli_setSecureParams(&p);
    // Wiped before the connect, so the options checked below can only come from the library's own
    // copy.
    std::memset(&p, 0, sizeof p); // the library keeps its own copy
    ASSERT_EQ(HTTPCli_setServerName("sms.example.com"), 0);
    ASSERT_EQ(HTTPCli_connect(&cli, gatewayAddress(), HTTPCli_TYPE_TLS, nullptr), 0);

    ASSERT_EQ(fakenp::sockets::sockets().size(), 1u);
    const auto s = fakenp::sockets::sockets()[0];
    EXPECT_EQ(s.domain, SL_AF_INET);
    EXPECT_EQ(s.type, SL_SOCK_STREAM);
    EXPECT_EQ(s.protocol, SL_SEC_SOCKET);
    // The descriptor kept in the client must be the one the processor returned for this socket, as
    // later sends, receives and the close go through it.
    EXPECT_EQ(cli.sd, s.result);

    const uint32_t mask = SL_SEC_MASK_TLS_RSA_WITH_AES_256_CBC_SHA;
    // The time-out is written as a number on purpose here, while later tests compare with
    // HTTPCli_RECV_TIMEOUT_S. A changed default therefore shows in this test.
    const SlTimeval_t tenSeconds{10, 0};
    // Both order and bytes are checked. The values are what was handed to the processor: one byte
    // for the method, the four bytes of the mask in host order, the two names without a closing
    // NUL, and the whole time-value structure.
    const std::vector<std::pair<int16_t, std::string>> expected = {
        {SL_SO_SECMETHOD, std::string(1, SL_SO_SEC_METHOD_TLSV1_2)},
        {SL_SO_SECURE_MASK, std::string(reinterpret_cast<const char *>(&mask), 4)},
        {SL_SO_SECURE_FILES_CA_FILE_NAME, "/cert/orv.crt"},
        {SL_SO_SECURE_DOMAIN_NAME, "sms.example.com"},
        {SL_SO_RCVTIMEO, std::string(reinterpret_cast<const char *>(&tenSeconds), sizeof tenSeconds)},
    };
    const auto options = fakenp::sockets::options();
    // Must be an ASSERT: the loop below indexes options by the expected count and would read past
    // the end of a shorter list.
    ASSERT_EQ(options.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(options[i].level, SL_SOL_SOCKET);
        EXPECT_EQ(options[i].name, expected[i].first) << i;
        EXPECT_EQ(options[i].value, expected[i].second) << i;
    }
    EXPECT_EQ(fakenp::sockets::calls(Op::Connect), 1);
    ASSERT_TRUE(fakenp::sockets::connected_to().has_value());
    const SlSockAddrIn_t to = *fakenp::sockets::connected_to();
    EXPECT_EQ(std::memcmp(&to, gatewayAddress(), sizeof to), 0);
}

TEST_F(HttpClient, PlainConnectSetsOnlyTheTimeOut) {
    HTTPCli_SecureParams p = gatewayParams();
    // The TLS parameters are set although the connection is plain. They belong to the library, not
    // to the connection, and must be applied only when HTTPCli_TYPE_TLS is given.
    HTTPCli_setSecureParams(&p);
    ASSERT_EQ(HTTPCli_connect(&cli, gatewayAddress(), 0, nullptr), 0);
    EXPECT_EQ(fakenp::sockets::sockets()[0].protocol, SL_IPPROTO_TCP);
    ASSERT_EQ(fakenp::sockets::options().size(), 1u);
    EXPECT_EQ(fakenp::sockets::options()[0].name, SL_SO_RCVTIMEO);
}

TEST_F(HttpClient, CaFileNameIsHandedOnWithinItsSixteenBytes) {
    HTTPCli_SecureParams p = gatewayParams();
    // The name is exactly 16 characters, so it fills the field and leaves no room for a NUL. The
    // client has to stop at the size of the field, not look for a terminator.
    std::memcpy(p.cafile, "/cert/digicert.c", 16); // no NUL anywhere in the field
    // Something readable in another field of the structure: a read that ran out of cafile and into
    // this one would make the file name longer and fail the comparison.
    std::strcpy(p.privkey, "KEY");
    HTTPCli_setSecureParams(&p);
    ASSERT_EQ(HTTPCli_connect(&cli, gatewayAddress(), HTTPCli_TYPE_TLS, nullptr), 0);
    EXPECT_EQ(fakenp::sockets::option(SL_SO_SECURE_FILES_CA_FILE_NAME), "/cert/digicert.c");
}

TEST_F(HttpClient, FailedConnectLeavesNoSocketAndAConstructedObject) {
    struct Case {
        const char *name;
        std::function<void()> arrange;
        int expect;
    };
    const Case cases[] = {
        {"no socket", [] { fakenp::sockets::fail(Op::Socket, SL_ENSOCK); }, HTTPCli_ESOCKETFAILURE},
        {"method refused", [] { fakenp::sockets::refuse_option(SL_SO_SECMETHOD); }, HTTPCli_ESECURITYFAILURE},
        {"mask refused", [] { fakenp::sockets::refuse_option(SL_SO_SECURE_MASK); }, HTTPCli_ESECURITYFAILURE},
        {"CA file refused", [] { fakenp::sockets::refuse_option(SL_SO_SECURE_FILES_CA_FILE_NAME, SL_ESECBADCAFILE); }, HTTPCli_ESECURITYFAILURE},
        {"server name refused", [] { fakenp::sockets::refuse_option(SL_SO_SECURE_DOMAIN_NAME); }, HTTPCli_ESECURITYFAILURE},
        {"server name was too long", [] { EXPECT_EQ(HTTPCli_setServerName(std::string(64, 'n').c_str()), HTTPCli_ENAMETOOLONG); }, HTTPCli_ESECURITYFAILURE},
        {"connect refused", [] { fakenp::sockets::fail(Op::Connect, SL_ECONNREFUSED); }, HTTPCli_ECONNECTFAILURE},
        {"handshake fails", [] { fakenp::sockets::fail(Op::Connect, SL_ESECNOTTRUSTED); }, HTTPCli_ECONNECTFAILURE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fakenp::reset();
        HTTPCli_SecureParams p = gatewayParams();
        HTTPCli_setSecureParams(&p);
        ASSERT_EQ(HTTPCli_setServerName("sms.example.com"), 0);
        HTTPCli_construct(&cli);
        // arrange has to come after the valid server name is set, because one case replaces that
        // name with an overlong one, and the other order would undo it.
        c.arrange();
        EXPECT_EQ(HTTPCli_connect(&cli, gatewayAddress(), HTTPCli_TYPE_TLS, nullptr), c.expect);
        EXPECT_EQ(fakenp::sockets::open_sockets(), 0);
        EXPECT_TRUE(constructedState(cli));
        // Later requests find no connection; cleaning up is harmless.
        EXPECT_EQ(HTTPCli_sendRequest(&cli, "GET", "/", false), HTTPCli_ESENDFAILURE);
        EXPECT_LT(HTTPCli_getResponseStatus(&cli), 0);
        // The failed connect has already closed its socket. Both calls must see that there is none
        // left; closing the old descriptor again would be counted by bad_closes().
        HTTPCli_disconnect(&cli);
        HTTPCli_destruct(&cli);
        EXPECT_EQ(fakenp::bad_closes(), 0);
    }
    // The other side of the bound: 63 characters are still accepted.
    EXPECT_EQ(HTTPCli_setServerName(std::string(63, 'n').c_str()), 0);
}

TEST_F(HttpClient, NoSocketOutlivesTheObject) {
    serve({});
    const int16_t first = cli.sd;
    // The client closes the first socket before it takes the second. Simply overwriting cli.sd
    // would leave two open, and the first could no longer be reached.
    serve({}); // a second connect on the same object
    EXPECT_EQ(fakenp::sockets::open_sockets(), 1);
    EXPECT_GE(cli.sd, 0);
    (void)first;
    HTTPCli_destruct(&cli); // without a disconnect
    EXPECT_EQ(fakenp::sockets::open_sockets(), 0);
    EXPECT_TRUE(constructedState(cli));
}

// ---- status line ----------------------------------------------------------

TEST_F(HttpClient, StatusLine) {
    // With the 13 characters in front of it the reason phrase passes HTTPCli_RESP_LINE_MAX,
    // although the line does end with CR LF. The code 200 was readable by then, but an overlong
    // line is still an error.
    const std::string longReason = "HTTP/1.1 200 " + std::string(HTTPCli_RESP_LINE_MAX, 'r') + "\r\n";
    struct Case {
        const char *name;
        std::vector<std::string> answer;
        End end;
        int expect;
    };
    // Three kinds of failure are told apart. A start other than HTTP/1.0 or HTTP/1.1 in these
    // cases gives ESTATUSINVALID, a known version with a code that is not exactly three digits
    // gives ERESPONSEINVALID, and a line that stops arriving gives ERECVFAILURE, whether the peer
    // closed, failed or fell silent.
    const Case cases[] = {
        {"200", {"HTTP/1.1 200 OK\r\n"}, End::Close, 200},
        {"1.0, 404", {"HTTP/1.0 404 Not Found\r\n"}, End::Close, 404},
        {"no reason phrase", {"HTTP/1.1 401\r\n"}, End::Close, 401},
        {"bare LF", {"HTTP/1.1 503 Busy\n"}, End::Close, 503},
        {"one byte a piece", pieces("HTTP/1.1 201 Created\r\n", 1), End::Close, 201},
        {"HTTP/2", {"HTTP/2 200\r\n"}, End::Close, HTTPCli_ESTATUSINVALID},
        {"ICY", {"ICY 200 OK\r\n"}, End::Close, HTTPCli_ESTATUSINVALID},
        {"garbage", {"\x16\x03\x01\x02\x00garbage\r\n"}, End::Close, HTTPCli_ESTATUSINVALID},
        {"lower-case version", {"http/1.1 200 OK\r\n"}, End::Close, HTTPCli_ESTATUSINVALID},
        {"code not digits", {"HTTP/1.1 2x0 OK\r\n"}, End::Close, HTTPCli_ERESPONSEINVALID},
        {"code of two digits", {"HTTP/1.1 20 OK\r\n"}, End::Close, HTTPCli_ERESPONSEINVALID},
        {"code of four digits", {"HTTP/1.1 2000 OK\r\n"}, End::Close, HTTPCli_ERESPONSEINVALID},
        {"reason phrase never ends", {longReason}, End::Close, HTTPCli_ELINETOOLONG},
        {"closed at once", {}, End::Close, HTTPCli_ERECVFAILURE},
        {"closed in the line", {"HTTP/1.1 20"}, End::Close, HTTPCli_ERECVFAILURE},
        {"receive error", {"HTTP/1."}, End::Error, HTTPCli_ERECVFAILURE},
        {"silent server", {}, End::Silence, HTTPCli_ERECVFAILURE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fakenp::reset();
        HTTPCli_construct(&cli);
        serve(c.answer, c.end);
        EXPECT_EQ(HTTPCli_getResponseStatus(&cli), c.expect);
        HTTPCli_disconnect(&cli);
    }
    EXPECT_EQ(HTTPCli_getResponseStatus(&cli), HTTPCli_ERECVFAILURE) << "not connected";
}

// ---- header fields ---------------------------------------------------------

struct FieldResult {
    // The position of the name in the filter list, or a negative code: the end of the header or an
    // error. value is filled only for a position.
    int id;
    std::string value;
    // Set when the value did not fit and was cut, not when further fields follow.
    bool more;
    bool operator==(const FieldResult &) const = default;
};

// Lets googletest print a differing list of results in readable form instead of as raw bytes.
std::ostream &operator<<(std::ostream &os, const FieldResult &r) {
    return os << "{" << r.id << ", \"" << r.value << "\", " << r.more << "}";
}

// Reads fields until the end of the header or an error (at most 20 calls).
std::vector<FieldResult> readFields(HTTPCli_Handle cli, int len) {
    std::vector<FieldResult> out;
    // One byte more than the client is told about. The 'Z' in it must survive each call, which
    // shows a terminator written one place too far.
    std::vector<char> buf(static_cast<size_t>(len) + 1, 'Z');
    for (int i = 0; i < 20; ++i) {
        bool more = false;
        const int id = HTTPCli_getResponseField(cli, buf.data(), len, &more);
        EXPECT_EQ(buf[static_cast<size_t>(len)], 'Z') << "written past len";
        out.push_back({id, id >= 0 ? std::string(buf.data()) : std::string(), more});
        // The end of the header is a negative code as well, so this stops at the end and at errors
        // alike, and the last entry of the list tells which it was.
        if (id < 0) break;
    }
    return out;
}

TEST_F(HttpClient, HeaderFieldsAreFilteredByNameInAnyCase) {
    const std::string header =
        "HTTP/1.1 200 OK\r\n"
        "Date: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
        "content-TYPE:   application/json; charset=utf-8  \r\n"
        "X-Content-Length: 1\r\n"
        "Content-Lengthy: 2\r\n"
        "Content: 3\r\n"
        "not a field line\r\n"
        "CONNECTION:\tclose\r\n"
        "Content-Length:7\r\n"
        "\r\n"
        "payload";
    // The ids follow the filter list, not the order of arrival: Content-Type comes first on the
    // wire but is third in the list, so its id is 2. Names that merely begin or end like a listed
    // one, and the line without a colon, are passed over. Blanks around a value are removed.
    const std::vector<FieldResult> expected = {
        {2, "application/json; charset=utf-8", false},
        {1, "close", false},
        {0, "7", false},
        {HTTPCli_FIELD_ID_END, "", false},
    };
    // Pieces of 1, 3 and 17 bytes cut names, values and CR LF pairs at different places; the last
    // size delivers all at once. The result must not depend on it.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{17}, header.size()}) {
        SCOPED_TRACE(piece);
        fakenp::reset();
        HTTPCli_construct(&cli);
        serve(pieces(header, piece));
        const char *filter[] = {"Content-Length", "Connection", "Content-Type", nullptr};
        EXPECT_EQ(HTTPCli_setResponseFields(&cli, filter), nullptr);
        ASSERT_EQ(HTTPCli_getResponseStatus(&cli), 200);
        EXPECT_EQ(readFields(&cli, 64), expected);
        bool more = false;
        char again[16];
        EXPECT_EQ(HTTPCli_getResponseField(&cli, again, 16, &more), HTTPCli_FIELD_ID_END)
            << "the end repeats; the body is not read as header";
        // The zeroed buffer supplies the NUL that EXPECT_STREQ needs behind the 7 bytes of the
        // body.
        char body[16] = {};
        EXPECT_EQ(HTTPCli_readResponseBody(&cli, body, 16, &more), 7);
        EXPECT_STREQ(body, "payload");
        HTTPCli_disconnect(&cli);
    }
}

TEST_F(HttpClient, FilterListIsReplacedOrKept) {
    serve({"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"});
    const char *first[] = {"Connection", nullptr};
    const char *second[] = {"Content-Type", "Connection", nullptr};
    HTTPCli_setResponseFields(&cli, first);
    // Each call returns the list that was current before it, which is how the replacement is seen.
    // Passing nullptr is therefore also a way to ask for the list without changing it.
    EXPECT_EQ(HTTPCli_setResponseFields(&cli, second), first);
    EXPECT_EQ(HTTPCli_setResponseFields(&cli, nullptr), second);
    EXPECT_EQ(HTTPCli_setResponseFields(&cli, nullptr), second) << "NULL keeps the current";
    ASSERT_EQ(HTTPCli_getResponseStatus(&cli), 200);
    // Connection has id 1, its place in second; in first it would have been 0.
    EXPECT_EQ(readFields(&cli, 16), (std::vector<FieldResult>{{1, "close", false}, {HTTPCli_FIELD_ID_END, "", false}}));
}

TEST_F(HttpClient, HostileOrOversizedHeaders) {
    const std::string longUnlisted = "Set-Cookie: " + std::string(3000, 'c') + "\r\n";
    const std::string longName = std::string(3000, 'N') + ": v\r\n";
    // No line end at all, and more than HTTPCli_RESP_LINE_MAX bytes. The client has to give up by
    // its own bound and not keep reading until a CR LF arrives.
    const std::string neverEnds = "X-Flood: " + std::string(HTTPCli_RESP_LINE_MAX + 10, 'f');
    // Each line is only 22 bytes, so the bound on a single line is never met. It is the total over
    // HTTPCli_RESP_HEADER_MAX that ends the reading, with the same error code.
    std::string manyLines;
    while (manyLines.size() <= HTTPCli_RESP_HEADER_MAX) manyLines += "X-Filler: 0123456789\r\n";
    struct Case {
        const char *name;
        std::string header; // after the status line
        int len;
        std::vector<FieldResult> expect;
    };
    const std::vector<Case> cases = {
        {"value longer than the buffer is cut, its line consumed",
         "Connection: " + std::string(40, 'k') + "\r\nContent-Type: text/plain\r\n\r\n", 16,
         {{1, std::string(15, 'k'), true}, {2, "text/plain", false}, {HTTPCli_FIELD_ID_END, "", false}}},
        {"value of len - 1 characters fits", "Connection: " + std::string(15, 'k') + "\r\n\r\n", 16,
         {{1, std::string(15, 'k'), false}, {HTTPCli_FIELD_ID_END, "", false}}},
        {"blanks past the buffer do not cut", "Connection: " + std::string(15, 'k') + "      \r\n\r\n", 16,
         {{1, std::string(15, 'k'), false}, {HTTPCli_FIELD_ID_END, "", false}}},
        {"empty value", "Content-Type:   \r\n\r\n", 16, {{2, "", false}, {HTTPCli_FIELD_ID_END, "", false}}},
        {"a long unlisted line is skipped", longUnlisted + "Connection: close\r\n\r\n", 16,
         {{1, "close", false}, {HTTPCli_FIELD_ID_END, "", false}}},
        {"a long name is skipped", longName + "Connection: close\r\n\r\n", 16,
         {{1, "close", false}, {HTTPCli_FIELD_ID_END, "", false}}},
        {"a NUL byte in a name does not match", "Connection\0: x\r\nConn\0ection: y\r\n\r\n"s, 16,
         {{HTTPCli_FIELD_ID_END, "", false}}},
        {"a line that never ends", neverEnds, 16, {{HTTPCli_ELINETOOLONG, "", false}}},
        {"a header that never ends", manyLines, 16, {{HTTPCli_ELINETOOLONG, "", false}}},
        {"closed in the header", "Connection: clo", 16, {{HTTPCli_ERECVFAILURE, "", false}}},
        {"field buffer of 15", "Connection: close\r\n\r\n", 15, {{HTTPCli_EFIELDBUFSMALL, "", false}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fakenp::reset();
        HTTPCli_construct(&cli);
        serve(pieces("HTTP/1.1 200 OK\r\n" + c.header, 100));
        const char *filter[] = {"Content-Length", "Connection", "Content-Type", nullptr};
        HTTPCli_setResponseFields(&cli, filter);
        ASSERT_EQ(HTTPCli_getResponseStatus(&cli), 200);
        const auto got = readFields(&cli, c.len);
        EXPECT_EQ(got, c.expect);
        // An error in the header is final: the position in the stream is no longer known, so
        // further field and body reads return the same code. The end of the header is no error,
        // and a buffer that is too small is the caller's mistake, so both are left out here.
        if (!got.empty() && got.back().id < 0 && got.back().id != HTTPCli_FIELD_ID_END &&
            got.back().id != HTTPCli_EFIELDBUFSMALL) {
            char buf[16];
            bool more = false;
            EXPECT_EQ(HTTPCli_getResponseField(&cli, buf, 16, &more), got.back().id) << "stays failed";
            EXPECT_EQ(HTTPCli_readResponseBody(&cli, buf, 16, &more), got.back().id);
        }
        HTTPCli_disconnect(&cli);
    }
}

// ---- body ------------------------------------------------------------------

struct BodyRead {
    std::string body;
    int status = 0;              // the last result: 0 at the end, or an error
    std::vector<int> counts;     // what each read returned
};

// Reads the body in reads of up to len bytes while moreFlag stays set (at most 5000).
BodyRead readBody(HTTPCli_Handle cli, int len) {
    BodyRead r;
    std::vector<char> buf(static_cast<size_t>(len) + 1, 'Z');
    // The bound ends the loop if the client keeps setting more without delivering anything.
    for (int i = 0; i < 5000; ++i) {
        bool more = false;
        const int n = HTTPCli_readResponseBody(cli, buf.data(), len, &more);
        r.counts.push_back(n);
        EXPECT_EQ(buf[static_cast<size_t>(len)], 'Z') << "written past len";
        // A failing read reports only its code, so bytes it had already put in buf are not added
        // to body.
        if (n < 0) {
            r.status = n;
            break;
        }
        r.body.append(buf.data(), static_cast<size_t>(n));
        if (!more) break;
    }
    return r;
}

TEST_F(HttpClient, BodyIsReadWithinItsFraming) {
    const std::string seven = std::string(700, 'x');
    struct Case {
        const char *name;
        std::string response; // after the status line
        size_t piece;
        End end;
        int len;
        // For a failed case this is only what earlier, complete reads returned. "cut in mid-body"
        // asks for 64 bytes, its one read fails and leaves "". "silent in mid-body" reads 3 at a
        // time, so "012" arrives whole and the next read fails after "34".
        std::string body;
        int status;
    };
    // The framing is chosen in this order: a 204 has no body, chunked wins over a length, then
    // Content-Length, and otherwise the body runs to the close. Lengths are plain decimal digits,
    // so "0700" is 700 and not octal 448; signs, lists and hex are refused. 4294967296 and the
    // chunk size 100000000 are both 2 to the 32nd, the first value that no longer fits in 32 bits.
    const std::vector<Case> cases = {
        {"Content-Length", "Content-Length: 10\r\n\r\n0123456789", 1000, End::Close, 64, "0123456789", 0},
        {"in pieces, small reads", "Content-Length: 10\r\n\r\n0123456789", 3, End::Close, 4, "0123456789", 0},
        {"\"0700\" is seven hundred", "Content-Length: 0700\r\n\r\n" + seven, 333, End::Close, 1460, seven, 0},
        {"repeated equal lengths", "Content-Length: 2\r\nContent-Length: 2\r\n\r\nok", 1000, End::Close, 16, "ok", 0},
        {"zero length", "Content-Length: 0\r\n\r\n", 1000, End::Close, 16, "", 0},
        {"neither length nor chunks runs to the close", "Connection: close\r\n\r\nstray", 2, End::Close, 3, "stray", 0},
        {"a close that never comes", "Connection: close\r\n\r\nstray", 1000, End::Silence, 16, "stray",
         HTTPCli_ERECVFAILURE},
        {"no body for 204", "Content-Length: 5\r\n\r\n", 1000, End::Close, 16, "", 0},
        {"chunked", "Transfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\n\r\n",
         1000, End::Close, 64, "Wikipedia in\r\n\r\nchunks.", 0},
        {"chunked, byte by byte, extensions, trailer",
         "transfer-encoding: gzip, CHUNKED\r\n\r\na;name=val\r\n0123456789\r\n1 ; x\r\n!\r\n0\r\nX-Trailer: t\r\n\r\n",
         1, End::Close, 3, "0123456789!", 0},
        {"chunked wins over Content-Length", "Content-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
         1000, End::Close, 64, "hi", 0},
        {"cut in mid-body", "Content-Length: 10\r\n\r\n01234", 1000, End::Close, 64, "", HTTPCli_ERECVFAILURE},
        {"silent in mid-body", "Content-Length: 10\r\n\r\n01234", 1000, End::Silence, 3, "012", HTTPCli_ERECVFAILURE},
        {"cut in mid-chunk", "Transfer-Encoding: chunked\r\n\r\nA\r\n01234", 1000, End::Error, 64, "", HTTPCli_ERECVFAILURE},
        {"cut before the last chunk", "Transfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n", 1000, End::Close, 64, "hi", HTTPCli_ERECVFAILURE},
        {"Content-Length -1", "Content-Length: -1\r\n\r\nx", 1000, End::Close, 16, "", HTTPCli_ERESPONSEINVALID},
        {"Content-Length +5", "Content-Length: +5\r\n\r\nhello", 1000, End::Close, 16, "", HTTPCli_ERESPONSEINVALID},
        {"Content-Length 12abc", "Content-Length: 12abc\r\n\r\nx", 1000, End::Close, 16, "", HTTPCli_ERESPONSEINVALID},
        {"Content-Length 0x10", "Content-Length: 0x10\r\n\r\nx", 1000, End::Close, 16, "", HTTPCli_ERESPONSEINVALID},
        {"Content-Length over 32 bits", "Content-Length: 99999999999\r\n\r\nx", 1000, End::Close, 16, "", HTTPCli_ERESPONSEINVALID},
        {"Content-Length 4294967296", "Content-Length: 4294967296\r\n\r\nx", 1000, End::Close, 16, "", HTTPCli_ERESPONSEINVALID},
        {"Content-Length empty", "Content-Length:  \r\n\r\nx", 1000, End::Close, 16, "", HTTPCli_ERESPONSEINVALID},
        {"Content-Length \"1 2\"", "Content-Length: 1 2\r\n\r\nx", 1000, End::Close, 16, "", HTTPCli_ERESPONSEINVALID},
        {"Content-Length list", "Content-Length: 2, 2\r\n\r\nok", 1000, End::Close, 16, "", HTTPCli_ERESPONSEINVALID},
        {"two different lengths", "Content-Length: 2\r\nContent-Length: 3\r\n\r\nok", 1000, End::Close, 16, "", HTTPCli_ERESPONSEINVALID},
        {"chunk size not hex", "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 1000, End::Close, 16, "", HTTPCli_ERESPONSEINVALID},
        {"chunk size empty", "Transfer-Encoding: chunked\r\n\r\n\r\n", 1000, End::Close, 16, "", HTTPCli_ERESPONSEINVALID},
        {"chunk size over 32 bits", "Transfer-Encoding: chunked\r\n\r\n100000000\r\n", 1000, End::Close, 16, "", HTTPCli_ERESPONSEINVALID},
        {"chunk longer than its size", "Transfer-Encoding: chunked\r\n\r\n2\r\nhiX\r\n0\r\n\r\n", 1000, End::Close, 64, "hi", HTTPCli_ERESPONSEINVALID},
        {"chunk-size line never ends", "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(HTTPCli_RESP_LINE_MAX, 'e'),
         1000, End::Close, 16, "", HTTPCli_ELINETOOLONG},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fakenp::reset();
        HTTPCli_construct(&cli);
        // The name of a case is not only a label: one that contains "204" gets the 204 status
        // line. Keep those digits out of the names of other cases.
        const std::string status = std::strstr(c.name, "204") ? "HTTP/1.1 204 No Content\r\n" : "HTTP/1.1 200 OK\r\n";
        serve(pieces(status + c.response, c.piece), c.end);
        ASSERT_GT(HTTPCli_getResponseStatus(&cli), 0);
        // The body reader skips whatever header fields nobody read.
        const BodyRead r = readBody(&cli, c.len);
        EXPECT_EQ(r.status, c.status);
        // A failed read may have taken bytes before it failed: the good prefix holds.
        EXPECT_EQ(c.status == 0 ? r.body : r.body.substr(0, c.body.size()), c.body);
        for (int n : r.counts) EXPECT_LE(n, c.len);
        HTTPCli_disconnect(&cli);
    }
}

TEST_F(HttpClient, ReadsStopAtTheCurrentChunkAndAtTheDeclaredLength) {
    // Two responses back to back: nothing of the second is taken by the first.
    serve({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"
           "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nhelloHTTP/1.1 500 X\r\n"});
    // Only the first response is looked at here, though both lie in one piece and may already be
    // buffered together.
    ASSERT_EQ(HTTPCli_getResponseStatus(&cli), 200);
    char buf[64];
    bool more = false;
    EXPECT_EQ(HTTPCli_readResponseBody(&cli, buf, 0, &more), 0);
    EXPECT_TRUE(more) << "a zero-length read still tells that bytes are pending";
    // The buffer has room for 64, but a read ends with the current chunk, so it returns 3 and not
    // the 7 bytes of both chunks.
    EXPECT_EQ(HTTPCli_readResponseBody(&cli, buf, 64, &more), 3);
    EXPECT_TRUE(more);
    EXPECT_EQ(HTTPCli_readResponseBody(&cli, buf, 64, &more), 4);
    EXPECT_EQ(std::string(buf, 4), "defg");
    // All the data has been delivered, but the client has not yet seen the closing chunk of size
    // 0. Only the next read finds it, returns 0 and clears more, and leaves the stream at the
    // second status line.
    EXPECT_TRUE(more);
    EXPECT_EQ(HTTPCli_readResponseBody(&cli, buf, 64, &more), 0);
    EXPECT_FALSE(more);

    ASSERT_EQ(HTTPCli_getResponseStatus(&cli), 404);
    EXPECT_EQ(HTTPCli_readResponseBody(&cli, buf, 64, &more), 5);
    // With a declared length the end is known as soon as the fifth byte is read, so no extra read
    // is needed to clear more, unlike with chunks.
    EXPECT_FALSE(more);
    EXPECT_EQ(HTTPCli_readResponseBody(&cli, buf, 64, &more), 0);
    EXPECT_EQ(HTTPCli_getResponseStatus(&cli), 500);
}

TEST_F(HttpClient, LargeBodyComesStraightFromTheSocketWithoutOverreading) {
    std::string body(5000, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    // The response is 41 + 5000 + 4 = 5045 bytes, so the last piece of 665 carries the end of the
    // body and "NEXT" together. The client must ask the socket for exactly what the body still
    // lacks, or it would take those 4 bytes too.
    serve(pieces("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + body + "NEXT", 1460));
    ASSERT_EQ(HTTPCli_getResponseStatus(&cli), 200);
    const BodyRead r = readBody(&cli, 5000);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(fakenp::sockets::unread(), 4u) << "bytes after the body stay on the socket";
}

TEST(HttpText, MediaTypeMatchesAsRfc9110Says) {
    struct Case {
        const char *value;
        bool json;
    };
    // The type must match in full, whatever its case. Blanks around it and parameters after a
    // semicolon do not count, while one letter more (jsonp) or less (jso) is another type.
    for (const Case c : {Case{"application/json", true}, Case{"Application/JSON; charset=utf-8", true},
                         Case{"  application/json  ", true}, Case{"application/json ;q=1", true},
                         Case{"application/jsonp", false}, Case{"application/jso", false}, Case{"text/plain", false},
                         Case{"", false}}) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(HTTPCli_isMediaType(c.value, "application/json"), c.json);
    }
    EXPECT_FALSE(HTTPCli_isMediaType(nullptr, "application/json"));
}

TEST_F(HttpClient, ContentLengthIsReadOnceForEveryone) {
    struct Case {
        const char *header;
        int rc;
        uint32_t len;
    };
    // The largest length accepted is 2147483646; one more is refused although it would fit in 32
    // bits. A header without Content-Length gives success and 0, so the caller cannot tell it from
    // a declared length of 0.
    for (const Case c : {Case{"Content-Length: 0700\r\n", 0, 700}, Case{"", 0, 0},
                         Case{"Content-Length: 2147483646\r\n", 0, 2147483646u},
                         Case{"Content-Length: 2147483647\r\n", HTTPCli_ERESPONSEINVALID, 0},
                         Case{"Content-Length: -1\r\n", HTTPCli_ERESPONSEINVALID, 0},
                         Case{"Content-Length: 2\r\nContent-Length: 3\r\n", HTTPCli_ERESPONSEINVALID, 0}}) {
        SCOPED_TRACE(c.header);
        fakenp::reset();
        HTTPCli_construct(&cli);
        serve({std::string("HTTP/1.1 200 OK\r\n") + c.header + "X: y\r\n\r\n"}, End::Silence);
        ASSERT_EQ(HTTPCli_getResponseStatus(&cli), 200);
        const char *filter[] = {"X", nullptr};
        HTTPCli_setResponseFields(&cli, filter);
        char value[16];
        bool more = false;
        // X stands behind the length lines, so reaching it makes the client pass and note them
        // although the filter does not list them. A bad length does not disturb this call; it is
        // reported when the length is asked for.
        ASSERT_EQ(HTTPCli_getResponseField(&cli, value, sizeof value, &more), 0);
        // A value that no case expects: it shows that len is written each time, and set to 0 on
        // failure.
        uint32_t len = 99;
        EXPECT_EQ(HTTPCli_getContentLength(&cli, &len), c.rc);
        EXPECT_EQ(len, c.len);
        HTTPCli_disconnect(&cli);
    }
}

// A processor without the non-blocking option: the probe waits briefly instead, and puts
// the usual receive time-out back.
TEST_F(HttpClient, ProbeWithoutTheNonBlockingOptionRestoresTheTimeOut) {
    fakenp::sockets::refuse_option(SL_SO_NONBLOCKING);
    serve({"HTTP/1.1 204 No Content\r\n\r\n"}, End::Silence);
    ASSERT_EQ(HTTPCli_getResponseStatus(&cli), 204);
    // The answer has to be read to its end first, because a connection with an unfinished response
    // may not be used again whatever the probe finds.
    ASSERT_EQ(readBody(&cli, 64).status, 0);
    EXPECT_TRUE(HTTPCli_canSendAgain(&cli));
    const SlTimeval_t usual = {HTTPCli_RECV_TIMEOUT_S, 0};
    EXPECT_EQ(fakenp::sockets::option(SL_SO_RCVTIMEO), std::string(reinterpret_cast<const char *>(&usual), sizeof usual));
    // No seconds and 1000 microseconds, so the probe waits a millisecond at most for a sign of
    // life or a close.
    const SlTimeval_t brief = {0, 1000};
    // The short time-out has been replaced by the usual one by now, so it can only be found in the
    // list of all options that were set.
    bool waited = false;
    for (const auto &o : fakenp::sockets::options())
        waited = waited || (o.name == SL_SO_RCVTIMEO && o.value == std::string(reinterpret_cast<const char *>(&brief), sizeof brief));
    EXPECT_TRUE(waited);
}

TEST_F(HttpClient, InterimAnswersAreSkipped) {
    serve({"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n",
           "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok"});
    // The first piece holds two interim answers, one with a field of its own. Each is dropped with
    // its header, and the caller sees just the final status.
    EXPECT_EQ(HTTPCli_getResponseStatus(&cli), 201);
    char buf[16];
    // Starts as true, so the false expected below must come from the call.
    bool more = true;
    EXPECT_EQ(HTTPCli_readResponseBody(&cli, buf, sizeof buf, &more), 2);
    EXPECT_FALSE(more);
}

TEST_F(HttpClient, EachResponseStartsItsDeadline) {
    HTTPCli_setResponseDeadline(7);
    serve({"HTTP/1.1 204 No Content\r\n\r\n"});
    ASSERT_EQ(HTTPCli_getResponseStatus(&cli), 204);
    const std::optional<std::string> deadline = fakenp::sockets::option(SL_SO_RCVDEADLINE);
    ASSERT_TRUE(deadline.has_value());
    const SlTimeval_t seven = {7, 0};
    EXPECT_EQ(*deadline, std::string(reinterpret_cast<const char *>(&seven), sizeof seven));
    // An ASSERT that fails above skips this line; resetClientLibrary() in the next SetUp then puts
    // the deadline back.
    HTTPCli_setResponseDeadline(HTTPCli_RESP_DEADLINE_S);
}

// Whether the connection may carry the next request, after one response read as far
// as it is.
TEST_F(HttpClient, ConnectionIsKeptOnlyWhenBothSidesMayGoOn) {
    struct Case {
        const char *name;
        std::vector<std::string> server;
        End end;
        bool readBody;
        bool again;
    };
    // To be used again the connection needs HTTP/1.1, no "close" among the Connection tokens in
    // any case, a response read to its end, and a peer that is still there and has sent nothing
    // further. The tokens count even though no filter asks for that field. A body that runs to the
    // close uses up its connection by its nature.
    const std::vector<Case> cases = {
        {"keep-alive, read whole", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, End::Silence, true, true},
        {"no body", {"HTTP/1.1 204 No Content\r\n\r\n"}, End::Silence, true, true},
        {"said close", {"HTTP/1.1 200 OK\r\nConnection: keep-alive, Close\r\nContent-Length: 2\r\n\r\nok"},
         End::Silence, true, false},
        {"HTTP/1.0", {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"}, End::Silence, true, false},
        {"closed without a word", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, End::Close, true, false},
        {"reset", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, End::Error, true, false},
        {"body left unread", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, End::Silence, false, false},
        {"bytes nobody asked for", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "HTTP/1.1 200"},
         End::Silence, true, false},
        {"a close-delimited body", {"HTTP/1.1 200 OK\r\n\r\nok"}, End::Close, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fakenp::reset();
        HTTPCli_construct(&cli);
        serve(c.server, c.end);
        ASSERT_GT(HTTPCli_getResponseStatus(&cli), 0);
        if (c.readBody) {
            EXPECT_EQ(readBody(&cli, 64).status, 0);
        }
        // Being connected says only that the object still holds its socket. It stays true after
        // the peer has closed or reset, so it cannot stand in for HTTPCli_canSendAgain.
        EXPECT_TRUE(HTTPCli_isConnected(&cli));
        EXPECT_EQ(HTTPCli_canSendAgain(&cli), c.again);
        // The probe leaves the usual receive time-out behind it.
        const SlTimeval_t usual = {HTTPCli_RECV_TIMEOUT_S, 0};
        EXPECT_EQ(fakenp::sockets::option(SL_SO_RCVTIMEO),
                  std::string(reinterpret_cast<const char *>(&usual), sizeof usual));
        HTTPCli_disconnect(&cli);
        EXPECT_FALSE(HTTPCli_isConnected(&cli));
        EXPECT_FALSE(HTTPCli_canSendAgain(&cli));
    }
}

} // namespace
