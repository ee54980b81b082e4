// The production image against a world of its own, as two child processes, for the
// fault matrix and the soak: the console read as it comes, the control socket, and the
// figures that show a leak (arena, network-processor sockets, descriptors).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "image_runner.h"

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

// What a run that reached the gateway and delivered prints, in this order.
inline const std::vector<std::string> kDelivering = {"Server Get Time Successful - RTC Updated",
                                                     "Connection to server created successfully", "HTTP Status 200",
                                                     "access_token: 28 characters", "SMS accepted, HTTP Status 201"};

// The image's console and trace, as the image runner reads them.
using image_runner::Stream;

struct Figures {
    long heap_in_use = -1;
    long heap_peak = -1;
    long sockets = -1;      // host sockets the network processor holds
    long descriptors = -1;  // entries of /proc/PID/fd
};

// The production image in a world, with platform trace on standard error, run by the
// image runner. Ready when constructed: joined, both buttons armed and at rest.
class Image {
public:
    explicit Image(World &world, const std::vector<std::string> &extra_args = {});
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;

    pid_t pid() const { return process_.pid(); }
    const Stream &console() const { return process_.out(); }  // a console of one page, to stall
    const Stream &trace() const { return process_.err(); }

    // One control command and its one-line answer (bounded wait); throws on no answer.
    std::string control(const std::string &command, std::chrono::milliseconds answer_timeout = 10s);
    // Waits (bounded) until the image cannot move without outside input and console()
    // holds all it printed by then; throws with what was seen instead.
    void idle(std::chrono::milliseconds timeout = 20s);
    // "press S2" or "press S3" on the control socket; throws unless the answer is ok.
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
    image_runner::ImageProcess process_;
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
