// A state directory nobody else can plant in: who may own it, who may write to it, and
// the settings file never written through a link someone left in it.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support.h"

using namespace nptest;
namespace fs = std::filesystem;

namespace {

mode_t mode_of(const std::string &path) {
    struct stat st{};
    EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
    return st.st_mode & 07777;
}

size_t entries(const std::string &dir) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// The uid of "nobody" when this test may give a directory away (as root), else -1.
long another_user() {
    const passwd *pw = ::getpwnam("nobody");
    if (::geteuid() != 0 || pw == nullptr) return -1;
    return static_cast<long>(pw->pw_uid);
}

struct DirCase {
    const char *what;
    std::function<std::string(const TempDir &)> make;  // returns the directory to use
    int outcome;                                       // prepare_state_dir: 0, 1 or 2
    const char *says;
};

TEST(StateDirectory, OnlyADirectoryOfThisUsersOwnIsTaken) {
    const DirCase cases[] = {
        {"private", [](const TempDir &t) { return t.path(); }, 0, ""},
        {"readable by others", [](const TempDir &t) {
             ::chmod(t.path().c_str(), 0755);
             return t.path();
         }, 0, ""},
        {"writable by the group", [](const TempDir &t) {
             ::chmod(t.path().c_str(), 0770);
             return t.path();
         }, 2, "is writable by others (mode 0770)"},
        {"writable by all, sticky like /tmp", [](const TempDir &t) {
             ::chmod(t.path().c_str(), 01777);
             return t.path();
         }, 2, "is writable by others (mode 1777)"},
        {"a link to a private directory", [](const TempDir &t) {
             fs::create_directory(t / "real");
             fs::create_directory_symlink(t / "real", t / "link");
             return t / "link";
         }, 2, "is a symbolic link"},
        {"a link, named with a trailing slash", [](const TempDir &t) {
             fs::create_directory(t / "real");
             fs::create_directory_symlink(t / "real", t / "link");
             return t / "link/";
         }, 2, "is a symbolic link"},
        {"a file", [](const TempDir &t) {
             write_file(t / "file", "x");
             return t / "file";
         }, 1, "not a directory"},
    };
    for (const DirCase &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        std::string dir = c.make(t);
        std::string error;
        EXPECT_EQ(c.outcome, hostnetproc::prepare_state_dir(dir, &error)) << error;
        if (c.outcome == 0) continue;
        EXPECT_NE(std::string::npos, error.find("state directory '" + dir + "'")) << error;
        EXPECT_NE(std::string::npos, error.find(c.says)) << error;
        // init checks the same, before it reads or writes anything there.
        EXPECT_FALSE(hostnetproc::init({dir, ""}, &error));
        EXPECT_NE(std::string::npos, error.find(c.says)) << error;
        if (fs::is_directory(dir)) {
            EXPECT_FALSE(fs::exists(dir + "/netproc.json"));
        }
    }
}

TEST(StateDirectory, OneOwnedByAnotherUserIsRefused) {
    long nobody = another_user();
    if (nobody < 0) GTEST_SKIP() << "needs root, to give a directory to the user nobody";
    TempDir t;
    ASSERT_EQ(0, ::chown(t.path().c_str(), static_cast<uid_t>(nobody), static_cast<gid_t>(-1)));
    std::string error;
    EXPECT_EQ(2, hostnetproc::prepare_state_dir(t.path(), &error));
    EXPECT_NE(std::string::npos, error.find("belongs to user " + std::to_string(nobody))) << error;
    EXPECT_FALSE(hostnetproc::init({t.path(), ""}, &error));
    EXPECT_EQ(0u, entries(t.path())) << "nothing read from it or written to it";
}

TEST(StateDirectory, AMissingOneIsMadePrivateWithItsParents) {
    TempDir t;
    std::string dir = t / "a/b/device";
    start_processor(dir, "");
    hostnetproc::shutdown();
    for (const std::string &d : {t / "a", t / "a/b", dir}) EXPECT_EQ(0700u, mode_of(d)) << d;
    EXPECT_EQ(0600u, mode_of(dir + "/netproc.json"));
}

// Someone who could once write to the directory left links where the settings are
// written: the file the link names stays as it was, the settings land in the directory.
TEST(StateDirectory, SettingsAreNeverWrittenThroughALink) {
    TempDir state, elsewhere;
    const std::string victim = elsewhere / "precious";
    write_file(victim, "precious\n");
    const std::string tmp = state / ("netproc.json.tmp." + std::to_string(::getpid()));
    fs::create_symlink(victim, tmp);

    start_processor(state.path(), "");  // a new directory: its settings are written at once
    hostnetproc::shutdown();
    EXPECT_EQ("precious\n", read_file(victim));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(state / "netproc.json")));
    EXPECT_EQ(0, nlohmann::json::parse(read_file(state / "netproc.json"))["role"]);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp))) << "the stale name went with the write";

    // The settings file itself a link: refused as not the directory's own, and kept.
    fs::remove(state / "netproc.json");
    fs::create_symlink(victim, state / "netproc.json");
    std::string error;
    EXPECT_FALSE(hostnetproc::init({state.path(), ""}, &error));
    EXPECT_NE(std::string::npos, error.find(state / "netproc.json")) << error;
    EXPECT_NE(std::string::npos, error.find("not a regular file")) << error;
    EXPECT_EQ("precious\n", read_file(victim));
    EXPECT_TRUE(fs::is_symlink(state / "netproc.json"));
}

// The settings file as anything but a small regular file of the directory's own is
// refused with its path at once: nothing waits on a FIFO or reads without end.
TEST(StateDirectory, ASettingsFileThatIsNoSmallRegularFileIsRefusedWithItsPath) {
    struct Case {
        const char *what;
        std::function<void(const std::string &)> plant;
        const char *fault;
    } cases[] = {
        {"a FIFO nobody writes", [](const std::string &f) { ASSERT_EQ(0, ::mkfifo(f.c_str(), 0600)); },
         "not a regular file"},
        {"a directory", [](const std::string &f) { fs::create_directory(f); }, "not a regular file"},
        {"larger than a settings file may hold",
         [](const std::string &f) {
             write_file(f, "{\"device_name\": \"" + std::string(2u << 20, 'x') + "\"}");
         },
         "bytes, more than the 1048576 it may hold"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir state;
        const std::string file = state / "netproc.json";
        c.plant(file);
        std::string error;
        EXPECT_FALSE(hostnetproc::init({state.path(), ""}, &error));
        EXPECT_NE(std::string::npos, error.find(file)) << error;
        EXPECT_NE(std::string::npos, error.find(c.fault)) << error;
        EXPECT_EQ(1u, entries(state.path())) << "left as it was, nothing written beside it";
    }
}

// The pid of a process that has ended (and been reaped).
pid_t ended_pid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

// What writes cut short (the process killed) left beside the settings goes at the next
// start; a live process's write under way, and anything not of that name, stays.
TEST(StateDirectory, TemporaryFilesOfInterruptedWritesGoAtTheNextStart) {
    TempDir state, elsewhere;
    const std::string victim = elsewhere / "precious";
    write_file(victim, "precious\n");
    const std::string prefix = state / "netproc.json.tmp.";
    const std::string dead = prefix + std::to_string(ended_pid());
    const std::string mine = prefix + std::to_string(::getpid());
    const std::string link = prefix + std::to_string(ended_pid());
    const std::string live = prefix + "1";  // init runs as long as the machine does
    const std::string dir = prefix + std::to_string(ended_pid());
    write_file(dead, "{\"role\": ");
    write_file(mine, "{");
    fs::create_symlink(victim, link);
    write_file(live, "{}");
    fs::create_directory(dir);
    write_file(state / "netproc.json.tmp.x1", "{}");
    write_file(state / "notes.tmp.12", "{}");

    start_processor(state.path(), "");
    hostnetproc::shutdown();
    for (const std::string &gone : {dead, mine, link}) EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
    for (const std::string &kept : {live, dir, state / "netproc.json.tmp.x1", state / "notes.tmp.12"})
        EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
    EXPECT_EQ("precious\n", read_file(victim)) << "a link goes, never its target";
    EXPECT_EQ(0, nlohmann::json::parse(read_file(state / "netproc.json"))["role"]);
}

}  // namespace
