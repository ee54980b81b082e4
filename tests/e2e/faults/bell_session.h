// The production image against a world of its own, as two child processes, for the
// fault matrix and the soak: the console read as it comes, the control socket, and the
// figures that show a leak (arena, network-processor sockets, descriptors).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace bell {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The settings the image was built with, from the build's settings file (the world must
// accept them, the console must never show the secret ones).
struct Settings {
    std::string client_id;
    std::string client_secret;
    std::string passphrase;
    std::string recipient;
    std::string ap_ssid;
    std::string message;
};
const Settings &settings();

// A world of its own: a copy of one world made once per process (making the test PKI
// takes seconds, copying it does not), run as a child until the object goes.
// Bounds of the waits below, stretched on a smaller or busier machine as the world's
// time scale is (world_fixture::machine_factor()).
std::chrono::milliseconds stretched(std::chrono::milliseconds bound);

class World {
public:
    // time_scale above 0 replaces the world's own (0.01) before it starts.
    explicit World(double time_scale = 0);
    ~World();
    World(const World &) = delete;
    World &operator=(const World &) = delete;

    const fs::path &dir() const { return dir_; }
    pid_t pid() const { return pid_; }

    // `doorbell-world ctl W args...`; throws with the launcher's message unless it exits 0.
    void ctl(const std::vector<std::string> &args) const;
    nlohmann::json messages() const;  // what the gateway accepted, [] before the first
    std::string log() const;          // the services' log

    // SIGTERM by pid (bounded, then SIGKILL); the exit status, 0 for a clean stop.
    int stop();
    std::string errors() const;  // the launcher's standard error

    // SIGSTOP and SIGCONT to the launcher: every service of the world stops answering,
    // while the kernel still takes connections and data for it. Safe from any thread.
    void pause() const;
    void resume() const;

private:
    void start();

    fs::path base_;
    fs::path dir_;
    pid_t pid_ = -1;
};

// Lines of console text: '\r' dropped, trailing blanks trimmed, split at '\n'.
std::vector<std::string> lines_of(const std::string &text);
// Whole-line match where '*' stands for any run of characters.
bool line_matches(const std::string &pattern, const std::string &line);
// The expected lines (patterns as line_matches takes them) in this order among lines,
// anything between them; the first one missing, or "".
std::string missing_in_order(const std::vector<std::string> &lines, const std::vector<std::string> &expect);

// What a run that reached the gateway and delivered prints, in this order.
inline const std::vector<std::string> kDelivering = {"Server Get Time Successful - RTC Updated",
                                                     "Connection to server created successfully", "HTTP Status 200",
                                                     "access_token: 28 characters", "SMS accepted, HTTP Status 201"};

// One stream of a child, read on a thread of its own so the child never blocks on it.
class Stream {
public:
    // filler: a non-blocking descriptor of the same pipe's write end, for stall_at_line.
    explicit Stream(int fd, int filler = -1);
    ~Stream();
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    std::string text() const;
    size_t size() const;
    // After the writer is gone: reads to the end of the stream; text() stays.
    void finish();
    // Waits until a complete line at or after byte `from` matches `pattern`; the offset
    // just past that line, or npos after the timeout (or the end of the stream).
    size_t wait_line(const std::string &pattern, size_t from, std::chrono::milliseconds timeout) const;
    // Waits until `pattern` matches n lines at or after `from`; false after the timeout.
    bool wait_lines(const std::string &pattern, size_t n, size_t from, std::chrono::milliseconds timeout) const;
    size_t count_lines(const std::string &pattern, size_t from = 0) const;
    // Waits until text() holds at least n bytes; false after the timeout (or the end).
    bool wait_size(size_t n, std::chrono::milliseconds timeout) const;
    // Calls f once, on the reading thread, as soon as a whole line at or after `from`
    // matches `pattern`: quicker than any waiter could act on it.
    void on_line(const std::string &pattern, size_t from, std::function<void()> f) const;

    // Holds the writer at its next write after a line at or after `from` matches: the
    // reading thread fills the (one-page) pipe at once and stops reading until release().
    // The fill never reaches text(); stall_offset() tells how much the writer had written
    // before it.
    void stall_at_line(const std::string &pattern, size_t from) const;
    bool wait_stalled(std::chrono::milliseconds timeout) const;
    void release() const;
    // The offset in text() where the stall began, once the reader is past it; npos before.
    size_t wait_stall_offset(std::chrono::milliseconds timeout) const;

private:
    void pump();
    size_t find_line_locked(const std::string &pattern, size_t from, size_t *found) const;
    std::function<void()> take_hook_locked() const;

    void fill() const;

    int fd_;
    int filler_;
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::string text_;
    bool closed_ = false;
    mutable bool stalled_ = false;
    mutable bool filled_ = false;
    mutable size_t stall_offset_ = std::string::npos;
    mutable std::string hook_pattern_;
    mutable size_t hook_from_ = 0;
    mutable std::function<void()> hook_;
    std::thread reader_;
};

struct Figures {
    long heap_in_use = -1;
    long heap_peak = -1;
    long sockets = -1;      // host sockets the network processor holds
    long descriptors = -1;  // entries of /proc/PID/fd
};

// The production image in a world, with platform trace on standard error. Ready when
// constructed: joined, both buttons armed and at rest.
class Image {
public:
    explicit Image(World &world, const std::vector<std::string> &extra_args = {});
    ~Image();
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;

    pid_t pid() const { return pid_; }
    const Stream &console() const { return *out_; }
    const Stream &trace() const { return *err_; }

    // One control command and its one-line answer (bounded wait); throws on no answer.
    std::string control(const std::string &command, std::chrono::milliseconds answer_timeout = 10s);
    // Waits (bounded) until the image cannot move without outside input and console()
    // holds all it printed by then; throws with what was seen instead.
    void idle(std::chrono::milliseconds timeout = 20s);
    // "press S2" or "press S3"; throws unless the answer is ok.
    void press(const std::string &button);
    Figures figures();
    // Entries of /proc/PID/fd with the image at rest and its stored settings on disk: the
    // network processor's clock writer holds a temp file open for the moment of a write,
    // so a count taken right after a run could catch it.
    long descriptors_at_rest();

    // SIGTERM by pid, bounded wait, then SIGKILL; the exit status (128 + signal if killed).
    // The streams stay readable, with what the image wrote as it ended.
    int stop();

private:
    long descriptors() const;

    pid_t pid_ = -1;
    int control_fd_ = -1;
    std::string control_path_;
    std::string pending_;
    std::unique_ptr<Stream> out_;
    std::unique_ptr<Stream> err_;
};

// The console lines of one run: from its start banner up to its end banner (or to the
// end of what was printed so far); `from` is a console offset at or before the start.
struct Run {
    std::vector<std::string> lines;
    size_t end = std::string::npos;  // console offset just past the end banner, or npos
};
Run run_after(const Stream &console, size_t from);

// The first line of a sanitizer's report in text (a child's standard error), or "".
// An image stops with _Exit, so a report made while it ran does not show in its status.
std::string sanitizer_report(const std::string &text);

extern const char kStartBanner[];
extern const char kEndBanner[];

}  // namespace bell
