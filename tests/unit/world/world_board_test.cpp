// The board: the run's state as console lines tell it, and the board's HTTP API against a
// running world, with a stand-in for the image's control socket.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "board_state.h"
#include "world_test_support.h"

namespace {

using namespace world_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The console of one start and of one whole run, as the image prints them.
const std::string kBoot =
    "\n\n\n\r\t\t *****\n\r\t\t      CC3200 Orvanta SMS Door Bell Application       \n\r\t\t *****\n\n\n\r"
    "Host Driver Version: 1.0.0.10\n\rBuild Version 3.1.0.0.31.1.2.0.0.1.0.0.4\n\r"
    "Device is configured in default state \n\rDevice started as STATION \n\r"
    "[WLAN EVENT] STA Connected to the AP: BN , BSSID: 0:1a:2b:3c:4d:5e\n\r"
    "[NETAPP EVENT] IP Acquired: IP=192.168.1.5 , Gateway=192.168.1.1\n\rConnected to the AP: BN\r\n";
// Fed after kBoot, this leaves a run open: phase running, step time. It stays there while kRetry
// lines follow, and the "time retried" case counts those.
const std::string kStart = "\n\r******** Button Pressed Start ********\n\r\nGet Host IP succeeded.\n\r"
                           "Host: ntp.example.net IP: 127.0.0.4 \n\rFetching Time From SNTP Server\n\r";
// The line ends in LF CR, two bytes that the "time retried" case cuts off with substr to get the
// expected last_error. Another ending here needs another cut there.
const std::string kRetry = "Failed to get time from SNTP server. Retrying.\n\r";
// The state finds the time by its place and not by its form: it is the line after "Response from
// server:". The "time line escaped" case depends on that, with a line there that is no full date.
const std::string kTime =
    "Response from server: ntp.example.net\n\rSat Dec 19 6:34:17 2026\n\rServer Get Time Successful - RTC Updated\n\n\r";
// This piece ends in CR LF while its neighbours end in LF CR, so a console joined from them holds
// both orders. Once it is read, the token counts as requested.
const std::string kConnected = "Connection to server created successfully\r\n";
// The count in the last line is what reaches the state: "28 characters" here becomes "received, 28
// characters" there. The token itself is not printed.
const std::string kToken = "HTTP Status 200\n\rContent-Type : application/json\n\rSuccessfully parsed 9 JSON tokens\n\r"
                           "1\n\rKey: access_token\n\r2\n\raccess_token: 28 characters\n\r";
// The marker closes a run, a failed one too, and the phase goes back to idle. What has not been
// seen by then settles the result: with kConnected but no kToken before it, the token reads "none
// in the answer".
const std::string kEnd = "\n\r******** Button Pressed End ********\n\r";

// A case lists just the members it is about, so a new member in the state's JSON breaks no case.
// The comparison goes by key, not by the whole object.
struct StateCase {
    const char *name;
    std::string console;
    nlohmann::json want;  // the members of the state that this case is about
};

// Each console begins at boot and is built up from the pieces above. In the "started again" case a
// second boot, cut before the join, goes to the same state object: the finished run still counts,
// while the time and the connection are cleared.
TEST(BoardRunState, FollowsTheConsoleLines) {
    const std::vector<StateCase> cases = {
        {"joined", kBoot, {{"phase", "idle"}, {"connection", "joined BN, IP 192.168.1.5"}, {"runs", 0}}},
        {"before the join", kBoot.substr(0, kBoot.find("[WLAN")), {{"phase", "starting"}, {"connection", "not joined"}}},
        {"one run",
         kBoot + kStart + kTime + kConnected + kToken + kEnd,
         {{"phase", "idle"}, {"time", "Sat Dec 19 6:34:17 2026"}, {"token", "received, 28 characters"},
          {"sms", "posted"}, {"runs", 1}, {"last_error", ""}}},
        {"time retried",
         kBoot + kStart + kRetry + kRetry,
         {{"phase", "running"}, {"step", "time"}, {"time_retries", 2}, {"last_error", kRetry.substr(0, kRetry.size() - 2)}}},
        {"at the token", kBoot + kStart + kTime + kConnected, {{"phase", "running"}, {"step", "token"}, {"token", "requested"}}},
        {"no connection",
         kBoot + kStart + kTime + "Connection to server failed. error(-2012)\n\rConnectHTTPServer Failed.\n\r" + kEnd,
         {{"phase", "idle"}, {"sms", "not sent (no connection)"}, {"token", ""}, {"last_error", "ConnectHTTPServer Failed."}}},
        {"refused token", kBoot + kStart + kTime + kConnected + kEnd, {{"token", "none in the answer"}, {"sms", "posted"}}},
        {"failed post",
         kBoot + kStart + kTime + kConnected + kToken + "HTTP POST failed.\n\r" + kEnd,
         {{"sms", "failed"}, {"last_error", "HTTP POST failed."}}},
        {"access point lost",
         kBoot + "[WLAN EVENT]Device disconnected from the AP: BN,BSSID: 0:1a:2b:3c:4d:5e on application's request\n\r",
         {{"connection", "disconnected"}}},
        // A peer's text inside a line neither ends a run nor counts as a failure; its
        // control bytes come out escaped.
        {"peer text",
         kBoot + kStart + kTime + kConnected +
             "Content-Type : application/json; x=\"\x1b[31m ******** Button Pressed End ******** Error [1]\"\n\r",
         {{"phase", "running"}, {"runs", 0}, {"last_error", ""}}},
        {"time line escaped", kBoot + kStart + "Response from server: x\n\r\x1b[2J1 Jan\n\r", {{"time", "\\x1B[2J1 Jan"}}},
        {"started again", kBoot + kStart + kTime + kConnected + kToken + kEnd + kBoot.substr(0, kBoot.find("[WLAN")),
         {{"phase", "starting"}, {"runs", 1}, {"time", ""}, {"connection", "not joined"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both objects get the same bytes, one in a single call and the other in one call per
        // byte. Comparing their full JSON also covers the members that the case does not name.
        world::RunState whole, bytewise;
        whole.feed(c.console);
        // The view points at the loop variable and is valid for this one call. feed must therefore
        // copy what it keeps of an unfinished line.
        for (char ch : c.console) bytewise.feed(std::string_view(&ch, 1));
        const auto got = whole.json();
        EXPECT_EQ(got, bytewise.json()) << "pieces that split a line or a CR LF pair change nothing";
        // `got` is const, and operator[] on a const JSON object does not insert a missing key. A
        // key named in a case must therefore be one that json() writes in that situation.
        for (const auto &[key, value] : c.want.items()) EXPECT_EQ(got[key], value) << key;
    }
}

// The image's control socket as the board sees it: one command per connection, one
// answer line. Answers `answer`; keeps every command.
class FakeControl {
public:
    // When the constructor returns, the socket is already listening, so a board request made right
    // after it can connect without waiting for the thread. The path with its closing zero has to
    // fit into sun_path.
    explicit FakeControl(const fs::path &path) : path_(path) {
        fs::create_directories(path.parent_path());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        // bind fails with "address in use" when the name exists, even if no process holds the
        // socket any more, so a leftover file has to go first.
        fs::remove(path);
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0)
            throw std::runtime_error("fake control socket: " + std::string(std::strerror(errno)));
        // Started last, when the descriptor is listening. The thread also uses mutex_, answer_ and
        // commands_, which are declared after thread_ but are initialized before this body runs.
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the flag ends the loop in serve(), join waits for it, and only then is
    // the descriptor closed, so the thread cannot poll a number that has been given to another
    // file. With the file removed, later connections find no socket at the path.
    ~FakeControl() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
        fs::remove(path_);
    }
    // Holds for commands read from now on, until it is changed again. serve() adds the newline, so
    // the text is given without one.
    void answer(const std::string &a) {
        std::lock_guard lock(mutex_);
        answer_ = a;
    }
    // Returns a copy made under the lock, so the caller can compare it while the thread goes on
    // appending.
    std::vector<std::string> commands() {
        std::lock_guard lock(mutex_);
        return commands_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        commands_.clear();
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms limit is what lets the loop look at stop_ again when nobody connects; a
            // poll without a limit would leave the destructor waiting in join.
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            // A client that connects and sends no newline would block recv, and with it the
            // destructor. After 2 seconds without a byte the read ends, and what has arrived so
            // far is recorded as the command.
            timeval tv{2, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::string line;
            char ch = 0;
            while (::recv(c, &ch, 1, 0) == 1 && ch != '\n') line.push_back(ch);
            std::string reply;
            {
                // The command is stored before the answer goes out, so whoever has received the
                // answer can count on finding the command in commands(). The reply is copied here
                // so that the lock is not held during send.
                std::lock_guard lock(mutex_);
                commands_.push_back(line);
                reply = answer_ + "\n";
            }
            (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }
    fs::path path_;
    int fd_ = -1;
    // Atomic because the destructor sets it on the test's thread while serve() reads it on its
    // own, outside the mutex.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards answer_ and commands_, which the test's thread and the serving thread share.
    std::mutex mutex_;
    std::string answer_ = "ok";
    std::vector<std::string> commands_;
};

// A status of 0 means that there was no HTTP answer: curl then prints 000 as the code, which atoi
// turns into 0.
struct Http {
    int status = 0;
    std::string body;
    std::string headers;
};

// One board with a world of its own per suite.
class BoardApi : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        world_fixture::Options o;
        o.run_args = {"--board"};
        board_world_ = new World(o);
        board_world_->start();
        const std::string url = world_fixture::slurp(board_world_->dir() / "run" / "board.url");
        const size_t colon = url.rfind(':'), slash = url.find('/', colon);
        port_ = url.substr(colon + 1, slash - colon - 1);
        token_ = url.substr(url.find("token=") + 6);
        while (!token_.empty() && token_.back() == '\n') token_.pop_back();
    }
    // The suite also fails when the world does not stop with 0; the launcher's own error output is
    // then shown with it.
    static void TearDownTestSuite() {
        EXPECT_EQ(board_world_->stop(), 0) << board_world_->launcher_errors();
        delete board_world_;
    }
    // Each test gets a new control socket at the path where the board looks for the image, with no
    // commands kept and "ok" as the answer.
    void SetUp() override { control_ = std::make_unique<FakeControl>(board_world_->device_dir() / "control.sock"); }
    // The world outlives the test, so what a test switched has to be undone here: the mode files
    // are removed and BN is put up again. reset() does no harm when the test has already dropped
    // the control.
    void TearDown() override {
        control_.reset();
        for (const char *f : {"ntp.mode", "gateway.mode"}) fs::remove(board_world_->dir() / "run" / f);
        board_world_->ctl_ok({"ap", "BN", "up"});
    }

    // curl writes the headers to stderr and the body to stdout, followed by a newline and the
    // status code. The split is at the last newline, so a body may have its own: "{}\n200" gives
    // the body "{}" and the status 200. curl's limit of 10 s is below the 15 s for the process, so
    // curl gives up first.
    static Http http(const std::string &method, const std::string &path, const std::string &body = "",
                     std::vector<std::string> headers = {}, bool with_token = true) {
        std::vector<std::string> argv{"/usr/bin/curl", "-s", "-o", "-", "-D", "/dev/stderr", "-w", "\n%{http_code}", "-X", method,
                                      "--max-time", "10"};
        // Pass false to send no token, or to send another one through `headers` or the query.
        if (with_token) headers.push_back("X-Board-Token: " + token_);
        for (const auto &h : headers) argv.insert(argv.end(), {"-H", h});
        if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
        argv.push_back("http://127.0.0.1:" + port_ + path);
        ProcessResult r = world_fixture::run_process(argv, 15s);
        Http h;
        h.headers = r.err;
        const size_t nl = r.out.rfind('\n');
        h.body = r.out.substr(0, nl);
        h.status = std::atoi(r.out.c_str() + nl + 1);
        return h;
    }
    // Parsing throws when the answer is not JSON, for example after a failed request, and that
    // fails the calling test.
    static nlohmann::json state() { return nlohmann::json::parse(http("GET", "/api/state").body); }
    static fs::path run_dir() { return board_world_->dir() / "run"; }

    static inline World *board_world_ = nullptr;
    static inline std::string port_, token_;
    std::unique_ptr<FakeControl> control_;
};

TEST_F(BoardApi, EveryRequestThatReadsOrChangesNeedsTheToken) {
    struct Route {
        const char *method, *path, *body;
    };
    // The bodies are valid ones, so a refusal can come only from the token check. A request that
    // got through would leave a trace: a command, a mode file or an absent access point, which the
    // checks after the loop look for.
    const std::vector<Route> routes = {{"GET", "/api/state", ""},
                                       {"GET", "/api/events", ""},
                                       {"POST", "/api/press", R"({"button":"S2"})"},
                                       {"POST", "/api/ap", R"({"ssid":"BN","up":false})"},
                                       {"POST", "/api/ntp", R"({"mode":"silent"})"},
                                       {"POST", "/api/gateway", R"({"mode":"refuse"})"}};
    // The wrong token has the right length and differs in its first character, whatever that was.
    std::string wrong = token_;
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    for (const auto &r : routes) {
        SCOPED_TRACE(std::string(r.method) + " " + r.path);
        EXPECT_EQ(http(r.method, r.path, r.body, {}, false).status, 403);
        EXPECT_EQ(http(r.method, r.path, r.body, {"X-Board-Token: " + wrong}, false).status, 403);
        // A token cut to its first 31 characters must not pass as a match. The real one has to be
        // longer than that for this check to mean anything.
        EXPECT_EQ(http(r.method, std::string(r.path) + "?token=" + token_.substr(0, 31), r.body, {}, false).status, 403);
    }
    EXPECT_TRUE(control_->commands().empty());
    EXPECT_FALSE(fs::exists(run_dir() / "ntp.mode"));
    EXPECT_FALSE(fs::exists(run_dir() / "gateway.mode"));
    EXPECT_EQ(board_world_->description()["access_points"][0]["present"], true);
    // The token in the query works as well as in the header.
    EXPECT_EQ(http("GET", "/api/state?token=" + token_, "", {}, false).status, 200);
}

// These requests carry the right token, so the 403 comes from the Host or Origin header alone. The
// last one shows that localhost with the board's port is accepted.
TEST_F(BoardApi, OnlyThisMachinesNamesAndOrigin) {
    EXPECT_EQ(http("GET", "/", "", {"Host: board.example.com:" + port_}).status, 403);
    EXPECT_EQ(http("POST", "/api/press", R"({"button":"S2"})", {"Host: board.example.com:" + port_}).status, 403);
    EXPECT_EQ(http("POST", "/api/press", R"({"button":"S2"})", {"Origin: http://example.com"}).status, 403);
    EXPECT_TRUE(control_->commands().empty());
    EXPECT_EQ(http("POST", "/api/press", R"({"button":"S2"})", {"Host: localhost:" + port_}).status, 200);
}

TEST_F(BoardApi, ThePageComesWithoutTokenAndLoadsNothingElse) {
    Http page = http("GET", "/", "", {}, false);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.headers.find("Content-Security-Policy: default-src 'none'; script-src 'self'"), std::string::npos)
        << page.headers;
    EXPECT_NE(page.body.find("<script src=\"/board.js\""), std::string::npos);
    for (const char *asset : {"/board.js", "/board.css"}) EXPECT_EQ(http("GET", asset, "", {}, false).status, 200) << asset;
    // Nothing secret in what the board serves.
    const std::string passphrase = board_world_->description()["access_points"][0]["passphrase"];
    // The script and the state are fetched with the token here, so the search covers what an
    // admitted user gets, not just the public page.
    const std::string all = page.body + http("GET", "/board.js").body + http("GET", "/api/state").body;
    EXPECT_EQ(all.find(passphrase), std::string::npos);
    EXPECT_EQ(all.find(kClientSecret), std::string::npos);
}

// Without "edges" a press has one edge. Without spacing the count goes out in one command; with it
// the board sends single edges, so 3 edges at 2 ms become three commands "press S2 1". The limits
// are tested on both sides: 1 and 1000 pass, 0 and 1001 do not.
TEST_F(BoardApi, PressesBecomeControlCommands) {
    struct Press {
        const char *body;
        int status;
        std::vector<std::string> commands;
    };
    const std::vector<Press> presses = {
        {R"({"button":"S2"})", 200, {"press S2 1"}},
        {R"({"button":"S3","edges":5})", 200, {"press S3 5"}},
        {R"({"button":"S2","edges":3,"spacing_ms":2})", 200, {"press S2 1", "press S2 1", "press S2 1"}},
        {R"({"button":"S2","edges":1000})", 200, {"press S2 1000"}},
        {R"({"button":"S4"})", 400, {}},
        {R"({"button":2})", 400, {}},
        {R"({})", 400, {}},
        {R"({"button":"S2","edges":0})", 400, {}},
        {R"({"button":"S2","edges":1001})", 400, {}},
        {R"({"button":"S2","edges":1.5})", 400, {}},
        {R"({"button":"S2","spacing_ms":-1})", 400, {}},
        {R"({"button":"S2","edges":100,"spacing_ms":1000})", 400, {}},  // longer than 10 s
        {R"(["S2"])", 400, {}},
        {"S2", 400, {}},
    };
    for (const auto &p : presses) {
        SCOPED_TRACE(p.body);
        // The cases share one control socket, so the commands of the case before must go, or the
        // comparison below would see them too.
        control_->clear();
        Http h = http("POST", "/api/press", p.body);
        EXPECT_EQ(h.status, p.status) << h.body;
        if (p.status != 200) {
            EXPECT_NE(nlohmann::json::parse(h.body).value("error", ""), "");
        }
        EXPECT_EQ(control_->commands(), p.commands);
    }
}

// Two failures are told apart: an image that answers with an error gives 502 and its own words,
// and an image that cannot be reached gives 503.
TEST_F(BoardApi, TheImagesAnswerOrAbsenceIsPassedOn) {
    control_->answer("error the number of edges must be 1 to 1000");
    Http refused = http("POST", "/api/press", R"({"button":"S2"})");
    EXPECT_EQ(refused.status, 502);
    EXPECT_NE(refused.body.find("the image answered: error the number of edges"), std::string::npos) << refused.body;
    control_.reset();  // no image
    Http absent = http("POST", "/api/press", R"({"button":"S2"})");
    EXPECT_EQ(absent.status, 503);
    EXPECT_NE(absent.body.find("is the image running?"), std::string::npos) << absent.body;
}

TEST_F(BoardApi, SwitchesDoWhatCtlDoes) {
    struct Switch {
        const char *path, *body;
        int status;
    };
    // The good switches go first, so that the refused ones below have values other than the
    // defaults to leave alone.
    const std::vector<Switch> good = {{"/api/ntp", R"({"mode":"silent"})", 200},
                                      {"/api/gateway", R"({"mode":"token-huge","bytes":5000})", 200},
                                      {"/api/ap", R"({"ssid":"BN","up":false})", 200}};
    for (const auto &s : good) EXPECT_EQ(http("POST", s.path, s.body).status, s.status) << s.body;
    EXPECT_EQ(world_fixture::slurp(run_dir() / "ntp.mode"), "silent\n");
    EXPECT_EQ(world_fixture::slurp(run_dir() / "gateway.mode"), "token-huge 5000\n");
    EXPECT_EQ(board_world_->description()["access_points"][0]["present"], false);
    const auto switches = state()["switches"];
    EXPECT_EQ(switches["ntp"], "silent");
    // The state shows the mode word alone; the size of 5000 is found only in the mode file.
    EXPECT_EQ(switches["gateway"], "token-huge");
    EXPECT_EQ(switches["access_points"][0], (nlohmann::json{{"ssid", "BN"}, {"up", false}}));

    const std::vector<Switch> bad = {
        {"/api/ntp", R"({"mode":"--raw"})", 400},         // never an option to ctl
        {"/api/ntp", R"({"mode":"silent now"})", 400},    // one word only
        {"/api/ntp", R"({"mode":"loud"})", 400},
        {"/api/ntp", R"({})", 400},
        {"/api/gateway", R"({"mode":"refuse","bytes":5000})", 400},
        {"/api/gateway", R"({"mode":"token-huge","bytes":-5})", 400},
        {"/api/ap", R"({"ssid":"XX","up":true})", 400},
        {"/api/ap", R"({"ssid":"BN","up":"yes"})", 400},
    };
    for (const auto &s : bad) {
        SCOPED_TRACE(s.body);
        Http h = http("POST", s.path, s.body);
        EXPECT_EQ(h.status, s.status) << h.body;
    }
    EXPECT_EQ(world_fixture::slurp(run_dir() / "ntp.mode"), "silent\n");
    EXPECT_EQ(world_fixture::slurp(run_dir() / "gateway.mode"), "token-huge 5000\n");
}

TEST_F(BoardApi, StateFollowsTheConsoleFileAndItsTruncation) {
    const fs::path console = run_dir() / "console";
    // Polls because the board reads the console in its own time. After 10 s it records a failure
    // and returns the last state, so the checks after it still run and show what was there.
    auto wait_state = [&](const char *what, auto pred) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        nlohmann::json s;
        while (std::chrono::steady_clock::now() < end) {
            s = state();
            if (pred(s)) return s;
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "timed out waiting for " << what << ": " << s.dump();
        return s;
    };
    {
        // The block closes the stream, which flushes it; without that the wait below could start
        // while part of the console is still in the buffer.
        std::ofstream out(console, std::ios::binary | std::ios::trunc);
        out << kBoot << kStart << kTime << kConnected << kToken << kEnd;
    }
    auto s = wait_state("one run", [](const nlohmann::json &j) { return j["run"]["runs"] == 1; });
    EXPECT_EQ(s["console_bytes"], (kBoot + kStart + kTime + kConnected + kToken + kEnd).size());
    EXPECT_EQ(s["run"]["sms"], "posted");
    {
        std::ofstream out(console, std::ios::binary | std::ios::trunc);  // the image started again
        out << kBoot;
    }
    // Waits for the byte count because the phase is no sign of the change: it was idle before the
    // truncation too.
    s = wait_state("the new console", [](const nlohmann::json &j) { return j["console_bytes"] == kBoot.size(); });
    // The count begins again with the truncated file. This differs from a second boot appended to
    // the same console, where the earlier run still counts.
    EXPECT_EQ(s["run"]["runs"], 0);
    EXPECT_EQ(s["run"]["phase"], "idle");
    // The other tests of the suite use the same world and should not find this console.
    fs::remove(console);
}

}  // namespace
