// The test image as a process: what its console (standard output) shows first, how a
// failed creation at start-up stops it, its options, and its inputs.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "doorbell_settings.h"
#include "image_inputs.h"
#include "image_runner.h"

namespace {

using namespace std::chrono_literals;
using image_runner::ImageProcess;
using image_runner::TempDir;
using startuptest::Client;
using startuptest::inDir;

const std::string kImage = DOORBELL_TEST_IMAGE;

// The comparison with this text is byte for byte, line ends included, so a changed blank or star
// in the firmware's banner shows up here. The title comes from the settings header, so the
// expected text follows the build's settings.
const std::string kBanner = std::string("\n\n\n\r") +
                            "\t\t *************************************************\n\r" +
                            "\t\t      CC3200 " + SETTING_APP_TITLE + " Application       \n\r" +
                            "\t\t *************************************************\n\n\n\r";

// Line of the n-th error check after the n-th call of `call` in the firmware's main.
int checkLine(const std::string &call, int nth = 1) {
    // The path is fixed at build time and the source is read when the test runs, so the file must
    // still match the image under test. A file that cannot be opened yields no lines and ends in
    // the failure below.
    std::ifstream in(DOORBELL_MAIN_SOURCE);
    std::string line;
    int number = 0, seen = 0;
    bool after = false;
    while (std::getline(in, line)) {
        ++number;
        // Lines are counted, not occurrences, and the search is plain text, so a comment holding
        // the call's name and bracket would count as well. With nth 2 the first matching line only
        // raises seen to 1; the second one sets after.
        if (!after && line.find(call) != std::string::npos && ++seen == nth) after = true;
        // This is tested on the matching line too, so a check written on the same line as its call
        // is found.
        if (after && line.find("ERR_PRINT") != std::string::npos) return number;
    }
    // ADD_FAILURE does not stop the test. The -1 then goes into the expected console text, which
    // cannot match a real line number.
    ADD_FAILURE() << "no error check after " << call << " #" << nth;
    return -1;
}

TEST(Image, FirstBytesAreTheBanner) {
    TempDir dir;
    ImageProcess image(kImage, inDir(dir, {"--state", dir.path()}));
    image.out().wait_size(kBanner.size(), 20s);
    std::string out = image.console();
    // A console that stayed too short fails here, since substr simply returns what there is.
    EXPECT_EQ(out.substr(0, kBanner.size()), kBanner);
    EXPECT_EQ(image.stop(10s), 0);
}

// One way to make a creation in main fail, and the place where main must report it. The call
// number is given twice, as "@2" in the fault option for the running image and as nth for the
// search in the source, and the two must agree.
struct CreationFault {
    std::vector<std::string> args;
    const char *call;  // the call in main whose check fails
    int nth;           // which call of that name
    int status;
};

// Each expected text holds the line number of the check, so an image that stopped at a different
// check fails even if the status is the same.
TEST(Image, FailedCreationPrintsErrorLineAndNothingRuns) {
    const CreationFault cases[] = {
        {{"--fault", "osi_MsgQCreate=-2"}, "osi_MsgQCreate(", 1, -2},
        {{"--fault", "osi_TaskCreate=-1"}, "osi_TaskCreate(", 1, -1},
        {{"--fault", "osi_TaskCreate=-1@2"}, "osi_TaskCreate(", 2, -1},
        {{"--fault", "VStartSimpleLinkSpawnTask=-1"}, "VStartSimpleLinkSpawnTask(", 1, -1},
        // Room for the console's buffer but not for the spawn task's stack.
        {{"--heap-reserve", "31500"}, "VStartSimpleLinkSpawnTask(", 1, -1},
    };
    for (const CreationFault &c : cases) {
        SCOPED_TRACE(c.args.back());
        TempDir dir;
        std::vector<std::string> args{"--state", dir.path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ImageProcess image(kImage, inDir(dir, args));
        // For the first case this is the banner followed by "Error [-2] at line [N] in function
        // [main]", where N is whatever checkLine finds in the source now. Edits to main therefore
        // need no change here.
        std::string expected = kBanner + "Error [" + std::to_string(c.status) + "] at line [" +
                               std::to_string(checkLine(c.call, c.nth)) +
                               "] in function [main]  \n\r";
        // This returns control once the expected length is there; the pause after it gives
        // unwanted output time to arrive, which the equality below would then show.
        image.out().wait_size(expected.size(), 20s);
        // A task that ran would print (the door-bell task starts by connecting); main
        // stopped before the scheduler, so the console stays as it is.
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(image.console(), expected);
        EXPECT_EQ(image.stop(10s), 0) << "a stopped image still exits cleanly";
    }
}

struct Usage {
    std::vector<std::string> args;
    int exit;
    const char *stderrHas;
};

// Every case must end by itself with status 2, which keeps bad usage apart from the status 1 of a
// failed start.
TEST(Image, OptionsAreCheckedBeforeAnythingStarts) {
    // The value 40000 is refused with the same words as a text that is no number, while the
    // creation test above runs with 31500, so the upper limit lies between the two.
    const Usage cases[] = {
        {{"--bogus"}, 2, "unknown option '--bogus'"},
        {{"stray"}, 2, "unexpected argument 'stray'"},
        {{"--world"}, 2, "option '--world' needs a value"},
        {{"--fault", "osi_MsgQCreate"}, 2, "expected OPERATION=STATUS"},
        {{"--fault", "osi_MsgQCreate=two"}, 2, "the status must be a number"},
        {{"--fault=osi_TaskCreate=-1@0"}, 2, "the call number must be 1 or more"},
        {{"--heap-reserve", "lots"}, 2, "is not a byte count"},
        {{"--heap-reserve", "40000"}, 2, "is not a byte count"},
    };
    for (const Usage &c : cases) {
        SCOPED_TRACE(c.args.front());
        TempDir dir;
        ImageProcess image(kImage, inDir(dir, c.args));
        EXPECT_EQ(image.wait_exit(10s), c.exit);
        EXPECT_NE(image.errors().find(c.stderrHas), std::string::npos) << image.errors();
        EXPECT_EQ(image.console(), "") << "standard output is the UART's alone";
        // No case passes --state, so an image that went on would use its default directory,
        // "doorbell" under this one. Its absence shows that the options were refused before the
        // directory was made.
        EXPECT_FALSE(std::filesystem::exists(dir.path() + "/doorbell")) << "nothing was started";
    }
}

// Asked for help or the version, the image starts nothing and answers on standard output.
TEST(Image, HelpAndVersionGoToStandardOutput) {
    const struct {
        const char *arg;
        // A regular expression searched for in the output. Help uses [\s\S]* between its parts
        // because a dot does not match a line end, and the version may carry "-test" or not.
        const char *pattern;
    } cases[] = {{"--help", "^Usage: \\S+ \\[OPTION\\]\\.\\.\\.\n[\\s\\S]*--heap-reserve BYTES[\\s\\S]*--version"},
                 {"--version", "^doorbell(-test)? [0-9]+\\.[0-9]+\n$"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arg);
        TempDir dir;
        ImageProcess image(kImage, inDir(dir, {c.arg}));
        EXPECT_EQ(image.wait_exit(10s), 0);
        EXPECT_TRUE(std::regex_search(image.console(), std::regex(c.pattern))) << image.console();
        EXPECT_EQ(image.errors(), "");
        EXPECT_FALSE(std::filesystem::exists(dir.path() + "/doorbell")) << "nothing was started";
    }
}

struct StartFailure {
    std::vector<std::string> args;  // "@" stands for a fresh directory
    const char *stderrHas;
};

TEST(Image, StartFailuresExitWith1AndSayWhy) {
    // With the directory and a slash in front, 120 characters exceed the 107 that a Unix socket
    // address holds beside its terminating zero on Linux, wherever the temporary directory is.
    const std::string longName(120, 'x');
    // The first path cannot be created even by root, because /proc takes no new directories. The
    // last one names the fresh directory itself as the control socket.
    const StartFailure cases[] = {
        {{"--state", "/proc/doorbell-state"}, "state directory '/proc/doorbell-state'"},
        {{"--state", "@", "--world", "@/missing"}, "@/missing"},
        {{"--state", "@", "--control", "@/" + longName}, "is longer than 107 bytes"},
        {{"--state", "@", "--control", "@"}, "exists and is not a socket"},
    };
    for (const StartFailure &c : cases) {
        TempDir dir;
        std::vector<std::string> args;
        // The argument is copied because it is rewritten; the table stays as it was.
        for (std::string a : c.args) {
            // Only a leading "@" is replaced: "@/missing" becomes the directory followed by
            // "/missing", and "@" alone becomes the directory.
            if (a[0] == '@') a = dir.path() + a.substr(1);
            args.push_back(a);
        }
        // The expected message may name a path in the fresh directory, known only now, so it is
        // expanded in the same way as the arguments.
        std::string needle = c.stderrHas[0] == '@' ? dir.path() + (c.stderrHas + 1) : c.stderrHas;
        SCOPED_TRACE(needle);
        ImageProcess image(kImage, inDir(dir, args));
        EXPECT_EQ(image.wait_exit(10s), 1);
        EXPECT_NE(image.errors().find(needle), std::string::npos) << image.errors();
        EXPECT_EQ(image.console(), "");
        // In the last case the directory stands where the socket should go, so this also shows
        // that something which is not a socket is left alone.
        EXPECT_TRUE(std::filesystem::is_directory(dir.path())) << "nothing of it removed";
    }
}

struct Exchange {
    const char *command;
    const char *answer;  // a regular expression for the whole line
};

TEST(Image, ControlSocketAnswersEachCommand) {
    TempDir dir;
    // No --state: the default one, under XDG_STATE_HOME, holds the socket.
    ImageProcess image(kImage, inDir(dir, {}));
    // The socket is looked up once after this, without a retry, so it has to exist by the time the
    // banner is out.
    image.out().wait_size(kBanner.size(), 20s);
    const std::string path = dir.path() + "/doorbell/control.sock";
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Client control(path);
    ASSERT_TRUE(control.connected());
    // All of these go through one client in this order, so an error answer must leave the image
    // able to take the next command. "press s2 0" is refused for its count, not its button, which
    // shows that lower case names a button too.
    const Exchange exchanges[] = {
        {"heap", "in_use [0-9]+ peak [0-9]+"},
        {"heap reset-peak", "ok"},
        {"press S2", "ok"},
        {"press S3 4", "ok"},
        {"press s2 0", "error the number of edges must be 1 to 1000, not '0'"},
        {"press S4", "error expected a button, S2 or S3"},
        {"fault no_such_op=-5@3", "ok"},
        {"fault no_such_op", "error .*expected OPERATION=STATUS.*"},
        {"faults clear", "ok"},
        {"faults", "error expected faults clear"},
        {"sockets", "sockets [0-9]+"},
        {"netproc", "error expected netproc TEXT"},
        {"settings sync", "ok"},
        {"settings", "error expected settings sync"},
        {"idle 0", "error expected idle \\[MS\\], MS from 1 to 60000"},
        {"idle soon", "error expected idle \\[MS\\], MS from 1 to 60000"},
        {"", "error empty command"},
        {"reboot now", "error unknown command 'reboot'"},
    };
    for (const Exchange &e : exchanges) {
        std::string answer = control.ask(e.command);
        // The whole answer has to match, so text before or after needs its own ".*", as in the
        // fault case.
        EXPECT_TRUE(std::regex_match(answer, std::regex(e.answer)))
            << "'" << e.command << "' answered '" << answer << "'";
    }

    EXPECT_EQ(image.stop(10s), 0);
    EXPECT_FALSE(std::filesystem::exists(path)) << "the socket goes with the image";
}

TEST(Image, ControlSocketIsNotTakenFromALiveImage) {
    TempDir dir;
    ImageProcess first(kImage, inDir(dir, {"--state", dir.path()}));
    // The first image must be up before the second starts; otherwise either of them could win the
    // socket.
    first.out().wait_size(kBanner.size(), 20s);
    ImageProcess second(kImage, inDir(dir, {"--state", dir.path()}));
    EXPECT_EQ(second.wait_exit(10s), 1);
    EXPECT_NE(second.errors().find("in use by another image"), std::string::npos)
        << second.errors();
    EXPECT_EQ(second.console(), "");
    // A new connection succeeds only if the second image neither removed nor replaced the socket
    // file on its way out.
    EXPECT_TRUE(Client(dir.path() + "/control.sock").connected()) << "the first one keeps it";
    EXPECT_EQ(first.stop(10s), 0);
}

TEST(Image, StandardInputLinesAndEndOfInput) {
    TempDir dir;
    ImageProcess image(kImage, inDir(dir, {"--state", dir.path()}));
    image.out().wait_size(kBanner.size(), 20s);
    // Good lines, an empty one and two bad ones. The last is bad on purpose, so that its complaint
    // can mark the end of the input.
    image.send("s2\nS3 3\n2\n\nknock\ns2 many\n");
    image.close_input();
    image.wait_for_error("'s2 many'", 10s);
    // End of input is not an exit: the image is still there to be asked.
    Client control(dir.path() + "/control.sock");
    // The checks below need the connection, so the test stops here without one.
    ASSERT_TRUE(control.connected());
    EXPECT_TRUE(std::regex_match(control.ask("heap"), std::regex("in_use [0-9]+ peak [0-9]+")));
    EXPECT_EQ(image.stop(10s), 0);
    // Taken after the stop, so it includes what the image wrote while ending.
    const std::string err = image.errors();
    EXPECT_NE(err.find("'knock': expected a button"), std::string::npos) << err;
    EXPECT_NE(err.find("'s2 many': the number of edges"), std::string::npos) << err;
    // The closing quote matters: "'s2'" is not part of "'s2 many'", so the expected complaint
    // about the last line does not trip this check.
    EXPECT_EQ(err.find("'s2'"), std::string::npos) << "good lines are taken quietly: " << err;
}

}  // namespace
