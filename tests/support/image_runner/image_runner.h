// A door-bell image as a child process: its console (standard output) and standard
// error read as they come, each on a thread of its own; lines through standard input;
// commands through its control socket; CPU time and descriptors from /proc. Every wait
// is bounded; the image is ended by its pid, and with the thread that started it, so
// that a test that crashed leaves no image behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "stream.h"
#include "temp_dir.h"

namespace image_runner {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using TempDir = testsupport::TempDir;

// Starts argv[0] (a path) with argv, this process's environment plus extra_env
// ("NAME=value" each), and in, out and err as its standard input, output and error. The
// child is killed when the thread that started it ends. Throws std::runtime_error when
// it cannot start.
pid_t start_child(const std::vector<std::string> &argv, const std::vector<std::string> &extra_env, int in, int out,
                  int err);
// Ends a child of this process by its pid: SIGTERM (and SIGCONT, for one that is
// stopped), then SIGKILL once grace has passed. Its exit status, 128 + signal when a
// signal ended it.
int end_child(pid_t pid, std::chrono::milliseconds grace);

struct Options {
    std::vector<std::string> args;  // after the binary
    std::vector<std::string> env;   // added to this process's environment, "NAME=value" each
    // Standard input a pipe, open until close_input() (send(), press()); else /dev/null.
    bool input = true;
    // A console pipe of one page, so that out().stall_at_line holds the image at once.
    bool stallable_console = false;
    fs::path control;  // the control socket, for control(), idle() and sync_settings()
    // The bounds of the waits below are stretched by this, on a slower or busier machine.
    double wait_factor = 1;
};

// Options for an image run against the world in `world`: `--world world`, then extra;
// the control socket in the world's device directory.
Options against_world(const fs::path &world, const std::vector<std::string> &extra = {});

class ImageProcess {
public:
    ImageProcess(const std::string &binary, Options options);
    // stop(), with its default grace.
    ~ImageProcess();
    ImageProcess(const ImageProcess &) = delete;
    ImageProcess &operator=(const ImageProcess &) = delete;

    pid_t pid() const { return pid_; }

    // Standard input: text as it is, in one write.
    void send(const std::string &text);
    // One line on standard input: "s2", "s3", "s2 5" (five bounce edges), ...
    void press(const std::string &line);
    // Several lines in one write, so that they arrive together.
    void press_together(const std::vector<std::string> &lines);
    // The end of standard input; the image goes on.
    void close_input();

    const Stream &out() const { return *out_; }  // the console
    const Stream &err() const { return *err_; }  // standard error
    std::string console() const { return out_->text(); }
    std::string errors() const { return err_->text(); }

    // Waits until the console holds `needle` at least `count` times; false at the deadline.
    bool wait_for(const std::string &needle, size_t count = 1, std::chrono::milliseconds timeout = 10s) const;
    // Waits until standard error holds `needle` at least `count` times; false at the deadline.
    bool wait_for_error(const std::string &needle, std::chrono::milliseconds timeout = 10s) const;
    bool wait_for_error(const std::string &needle, size_t count, std::chrono::milliseconds timeout) const;
    // Waits until pred(console) holds; false at the deadline.
    bool wait_until(const std::function<bool(const std::string &)> &pred, std::chrono::milliseconds timeout) const;

    // One command on the control socket; its answer line without the line end. Throws
    // when the socket does not take the connection within 20 s, or no answer comes within
    // answer_timeout.
    std::string control(const std::string &command, std::chrono::milliseconds answer_timeout = 10s);
    // Waits (bounded) until the image has nothing to do without outside input (its `idle`
    // command) and console() holds everything it printed until then. "" when it is so,
    // else what was seen instead.
    std::string idle(std::chrono::milliseconds timeout = 20s);
    // The network processor's stored settings on disk (`settings sync`); "" or the answer.
    std::string sync_settings();

    // User plus system time of the process so far, in clock ticks (/proc/PID/stat).
    long cpu_ticks() const;
    // Entries of /proc/PID/fd.
    long descriptors() const;
    bool running();

    // Waits for an image that ends by itself; its exit status (128 + signal when a signal
    // ended it), or -1 when it still runs at the deadline. Once it has ended, console()
    // and errors() hold all it wrote.
    int wait_exit(std::chrono::milliseconds timeout);
    // SIGTERM by pid, then SIGKILL after a bounded wait; the exit status (128 + signal
    // when killed). Idempotent; console() and errors() stay readable, with all it wrote.
    int stop(std::chrono::milliseconds grace = 5s);

private:
    std::chrono::milliseconds stretched(std::chrono::milliseconds bound) const;
    void open_control();
    void close_control();
    void finish_streams();

    Options options_;
    pid_t pid_ = -1;
    bool ended_ = false;
    int exit_code_ = -1;
    int input_ = -1;
    int control_fd_ = -1;
    std::string control_pending_;
    std::unique_ptr<Stream> out_;
    std::unique_ptr<Stream> err_;
};

}  // namespace image_runner
