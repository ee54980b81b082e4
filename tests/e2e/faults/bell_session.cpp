/*
 * Starts a simulated network world and the door-bell image as separate processes, so a test can
 * disturb one and watch the other. World copies a shared template directory and runs the launcher
 * on it, and it has to be up before an Image is built, because Image waits in its constructor to
 * join the access point and come to rest. From then on, presses and queries go through the image's
 * control socket, while faults are set through the launcher's ctl command or by stopping its
 * process. Failures surface as exceptions carrying the captured output, and run_after cuts a
 * single press's lines out of the console text.
 */
#include "bell_session.h"

#include "message_store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "console_match.h"
#include "world_fixture.h"

namespace bell {

// Both banners are compared with a whole normalised line in run_after, so extra text on the line
// would stop a match.
const char kStartBanner[] = "******** Button Pressed Start ********";
const char kEndBanner[] = "******** Button Pressed End ********";

namespace {

constexpr auto kWorldReady = 20s;  // generous: under a sanitizer the TLS set-up is slow
constexpr auto kImageReady = 20s;
constexpr auto kStopGrace = 5s;

using console_match::lines_of;
using console_match::normalised;
using world_fixture::decode;
using world_fixture::make_temp_dir;
using world_fixture::slurp;

// The world every World copies, made on first use.
const fs::path &template_world() {
    // A function-local static is built once, even with several threads calling, and lives until
    // the process exits, so the directory stays there for later copies.
    static world_fixture::World made([] {
        world_fixture::Options o;
        o.time_scale = 0.01;
        o.build_settings = true;
        return o;
    }());
    return made.dir();
}

}  // namespace

// Scales a limit by the machine factor and drops any fraction of a millisecond: 20 s at a factor
// of 1.5 becomes 30000 ms.
std::chrono::milliseconds stretched(std::chrono::milliseconds bound) {
    return std::chrono::milliseconds(static_cast<long long>(bound.count() * world_fixture::machine_factor()));
}

const Settings &settings() {
    auto of = [](const char *name) { return world_fixture::build_setting("doorbell", name); };
    // The values are matched to the fields of Settings by position, so this order must follow the
    // declaration. They are looked up on the first call only.
    static const Settings s{of("client_id"), of("client_secret"), of("ap_passphrase"),
                            of("recipient"), of("ap_ssid"),       of("message")};
    return s;
}

// ---- world ------------------------------------------------------------------------

World::World(double time_scale) {
    const fs::path &from = template_world();
    base_ = make_temp_dir("bell-world-");
    dir_ = base_ / "world";
    fs::copy(from, dir_, fs::copy_options::recursive);
    try {
        // Zero or a negative scale keeps the template's 0.01. The file has to be rewritten before
        // start(), which launches the process on this directory.
        if (time_scale > 0) {
            nlohmann::json doc = nlohmann::json::parse(slurp(dir_ / "world.json"));
            doc["time_scale"] = time_scale;
            std::ofstream(dir_ / "world.json", std::ios::trunc) << doc.dump(2) << "\n";  // not running yet
        }
        start();
    } catch (...) {
        // A constructor that throws gets no destructor call, so the directory is removed here. The
        // error_code form keeps a failed removal from replacing the original exception.
        std::error_code ec;
        fs::remove_all(base_, ec);
        throw;
    }
}

World::~World() {
    // The launcher is ended before its directory goes. Setting DOORBELL_KEEP_WORLDS to a non-empty
    // value leaves the directory for inspection; unset or empty removes it.
    stop();
    if (const char *keep = std::getenv("DOORBELL_KEEP_WORLDS"); !(keep && *keep)) {
        std::error_code ec;
        fs::remove_all(base_, ec);
    }
}

void World::start() {
    // The client id and secret come from the settings file, never on the command line.
    std::vector<std::string> argv{world_fixture::launcher_path(), "run", dir_.string(), "--settings",
                                  world_fixture::settings_path()};
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open((base_ / "launcher.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open((base_ / "launcher.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    auto close_all = [&] {
        for (int fd : {in, out, err})
            if (fd >= 0) ::close(fd);
    };
    try {
        if (in < 0 || out < 0 || err < 0) throw std::runtime_error("cannot open the launcher's standard streams");
        pid_ = image_runner::start_child(argv, {}, in, out, err);
    } catch (...) {
        close_all();
        throw;
    }
    // The parent's copies are closed on success as well as on failure; the launcher writes through
    // its own.
    close_all();

    const fs::path ready = dir_ / "run" / "ready";
    const auto deadline = std::chrono::steady_clock::now() + stretched(kWorldReady);
    for (;;) {
        if (fs::exists(ready)) {
            try {
                // The ready file counts only if it names the child just started. One with another
                // pid, or one that does not parse yet, leads to another look 5 ms later.
                if (nlohmann::json::parse(slurp(ready)).at("pid").get<pid_t>() == pid_) return;
            } catch (const std::exception &) {
                // being replaced: look again
            }
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // waitpid has already reaped the child, so the pid is cleared to keep a later stop()
            // from signalling an unrelated process that was given the same number.
            pid_ = -1;
            throw std::runtime_error("doorbell-world run exited (" + std::to_string(decode(status)) +
                                     "): " + slurp(base_ / "launcher.err"));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            stop();
            throw std::runtime_error("doorbell-world run not ready in time: " + slurp(base_ / "launcher.err"));
        }
        std::this_thread::sleep_for(5ms);
    }
}

// Returns 0 when no launcher is running, so a test may stop the world early and the destructor's
// second call does nothing.
int World::stop() {
    int code = 0;
    if (pid_ > 0) code = image_runner::end_child(pid_, kStopGrace);
    pid_ = -1;
    return code;
}

std::string World::errors() const { return slurp(base_ / "launcher.err"); }

void World::ctl(const std::vector<std::string> &args) const {
    std::vector<std::string> argv{world_fixture::launcher_path(), "ctl", dir_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    world_fixture::ProcessResult r = world_fixture::run_process(argv, 10s);
    if (r.exit_code != 0) {
        std::string cmd;
        for (const auto &a : args) cmd += " " + a;
        throw std::runtime_error("doorbell-world ctl" + cmd + " failed (" + std::to_string(r.exit_code) + "): " + r.err);
    }
}

nlohmann::json World::messages() const { return world::read_messages(dir_ / "run" / "messages.jsonl"); }

std::string World::log() const { return slurp(dir_ / "run" / "world.log"); }

void World::pause() const {
    // SIGSTOP freezes the launcher without ending it: sockets it holds stay open, so a peer meets
    // silence, not a closed connection, until resume().
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void World::resume() const {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

// ---- image ------------------------------------------------------------------------

namespace {

image_runner::Options in_world(const World &world, const std::vector<std::string> &extra_args) {
    std::vector<std::string> args{"--trace"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    image_runner::Options o = image_runner::against_world(world.dir(), args);
    o.input = false;                // the buttons through the control socket
    o.stallable_console = true;     // for Stream::stall_at_line
    o.wait_factor = world_fixture::machine_factor();
    return o;
}

}  // namespace

Image::Image(World &world, const std::vector<std::string> &extra_args)
    : process_(DOORBELL_IMAGE_BINARY, in_world(world, extra_args)) {
    if (console().wait_line("Connected to the AP: *", 0, stretched(kImageReady)) == std::string::npos)
        throw std::runtime_error("the image did not join in time; console:\n" + console().text() + "\ntrace:\n" +
                                 trace().text());
    // The console's last line comes before the arming; the start-up is over, both
    // buttons armed, once the image is at rest.
    idle(kImageReady);
}

int Image::stop() { return process_.stop(kStopGrace); }

std::string Image::control(const std::string &command, std::chrono::milliseconds answer_timeout) {
    return process_.control(command, answer_timeout);
}

void Image::idle(std::chrono::milliseconds timeout) {
    // An empty string from the process means rest was reached; other text is the reason it was
    // not.
    if (const std::string why = process_.idle(timeout); !why.empty())
        throw std::runtime_error("the image did not come to rest: " + why + "; console:\n" + console().text() +
                                 "\ntrace:\n" + trace().text());
}

void Image::press(const std::string &button) {
    const std::string answer = control("press " + button);
    if (answer != "ok") throw std::runtime_error("press " + button + ": " + answer);
}

Figures Image::figures() {
    Figures f;
    {
        std::istringstream in(control("heap"));
        std::string a, b;
        in >> a >> f.heap_in_use >> b >> f.heap_peak;
        // The expected answer has the form "in_use 100 peak 200". If the first number cannot be
        // read, the stream fails, b stays empty and this check throws.
        if (a != "in_use" || b != "peak") throw std::runtime_error("unexpected answer to heap");
    }
    {
        std::istringstream in(control("sockets"));
        std::string a;
        in >> a >> f.sockets;
        if (a != "sockets") throw std::runtime_error("unexpected answer to sockets");
    }
    f.descriptors = process_.descriptors();
    return f;
}

long Image::descriptors_at_rest() {
    // Rest comes first, then the settings sync, then the count, so that descriptors in use during
    // a run or a pending sync do not distort a comparison. figures() counts without waiting.
    idle();
    if (const std::string why = process_.sync_settings(); !why.empty()) throw std::runtime_error("settings sync: " + why);
    return process_.descriptors();
}

// Returns the first line holding one of the markers, or an empty string if none does. "runtime
// error:" is how UndefinedBehaviorSanitizer words its reports.
std::string sanitizer_report(const std::string &text) {
    for (const std::string &line : lines_of(text))
        for (const char *marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                                   "runtime error:", "ERROR: ThreadSanitizer"})
            if (line.find(marker) != std::string::npos) return line;
    return "";
}

// Skips to the first start banner at or after `from` and collects lines up to the end banner,
// leaving both banners out. With plain newlines, "x", start banner, "a", end banner gives the one
// line "a" and an end of 80 (2 + 39 + 2 + 37), the offset to pass in for the next run.
Run run_after(const Stream &console, size_t from) {
    const std::string text = console.text();
    Run r;
    size_t start = from;
    bool inside = false;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        const std::string line = normalised(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        // A last line without a newline ends the scan at the text's size.
        const size_t next = nl == std::string::npos ? text.size() : nl + 1;
        if (!inside) {
            inside = line == kStartBanner;
        } else if (line == kEndBanner) {
            r.end = next;
            return r;
        } else {
            r.lines.push_back(line);
        }
        start = next;
    }
    // Reached when no end banner was found: the lines gathered so far are returned and r.end keeps
    // its initial value.
    return r;
}

}  // namespace bell
