// A door-bell image as a child process against a world: its console (standard output)
// collected by a reader thread, buttons through standard input, commands through the
// control socket, CPU time from /proc. Every wait is bounded; the process is ended by
// its pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "world_fixture.h"

namespace e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The two images of this build (paths from the build; overridable by the environment
// variables DOORBELL_IMAGE and DOORBELL_TEST_IMAGE).
std::string production_image();
std::string test_image();

class ImageProcess {
public:
    // Starts `binary --world world [extra...]`; its state is world/device.
    ImageProcess(const std::string &binary, const fs::path &world, const std::vector<std::string> &extra = {});
    ~ImageProcess();
    ImageProcess(const ImageProcess &) = delete;
    ImageProcess &operator=(const ImageProcess &) = delete;

    pid_t pid() const { return pid_; }

    // One line on standard input: "s2", "s3", "s2 5" (five bounce edges), ...
    void press(const std::string &line);
    // Several lines in one write, so that they arrive together.
    void press_together(const std::vector<std::string> &lines);
    // One command on the control socket; its answer line without the line end (throws when
    // none comes within answer_timeout).
    std::string control(const std::string &command, std::chrono::milliseconds answer_timeout = 10s);
    // Waits (bounded) until the image has nothing to do without outside input (its `idle`
    // command) and console() holds everything it printed until then. "" when it is so,
    // else what was seen instead.
    std::string idle(std::chrono::milliseconds timeout = 20s);
    // The network processor's stored settings on disk (`settings sync`); "" or the answer.
    std::string sync_settings();

    std::string console() const;
    std::string errors() const;

    // Waits until the console holds `needle` at least `count` times; false at the deadline.
    bool wait_for(const std::string &needle, size_t count = 1, std::chrono::milliseconds timeout = 10s) const;
    // Waits until standard error holds `needle` at least `count` times; false at the deadline.
    bool wait_for_error(const std::string &needle, std::chrono::milliseconds timeout = 10s) const;
    bool wait_for_error(const std::string &needle, size_t count, std::chrono::milliseconds timeout) const;
    // Waits until pred(console) holds; false at the deadline. Every bound of these waits is
    // stretched by world_fixture::machine_factor(), as the world's time-outs are.
    bool wait_until(const std::function<bool(const std::string &)> &pred, std::chrono::milliseconds timeout) const;

    // User plus system time of the process so far, in clock ticks (/proc/PID/stat).
    long cpu_ticks() const;
    bool running();

    // SIGTERM by pid, then SIGKILL after a bounded wait; the exit status (128 + signal
    // when killed). Idempotent.
    int stop(std::chrono::milliseconds grace = 5s);

private:
    void read_loop(int out_fd, int err_fd);

    pid_t pid_ = -1;
    int exit_code_ = -1;
    int input_ = -1;
    fs::path control_path_;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string out_, err_;
};

// The frame of one notification run on the console.
inline const std::string kStartBanner = "\n\r******** Button Pressed Start ********\n\r";
inline const std::string kEndBanner = "\n\r******** Button Pressed End ********\n\r";
// The production image's access point, from the build's settings.
inline const std::string kApSsid = world_fixture::build_setting("doorbell", "ap_ssid");
inline const std::string kJoined = "Connected to the AP: " + kApSsid + "\r\n";

// Occurrences of needle in text.
size_t count(const std::string &text, const std::string &needle);

// Checks that the pieces occur in text in this order (each after the end of the one
// before); empty on success, else a description of the first piece not found.
std::string missing_in_order(const std::string &text, const std::vector<std::string> &pieces);

// Makes text with control characters readable in a failure message.
std::string visible(const std::string &text);

}  // namespace e2e
