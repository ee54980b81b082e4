// The test image as a process against the world's request inspector: one press sends
// the token request and the SMS request, and the inspector holds them byte for byte.
#include <gtest/gtest.h>

#include <thread>

#include "bell.h"
#include "doorbell_settings.h"

namespace {

using namespace std::chrono_literals;
using e2e::Bell;
using e2e::BellOptions;
using e2e::visible;

// Splits on CR LF and drops the pair. A head that ends in a blank line yields a final empty
// string, so "A\r\n\r\n" gives "A" and "", which is why the expected lists below end in "".
std::vector<std::string> lines_of(const std::string &head) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t end; (end = head.find("\r\n", at)) != std::string::npos; at = end + 2)
        lines.push_back(head.substr(at, end - at));
    // Text after the last CR LF is marked, so an unterminated line cannot compare equal to a
    // proper one: "A\r\nB" gives "A" and "<no CR LF>B".
    if (at != head.size()) lines.push_back("<no CR LF>" + head.substr(at));
    return lines;
}

// Polls until at least n requests are recorded or the deadline passes, then returns the last
// reading. It may hold fewer or more than n, so the caller must check the size.
nlohmann::json requests_when(const world_fixture::World &world, size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s * world_fixture::machine_factor();
    nlohmann::json r = world.requests();
    while (r.size() < n && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        r = world.requests();
    }
    return r;
}

TEST(TestImage, BothRequestsArriveAtTheInspectorLineByLine) {
    BellOptions options;
    options.image = e2e::test_image();
    Bell bell(options);
    ASSERT_TRUE(bell.joined());
    ASSERT_TRUE(bell.press_and_finish("s2", 1));

    const nlohmann::json requests = requests_when(bell.world, 2);
    ASSERT_EQ(requests.size(), 2u) << requests.dump(2);
    const nlohmann::json &get = requests[0], &post = requests[1];

    const std::string host = std::string("Host: ") + SETTING_GATEWAY_HOST;
    EXPECT_EQ(lines_of(get["head"]), (std::vector<std::string>{"GET " SETTING_TOKEN_TARGET " HTTP/1.1", host,
                                                                "Accept: */*", "Content-Length: 0", ""}));
    EXPECT_EQ(get["body_length"], 0);

    // The press's key: 16 hexadecimal digits, new for every press.
    std::vector<std::string> head = lines_of(post["head"]);
    ASSERT_EQ(head.size(), 8u);
    EXPECT_EQ(head[5].rfind("Idempotency-Key: ", 0), 0u) << head[5];
    EXPECT_EQ(head[5].size(), 17u + 16u) << head[5];
    EXPECT_EQ(head[5].find_first_not_of("0123456789abcdef", 17), std::string::npos) << head[5];
    head.erase(head.begin() + 5);
    EXPECT_EQ(head, (std::vector<std::string>{"POST " SETTING_SMS_TARGET " HTTP/1.1", host, "Accept: */*",
                                              "Content-Type: application/json", "Authorization: Bearer ",
                                              "Content-Length: 43", ""}));
    const std::string body = "{\"to\":\"" SETTING_RECIPIENT "\", \"body\":\"" SETTING_MESSAGE "\"}";
    ASSERT_EQ(body.size(), 43u);
    EXPECT_EQ(post["body"], body);
    EXPECT_EQ(post["body_length"], 43);

    // Both on the one connection of the run, with the one protocol and suite the device offers.
    EXPECT_EQ(get["connection"], post["connection"]);
    for (const auto *r : {&get, &post}) {
        EXPECT_EQ((*r)["tls"]["version"], "TLSv1.2");
        EXPECT_EQ((*r)["tls"]["cipher"], "AES256-SHA");
        EXPECT_EQ((*r)["tls"]["server_name"], SETTING_GATEWAY_HOST);
    }
    EXPECT_EQ(bell.image->console().find("Connection to server created successfully\r\n") != std::string::npos, true)
        << visible(bell.image->console());
    // The inspector's plain "ok" holds no token: the token step says so and fails, and
    // the SMS request still goes out (with "Bearer " alone, above).
    EXPECT_NE(bell.image->console().find("No access token in the response\n\rHTTP GET failed.\n\r"), std::string::npos)
        << visible(bell.image->console());
}

}  // namespace
