// The image runner and the console checks on their own: a shell stands in for an image
// (its built-ins only, so that no grandchild holds a pipe), a test-side socket for the
// image's control socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "console_match.h"
#include "image_runner.h"

namespace {

using namespace std::chrono_literals;
using image_runner::ImageProcess;
using image_runner::Options;
using image_runner::TempDir;

const std::string kShell = "/bin/sh";

// The text is the one argument after -c, so standard input stays free for the lines a test sends.
// The other options keep their defaults, among them an open input pipe on which a `read` in the
// script blocks.
Options script(const std::string &text) {
    Options o;
    o.args = {"-c", text};
    return o;
}

// Neither piece of output ends in a newline, so the comparisons also cover an unfinished last
// line.
TEST(ImageProcess, AnImageThatEndsByItselfGivesItsStatusAndAllItWrote) {
    ImageProcess p(kShell, script("printf 'to the console'; printf 'to stderr' >&2; exit 3"));
    EXPECT_EQ(p.wait_exit(10s), 3);
    EXPECT_EQ(p.console(), "to the console");
    EXPECT_EQ(p.errors(), "to stderr");
    EXPECT_EQ(p.stop(), 3) << "stop after the end keeps its status";
    EXPECT_FALSE(p.wait_for("more", 1, 10s)) << "a wait on an ended stream is over";
}

TEST(ImageProcess, ExtraEnvironmentTakesThePlaceOfTheTestProcesssOwn) {
    ::setenv("RUNNER_PROBE", "the test's own", 1);
    // The bar keeps the two values apart: without RUNNER_OTHER the console would read "given|".
    // The first name is already set in this process and must be replaced, the second is new and
    // must be added.
    Options o = script("printf '%s|%s' \"$RUNNER_PROBE\" \"$RUNNER_OTHER\"");
    o.env = {"RUNNER_PROBE=given", "RUNNER_OTHER=added"};
    ImageProcess p(kShell, o);
    EXPECT_EQ(p.wait_exit(10s), 0);
    EXPECT_EQ(p.console(), "given|added");
    ::unsetenv("RUNNER_PROBE");
}

TEST(ImageProcess, StandardInputLinesAndItsEnd) {
    // The third `read` fails only at the end of input, so "end" shows that close_input() reached
    // the shell, and "more" would mean that it had got another line.
    ImageProcess p(kShell, script("read a; read b; echo \"$a,$b\"; if read c; then echo more; else echo end; fi"));
    p.press("s2");
    // send() adds nothing to its text, so the newline is written out here, unlike for press().
    p.send("s3 4\n");
    ASSERT_TRUE(p.wait_for("s2,s3 4\n", 1, 10s)) << p.console();
    p.close_input();
    EXPECT_EQ(p.wait_exit(10s), 0);
    EXPECT_EQ(p.console(), "s2,s3 4\nend\n");
    EXPECT_THROW(p.press("s2"), std::runtime_error) << "no input after its end";
}

TEST(ImageProcess, StopEndsOneThatIgnoresSigtermWithSigkill) {
    // The trap is set before "ready" is printed. Stopping earlier could reach a shell that still
    // dies of SIGTERM.
    Options o = script("trap '' TERM; echo ready; read line");
    ImageProcess p(kShell, o);
    ASSERT_TRUE(p.wait_for("ready\n", 1, 10s));
    EXPECT_TRUE(p.running());
    // The whole grace runs out here, so it is short. SIGKILL is 9, which makes the status 137.
    EXPECT_EQ(p.stop(200ms), 128 + SIGKILL);
    EXPECT_FALSE(p.running());
    EXPECT_EQ(p.console(), "ready\n") << "the console stays readable";
}

TEST(ImageProcess, ItsEndAtSigtermIsItsOwn) {
    // The loop reads again whatever `read` returns, so the shell leaves through its trap with
    // status 0. A shell ended by SIGTERM itself would give 128 + 15 = 143.
    ImageProcess p(kShell, script("trap 'echo bye; exit 0' TERM; echo ready; while :; do read line; done"));
    ASSERT_TRUE(p.wait_for("ready\n", 1, 10s));
    EXPECT_EQ(p.stop(10s), 0);
    EXPECT_EQ(p.console(), "ready\nbye\n");
}

// A control socket on the test's side: answers each command line with `answer`, after
// closing the first `drop` connections unanswered; "" answers nothing.
class FakeControl {
public:
    // The socket is bound and listening before the constructor returns, so a client may connect at
    // once and wait in the backlog until the thread accepts it.
    FakeControl(const std::string &path, int drop, std::string answer) : answer_(std::move(answer)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        server_ = std::thread([this, drop] { serve(drop); });
    }
    // The shutdown wakes a thread blocked in accept(), and the descriptor is closed only after the
    // join, when the thread no longer uses it. The join also waits for a connection still being
    // served, so the client must close first: the tests declare their ImageProcess after this
    // object, which destroys it earlier.
    ~FakeControl() {
        ::shutdown(fd_, SHUT_RDWR);
        server_.join();
        ::close(fd_);
    }
    int connections() const { return connections_; }

private:
    // Connections are served one after another. With drop = 1 the first raises the count to 1 and
    // is closed, the second raises it to 2 and is answered until its client closes.
    void serve(int drop) {
        for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
            if (++connections_ <= drop) {
                ::close(c);
                continue;
            }
            char ch = 0;
            // Reading byte by byte gives one answer per newline, even when several commands arrive
            // together. What the command says is not looked at.
            while (::recv(c, &ch, 1, 0) == 1)
                if (ch == '\n' && !answer_.empty()) ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }

    int fd_ = -1;
    std::string answer_;
    // Atomic because the server thread counts while the test reads.
    std::atomic<int> connections_{0};
    std::thread server_;
};

// A stand-in image that waits on its input, its control socket in dir.
Options with_control(const TempDir &dir) {
    Options o = script("read line");
    o.control = dir.path() + "/control.sock";
    return o;
}

TEST(ImageProcessControl, OneConnectionForAllCommandsAndAnotherWhenTheImageClosedIt) {
    TempDir dir;
    const Options o = with_control(dir);
    FakeControl control(o.control, 1, "ok\n");
    ImageProcess p(kShell, o);
    EXPECT_EQ(p.control("heap"), "ok") << "the command sent again on a new connection";
    EXPECT_EQ(p.control("sockets"), "ok");
    EXPECT_EQ(p.sync_settings(), "");
    // "ok" satisfies sync_settings() but is not the answer idle() takes for rest, so it comes back
    // quoted.
    EXPECT_EQ(p.idle(50ms), "'idle' answered 'ok'") << "idle says why it did not see the image at rest";
    // One connection was dropped unanswered, and the other carried everything from the repeated
    // "heap" on.
    EXPECT_EQ(control.connections(), 2);
}

TEST(ImageProcessControl, NoAnswerInTimeThrowsAndNoLateAnswerIsTakenForTheNext) {
    TempDir dir;
    const Options o = with_control(dir);
    FakeControl control(o.control, 0, "");
    ImageProcess p(kShell, o);
    EXPECT_THROW(p.control("heap", 50ms), std::runtime_error);
    EXPECT_THROW(p.control("heap", 50ms), std::runtime_error);
    EXPECT_EQ(control.connections(), 2) << "the connection that missed its answer is dropped";
}

// ---- console checks ------------------------------------------------------------------

TEST(ConsoleMatch, PiecesInOrderInText) {
    // Each search goes on behind the match before it: three times "b" finds offsets 3, 11 and 18,
    // while "b one" is no longer found once "b two" has matched.
    const std::string text = "a\n\rbanner\n\rb one\n\rb two\n\rend\n\r";
    struct Case {
        std::vector<std::string> pieces;
        const char *missing;  // "" when all stand in order
    } cases[] = {
        {{"banner", "b one", "b two", "end"}, ""},
        {{"b", "b", "b"}, ""},  // "banner", "b one", "b two"
        {{"b two", "b one"}, "\"b one\" not found after offset "},
        {{"banner", "b one", "b one"}, "\"b one\" not found after offset "},
        {{"absent"}, "\"absent\" not found after offset 0"},
        {{}, ""},
    };
    // rfind() from position 0 can match only at the start, so this is a prefix test. The cases
    // that stop at "offset " leave the number open.
    for (const Case &c : cases) {
        const std::string m = console_match::missing_in_order(text, c.pieces);
        if (*c.missing == '\0') EXPECT_EQ(m, "");
        else EXPECT_EQ(m.rfind(c.missing, 0), 0u) << m;
    }
}

TEST(ConsoleMatch, PatternsInOrderInLines) {
    // Carriage returns and trailing blanks go, leading blanks stay, and the last line counts
    // without a line end. That is why the status line needs a "*" in front to match.
    const std::vector<std::string> lines = console_match::lines_of("Start\r\n  HTTP Status 200 \r\nkey: 28\r\ntail");
    EXPECT_EQ(lines, (std::vector<std::string>{"Start", "  HTTP Status 200", "key: 28", "tail"}));
    struct Case {
        std::vector<std::string> patterns;
        const char *missing;
    } cases[] = {
        {{"Start", "*HTTP Status 200", "key: *", "tail"}, ""},
        {{"*", "*", "*", "*"}, ""},
        {{"HTTP Status 200"}, "\"HTTP Status 200\" not found from line 1 of 4"},  // whole lines only
        {{"key: *", "Start"}, "\"Start\" not found from line 4 of 4"},
        {{"*", "*", "*", "*", "*"}, "\"*\" not found from line 5 of 4"},
    };
    for (const Case &c : cases) EXPECT_EQ(console_match::missing_in_order(lines, c.patterns), c.missing);
}

TEST(ConsoleMatch, LinePatternsAndCounts) {
    struct Case {
        const char *pattern, *line;
        bool matches;
    } cases[] = {
        {"Connected to the AP: *", "Connected to the AP: bell", true}, {"a*b*c", "aXbYbZc", true},
        {"a*b", "ab", true},  {"a*b", "abc", false},  {"*", "", true},   {"", "x", false},
        {"a**", "a", true},   {"*c", "abcbc", true},  {"abc", "ab", false},
    };
    // A pattern has to cover the whole line, and "*" may stand for nothing. "*c" against "abcbc"
    // needs the star to reach past the first "c" to the last one.
    for (const Case &c : cases)
        EXPECT_EQ(console_match::line_matches(c.pattern, c.line), c.matches) << c.pattern << " ~ " << c.line;
    // The matches are at offsets 0 and 2; the next search starts behind the whole needle.
    EXPECT_EQ(console_match::count("aaaa", "aa"), 2u) << "not overlapping";
    EXPECT_EQ(console_match::count("abc", ""), 0u);
}

}  // namespace
