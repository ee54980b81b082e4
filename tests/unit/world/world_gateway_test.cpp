// The SMS gateway against curl, a client nobody here wrote: tokens, messages, refusals,
// secrets kept out of the output, and every fault mode.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>

#include "world_test_support.h"

namespace {

using namespace world_test;
namespace fs = std::filesystem;

const std::string kSmsBody = R"({"to":"0412345678", "body":"Knock, knock!"})";

// The token goes into the header as given. An empty one leaves "Bearer " with nothing after it,
// which the refusal test uses. The --data-binary option makes the request a POST and sends the
// body unchanged.
std::vector<std::string> sms_args(const std::string &token, const std::string &body = kSmsBody) {
    return {"-H", "Authorization: Bearer " + token, "-H", "Content-Type: application/json", "--data-binary", body};
}

class Gateway : public SharedWorld<Gateway> {
protected:
    // Runs even when an ASSERT has ended a test early, so a fault mode left on by one test does
    // not reach the next.
    void TearDown() override { w().ctl_ok({"gateway", "normal"}); }
};

TEST_F(Gateway, IssuesTokensOverModernTlsAndTheDoorBellsSuite) {
    // The empty list leaves curl to its own TLS defaults; the second round holds it to the
    // device's settings.
    for (const auto &tls : {std::vector<std::string>{}, kDeviceTls}) {
        SCOPED_TRACE(tls.empty() ? "default TLS" : "TLS 1.2 AES256-SHA");
        std::vector<std::string> args = tls;
        args.insert(args.end(), {"-H", "Accept: */*"});
        CurlResult r = curl(w(), "gateway", token_path(), args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.content_type, "application/json");
        const std::string &body = r.body;
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the body begins with the text. It looks at the raw body because the parsed object does
        // not keep the order of the keys.
        EXPECT_EQ(body.rfind("{\"access_token\":", 0), 0u) << body;  // the token comes first
        auto j = nlohmann::json::parse(body);
        const std::string token = j["access_token"];
        EXPECT_EQ(token.size(), 28u);
        EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
                  std::string::npos);
        // Compared with a string: the lifetime is sent in quotes, and a bare number 3599 would
        // fail here.
        EXPECT_EQ(j["expires_in"], "3599");
    }
    EXPECT_NE(fetch_token(w()), fetch_token(w()));
}

TEST_F(Gateway, AcceptsAMessageWithItsTokenKeepsAndPrintsIt) {
    // The tests share a world that may already hold messages. The count before sending is also the
    // index of the message this test adds.
    const size_t before = w().messages().size();
    const std::string token = fetch_token(w());
    ASSERT_EQ(token.size(), 28u);
    std::vector<std::string> args = kDeviceTls;
    for (auto &a : sms_args(token)) args.push_back(a);
    CurlResult r = curl(w(), "gateway", "/v1/sms/messages", args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.status == 201 || r.status == 200) << r.status;

    // An ASSERT, because the next line indexes the list at the place of the new message.
    ASSERT_TRUE(w().wait_messages(before + 1, std::chrono::seconds(5)));
    const auto m = w().messages()[before];
    EXPECT_EQ(m["to"], "0412345678");
    EXPECT_EQ(m["body"], "Knock, knock!");
    EXPECT_TRUE(m["received_at"].is_string());
    // The same moment in microseconds: the millisecond of received_at, to the same second.
    ASSERT_TRUE(m["received_at_us"].is_number_integer()) << m.dump();
    // For example, 1700000000123456 gives 1700000000 whole seconds and 123 milliseconds (us / 1000
    // % 1000), which is written 2023-11-14T22:13:20.123Z. The division cuts off and does not
    // round, so received_at must cut off as well.
    const int64_t us = m["received_at_us"].get<int64_t>();
    const std::time_t secs = static_cast<std::time_t>(us / 1000000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(us / 1000 % 1000));
    EXPECT_EQ(m["received_at"], text);
    EXPECT_NE(w().launcher_output().find("SMS to 0412345678: Knock, knock!\n"), std::string::npos);

    ProcessResult listed = w().ctl({"messages"});
    EXPECT_EQ(listed.exit_code, 0);
    EXPECT_EQ(nlohmann::json::parse(listed.out), w().messages());
    // The count has been reached already, so this must succeed without using up its two seconds.
    ProcessResult waited = w().ctl({"wait-messages", std::to_string(before + 1), "--timeout", "2"});
    EXPECT_EQ(waited.exit_code, 0) << waited.err;
}

TEST_F(Gateway, OneMessageIsOneOutputLine) {
    const std::string token = fetch_token(w());
    CurlResult r = curl(w(), "gateway", "/v1/sms/messages",
                        sms_args(token, R"({"to":"0412345678", "body":"Knock\nSMS to 0400000000: forged"})"));
    ASSERT_EQ(r.status, 201);
    ASSERT_TRUE(w().wait_messages(1, std::chrono::seconds(5)));
    // The \n in the request is a JSON escape, so the parsed body holds a real line break. The
    // stored message keeps it; only the printed line is changed.
    EXPECT_EQ(w().messages().back()["body"], "Knock\nSMS to 0400000000: forged");  // kept as sent
    const std::string out = w().launcher_output();
    // The line break is printed as the four characters \x0A, so the text after it stays on the
    // same line.
    EXPECT_NE(out.find("SMS to 0412345678: Knock\\x0ASMS to 0400000000: forged\n"), std::string::npos) << out;
    // Had the break been printed raw, the second half of the body would stand on a line of its own
    // and look like another message.
    EXPECT_EQ(out.find("\nSMS to 0400000000"), std::string::npos);
}

TEST_F(Gateway, RefusesWrongCredentialsAndTokens) {
    // A real token is needed so that some rows can be wrong in one way only: cut to 27 of its 28
    // characters, it must not pass as a match, and with a bad body it must give 400 and not 401.
    const std::string token = fetch_token(w());
    struct Case {
        const char *what;
        std::string path;
        std::vector<std::string> args;
        int status;
    };
    const std::vector<Case> cases = {
        {"wrong secret", token_path("Rk7lXf5WjW7oEk8P"), {}, 401},
        {"secret missing", "/v1/oauth/token?client_id=" + kClientId + "&grant_type=client_credentials&scope=SMS", {}, 401},
        {"wrong client id", "/v1/oauth/token?client_id=Qz3TnVb8LpR2kWc6YhJ4sDf9GmX1aEo8&client_secret=" + kClientSecret +
                                "&grant_type=client_credentials&scope=SMS", {}, 401},
        {"wrong token", "/v1/sms/messages", sms_args("AAAAAAAAAAAAAAAAAAAAAAAAAAAA"), 401},
        {"token cut by one", "/v1/sms/messages", sms_args(token.substr(0, 27)), 401},
        {"bearer alone", "/v1/sms/messages", sms_args(""), 401},
        {"no authorization", "/v1/sms/messages", {"--data-binary", kSmsBody}, 401},
        {"body not a message", "/v1/sms/messages", sms_args(token, R"({"to": 412345678})"), 400},
    };
    const size_t before = w().messages().size();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CurlResult r = curl(w(), "gateway", c.path, c.args);
        // An HTTP refusal is a complete answer to curl, so its exit code stays 0 and the status
        // carries the result.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.status, c.status) << r.body;
    }
    EXPECT_EQ(w().messages().size(), before);
}

TEST_F(Gateway, NeverPrintsTheSecretOrAToken) {
    const std::string token = fetch_token(w());
    ASSERT_FALSE(token.empty());
    // Three requests bring in what must not be printed: the valid token, an unknown token and a
    // wrong secret. The valid secret has already been used to fetch the token.
    curl(w(), "gateway", "/v1/sms/messages", sms_args(token));
    curl(w(), "gateway", "/v1/sms/messages", sms_args("ZZZZzzzzZZZZzzzzZZZZzzzzZZZZ"));
    curl(w(), "gateway", token_path("WrongSecret12345"));
    for (const auto &[where, text] : std::vector<std::pair<const char *, std::string>>{
             {"output", w().launcher_output()}, {"errors", w().launcher_errors()}, {"log", w().log()}}) {
        SCOPED_TRACE(where);
        for (const std::string &secret : {kClientSecret, token, std::string("ZZZZzzzzZZZZzzzzZZZZzzzzZZZZ"),
                                          std::string("WrongSecret12345")})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    // The log names a token by its first four characters, enough to follow it through the log
    // while the search for the whole token above finds nothing.
    EXPECT_NE(w().log().find("token issued " + token.substr(0, 4)), std::string::npos);
}

// A mode, what a client sees under it, and proof the gateway serves normally again after.
struct ModeCase {
    const char *mode;
    std::vector<std::string> args;  // curl options for the token request
    // Gets curl's whole result, because some faults show in the exit code, others in the status or
    // the body.
    std::function<void(const CurlResult &)> check;
};

TEST_F(Gateway, FaultModesAsSeenByCurl) {
    // The curl exit codes used here are 18 for a transfer that ended early, 35 for a failed TLS
    // handshake and 60 for a certificate that does not verify. A status of 0 means that no HTTP
    // response came.
    const std::vector<ModeCase> cases = {
        {"refuse", {}, [](const CurlResult &r) {
             EXPECT_NE(r.exit_code, 0);
             EXPECT_EQ(r.status, 0);
         }},
        {"token-401", kDeviceTls, [](const CurlResult &r) { EXPECT_EQ(r.status, 401); }},
        {"token-500", kDeviceTls, [](const CurlResult &r) { EXPECT_EQ(r.status, 500); }},
        {"token-malformed", kDeviceTls, [](const CurlResult &r) {
             // The status is good, so the client can notice the fault only by parsing the body.
             EXPECT_EQ(r.status, 200);
             EXPECT_FALSE(nlohmann::json::accept(r.body)) << r.body;
         }},
        {"token-oversized", kDeviceTls, [](const CurlResult &r) {
             EXPECT_EQ(r.status, 200);
             // 40 characters where a normal token has 28, in JSON that is otherwise valid.
             EXPECT_EQ(nlohmann::json::parse(r.body)["access_token"].get<std::string>().size(), 40u);
         }},
        {"token-cut", kDeviceTls, [](const CurlResult &r) {
             EXPECT_EQ(r.exit_code, 18) << r.err;  // closed with declared bytes outstanding
         }},
        {"token-huge", kDeviceTls, [](const CurlResult &r) {
             EXPECT_EQ(r.status, 200);
             EXPECT_GE(r.body.size(), 32768u);  // more than the door bell's heap
             EXPECT_EQ(nlohmann::json::parse(r.body)["access_token"].get<std::string>().size(), 28u);
         }},
        {"tls-other-ca", {}, [](const CurlResult &r) { EXPECT_EQ(r.exit_code, 60) << r.err; }},
        {"tls-wrong-name", {}, [](const CurlResult &r) {
             // An unknown CA gives 60 as well, so the error text has to show that the name was the
             // trouble.
             EXPECT_EQ(r.exit_code, 60);
             EXPECT_NE(r.err.find("name"), std::string::npos) << r.err;
         }},
        {"tls-no-common-suite", kDeviceTls, [](const CurlResult &r) { EXPECT_EQ(r.exit_code, 35) << r.err; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        w().ctl_ok({"gateway", c.mode});
        c.check(curl(w(), "gateway", token_path(), c.args));
        w().ctl_ok({"gateway", "normal"});
        // A normal token after each mode shows that the fault ended with the mode and did not harm
        // the server.
        EXPECT_EQ(fetch_token(w()).size(), 28u);
    }
}

TEST_F(Gateway, TlsFaultModesServeARealButUnfitServer) {
    // Each fault is the one named: the other CA's certificate is valid for the name, the
    // wrong-name certificate is the world CA's, and modern clients still get a handshake.
    const auto gw = w().port("gateway");
    w().ctl_ok({"gateway", "tls-other-ca"});
    // Trusting the other CA is enough to get a 200, so the certificate's name and dates are in
    // order and only its issuer is at fault.
    EXPECT_EQ(curl(w(), "gateway", token_path(), {"--cacert", (w().dir() / "pki/other-ca.crt").string()}).status, 200);

    w().ctl_ok({"gateway", "tls-wrong-name"});
    // Here curl asks for the name that the certificate does carry. --resolve points that name at
    // the gateway without DNS, and the world's CA is the one trusted, so a 200 shows that nothing
    // but the name is wrong. The body is thrown away and only the status is printed.
    ProcessResult r = world_fixture::run_process(
        {"/usr/bin/curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", w().ca_file().string(),
         "--resolve", "wrong-name.example.net:" + std::to_string(gw) + ":" + w().address("gateway"),
         "https://wrong-name.example.net:" + std::to_string(gw) + token_path()});
    EXPECT_EQ(r.out, "200") << r.err;

    w().ctl_ok({"gateway", "tls-no-common-suite"});
    EXPECT_EQ(curl(w(), "gateway", token_path()).status, 200);
    // TLS 1.2 alone still gets an answer, so the mode does not shut out that version; the next
    // line shows that the device's own settings do fail.
    EXPECT_NE(curl(w(), "gateway", token_path(), {"--tlsv1.2", "--tls-max", "1.2"}).status, 0);
    EXPECT_EQ(curl(w(), "gateway", token_path(), kDeviceTls).exit_code, 35);
}

TEST_F(Gateway, EachConnectionTakesTheModeInForceWhenItOpens) {
    // Connections reuse the server's worker threads; no connection may inherit the mode
    // an earlier one on the same thread was opened under.
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        w().ctl_ok({"gateway", "tls-wrong-name"});
        EXPECT_EQ(curl(w(), "gateway", token_path()).exit_code, 60);
        w().ctl_ok({"gateway", "normal"});
        EXPECT_EQ(curl(w(), "gateway", token_path()).status, 200);
        w().ctl_ok({"gateway", "refuse"});
        EXPECT_EQ(curl(w(), "gateway", token_path()).status, 0);
        w().ctl_ok({"gateway", "sms-reset"});
        // This mode touches message requests only, so a token must still come. A connection that
        // had kept the "refuse" before it would give 0.
        EXPECT_EQ(curl(w(), "gateway", token_path()).status, 200);
    }
}

// The gateway resumes TLS sessions, by ticket and by session ID, as a real one offers
// them; a mode that shows another certificate always makes the client see it: a full
// handshake, whatever session it offers.
TEST_F(Gateway, ResumesSessionsExceptWhereTheHandshakeMustShowSomethingElse) {
    // The name that the world gives its gateway, sent both in the handshake and in the Host header
    // below.
    std::string name;
    const nlohmann::json description = w().description();
    for (const auto &h : description["hosts"])
        if (h.value("service", "") == "gateway") name = h["name"].get<std::string>();
    const std::string connect = w().address("gateway") + ":" + std::to_string(w().port("gateway"));
    const auto dir = world_fixture::make_temp_dir("gateway-sessions");
    // "New" or "Reused", as openssl s_client says it, or what went wrong.
    auto handshake = [&](const std::vector<std::string> &extra) {
        // Held to TLS 1.2 and one suite so that both handshakes of a case offer the same terms.
        // -ign_eof keeps s_client reading after its input ends, until the gateway closes the
        // connection.
        std::vector<std::string> argv{"/usr/bin/openssl", "s_client", "-connect", connect, "-servername", name,
                                      "-tls1_2", "-cipher", "AES256-SHA", "-ign_eof"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        // One request that closes the connection: s_client reports the session once the
        // handshake is done and leaves when the gateway closes.
        ProcessResult r = world_fixture::run_process(argv, std::chrono::seconds(10),
                                                     "GET / HTTP/1.1\r\nHost: " + name + "\r\nConnection: close\r\n\r\n");
        // s_client prints the kind at the start of a line with a comma after it. Asking for the
        // line break and the comma keeps the words from matching elsewhere in its output.
        for (const char *kind : {"Reused", "New"})
            if (r.out.find("\n" + std::string(kind) + ", ") != std::string::npos) return std::string(kind);
        return "no handshake: " + r.err;
    };
    struct Case {
        const char *what;
        const char *mode;
        std::vector<std::string> client;  // beyond the session file
        const char *second;               // the handshake that offers the session
    } cases[] = {
        {"a session ticket", "normal", {}, "Reused"},
        {"a session ID from the server's cache", "normal", {"-no_ticket"}, "Reused"},
        {"another CA's certificate", "tls-other-ca", {}, "New"},
        {"a certificate for another name", "tls-wrong-name", {}, "New"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string session = (dir / "session.pem").string();
        // Without this, a case whose first handshake saved nothing could offer the session of the
        // case before it.
        std::filesystem::remove(session);
        // The session is always made in normal mode, and the mode under test is set only
        // afterwards. The second handshake thus offers a session that the gateway would otherwise
        // take up.
        w().ctl_ok({"gateway", "normal"});
        std::vector<std::string> first = c.client;
        first.insert(first.end(), {"-CAfile", w().ca_file().string(), "-sess_out", session});
        ASSERT_EQ(handshake(first), "New");
        w().ctl_ok({"gateway", c.mode});
        std::vector<std::string> second = c.client;
        // No CA file is given this time. s_client goes on after a certificate that does not
        // verify, so the fault modes still finish their handshake and report "New".
        second.insert(second.end(), {"-sess_in", session});
        EXPECT_EQ(handshake(second), c.second);
    }
    w().ctl_ok({"gateway", "normal"});
    std::filesystem::remove_all(dir);
}

TEST_F(Gateway, TokenHugeTakesAChosenSize) {
    w().ctl_ok({"gateway", "token-huge", "2000"});
    CurlResult r = curl(w(), "gateway", token_path());
    ASSERT_EQ(r.status, 200);
    // The size asked for is a lower bound on the whole body, with less than 100 bytes on top.
    EXPECT_GE(r.body.size(), 2000u);
    EXPECT_LT(r.body.size(), 2100u);
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j.begin().key(), "access_token");
    // A huge response still carries a usable token.
    EXPECT_EQ(curl(w(), "gateway", "/v1/sms/messages", sms_args(j["access_token"])).status, 201);
}

TEST_F(Gateway, SmsResetDropsTheConnectionAndKeepsNothing) {
    // Fetched while the gateway is still normal, so the message request has a valid token and only
    // the mode can make it fail.
    const std::string token = fetch_token(w());
    const size_t before = w().messages().size();
    w().ctl_ok({"gateway", "sms-reset"});
    CurlResult r = curl(w(), "gateway", "/v1/sms/messages", sms_args(token));
    EXPECT_NE(r.exit_code, 0) << r.status;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(w().messages().size(), before);
    // Tokens still come: only the message request is reset.
    EXPECT_EQ(fetch_token(w()).size(), 28u);
}

TEST_F(Gateway, AMessageItCannotRecordIsRefusedAndNeverListedLater) {
    const std::string token = fetch_token(w());
    const size_t before = w().messages().size();
    const fs::path list = w().dir() / "run" / "messages.jsonl";
    const fs::path aside = w().dir() / "run" / "messages.jsonl.aside";
    // The store cannot be written while a directory stands in its place.
    fs::rename(list, aside);
    fs::create_directory(list);
    CurlResult refused = curl(w(), "gateway", "/v1/sms/messages",
                              sms_args(token, R"({"to":"0400000001", "body":"refused one"})"));
    EXPECT_EQ(refused.status, 500) << refused.body;
    // The log gives the reason as well, since the client is told no more than the 500.
    EXPECT_NE(w().log().find("SMS refused, 500 (not recorded: "), std::string::npos);
    // Removes a directory only if it is empty, so this would also throw if the gateway had left
    // something inside.
    fs::remove(list);
    fs::rename(aside, list);
    CurlResult taken = curl(w(), "gateway", "/v1/sms/messages",
                            sms_args(token, R"({"to":"0400000002", "body":"taken one"})"));
    EXPECT_EQ(taken.status, 201) << taken.body;
    const auto all = w().messages();
    // Exactly one more than before: the earlier messages are back, and the refused one was not
    // held in memory and written later.
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(all.back()["body"], "taken one");
    EXPECT_EQ(w().launcher_output().find("refused one"), std::string::npos);
}

// Descriptors the world holds now.
size_t open_descriptors(pid_t pid) {
    // Each entry of /proc/<pid>/fd is one open descriptor, so counting the entries counts sockets
    // and files alike.
    size_t n = 0;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
    return n;
}

TEST(GatewayConnections, SilentConnectionsGiveWayToOneThatSpeaks) {
    // A world of its own, because the descriptor counts would be upset by connections from other
    // tests.
    World w;
    w.start();
    // Taken before any connection is opened, as the base for the limit below.
    const size_t idle_before = open_descriptors(w.pid());
    std::vector<int> silent;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(w.port("gateway"));
    inet_pton(AF_INET, w.address("gateway").c_str(), &a.sin_addr);
    // These connect and then send nothing, not even the start of a TLS handshake.
    for (int i = 0; i < 300; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << std::strerror(errno);
        silent.push_back(fd);
    }
    // Each try is bounded by curl's own time limit; the silent ones hold on throughout.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(fetch_token(w).size(), 28u) << i;
        // With 300 silent connections and room for fewer than 100 more descriptors, the world must
        // have closed over 200 of them on its own, as the test still holds its ends open.
        EXPECT_LT(open_descriptors(w.pid()), idle_before + 100) << "the world holds every silent connection";
    }
    for (int fd : silent) ::close(fd);
    // Stopping must still end with exit code 0 after the crowd of connections.
    EXPECT_EQ(w.stop(), 0) << w.launcher_errors();
}

}  // namespace
