// Helpers for the world's tests: curl against a running world, and a small SNTP client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "world_fixture.h"

namespace world_test {

using world_fixture::ProcessResult;
using world_fixture::World;

inline const std::string kClientId = "Qz3TnVb8LpR2kWc6YhJ4sDf9GmX1aEo7";
inline const std::string kClientSecret = "Rk5pNc2TyW8bLq3J";
inline const std::vector<std::string> kDeviceTls = {"--tlsv1.2", "--tls-max", "1.2", "--ciphers", "AES256-SHA"};

// One running world that a whole suite shares; a test that changes a service's mode sets
// it back in TearDown. Suite is the deriving class, so every suite has a world of its own.
template <typename Suite>
class SharedWorld : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        world_ = new World();
        world_->start();
    }
    static void TearDownTestSuite() {
        EXPECT_EQ(world_->stop(), 0) << world_->launcher_errors();
        delete world_;
        world_ = nullptr;
    }
    static World &w() { return *world_; }

private:
    static inline World *world_ = nullptr;
};

struct CurlResult {
    int exit_code = -1;
    int status = 0;        // HTTP status, 0 when none arrived
    std::string content_type;
    std::string body;
    std::string err;
};

// curl to https://HOST:PORT/path of a service ("gateway" or "inspector") with the world's
// CA and the host name resolved to the service's address, as a device would reach it.
// The helper owns curl's -w.
CurlResult curl(const World &w, const std::string &service, const std::string &path,
                const std::vector<std::string> &extra = {});

std::string token_path(const std::string &secret = kClientSecret);

// The access token of a fresh token request; empty on failure.
std::string fetch_token(const World &w);

struct SntpReply {
    std::vector<uint8_t> bytes;
    uint16_t from_port = 0;
};

// Sends one 48-byte client request (version, transmit timestamp) to the world's NTP
// responder; nothing when no reply arrives within wait_ms.
std::optional<SntpReply> sntp_query(const World &w, uint8_t version, uint64_t transmit, int wait_ms = 1000);

uint32_t be32(const std::vector<uint8_t> &b, size_t at);
uint64_t be64(const std::vector<uint8_t> &b, size_t at);

}  // namespace world_test
