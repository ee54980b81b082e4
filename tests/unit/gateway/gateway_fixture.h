// Shared set-up of the gateway tests: a scripted gateway, the console captured, and
// checks that every test ends with the arena at its starting level and without the
// client secret or the access tokens on the console.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "doorbell_settings.h"
#include "fake_netproc/sockets.h"
#include "gateway_connection.h"
#include "host_console.h"
#include "host_heap.h"
#include "token_json.h"

namespace gwtest {

// 28 characters each: the longest token accessToken holds.
inline constexpr char kOldToken[] = "OLDtoken0123456789abcdefghij";
inline constexpr char kNewToken[] = "NEWtoken0123456789abcdefghij";
inline constexpr char kDefaultSecret[] = "Rk5pNc2TyW8bLq3J";
inline constexpr uint32_t kGatewayIp = 0x7f000002;

// The client secret this image carries in its token target (the default one when the
// image has none); it must never reach the console.
inline std::string clientSecret() {
    const std::string_view target = SETTING_TOKEN_TARGET;
    const std::string_view key = "client_secret=";
    const size_t at = target.find(key);
    if (at == std::string_view::npos) return kDefaultSecret;
    const size_t from = at + key.size();
    return std::string(target.substr(from, target.find('&', from) - from));
}

inline std::string tokenJson(std::string_view token, std::string_view expires = "3599") {
    return "{\"access_token\":\"" + std::string(token) + "\",\"expires_in\":\"" +
           std::string(expires) + "\"}";
}

// A response with the given header lines (each without its CR LF) and body.
inline std::string response(std::string_view statusLine, const std::vector<std::string> &fields,
                            std::string_view body) {
    std::string r = std::string(statusLine) + "\r\n";
    for (const std::string &f : fields) r += f + "\r\n";
    return r + "\r\n" + std::string(body);
}

// A 200 response with Content-Length and a JSON Content-Type.
inline std::string ok(std::string_view body,
                      std::string_view contentType = "application/json; charset=utf-8") {
    return response("HTTP/1.1 200 OK",
                    {"Content-Type: " + std::string(contentType),
                     "Content-Length: " + std::to_string(body.size())},
                    body);
}

// Cuts text into pieces of at most n bytes: one record each on the scripted socket.
inline std::vector<std::string> pieces(std::string_view text, size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < text.size(); i += n) out.emplace_back(text.substr(i, n));
    return out;
}

// Names parameterised cases after their "name" member.
inline constexpr auto caseName = [](const auto &param) { return std::string(param.param.name); };

class GatewayTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakenp::reset();
        fakenp::add_host(SETTING_GATEWAY_HOST, kGatewayIp);
        hostconsole::capture(true);
        setToken(kOldToken);
        std::strcpy(expiresIn, "1234");
        heapLevel_ = hostheap::in_use();
    }

    void TearDown() override {
        transcript_ += hostconsole::take();
        hostconsole::capture(false);
        EXPECT_EQ(hostheap::in_use(), heapLevel_) << "a heap block outlived its call";
        EXPECT_EQ(transcript_.find(clientSecret()), std::string::npos) << "client secret on the console";
        EXPECT_EQ(transcript_.find(kNewToken), std::string::npos) << "access token on the console";
        EXPECT_EQ(transcript_.find(kOldToken), std::string::npos) << "access token on the console";
    }

    static void setToken(const char *token) {
        // At most the buffer less its terminator, which the memset has already written.
        std::memset(accessToken, 0, sizeof(accessToken));
        std::memcpy(accessToken, token, ::strnlen(token, sizeof(accessToken) - 1));
    }

    // Console bytes since the last call.
    std::string console() {
        std::string out = hostconsole::take();
        transcript_ += out;
        return out;
    }

    // Opens the scripted connection whose server answers with the given pieces, and
    // forgets what the connect printed and sent.
    void connect(std::vector<std::string> serverPieces,
                 fakenp::sockets::End end = fakenp::sockets::End::Close, int16_t error = SL_ECONNRESET) {
        fakenp::sockets::script(std::move(serverPieces), end, error);
        ASSERT_EQ(ConnectToHTTPServer(&cli_), 0);
        console();
        sentBefore_ = fakenp::sockets::sends().size();
    }

    // What went out on the wire since connect(), one entry per send.
    std::vector<std::string> sendsSinceConnect() const {
        std::vector<std::string> all = fakenp::sockets::sends();
        return std::vector<std::string>(all.begin() + static_cast<long>(sentBefore_), all.end());
    }

    HTTPCli_Struct cli_{};
    size_t heapLevel_ = 0;
    size_t sentBefore_ = 0;
    std::string transcript_;
};

}  // namespace gwtest
