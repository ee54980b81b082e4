// The production image against the world's gateway behind Debian's nginx, a reverse
// proxy as deployments put one in front of such a service, with its default proxy
// settings (HTTP/1.0 and a fresh connection to the gateway for every request, its own
// Host header). nginx takes the whole request before it asks the gateway and gives up a
// request whose client goes away first (its status 499): only a client that reads each
// answer gets every SMS through.
#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include <sstream>

#include "bell.h"
#include "doorbell_settings.h"
#include "nginx_front.h"

namespace {

using namespace std::chrono_literals;
using e2e::AccessEntry;
using e2e::Bell;
using e2e::BellOptions;
using e2e::NginxFront;
using e2e::NginxOptions;
using e2e::visible;

const std::string kTokenPath = [] {
    const std::string target = SETTING_TOKEN_TARGET;
    return target.substr(0, target.find('?'));
}();
const std::string kConnected = "Connection to server created successfully\r\n";
const std::string kAccepted = "SMS accepted, HTTP Status 201\n\r";

struct ProxyCase {
    const char *id;
    bool keepalive;              // false: nginx closes the connection after every answer
    size_t presses;
    size_t connections_per_run;  // the device's connections to nginx in one run
};

void PrintTo(const ProxyCase &c, std::ostream *os) { *os << c.id; }

// What went wrong, with everything that shows why: the console and nginx's logs.
std::string evidence(const Bell &bell, const NginxFront &nginx) {
    return "\nconsole:\n" + visible(bell.image->console()) + "\nnginx access log:\n" + nginx.access_log_text() +
           "\nnginx error log:\n" + e2e::redacted(nginx.error_log());
}

// The runs of a console, each from its start banner on.
std::vector<std::string> runs_of(const std::string &console) {
    std::vector<std::string> out;
    for (size_t at = console.find(e2e::kStartBanner); at != std::string::npos;) {
        const size_t next = console.find(e2e::kStartBanner, at + 1);
        out.push_back(console.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    return out;
}

class BehindNginx : public ::testing::TestWithParam<ProxyCase> {};

// Presses S2, each after the run before has ended, and checks every run end to end:
// the console's confirmation, nginx's record of each request and its connection, and
// the SMS at the gateway behind it.
TEST_P(BehindNginx, EveryPressBecomesAnSmsThatTheGatewayAcceptsAndTheConsoleConfirms) {
    const ProxyCase &c = GetParam();
    if (!NginxFront::binary())
        GTEST_SKIP() << "nginx is not installed (Debian's package nginx, which scripts/install-deps.sh installs; "
                        "or DOORBELL_NGINX=/path/to/nginx)";
    BellOptions options;
    options.start_image = false;
    // nginx is one more hop with a handshake of its own to the gateway for every
    // request: receive time-outs of 1 s instead of 0.5 s leave it room under a sanitizer.
    options.world.time_scale = 0.1;
    Bell bell(options);
    NginxOptions front;
    front.certificate = bell.world.dir() / "pki" / "gateway.crt";
    front.key = bell.world.dir() / "pki" / "server.key";
    front.server_name = SETTING_GATEWAY_HOST;
    front.upstream = bell.world.address("gateway") + ":" + std::to_string(bell.world.port("gateway"));
    front.keepalive = c.keepalive;
    NginxFront nginx(front);
    e2e::point_host(bell.world.dir(), SETTING_GATEWAY_HOST, nginx.address(), nginx.port());
    bell.start_image();
    ASSERT_TRUE(bell.joined());

    for (size_t i = 1; i <= c.presses; ++i) ASSERT_TRUE(bell.press_and_finish("s2", i)) << evidence(bell, nginx);

    // The gateway behind nginx took every SMS.
    EXPECT_TRUE(bell.world.wait_messages(c.presses, 5s)) << evidence(bell, nginx);
    const nlohmann::json messages = bell.world.messages();
    EXPECT_EQ(messages.size(), c.presses) << messages.dump(2);
    for (const auto &m : messages) {
        EXPECT_EQ(m["to"], SETTING_RECIPIENT);
        EXPECT_EQ(m["body"], SETTING_MESSAGE);
    }

    // Every run confirms its SMS, on as many connections as nginx leaves it.
    const std::string console = bell.image->console();
    EXPECT_EQ(e2e::count(console, kAccepted), c.presses) << evidence(bell, nginx);
    const auto runs = runs_of(console);
    ASSERT_EQ(runs.size(), c.presses);
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE("run " + std::to_string(i + 1));
        EXPECT_EQ(e2e::count(runs[i], kConnected), c.connections_per_run) << visible(runs[i]);
        EXPECT_EQ(e2e::count(runs[i], kAccepted), 1u) << visible(runs[i]);
        EXPECT_EQ(runs[i].find("HTTP GET failed."), std::string::npos) << visible(runs[i]);
        EXPECT_EQ(runs[i].find("HTTP POST failed."), std::string::npos) << visible(runs[i]);
    }

    // nginx passed on each token request and each SMS, and its client stayed for every
    // answer: no request given up (499), nothing it could not pass on.
    EXPECT_TRUE(nginx.wait_entries(2 * c.presses, 5s)) << evidence(bell, nginx);
    const std::vector<AccessEntry> log = nginx.access_log();
    ASSERT_EQ(log.size(), 2 * c.presses) << evidence(bell, nginx);
    size_t gets = 0, posts = 0, closed_requests = 0, resumed = 0;
    std::set<long> connections;
    for (size_t i = 0; i < log.size(); ++i) {
        const AccessEntry &e = log[i];
        SCOPED_TRACE("access log entry " + std::to_string(i + 1));
        EXPECT_NE(e.status, 499);
        EXPECT_EQ(e.tls, "TLSv1.2/AES256-SHA") << "the device's one cipher suite";
        if (i % 2 == 0) {
            EXPECT_EQ(e.method, "GET");
            EXPECT_EQ(e.uri, kTokenPath);
            EXPECT_EQ(e.status, 200);
            EXPECT_EQ(e.upstream_status, "200");
            gets += e.method == "GET" && e.status == 200;
        } else {
            EXPECT_EQ(e.method, "POST");
            EXPECT_EQ(e.uri, SETTING_SMS_TARGET);
            EXPECT_EQ(e.status, 201);
            EXPECT_EQ(e.upstream_status, "201");
            posts += e.method == "POST" && e.status == 201;
            // A kept connection carries the run's SMS after its token request.
            if (c.connections_per_run == 1) {
                EXPECT_EQ(e.connection, log[i - 1].connection);
                EXPECT_EQ(e.connection_requests, log[i - 1].connection_requests + 1);
            }
        }
        closed_requests += e.connection_requests == 1;
        // The device's first connection is a full handshake; every later one resumes
        // the session it kept.
        EXPECT_EQ(e.session_reused, e.connection != log[0].connection) << "connection " << e.connection;
        if (e.session_reused && e.connection_requests == 1) ++resumed;
        connections.insert(e.connection);
    }
    EXPECT_EQ(gets, c.presses);
    EXPECT_EQ(posts, c.presses);
    EXPECT_EQ(connections.size(), c.presses * c.connections_per_run);
    if (!c.keepalive) {
        EXPECT_EQ(closed_requests, log.size()) << "every request on a connection of its own";
    }
    EXPECT_EQ(nginx.errors(), std::vector<std::string>{});
    size_t refused = 0;
    for (const auto &e : log) refused += e.status == 499;
    std::cout << c.presses << " presses: " << e2e::count(console, kAccepted) << " \"SMS accepted, HTTP Status 201\" on the console, "
              << messages.size() << " SMS at the gateway; nginx: " << gets << " GET 200, " << posts << " POST 201, "
              << refused << " 499, " << connections.size() << " client connections, " << resumed
              << " of them resumed\n";
    // The first presses as nginx logged them ($ssl_session_reused: "." full handshake, "r" resumed).
    std::istringstream access(nginx.access_log_text());
    std::string line;
    for (int i = 0; i < 6 && std::getline(access, line); ++i) std::cout << "  nginx: " << line << "\n";

    bell.stop_image();
    EXPECT_EQ(nginx.stop(), 0) << e2e::redacted(nginx.error_log());
}

INSTANTIATE_TEST_SUITE_P(Cases, BehindNginx,
                         ::testing::Values(
                             // nginx keeps the device's connection: token and SMS on one.
                             ProxyCase{"KeepAlive", true, 20, 1},
                             // keepalive_timeout 0: the token answer says "Connection: close"
                             // and nginx closes; the SMS goes on a fresh connection.
                             ProxyCase{"TokenAnswerCloses", false, 5, 2}),
                         [](const auto &param_info) { return std::string(param_info.param.id); });

}  // namespace
