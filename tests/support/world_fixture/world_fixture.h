// A running world for end-to-end tests: a fresh world directory in a temporary folder,
// `doorbell-world run` as a child process, and readers for what it received.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace world_fixture {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ProcessResult {
    int exit_code = -1;  // 128 + signal when it was killed by one
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Runs argv (argv[0] a path) with standard input from stdin_text; after `timeout` the
// child is killed by its pid and timed_out is set.
ProcessResult run_process(const std::vector<std::string> &argv, std::chrono::milliseconds timeout = 30s,
                          const std::string &stdin_text = "");

// The doorbell-world binary (the DOORBELL_WORLD_BINARY environment variable overrides it).
// Small process and file helpers that other end-to-end support code shares.
std::string slurp(const fs::path &p);                 // the whole file; "" if unreadable
fs::path make_temp_dir(const char *prefix);           // a fresh directory under $TMPDIR or /tmp
int decode(int status);                               // exit code, 128 + signal, or -1
// Waits for pid until the deadline; its decoded status, or -1 if it still runs then.
int wait_until(pid_t pid, std::chrono::steady_clock::time_point deadline);

std::string launcher_path();

// The build's settings of both images, doorbell-settings.json next to the images (the
// DOORBELL_SETTINGS environment variable overrides the path).
std::string settings_path();
// One image's setting ("doorbell" or "doorbell-test", e.g. "ap_ssid") as text; throws
// std::runtime_error when the file or the value is missing.
std::string build_setting(const std::string &image, const std::string &name);
// A world time scale for this machine: `base` is what the end-to-end tests were tuned at
// (16 cores, several suites at once, a sanitizer build), stretched when this process may
// use fewer than four cores, when the machine's load is above its core count, and under
// ThreadSanitizer, so that a receive time-out a test does not mean to hit stays longer
// than a slow peer's answer.
// DOORBELL_TIME_SCALE_FACTOR (a number above 0) replaces the machine's factor. Never
// above 1, the unscaled time.
double machine_time_scale(double base);
double machine_factor();

struct Options {
    double time_scale = 0.01;               // world.json "time_scale"
    // The world follows the build's settings (access points, host names, CA files, the
    // client id and secret), as the images need; off, it has the world's own defaults.
    bool build_settings = false;
    std::vector<std::string> create_args;   // more options for `create`
    std::vector<std::string> run_args;      // more options for `run`
    std::chrono::milliseconds ready_timeout = 10s;  // stretched by machine_factor()
    std::chrono::milliseconds stop_timeout = 5s;  // SIGTERM, then SIGKILL
    int max_seconds = 600;  // `run --seconds`: a world whose test crashed ends by itself
};

class World {
public:
    // Creates the world (not yet running); throws std::runtime_error with the launcher's
    // message if `create` fails.
    explicit World(Options options = {});
    // Stops the launcher and removes the folder, unless keep() was called or
    // DOORBELL_KEEP_WORLDS is set in the environment.
    ~World();
    World(const World &) = delete;
    World &operator=(const World &) = delete;

    // Starts `doorbell-world run` and waits (bounded) for W/run/ready; throws with the
    // launcher's standard error on failure.
    void start();
    // Stops the launcher by its pid; returns its exit status (0 for a clean stop; 128 +
    // signal if it had to be killed). 0 when it was not running.
    int stop();
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    const fs::path &dir() const { return dir_; }
    fs::path device_dir() const { return dir_ / "device"; }  // the image's --state
    fs::path ca_file() const { return dir_ / "pki" / "ca.crt"; }

    // From W/run/ready: the real port and the address of "ntp", "gateway", "inspector".
    uint16_t port(const std::string &service) const;
    std::string address(const std::string &service) const;

    // `doorbell-world ctl W args...`.
    ProcessResult ctl(const std::vector<std::string> &args) const;
    // The same; throws std::runtime_error with the launcher's message unless it exits 0.
    void ctl_ok(const std::vector<std::string> &args) const;

    nlohmann::json description() const;  // W/world.json
    nlohmann::json messages() const;     // W/run/messages.jsonl, [] before the first
    nlohmann::json requests() const;     // W/run/requests.json, [] before the first
    // Polls W/run/messages.jsonl until it holds n messages; false after the timeout
    // (stretched by machine_factor()).
    bool wait_messages(size_t n, std::chrono::milliseconds timeout = 10s) const;

    std::string launcher_output() const;  // the launcher's standard output so far
    std::string launcher_errors() const;  // its standard error so far
    std::string log() const;              // W/run/world.log

    void keep() { keep_ = true; }

private:
    Options options_;
    fs::path base_;  // the temporary folder: world/, launcher.out, launcher.err
    fs::path dir_;
    pid_t pid_ = -1;
    bool keep_ = false;
    nlohmann::json ready_;
};

}  // namespace world_fixture
