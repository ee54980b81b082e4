// Running a world: ports published, access points switched, bounded waits, clean stops.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "world_test_support.h"

namespace {

using namespace world_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs whole worlds, a fresh one for each test or case, and checks the launcher as a process: its
// published ports, exit codes, log and the run/ready file that exists while it serves. A World has
// a directory from the moment it is made, and start() and stop() begin and end the launcher on it.
// Control commands work on that directory, so settings can be made before the start, while asking
// for a port needs a running world.
TEST(WorldRun, PublishesRealPortsThenStopsCleanlyOnSigterm) {
    World w;
    w.start();
    const auto d = w.description();
    // Maps each service to the port a device would use, the key under which the description lists
    // the real one. Two hosts can both have 443 because each has its own entry.
    const std::map<std::string, std::string> device_port{{"ntp", "123"}, {"gateway", "443"}, {"inspector", "443"}};
    for (const auto &h : d["hosts"]) {
        const std::string service = h["service"];
        SCOPED_TRACE(service);
        EXPECT_EQ(h["address"], w.address(service));
        EXPECT_EQ(h["ports"][device_port.at(service)].get<uint16_t>(), w.port(service));
        EXPECT_GT(w.port(service), 0);
    }
    EXPECT_TRUE(fs::exists(w.dir() / "run/ready"));
    ProcessResult port = w.ctl({"port", "gateway"});
    EXPECT_EQ(port.out, std::to_string(w.port("gateway")) + "\n");
    // A second launcher on the same world refuses.
    ProcessResult twice = world_fixture::run_process({world_fixture::launcher_path(), "run", w.dir().string()}, 10s);
    EXPECT_EQ(twice.exit_code, 1) << twice.err;
    EXPECT_NE(twice.err.find("already running"), std::string::npos);

    EXPECT_EQ(w.stop(), 0) << w.launcher_errors();
    EXPECT_FALSE(fs::exists(w.dir() / "run/ready"));
    EXPECT_NE(w.log().find("stopped"), std::string::npos);
    EXPECT_EQ(w.ctl({"port", "gateway"}).exit_code, 1);
}

TEST(WorldRun, SecondsBoundTheRun) {
    World w;
    // Runs the launcher directly, since it must end by itself after 0.3 seconds. The 10 seconds
    // are just a limit, and timed_out shows whether it was hit.
    ProcessResult r = world_fixture::run_process(
        {world_fixture::launcher_path(), "run", w.dir().string(), "--seconds", "0.3"}, 10s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(fs::exists(w.dir() / "run/ready"));
}

TEST(WorldRun, AccessPointGoesAwayAndComesBack) {
    World w;
    w.start();
    const auto ports_before = w.description()["hosts"];
    // Covers both directions and ends on "down", so the clean stop is also tested with the access
    // point absent.
    for (const char *state : {"down", "up", "down"}) {
        SCOPED_TRACE(state);
        w.ctl_ok({"ap", "BN", state});
        const auto d = w.description();
        EXPECT_EQ(d["access_points"][0]["present"], std::string(state) == "up");
        EXPECT_EQ(d["access_points"][0]["passphrase"], "HarbourLk42");
        EXPECT_EQ(d["hosts"], ports_before);  // the real ports stay
    }
    EXPECT_EQ(w.stop(), 0);
}

TEST(WorldRun, WaitMessagesGivesUpWithAReason) {
    World w;
    // The world was never started, so the error must give both the count reached and the reason no
    // more can come.
    ProcessResult r = w.ctl({"wait-messages", "1", "--timeout", "0.2"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("0 of 1"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("not running"), std::string::npos) << r.err;
    // Zero messages are already there, so the wait succeeds even without a launcher.
    EXPECT_EQ(w.ctl({"wait-messages", "0", "--timeout", "0.2"}).exit_code, 0);
}

TEST(WorldRun, SettingsMadeBeforeTheRunApply) {
    World w;
    w.ctl_ok({"ntp", "wrong-mode"});
    w.ctl_ok({"gateway", "token-401"});
    w.start();
    auto reply = sntp_query(w, 3, 1);
    ASSERT_TRUE(reply);
    // Mode 3 is a client's, where a normal reply has 4, so the setting made before the start took
    // effect.
    EXPECT_EQ(reply->bytes[0] & 7, 3);
    EXPECT_EQ(curl(w, "gateway", token_path()).status, 401);
    EXPECT_EQ(w.stop(), 0);
}

// The credentials come from a file only its owner may read, or from the environment,
// never from the command line; the log never shows the secret.
TEST(WorldRun, OtherCredentialsFromASettingsFileOrTheEnvironment) {
    const std::string id = "id0000000000000000000000000000XY", secret = "S3cretS3cretS3cr";
    const std::string good = "/v1/oauth/token?client_id=" + id + "&client_secret=" + secret +
                             "&grant_type=client_credentials&scope=SMS";
    const fs::path dir = world_fixture::make_temp_dir("world-credentials-");
    const fs::path file = dir / "credentials.json";
    std::ofstream(file) << R"({"client_id": ")" << id << R"(", "client_secret": ")" << secret << "\"}\n";
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    struct Case {
        const char *name;
        bool from_file;
    };
    for (const Case c : {Case{"settings file", true}, Case{"environment", false}}) {
        SCOPED_TRACE(c.name);
        world_fixture::Options o;
        // Passed in both cases and checked on the token response below, so it must work with
        // either source of credentials.
        o.run_args = {"--token-content-type", "application/json;charset=UTF-8"};
        if (c.from_file) {
            o.run_args.insert(o.run_args.end(), {"--settings", file.string()});
        } else {
            ::setenv("DOORBELL_CLIENT_ID", id.c_str(), 1);
            ::setenv("DOORBELL_CLIENT_SECRET", secret.c_str(), 1);
        }
        World w(o);
        // The launcher takes its environment at the start, so the variables must be set before
        // this line. They are removed right after it, so later processes do not inherit them;
        // removing unset ones in the file case does nothing.
        w.start();
        ::unsetenv("DOORBELL_CLIENT_ID");
        ::unsetenv("DOORBELL_CLIENT_SECRET");
        // The default credentials must now fail: the given pair replaces them and is not added to
        // them.
        EXPECT_EQ(curl(w, "gateway", token_path()).status, 401);
        CurlResult r = curl(w, "gateway", good);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.content_type, "application/json;charset=UTF-8");
        EXPECT_EQ(w.stop(), 0);
        EXPECT_EQ(w.log().find(secret), std::string::npos);
        EXPECT_EQ(w.launcher_errors().find(secret), std::string::npos);
    }
    fs::remove_all(dir);
}

}  // namespace
