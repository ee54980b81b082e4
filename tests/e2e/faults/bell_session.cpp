#include "bell_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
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

#include "world_fixture.h"

namespace bell {

const char kStartBanner[] = "******** Button Pressed Start ********";
const char kEndBanner[] = "******** Button Pressed End ********";

namespace {

constexpr auto kWorldReady = 20s;  // generous: under a sanitizer the TLS set-up is slow
constexpr auto kImageReady = 20s;
constexpr auto kStopGrace = 5s;
constexpr auto kControlAnswer = 10s;

using world_fixture::decode;
using world_fixture::make_temp_dir;
using world_fixture::slurp;
using world_fixture::wait_until;

int stop_child(pid_t pid) {
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGCONT);  // a paused child takes the SIGTERM only once continued
    int code = wait_until(pid, std::chrono::steady_clock::now() + kStopGrace);
    if (code < 0) {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        code = decode(status);
    }
    return code;
}

// Starts argv with standard input from /dev/null and standard output and error on the
// given descriptors. The child is killed when the thread that started it ends, so a test
// that crashes leaves no image or world behind.
pid_t spawn(const std::vector<std::string> &argv, int out_fd, int err_fd) {
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));  // execv's signature
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
        int in = ::open("/dev/null", O_RDONLY);
        if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(127);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

// The world every World copies, made on first use.
const fs::path &template_world() {
    static world_fixture::World made([] {
        world_fixture::Options o;
        o.time_scale = 0.01;
        o.build_settings = true;
        return o;
    }());
    return made.dir();
}

std::string normalised(const std::string &raw) {
    std::string s;
    for (char c : raw)
        if (c != '\r') s.push_back(c);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
    return s;
}

}  // namespace

std::chrono::milliseconds stretched(std::chrono::milliseconds bound) {
    return std::chrono::milliseconds(static_cast<long long>(bound.count() * world_fixture::machine_factor()));
}

const Settings &settings() {
    auto of = [](const char *name) { return world_fixture::build_setting("doorbell", name); };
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
        if (time_scale > 0) {
            nlohmann::json doc = nlohmann::json::parse(slurp(dir_ / "world.json"));
            doc["time_scale"] = time_scale;
            std::ofstream(dir_ / "world.json", std::ios::trunc) << doc.dump(2) << "\n";  // not running yet
        }
        start();
    } catch (...) {
        std::error_code ec;
        fs::remove_all(base_, ec);
        throw;
    }
}

World::~World() {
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
    const int out = ::open((base_ / "launcher.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open((base_ / "launcher.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    try {
        if (out < 0 || err < 0) throw std::runtime_error("cannot create the launcher's output files");
        pid_ = spawn(argv, out, err);
    } catch (...) {
        if (out >= 0) ::close(out);
        if (err >= 0) ::close(err);
        throw;
    }
    ::close(out);
    ::close(err);

    const fs::path ready = dir_ / "run" / "ready";
    const auto deadline = std::chrono::steady_clock::now() + stretched(kWorldReady);
    for (;;) {
        if (fs::exists(ready)) {
            try {
                if (nlohmann::json::parse(slurp(ready)).at("pid").get<pid_t>() == pid_) return;
            } catch (const std::exception &) {
                // being replaced: look again
            }
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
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

int World::stop() {
    int code = 0;
    if (pid_ > 0) code = stop_child(pid_);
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

nlohmann::json World::messages() const {
    const fs::path p = dir_ / "run" / "messages.json";
    // Written by rename, so a read sees a whole file.
    return fs::exists(p) ? nlohmann::json::parse(slurp(p)) : nlohmann::json::array();
}

std::string World::log() const { return slurp(dir_ / "run" / "world.log"); }

void World::pause() const {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void World::resume() const {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

// ---- lines ------------------------------------------------------------------------

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            if (start < text.size()) out.push_back(normalised(text.substr(start)));
            return out;
        }
        out.push_back(normalised(text.substr(start, nl - start)));
        start = nl + 1;
    }
}

std::string missing_in_order(const std::vector<std::string> &lines, const std::vector<std::string> &expect) {
    size_t at = 0;
    for (const auto &e : expect) {
        while (at < lines.size() && !line_matches(e, lines[at])) ++at;
        if (at == lines.size()) return e;
        ++at;
    }
    return "";
}

bool line_matches(const std::string &pattern, const std::string &line) {
    // Iterative glob with '*' only: remember the last star and retry from there.
    size_t p = 0, l = 0, star = std::string::npos, mark = 0;
    while (l < line.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = l;
        } else if (p < pattern.size() && pattern[p] == line[l]) {
            ++p;
            ++l;
        } else if (star != std::string::npos) {
            p = star + 1;
            l = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// ---- streams ----------------------------------------------------------------------

Stream::Stream(int fd, int filler) : fd_(fd), filler_(filler), reader_([this] { pump(); }) {}

Stream::~Stream() {
    finish();
    ::close(fd_);
}

void Stream::finish() {
    // The child is gone by now; with the stall released and our own write end closed the
    // reader sees the end of the pipe.
    release();
    if (filler_ >= 0) ::close(filler_);
    filler_ = -1;
    if (reader_.joinable()) reader_.join();
}

void Stream::pump() {
    char buf[4096];
    for (;;) {
        {
            std::unique_lock<std::mutex> l(m_);
            cv_.wait(l, [this] { return !stalled_; });
        }
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> g(m_);
            if (n <= 0) {
                closed_ = true;
                hook_ = nullptr;
                cv_.notify_all();
                return;
            }
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] != '\0') {
                    text_.push_back(buf[i]);
                } else if (stall_offset_ == std::string::npos) {
                    stall_offset_ = text_.size();  // the fill: the writer had written this much
                }
            }
            hook = take_hook_locked();
            cv_.notify_all();
        }
        if (hook) hook();
    }
}

void Stream::fill() const {
    // Writes of at most a page to a pipe go in whole or not at all: halve until it is full.
    static const char zeros[4096] = {};
    for (size_t chunk = sizeof zeros; chunk > 0; chunk /= 2) {
        while (::write(filler_, zeros, chunk) == static_cast<ssize_t>(chunk)) {
        }
    }
}

void Stream::stall_at_line(const std::string &pattern, size_t from) const {
    if (filler_ < 0) throw std::runtime_error("this stream cannot stall its writer");
    on_line(pattern, from, [this] {
        fill();
        std::lock_guard<std::mutex> g(m_);
        stalled_ = filled_ = true;
        cv_.notify_all();
    });
}

bool Stream::wait_stalled(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, timeout, [this] { return filled_ || closed_; }) && filled_;
}

void Stream::release() const {
    std::lock_guard<std::mutex> g(m_);
    stalled_ = false;
    cv_.notify_all();
}

size_t Stream::wait_stall_offset(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait_for(l, timeout, [this] { return stall_offset_ != std::string::npos || closed_; });
    return stall_offset_;
}

std::function<void()> Stream::take_hook_locked() const {
    if (!hook_) return nullptr;
    size_t found = 0;
    if (find_line_locked(hook_pattern_, hook_from_, &found) == std::string::npos) {
        // Only whole lines are looked at; start the next look at the last one.
        size_t last = text_.rfind('\n');
        if (last != std::string::npos && last + 1 > hook_from_) hook_from_ = last + 1;
        return nullptr;
    }
    std::function<void()> f;
    f.swap(hook_);
    return f;
}

void Stream::on_line(const std::string &pattern, size_t from, std::function<void()> f) const {
    std::function<void()> now;
    {
        std::lock_guard<std::mutex> g(m_);
        hook_pattern_ = pattern;
        hook_from_ = from;
        hook_ = std::move(f);
        now = take_hook_locked();
    }
    if (now) now();
}

std::string Stream::text() const {
    std::lock_guard<std::mutex> g(m_);
    return text_;
}

size_t Stream::size() const {
    std::lock_guard<std::mutex> g(m_);
    return text_.size();
}

size_t Stream::find_line_locked(const std::string &pattern, size_t from, size_t *found) const {
    size_t start = from;
    *found = 0;
    size_t first = std::string::npos;
    while (start < text_.size()) {
        size_t nl = text_.find('\n', start);
        if (nl == std::string::npos) break;  // not a whole line yet
        if (line_matches(pattern, normalised(text_.substr(start, nl - start)))) {
            if (first == std::string::npos) first = nl + 1;
            ++*found;
        }
        start = nl + 1;
    }
    return first;
}

bool Stream::wait_size(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, timeout, [&] { return text_.size() >= n || closed_; }) && text_.size() >= n;
}

size_t Stream::wait_line(const std::string &pattern, size_t from, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> l(m_);
    size_t at = std::string::npos;
    size_t found = 0;
    cv_.wait_for(l, timeout, [&] {
        at = find_line_locked(pattern, from, &found);
        return at != std::string::npos || closed_;
    });
    return at;
}

bool Stream::wait_lines(const std::string &pattern, size_t n, size_t from, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> l(m_);
    size_t found = 0;
    return cv_.wait_for(l, timeout, [&] {
        find_line_locked(pattern, from, &found);
        return found >= n || closed_;
    }) && found >= n;
}

size_t Stream::count_lines(const std::string &pattern, size_t from) const {
    std::lock_guard<std::mutex> g(m_);
    size_t found = 0;
    find_line_locked(pattern, from, &found);
    return found;
}

// ---- image ------------------------------------------------------------------------

Image::Image(World &world, const std::vector<std::string> &extra_args) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        throw std::runtime_error("pipe failed");
    }
    // One page for the console, so that stall_at_line holds the firmware at once; the
    // filler is a description of its own, so the image's end stays blocking.
    (void)::fcntl(out[1], F_SETPIPE_SZ, 4096);
    const int filler = ::open(("/proc/self/fd/" + std::to_string(out[1])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    std::vector<std::string> argv{DOORBELL_IMAGE_BINARY, "--world", world.dir().string(), "--trace"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    try {
        pid_ = spawn(argv, out[1], err[1]);
    } catch (...) {
        for (int fd : {out[0], out[1], err[0], err[1], filler})
            if (fd >= 0) ::close(fd);
        throw;
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = std::make_unique<Stream>(out[0], filler);
    err_ = std::make_unique<Stream>(err[0]);
    control_path_ = (world.dir() / "device" / "control.sock").string();

    try {
        if (out_->wait_line("Connected to the AP: *", 0, stretched(kImageReady)) == std::string::npos)
            throw std::runtime_error("the image did not join in time; console:\n" + out_->text() + "\ntrace:\n" + err_->text());
        // The console's last line comes before the arming; the start-up is over, both
        // buttons armed, once the image is at rest.
        idle(kImageReady);
    } catch (...) {
        stop();
        throw;
    }
}

Image::~Image() { stop(); }

int Image::stop() {
    if (control_fd_ >= 0) ::close(control_fd_);
    control_fd_ = -1;
    int code = 0;
    if (pid_ > 0) code = stop_child(pid_);
    pid_ = -1;
    if (out_) out_->finish();
    if (err_) err_->finish();
    return code;
}

std::string Image::control(const std::string &command, std::chrono::milliseconds answer_timeout) {
    const auto deadline = std::chrono::steady_clock::now() + std::max<std::chrono::milliseconds>(answer_timeout, kControlAnswer);
    if (control_fd_ < 0) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (control_path_.size() >= sizeof addr.sun_path) throw std::runtime_error("control path too long");
        std::memcpy(addr.sun_path, control_path_.c_str(), control_path_.size() + 1);
        for (;;) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) throw std::runtime_error("socket failed");
            if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
                control_fd_ = fd;
                break;
            }
            ::close(fd);
            if (std::chrono::steady_clock::now() >= deadline)
                throw std::runtime_error("cannot reach the control socket " + control_path_);
            std::this_thread::sleep_for(5ms);
        }
    }
    const std::string line = command + "\n";
    for (size_t off = 0; off < line.size();) {
        ssize_t n = ::send(control_fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("control socket: send failed");
        off += static_cast<size_t>(n);
    }
    for (;;) {
        if (size_t nl = pending_.find('\n'); nl != std::string::npos) {
            std::string answer = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return answer;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("no answer to '" + command + "' on the control socket");
        pollfd p{control_fd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        char buf[512];
        ssize_t n = ::recv(control_fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("control socket closed while waiting for '" + command + "'");
        pending_.append(buf, static_cast<size_t>(n));
    }
}

void Image::idle(std::chrono::milliseconds timeout) {
    const auto bound = std::min(stretched(timeout), std::chrono::milliseconds(60000));  // the command's limit
    const std::string answer = control("idle " + std::to_string(bound.count()), bound + 10s);
    size_t printed = 0;
    if (std::sscanf(answer.c_str(), "idle console %zu", &printed) != 1)
        throw std::runtime_error("the image did not come to rest: '" + answer + "'; console:\n" + out_->text() +
                                 "\ntrace:\n" + err_->text());
    // The bytes are in the pipe; the reading thread may not have them yet.
    if (!out_->wait_size(printed, stretched(10s)))
        throw std::runtime_error("the console has " + std::to_string(out_->size()) + " of the " +
                                 std::to_string(printed) + " bytes printed");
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
        if (a != "in_use" || b != "peak") throw std::runtime_error("unexpected answer to heap");
    }
    {
        std::istringstream in(control("sockets"));
        std::string a;
        in >> a >> f.sockets;
        if (a != "sockets") throw std::runtime_error("unexpected answer to sockets");
    }
    f.descriptors = descriptors();
    return f;
}

long Image::descriptors() const {
    long n = 0;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd")) ++n;
    return n;
}

long Image::descriptors_at_rest() {
    idle();
    const std::string answer = control("settings sync");
    if (answer != "ok") throw std::runtime_error("settings sync: " + answer);
    return descriptors();
}

std::string sanitizer_report(const std::string &text) {
    for (const std::string &line : lines_of(text))
        for (const char *marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                                   "runtime error:", "ERROR: ThreadSanitizer"})
            if (line.find(marker) != std::string::npos) return line;
    return "";
}

Run run_after(const Stream &console, size_t from) {
    const std::string text = console.text();
    Run r;
    size_t start = from;
    bool inside = false;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        const std::string line = normalised(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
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
    return r;
}

}  // namespace bell
