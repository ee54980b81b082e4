/*
 * Runs the launcher binary as a child process and reads back what it leaves on disk. A World first
 * has the launcher create a directory, then start() spawns the long-running process and polls a
 * JSON ready file until that file names the child's own pid. Ports and addresses come from that
 * parsed file, while messages, requests and logs are read afresh from disk on each call. Child
 * output goes to files rather than pipes, so a child that writes a lot never waits for a reader.
 * Time bounds for starting up and for messages stretch with a factor measured once per process.
 */
#include "world_fixture.h"

#include "message_store.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace world_fixture {

// A file that cannot be opened gives the same "" as an empty one; a caller that must tell them
// apart checks for existence itself, as requests() does.
std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

fs::path make_temp_dir(const char *prefix) {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
    // mkdtemp writes the chosen name over the six X's in place, so it needs a writable,
    // NUL-terminated copy.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    return fs::path(buf.data());
}

// An exit with 3 gives 3, an end by SIGKILL (9) gives 137. No ended child gives a negative number,
// which leaves -1 free to mean "no result".
int decode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Waits for pid until the deadline; -1 if it is still running then.
int wait_until(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        int status = 0;
        // WNOHANG returns 0 while the child runs. The look comes before the deadline check, so
        // even a deadline already past gets one. A match also reaps the child: its pid must not be
        // waited for or signalled afterwards.
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return decode(status);
        if (r < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(2ms);
    }
}

namespace {

// Spawns argv with its standard streams on the given files; returns the pid.
pid_t spawn(const std::vector<std::string> &argv, const fs::path &in, const fs::path &out, const fs::path &err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These opens happen in the child, so the parent holds no descriptors to close. O_TRUNC makes
    // each spawn start with empty output files.
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));  // posix_spawn's signature
    args.push_back(nullptr);
    pid_t pid = -1;
    // args[0] is taken as a path, without a PATH search. The error comes back as the return value,
    // not in errno.
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

}  // namespace

double machine_factor() {
    // Computed on the first call and then fixed, so every bound in one process uses the same
    // factor even if the load changes.
    static const double factor = [] {
        if (const char *f = std::getenv("DOORBELL_TIME_SCALE_FACTOR"); f && *f) {
            char *end = nullptr;
            const double v = std::strtod(f, &end);
            // The whole text must be a number: "2" is taken, "2x" and "0" are reported and
            // ignored. An accepted value returns here, past the cap below.
            if (end != f && *end == '\0' && v > 0) return v;
            std::fprintf(stderr, "DOORBELL_TIME_SCALE_FACTOR=%s is not a number above 0; ignored\n", f);
        }
        // The affinity mask counts the cores this process may use, which can be fewer than the
        // machine has. The fallback may report 0, which the max below turns into 1.
        cpu_set_t set;
        CPU_ZERO(&set);
        double cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set)
                                                                   : std::thread::hardware_concurrency();
        cores = std::max(1.0, cores);
        // CTest gives an end-to-end test two slots, so each has about two cores wherever it
        // runs; fewer than four leave little for the system beside it.
        double f = std::max(1.0, 4.0 / cores);
        // A machine loaded beyond its cores slows every process on it, ours too.
        const double online = std::max(1.0, static_cast<double>(::sysconf(_SC_NPROCESSORS_ONLN)));
        // With 2 usable cores of 8 online, f starts at 4 / 2 = 2; a load of 24 multiplies it by 24
        // / 8 = 3, giving 6.
        double load = 0;
        if (::getloadavg(&load, 1) == 1 && load > online) f *= std::min(4.0, load / online);
#if defined(__SANITIZE_THREAD__)
        f *= 2;  // ThreadSanitizer slows the TLS peers more than the tuning build did
#endif
        // The largest product of the steps above, 4 * 4 * 2, just reaches this bound.
        return std::min(f, 32.0);
    }();
    return factor;
}

// A base of 0.01 with a factor of 6 gives 0.06; 0.3 with a factor of 4 stops at 1.
double machine_time_scale(double base) { return std::min(1.0, base * machine_factor()); }

std::string launcher_path() {
    if (const char *p = std::getenv("DOORBELL_WORLD_BINARY"); p && *p) return p;
    return DOORBELL_WORLD_BINARY;
}

std::string settings_path() {
    if (const char *p = std::getenv("DOORBELL_SETTINGS"); p && *p) return p;
    return DOORBELL_SETTINGS_FILE;
}

std::string build_setting(const std::string &image, const std::string &name) {
    // Parsed once and kept, so later changes to the file or its path go unseen. If the initializer
    // throws, the static stays unset and the next call tries again.
    static const nlohmann::json settings = [] {
        const std::string text = slurp(settings_path());
        if (text.empty()) throw std::runtime_error(settings_path() + ": missing or empty (configure the build)");
        return nlohmann::json::parse(text);
    }();
    const nlohmann::json &v = settings.at(image).at(name);
    // Strings come back without JSON quotes; dump() would add them. Other values give their JSON
    // text, such as true or 8080.
    if (v.is_string()) return v.get<std::string>();
    return v.dump();
}

ProcessResult run_process(const std::vector<std::string> &argv, std::chrono::milliseconds timeout,
                          const std::string &stdin_text) {
    fs::path tmp = make_temp_dir("doorbell-proc-");
    {
        // The temporary stream closes at the end of this statement, so the input is flushed before
        // the child opens it.
        std::ofstream(tmp / "in", std::ios::binary) << stdin_text;
    }
    ProcessResult r;
    pid_t pid = spawn(argv, tmp / "in", tmp / "out", tmp / "err");
    r.exit_code = wait_until(pid, std::chrono::steady_clock::now() + timeout);
    if (r.exit_code < 0) {
        r.timed_out = true;
        ::kill(pid, SIGKILL);
        // The child may end by itself just before the signal arrives; then its own status is
        // decoded. timed_out stays set either way.
        int status = 0;
        ::waitpid(pid, &status, 0);
        r.exit_code = decode(status);
    }
    r.out = slurp(tmp / "out");
    r.err = slurp(tmp / "err");
    std::error_code ec;
    fs::remove_all(tmp, ec);
    return r;
}

World::World(Options options) : options_(std::move(options)) {
    base_ = make_temp_dir("doorbell-world-");
    dir_ = base_ / "world";
    std::ostringstream scale;
    scale << options_.time_scale;
    std::vector<std::string> argv{launcher_path(), "create", dir_.string(), "--time-scale", scale.str()};
    if (options_.build_settings) argv.insert(argv.end(), {"--settings", settings_path()});
    argv.insert(argv.end(), options_.create_args.begin(), options_.create_args.end());
    ProcessResult r = run_process(argv);
    if (r.exit_code != 0) {
        // The destructor does not run when a constructor throws, so the folder is removed here.
        std::error_code ec;
        fs::remove_all(base_, ec);
        throw std::runtime_error("doorbell-world create failed (" + std::to_string(r.exit_code) + "): " + r.err);
    }
}

World::~World() {
    // The launcher has to be gone before the directory it works in is removed.
    stop();
    const char *keep_env = std::getenv("DOORBELL_KEEP_WORLDS");
    if (!keep_ && !(keep_env && *keep_env)) {
        std::error_code ec;
        fs::remove_all(base_, ec);
    }
}

void World::start() {
    if (running()) return;
    std::vector<std::string> argv{launcher_path(), "run", dir_.string(), "--seconds",
                                  std::to_string(options_.max_seconds)};
    if (options_.build_settings) argv.insert(argv.end(), {"--settings", settings_path()});
    argv.insert(argv.end(), options_.run_args.begin(), options_.run_args.end());
    const fs::path ready = dir_ / "run" / "ready";
    std::error_code ec;
    // Removes the ready file of an earlier run, which would otherwise be found at once. The pid
    // comparison below is the second guard.
    fs::remove(ready, ec);
    pid_ = spawn(argv, "/dev/null", base_ / "launcher.out", base_ / "launcher.err");
    const auto deadline = std::chrono::steady_clock::now() + options_.ready_timeout * machine_factor();
    for (;;) {
        if (fs::exists(ready)) {
            try {
                ready_ = nlohmann::json::parse(slurp(ready));
                if (ready_.at("pid").get<pid_t>() == pid_) return;
            } catch (const std::exception &) {
                // an older launcher's file, or one being replaced: look again
            }
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // waitpid has just reaped the child. Clearing the pid before the throw keeps stop()
            // from signalling a number the system may have given to another process.
            pid_ = -1;
            throw std::runtime_error("doorbell-world run exited (" + std::to_string(decode(status)) +
                                     "): " + launcher_errors());
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // Ends the launcher first, so a failed start leaves no child and the error text read
            // next is complete.
            stop();
            throw std::runtime_error("doorbell-world run was not ready in time: " + launcher_errors());
        }
        std::this_thread::sleep_for(5ms);
    }
}

int World::stop() {
    if (pid_ <= 0) return 0;
    ::kill(pid_, SIGTERM);
    int code = wait_until(pid_, std::chrono::steady_clock::now() + options_.stop_timeout);
    if (code < 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        code = decode(status);
    }
    // Makes a second stop(), such as the destructor's, return 0 at once, and lets start() run
    // again.
    pid_ = -1;
    return code;
}

uint16_t World::port(const std::string &service) const {
    // ready_ is filled by start() and not cleared by stop(), so the last run's values stay
    // readable.
    if (ready_.is_null()) throw std::runtime_error("the world has not been started");
    return ready_.at("ports").at(service).get<uint16_t>();
}

std::string World::address(const std::string &service) const {
    if (ready_.is_null()) throw std::runtime_error("the world has not been started");
    return ready_.at("addresses").at(service).get<std::string>();
}

ProcessResult World::ctl(const std::vector<std::string> &args) const {
    std::vector<std::string> argv{launcher_path(), "ctl", dir_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Uses run_process's default time limit; a command killed at it has a nonzero status, so
    // ctl_ok() throws for it too.
    return run_process(argv);
}

void World::ctl_ok(const std::vector<std::string> &args) const {
    ProcessResult r = ctl(args);
    if (r.exit_code != 0) {
        std::string cmd;
        for (const auto &a : args) cmd += " " + a;
        throw std::runtime_error("doorbell-world ctl" + cmd + " failed (" + std::to_string(r.exit_code) + "): " + r.err);
    }
}

nlohmann::json World::description() const { return nlohmann::json::parse(slurp(dir_ / "world.json")); }

nlohmann::json World::messages() const { return world::read_messages(dir_ / "run" / "messages.jsonl"); }

nlohmann::json World::requests() const {
    const fs::path p = dir_ / "run" / "requests.json";
    return fs::exists(p) ? nlohmann::json::parse(slurp(p)) : nlohmann::json::array();
}

bool World::wait_messages(size_t n, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout * machine_factor();
    for (;;) {
        // Rereads the messages on every round and looks before checking the time, so a zero
        // timeout still gets one look.
        if (messages().size() >= n) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

// Both launcher files sit beside the world directory and are truncated by each start(), so they
// hold the latest run only; "" before the first.
std::string World::launcher_output() const { return slurp(base_ / "launcher.out"); }
std::string World::launcher_errors() const { return slurp(base_ / "launcher.err"); }
std::string World::log() const { return slurp(dir_ / "run" / "world.log"); }

}  // namespace world_fixture
