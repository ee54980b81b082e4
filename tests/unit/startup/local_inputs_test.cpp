// The image's own local inputs against a hostile local user or a careless client: the
// state directory it is given, over-long lines on standard input, and control-socket
// clients that pipeline without reading, stay silent or crowd the socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <regex>

#include "image_inputs.h"
#include "image_runner.h"
#include "line_splitter.h"

namespace {

using namespace std::chrono_literals;
using image_runner::ImageProcess;
using image_runner::TempDir;
using startuptest::Client;
using startuptest::inDir;
namespace fs = std::filesystem;

// Checks a doorbell image by running it as a child process on a fresh temporary directory and
// judging it from outside: exit status, console text, standard error, files left behind and
// control socket replies. Cases that need a running image wait for the end of the console banner
// before they send input or connect, because start-up is not finished until then. The line
// splitter is also driven directly in this process, where the read boundaries can be chosen
// exactly. Stopping the image and expecting status 0 doubles as a check that it survived the
// input.
const std::string kImage = DOORBELL_TEST_IMAGE;
const std::string kBannerEnd = "*************************************************\n\n\n\r";

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask drops the
// file type bits, which lets results compare with plain values such as 0700; a failed lstat
// records a failure and yields 0 from the zeroed struct.
mode_t modeOf(const std::string &path) {
    struct stat st{};
    EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
    return st.st_mode & 07777;
}

void writeText(const std::string &path, const std::string &text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as empty, so comparing against known text also catches a file
// that was removed.
std::string readText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- the state directory ------------------------------------------------------------

struct StateCase {
    const char *what;
    std::function<std::string(const TempDir &)> make;  // the --state directory
    bool needsRoot;
    // A part of the refusal text expected in standard error; it ties each refusal to its own
    // cause.
    const char *says;
};

// What the planted directory holds: a CA of the planter's and a link named like
// the settings file's temporary file, pointing at a file of the victim's.
void plant(const std::string &dir, const std::string &victim) {
    writeText(dir + "/fs/cert/orv.crt", "-----BEGIN CERTIFICATE-----\nplanted\n-----END CERTIFICATE-----\n");
    // Suffixes 1 to 63 all lead to the victim, so a write through one of these links would change
    // the victim's text, which the test compares at the end.
    for (int pid = 1; pid < 64; ++pid) ::symlink(victim.c_str(), (dir + "/netproc.json.tmp." + std::to_string(pid)).c_str());
}

TEST(StateDirectory, OneSomebodyElseCouldPlantInIsRefusedBeforeAnythingStarts) {
    const StateCase cases[] = {
        {"owned by another user", [](const TempDir &t) {
             const std::string d = t.path() + "/bell";
             fs::create_directory(d);
             plant(d, t.path() + "/victim");
             const passwd *pw = ::getpwnam("nobody");
             // The owner changes after planting, and a group of -1 leaves the group as it is.
             // Without a passwd entry for nobody the number 65534 is used.
             EXPECT_EQ(0, ::chown(d.c_str(), pw ? pw->pw_uid : 65534, static_cast<gid_t>(-1)));
             return d;
         }, true, "belongs to user"},
        {"writable by everyone", [](const TempDir &t) {
             const std::string d = t.path() + "/bell";
             // The umask trims the mode of a newly created directory, so the explicit chmod below
             // is what makes it exactly 0777, the mode quoted in the expected message.
             fs::create_directory(d);
             plant(d, t.path() + "/victim");
             ::chmod(d.c_str(), 0777);
             return d;
         }, false, "is writable by others (mode 0777)"},
        {"a link to a directory of this user's", [](const TempDir &t) {
             // The target is an ordinary directory of the same user, which leaves the link itself
             // as the reason for the refusal.
             fs::create_directory(t.path() + "/real");
             fs::create_directory_symlink(t.path() + "/real", t.path() + "/bell");
             return t.path() + "/bell";
         }, false, "is a symbolic link"},
    };
    for (const StateCase &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0) {
            std::printf("skipped '%s': needs root, to give a directory to the user nobody\n", c.what);
            continue;
        }
        TempDir t;
        writeText(t.path() + "/victim", "root's own\n");
        const std::string dir = c.make(t);
        ImageProcess image(kImage, inDir(t, {"--state", dir}));
        EXPECT_EQ(2, image.wait_exit(10s)) << "a bad --state, like any bad option";
        const std::string err = image.errors();
        EXPECT_NE(std::string::npos, err.find("state directory '" + dir + "'")) << err;
        EXPECT_NE(std::string::npos, err.find(c.says)) << err;
        EXPECT_EQ("", image.console()) << "the firmware never started";
        // In the link case these paths resolve through the link, so they also show that nothing
        // was written in the real directory.
        EXPECT_FALSE(fs::exists(dir + "/netproc.json"));
        EXPECT_FALSE(fs::exists(dir + "/control.sock"));
        EXPECT_EQ("root's own\n", readText(t.path() + "/victim"));
    }
}

TEST(StateDirectory, AMissingOneIsCreatedForThisUserAlone) {
    TempDir t;
    ::chmod(t.path().c_str(), 0755);
    // Two levels are missing here, state and bell, and both must come out as 0700; checking just
    // the last one would miss an open parent made on the way.
    const std::string dir = t.path() + "/state/bell";
    ImageProcess image(kImage, inDir(t, {"--state", dir}));
    image.wait_for(kBannerEnd, 1, 20s);
    // The control socket is the last thing made before the firmware runs.
    for (int i = 0; i < 400 && !fs::exists(dir + "/control.sock"); ++i) ::usleep(5000);
    EXPECT_EQ(0700u, modeOf(t.path() + "/state"));
    EXPECT_EQ(0700u, modeOf(dir));
    EXPECT_EQ(0600u, modeOf(dir + "/netproc.json"));
    EXPECT_EQ(0, image.stop(10s));
}

// ---- standard input ------------------------------------------------------------------

TEST(LineSplitter, AnOverLongLineIsDroppedToItsNewlineWhereverTheReadsSplitIt) {
    // Exactly at the limit of 4096, so it must be kept, while the 4097 bytes of 'y' in the stream
    // are one too many and must go.
    const std::string exact(4096, 'e');
    const std::string stream = "s2\n" + std::string(4608, 'x') + " s2\n" + "s3 4\n" + exact + "\n" +
                               std::string(4097, 'y') + "\n" + std::string(9000, 'z') + "\n2\n";
    const std::vector<std::string> expected{"s2", "s3 4", exact, "2"};
    // Sizes around 512 and 4096 put read boundaries just before, on and after those lengths; 1
    // splits everywhere, and the last size feeds the whole stream at once.
    for (size_t chunk : {size_t(1), size_t(3), size_t(511), size_t(512), size_t(513), size_t(4096), size_t(4097),
                         stream.size()}) {
        SCOPED_TRACE(chunk);
        hostprogram::LineSplitter lines(4096);
        std::vector<std::string> got;
        int tooLong = 0;
        for (size_t at = 0; at < stream.size(); at += chunk)
            lines.feed(std::string_view(stream).substr(at, chunk), [&](std::string_view l) { got.emplace_back(l); },
                       [&] { ++tooLong; });
        EXPECT_EQ(expected, got);
        // The three are the 'x', 'y' and 'z' lines. The 9000 bytes of 'z' exceed the limit more
        // than twice over and still count once, even when fed byte by byte.
        EXPECT_EQ(3, tooLong) << "each long line reported once";
    }
}

TEST(StandardInput, AnOverLongLineIsDroppedUpToItsNewline) {
    struct Case {
        const char *what;
        std::vector<std::string> writes;
    } cases[] = {
        {"4608 junk bytes and s2 in one write", {std::string(4608, 'x') + " s2\n"}},
        {"junk in 512-byte writes, s2 on its own", [] {
             // Ten writes of 512 make 5120 bytes without a newline, so the "s2" that follows is
             // still the tail of one line of 5122 bytes and must not act as a command.
             std::vector<std::string> w(10, std::string(512, 'x'));
             w.push_back("s2\n");
             return w;
         }()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        ImageProcess image(kImage, inDir(t, {"--state", t.path(), "--trace"}));
        image.wait_for(kBannerEnd, 1, 20s);
        for (const std::string &w : c.writes) image.send(w);
        // The next line is a line again; "knock" marks the end in standard error.
        image.send("s3\nknock\n");
        // Lines are handled in order, so once 'knock' shows up the earlier ones have been dealt
        // with. Reading the errors sooner could make the missing "press S2" below pass for the
        // wrong reason.
        image.wait_for_error("'knock'", 10s);
        const std::string err = image.errors();
        EXPECT_NE(std::string::npos, err.find("a line longer than 4096 bytes; ignored up to its end")) << err;
        EXPECT_EQ(std::string::npos, err.find("press S2")) << "the tail of the long line pressed S2:\n" << err;
        EXPECT_NE(std::string::npos, err.find("press S3")) << err;
        EXPECT_EQ(0, image.stop(10s));
    }
}

// ---- the control socket ----------------------------------------------------------------


const std::regex kHeapAnswer("in_use [0-9]+ peak [0-9]+");

class ControlSocket : public ::testing::Test {
protected:
    // Called by each test instead of from SetUp, since the idle test passes extra options.
    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--state", dir_.path()};
        args.insert(args.end(), extra.begin(), extra.end());
        image_ = std::make_unique<ImageProcess>(kImage, inDir(dir_, args));
        image_->wait_for(kBannerEnd, 1, 20s);
        // Polls for up to 400 x 5 ms, about 2 s, because the socket can appear after the banner.
        // Running out of tries is not reported here; the test's first connection then fails.
        for (int i = 0; i < 400 && !fs::exists(path()); ++i) ::usleep(5000);
    }
    // The pointer is null if a test ended before start. Otherwise a clean exit is required, so
    // each test also proves that its clients did not bring the image down.
    void TearDown() override {
        if (image_) {
            EXPECT_EQ(0, image_->stop(10s));
        }
    }
    std::string path() const { return dir_.path() + "/control.sock"; }

    // Declared before image_, so it is destroyed after it and the directory outlives the process
    // that uses it.
    TempDir dir_;
    std::unique_ptr<ImageProcess> image_;
};

TEST_F(ControlSocket, AClientThatPipelinesAndNeverReadsHoldsUpNoOther) {
    start();
    Client greedy(path());
    ASSERT_TRUE(greedy.connected());
    ASSERT_TRUE(std::regex_match(greedy.ask("heap"), kHeapAnswer));
    // Commands until the image stops taking them: its answers wait, bounded, for a read.
    const std::string batch = [] {
        std::string b;
        for (int i = 0; i < 1000; ++i) b += "heap\n";
        return b;
    }();
    // The offset at keeps the byte stream continuous across partial sends: after 3 bytes of
    // "heap\n" the next send starts at "p\n". Restarting the batch instead would splice commands
    // together.
    size_t sent = 0, at = 0;
    bool held = false;
    for (int round = 0; round < 100000 && !held; ++round) {
        // MSG_DONTWAIT keeps this test from blocking once the buffers fill, and MSG_NOSIGNAL turns
        // a closed peer into an error instead of a SIGPIPE that would kill the test.
        ssize_t n = ::send(greedy.fd(), batch.data() + at, batch.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            pollfd p{greedy.fd(), POLLOUT, 0};
            // A zero from poll means 200 ms passed without room to write. A closed connection
            // makes poll return at once with an event, so it does not count as held.
            held = ::poll(&p, 1, 200) == 0;  // the image has stopped reading from it
            continue;
        }
        sent += static_cast<size_t>(n);
        at = (at + static_cast<size_t>(n)) % batch.size();
    }
    ASSERT_TRUE(held) << "the image read all of " << sent << " bytes without their answers being read";

    Client other(path());
    ASSERT_TRUE(other.connected());
    EXPECT_TRUE(std::regex_match(other.ask("heap"), kHeapAnswer)) << "served beside the one that does not read";
    EXPECT_EQ("ok", other.ask("heap reset-peak"));

    // Once it reads, every command it sent is answered, in order: held, not dropped.
    for (size_t i = 0; i < sent / 5; ++i) {  // a command cut short at the end waits for its rest
        std::string answer = greedy.line();
        ASSERT_TRUE(std::regex_match(answer, kHeapAnswer)) << "answer " << i << " of " << sent / 5 << ": " << answer;
    }
}

TEST_F(ControlSocket, TheClientIdleLongestMakesRoomAtTheLimit) {
    start();
    std::vector<std::unique_ptr<Client>> crowd;
    // Asking right after connecting proves that each client is accepted and sets a known order of
    // last activity, from 0 to 15.
    for (int i = 0; i < 16; ++i) {
        crowd.push_back(std::make_unique<Client>(path()));
        ASSERT_TRUE(std::regex_match(crowd.back()->ask("heap"), kHeapAnswer)) << i;
    }
    // The second client spoke last of the early ones: the first is now the quietest.
    ASSERT_TRUE(std::regex_match(crowd[1]->ask("heap"), kHeapAnswer));
    Client late(path());
    ASSERT_TRUE(late.connected());
    EXPECT_TRUE(std::regex_match(late.ask("heap"), kHeapAnswer)) << "the 17th is served";
    // The displaced client gets a reason before the connection ends, so its user can tell this
    // from a crash.
    EXPECT_EQ("error closed for a new client", crowd[0]->line());
    EXPECT_EQ("<eof>", crowd[0]->line());
    // Starts at 1 because client 0 is gone. The other fifteen and the late one make 16 again, so
    // these questions displace nobody.
    for (int i = 1; i < 16; ++i) EXPECT_TRUE(std::regex_match(crowd[i]->ask("heap"), kHeapAnswer)) << i;
}

TEST_F(ControlSocket, ASilentClientIsClosedAfterTheIdleTime) {
    start({"--control-idle", "1"});
    Client busy(path()), silent(path());
    ASSERT_TRUE(silent.connected());
    // The silent client speaks once, so it is known to be connected and its idle time runs from a
    // real command.
    ASSERT_TRUE(std::regex_match(silent.ask("heap"), kHeapAnswer));
    // Talking keeps a client: 1.5 s of commands, well past the idle time.
    for (int i = 0; i < 15; ++i) {
        ASSERT_TRUE(std::regex_match(busy.ask("heap"), kHeapAnswer)) << i;
        ::usleep(100000);
    }
    EXPECT_EQ("<eof>", silent.line(5s));
    EXPECT_EQ("<eof>", busy.line(5s)) << "once it is silent, it goes too";
    Client next(path());
    EXPECT_TRUE(std::regex_match(next.ask("heap"), kHeapAnswer)) << "the socket itself stays";
}

// The idle test above starts the image with "1" for the same option, so it is the value that is
// refused here, with status 2 and the option named.
TEST(ControlIdleOption, BadValuesAreWrongOptions) {
    for (const char *v : {"0", "0.001", "3601", "1.2345", "-1", "soon", ".5", "5."}) {
        SCOPED_TRACE(v);
        TempDir t;
        ImageProcess image(kImage, inDir(t, {"--state", t.path(), "--control-idle", v}));
        EXPECT_EQ(2, image.wait_exit(10s));
        EXPECT_NE(std::string::npos, image.errors().find("option '--control-idle'")) << image.errors();
    }
}

}  // namespace
