// The request inspector: every request's lines as received and in order, its views,
// and credentials masked wherever records are shown to a person.
#include <gtest/gtest.h>

#include <filesystem>

#include "request_recorder.h"
#include "world_test_support.h"

namespace {

using namespace world_test;

// The whole suite shares one world, so records left by earlier tests are still in requests().
// Tests that count records therefore take the size beforehand and compare against that, and a test
// that stopped the world would break those after it.
class Inspector : public SharedWorld<Inspector> {};

TEST_F(Inspector, RecordsTheRequestLinesInOrderAndTheBody) {
    const size_t before = w().requests().size();
    // These options pin curl to TLS 1.2 with one cipher, which is what makes the exact version and
    // cipher expected below predictable.
    std::vector<std::string> args = kDeviceTls;
    args.insert(args.end(), {"-H", "X-Third: 3", "-H", "X-First: 1", "-H", "x-second:  two words ", "--data-binary",
                             "{\"to\":\"0123456789\", \"body\":\"Knock, knock!\"}"});
    CurlResult r = curl(w(), "inspector", "/1bshqxx1?x=1", args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.status, 200);

    auto all = w().requests();
    ASSERT_EQ(all.size(), before + 1);
    const auto &rec = all.back();
    EXPECT_EQ(rec["method"], "POST");
    EXPECT_EQ(rec["target"], "/1bshqxx1?x=1");
    EXPECT_EQ(rec["version"], "HTTP/1.1");
    EXPECT_EQ(rec["body"], "{\"to\":\"0123456789\", \"body\":\"Knock, knock!\"}");
    EXPECT_EQ(rec["body_length"], 43);
    EXPECT_EQ(rec["tls"]["version"], "TLSv1.2");
    EXPECT_EQ(rec["tls"]["cipher"], "AES256-SHA");
    EXPECT_EQ(rec["tls"]["server_name"], "inspect.example.org");

    // The head is the bytes as sent; the fields are its lines, split, in the same order.
    std::string rebuilt = "POST /1bshqxx1?x=1 HTTP/1.1\r\n";
    std::vector<std::string> names;
    // Each field is a [name, value] pair. Joining them again with ": " and a line ending must
    // reproduce the recorded head byte for byte, which proves that no line was dropped, reordered
    // or renamed.
    for (const auto &f : rec["headers"]) {
        names.push_back(f[0]);
        // This header was sent with two spaces before its value and one after. The split field is
        // trimmed while the head keeps the spaces, so the line is restored from its literal form,
        // not from the field.
        if (f[0] == "x-second") {
            EXPECT_EQ(f[1], "two words");
            rebuilt += "x-second:  two words \r\n";
        } else {
            rebuilt += f[0].get<std::string>() + ": " + f[1].get<std::string>() + "\r\n";
        }
    }
    EXPECT_EQ(rec["head"], rebuilt + "\r\n");
    // Gives the position of a header name, or names.size() when it is absent. The chain of
    // comparisons below ends with x-second being less than names.size(), so it also proves that
    // all three custom headers were found.
    auto at = [&](const char *n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    EXPECT_EQ(at("Host"), 0);
    EXPECT_LT(at("X-Third"), at("X-First"));
    EXPECT_LT(at("X-First"), at("x-second"));
    EXPECT_LT(static_cast<size_t>(at("x-second")), names.size());
}

TEST_F(Inspector, KeepsTheConnectionForTheNextRequest) {
    const size_t before = w().requests().size();
    const std::string host = "inspect.example.org:" + std::to_string(w().port("inspector"));
    // Both URLs go to a single curl process, which reuses its connection for the second one. Two
    // separate runs would open two connections and the shared connection value below could not
    // hold. The host string already includes the port, so adding the address gives the
    // HOST:PORT:ADDRESS form that --resolve takes.
    ProcessResult r = world_fixture::run_process(
        {"/usr/bin/curl", "-sS", "--max-time", "10", "--cacert", w().ca_file().string(), "--resolve",
         host + ":" + w().address("inspector"), "https://" + host + "/first", "https://" + host + "/second"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto all = w().requests();
    ASSERT_EQ(all.size(), before + 2);
    EXPECT_EQ(all[before]["target"], "/first");
    EXPECT_EQ(all[before + 1]["target"], "/second");
    EXPECT_EQ(all[before]["connection"], all[before + 1]["connection"]);
    // The index restarts at 0 for a connection, while seq runs on across requests, so the second
    // record has index 1 and a seq one higher than the first.
    EXPECT_EQ(all[before]["index_in_connection"], 0);
    EXPECT_EQ(all[before + 1]["index_in_connection"], 1);
    EXPECT_EQ(all[before + 1]["seq"].get<size_t>(), all[before]["seq"].get<size_t>() + 1);
}

TEST_F(Inspector, ShowsRecordsAsJsonAndAsAPageWithoutRecordingThose) {
    curl(w(), "inspector", "/shown/here");
    // Counted after the request to be shown and before the two inspector pages are fetched, so the
    // final comparison fails if viewing records adds any.
    const size_t before = w().requests().size();
    CurlResult json = curl(w(), "inspector", "/_inspector/requests.json");
    ASSERT_EQ(json.status, 200);
    nlohmann::json shown = nlohmann::json::array();
    // The expected JSON is built from the exact records passed through world::redacted, so the
    // endpoint has to serve the masked form of each one, in the same order.
    for (const auto &r : w().requests()) shown.push_back(world::redacted(r));
    EXPECT_EQ(nlohmann::json::parse(json.body), shown);
    CurlResult page = curl(w(), "inspector", "/_inspector/");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("/shown/here"), std::string::npos);
    EXPECT_EQ(w().requests().size(), before);
}

TEST_F(Inspector, MasksCredentialsWhereRecordsAreShown) {
    const std::string token = "Tk7Tk7Tk7Tk7Tk7Tk7Tk7Tk7Tk7X";
    // One request carries both kinds of credential: the client secret in the path from
    // token_path() and the token in a header.
    curl(w(), "inspector", token_path(), {"-H", "Authorization: Bearer " + token});
    // Exact in the records a program reads...
    const auto rec = w().requests().back();
    EXPECT_NE(rec["head"].get<std::string>().find(kClientSecret), std::string::npos);
    ProcessResult raw = w().ctl({"requests", "--raw"});
    EXPECT_NE(raw.out.find(token), std::string::npos);
    // ...masked where a person reads them.
    ProcessResult shown = w().ctl({"requests"});
    ASSERT_EQ(shown.exit_code, 0);
    CurlResult page = curl(w(), "inspector", "/_inspector/");
    CurlResult json = curl(w(), "inspector", "/_inspector/requests.json");
    ASSERT_EQ(json.status, 200);
    // The world's own log is searched along with the three views, since a credential written there
    // would be just as readable.
    for (const std::string &text : {shown.out, page.body, json.body, w().log()}) {
        EXPECT_EQ(text.find(kClientSecret), std::string::npos);
        EXPECT_EQ(text.find(token), std::string::npos);
    }
    // The mask is an ellipsis (the bytes E2 80 A6) followed by the length of what it hides, 16 for
    // this secret. A long bearer token also keeps its first four characters, here Tk7T, so that a
    // reader can tell tokens apart.
    EXPECT_NE(shown.out.find("client_secret=\xE2\x80\xA6 (16 characters)"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("Bearer Tk7T"), std::string::npos);
}

// A request sent as raw bytes over TLS; what came back.
ProcessResult raw_request(const World &w, const std::string &bytes) {
    // With -quiet, s_client prints no session details and keeps reading after its input ends,
    // until the server closes. Requests sent this way should therefore make the server close, as
    // with Connection: close, or the run lasts until its time limit.
    return world_fixture::run_process({"/usr/bin/openssl", "s_client", "-quiet", "-connect",
                                       w.address("inspector") + ":" + std::to_string(w.port("inspector")),
                                       "-servername", "inspect.example.org"},
                                      std::chrono::seconds(20), bytes);
}

TEST_F(Inspector, LongCredentialsAreMaskedWithoutCrashingTheWorld) {
    // A client_secret followed by 40,000 bytes used to overflow the masking's stack.
    const std::string secret(40000, 's');
    ProcessResult sent = raw_request(w(), "GET /1bshqxx1?client_secret=" + secret +
                                              " HTTP/1.1\r\nHost: inspect.example.org\r\n"
                                              "Authorization: Bearer " + std::string(20000, 't') +
                                              "\r\nConnection: close\r\n\r\n");
    EXPECT_NE(sent.out.find("HTTP/1.1 200"), std::string::npos) << sent.out << sent.err;
    CurlResult page = curl(w(), "inspector", "/_inspector/");
    ASSERT_EQ(page.status, 200) << page.err;
    EXPECT_NE(page.body.find("client_secret=\xE2\x80\xA6 (40000 characters)"), std::string::npos);
    CurlResult json = curl(w(), "inspector", "/_inspector/requests.json");
    ASSERT_EQ(json.status, 200) << json.err;
    ProcessResult shown = w().ctl({"requests"});
    ASSERT_EQ(shown.exit_code, 0) << shown.err;
    for (const std::string &text : {page.body, json.body, shown.out}) {
        // Searching for a run of 64 characters instead of the whole secret also catches a partial
        // leak. The four token characters that the mask keeps are too short to match.
        EXPECT_EQ(text.find(secret.substr(0, 64)), std::string::npos);
        EXPECT_EQ(text.find(std::string(64, 't')), std::string::npos);
    }
    EXPECT_EQ(curl(w(), "inspector", "/after-the-long-one").status, 200);
}

// Calls world::redacted directly on hand-built records, so no running world is needed and each
// masking rule can be checked by itself.
TEST(InspectorMasking, MasksEachCredentialAndKeepsEverythingElse) {
    const std::string ell = "\xE2\x80\xA6";
    // A secret's value ends at an ampersand or a space, and the name is matched in lower case
    // wherever it occurs, even inside another parameter's value as in the third case. An empty
    // value is left alone.
    struct Case {
        std::string target, shown;
    } cases[] = {
        {"/t?client_secret=abc&x=1", "/t?client_secret=" + ell + " (3 characters)&x=1"},
        {"/t?client_secret=&x=1", "/t?client_secret=&x=1"},  // nothing to hide
        {"/t?a=client_secret=ab&client_secret=cd",
         "/t?a=client_secret=" + ell + " (2 characters)&client_secret=" + ell + " (2 characters)"},
        {"/t?client_secret=abc def", "/t?client_secret=" + ell + " (3 characters) def"},
        {"/t?client_secret=" + std::string(1'000'000, 'z'), "/t?client_secret=" + ell + " (1000000 characters)"},
        {"/t?CLIENT_SECRET=abc", "/t?CLIENT_SECRET=abc"},
        {"/t?x=1", "/t?x=1"},
    };
    for (const auto &c : cases) {
        nlohmann::json r = world::redacted({{"target", c.target}});
        EXPECT_EQ(r["target"], c.shown) << c.target.substr(0, 60);
    }
    // Header name and scheme match in any case, and a tab may separate scheme from token. The
    // 12-character token shows its first four characters, but the 5-character one shows none,
    // since four would give nearly all of it away. Other schemes, a bare Bearer and other headers
    // pass unchanged.
    struct Field {
        std::string name, value, shown;
    } fields[] = {
        {"Authorization", "Bearer Tk7Tk7Tk7Tk7", "Bearer Tk7T" + ell + " (12 characters)"},
        {"authorization", "bearer\tshort", "bearer\t" + ell + " (5 characters)"},
        {"Authorization", "Bearer " + std::string(500'000, 'q'), "Bearer qqqq" + ell + " (500000 characters)"},
        {"Authorization", "Basic dXNlcjpwYXNz", "Basic dXNlcjpwYXNz"},
        {"Authorization", "Bearer", "Bearer"},
        {"X-Note", "Bearer Tk7Tk7Tk7Tk7", "Bearer Tk7Tk7Tk7Tk7"},
    };
    for (const auto &f : fields) {
        // The same header is stored twice in a record, split into a pair and inside the raw head,
        // and both copies must be masked alike. The arrays are spelled out because nlohmann::json
        // would read a nested braced pair of strings as an object.
        nlohmann::json r = world::redacted({{"headers", nlohmann::json::array({nlohmann::json::array({f.name, f.value})})},
                                            {"head", "GET / HTTP/1.1\r\n" + f.name + ": " + f.value + "\r\n\r\n"}});
        EXPECT_EQ(r["headers"][0][1], f.shown) << f.name << ": " << f.value.substr(0, 60);
        EXPECT_EQ(r["head"], "GET / HTTP/1.1\r\n" + f.name + ": " + f.shown + "\r\n\r\n");
    }
}

TEST_F(Inspector, AnswersMalformedRequestsAndStaysUp) {
    const std::string host = "inspect.example.org:" + std::to_string(w().port("inspector"));
    // The bytes sent are not a valid request line, so the server must answer 400. The curl call
    // afterwards opens a new connection to show that it still serves others.
    ProcessResult r = world_fixture::run_process(
        {"/usr/bin/openssl", "s_client", "-quiet", "-connect", w().address("inspector") + ":" +
         std::to_string(w().port("inspector")), "-servername", "inspect.example.org"},
        std::chrono::seconds(10), "GARBAGE\r\n\r\n");
    EXPECT_NE(r.out.find("HTTP/1.1 400"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(curl(w(), "inspector", "/after").status, 200);
}

// A resumed connection is recorded as the full one was: the name its client asked for
// stays with the session.
TEST_F(Inspector, RecordsTheServerNameOfAResumedConnection) {
    const auto dir = world_fixture::make_temp_dir("inspector-sessions");
    const std::string session = (dir / "session.pem").string();
    const size_t before = w().requests().size();
    // The order matters: the first pass saves its session to the file and the second offers it
    // back to resume.
    for (const char *keep : {"-sess_out", "-sess_in"}) {
        SCOPED_TRACE(keep);
        // Uses -ign_eof in place of -quiet, because -quiet would suppress the New and Reused lines
        // that the check below looks for.
        ProcessResult r = world_fixture::run_process(
            {"/usr/bin/openssl", "s_client", "-ign_eof", "-connect",
             w().address("inspector") + ":" + std::to_string(w().port("inspector")), "-servername",
             "inspect.example.org", "-tls1_2", "-cipher", "AES256-SHA", "-CAfile", w().ca_file().string(), keep,
             session},
            std::chrono::seconds(10), "GET /resumed HTTP/1.1\r\nHost: inspect.example.org\r\nConnection: close\r\n\r\n");
        // Confirms that the second handshake really was resumed. Without this, a silent fall back
        // to a full handshake would let the server name check pass without testing anything.
        EXPECT_NE(r.out.find(std::string(keep) == "-sess_in" ? "\nReused, " : "\nNew, "), std::string::npos) << r.err;
    }
    const auto all = w().requests();
    ASSERT_EQ(all.size(), before + 2);
    for (size_t i = before; i < all.size(); ++i) EXPECT_EQ(all[i]["tls"]["server_name"], "inspect.example.org") << i;
    std::filesystem::remove_all(dir);
}

}  // namespace
