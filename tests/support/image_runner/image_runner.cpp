/*
 * Starts a firmware image as a child process, feeds its standard input, collects its console and
 * error output and talks to it over a control socket. The constructor makes the pipes, forks and
 * gives the reading ends to two Stream objects, on which the wait functions then block for text.
 * Commands go over one lazily opened connection, and idle() ties an answer there to the bytes
 * already collected. The child is reaped once, in running() or stop(), and its exit code is kept
 * from then on. Bounds passed by callers are mostly stretched by the wait factor from the options.
 */
#include "image_runner.h"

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
#include <thread>

#include "console_match.h"

extern char **environ;

namespace image_runner {

namespace {

// Follows the shell's convention for signals: an end by SIGKILL, signal 9, gives 137 and one by
// SIGTERM gives 143.
int decode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// A write to a pipe may take only part of the text, so it goes on from done until all is written.
// With SIGPIPE ignored by the constructor, an image that has ended shows up as an exception here.
void write_all(int fd, const std::string &text) {
    if (fd < 0) throw std::runtime_error("the image's standard input is closed");
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(std::string("write to the image: ") + std::strerror(errno));
        done += static_cast<size_t>(n);
    }
}

// Without '=' find gives npos and the whole entry counts as the name.
std::string name_of(const std::string &entry) { return entry.substr(0, entry.find('=')); }

// The pointers lead into the strings themselves, so the vector must outlive them and stay
// unchanged until exec. The closing null is what execve needs to find the end.
std::vector<char *> pointers(std::vector<std::string> &strings) {
    std::vector<char *> p;
    for (auto &s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

}  // namespace

// Throws only if the fork fails. A binary that cannot be executed shows as a child that exits with
// 127. The descriptors passed in stay the caller's to close.
pid_t start_child(const std::vector<std::string> &argv, const std::vector<std::string> &extra_env, int in, int out,
                  int err) {
    // A copy, because execve takes pointers to writable characters.
    std::vector<std::string> args = argv;
    // An entry of extra_env takes the place of this process's entry of that name: the
    // child's getenv finds the first one.
    std::vector<std::string> env;
    // With "TZ=UTC" in extra_env, an inherited "TZ=..." is left out and the new one is appended
    // below.
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (std::none_of(extra_env.begin(), extra_env.end(),
                         [&](const std::string &x) { return name_of(x) == name_of(entry); }))
            env.push_back(entry);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    // Built before the fork, since allocating memory in the child is not async-signal-safe.
    std::vector<char *> av = pointers(args), ev = pointers(env);
    // Taken before the fork so the child can tell whether its parent died before the death signal
    // was armed. It would get no signal in that case, so it exits itself.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot start " + argv.at(0) + ": " + std::strerror(errno));
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
        ::signal(SIGPIPE, SIG_DFL);  // as a shell starts it, whatever this process ignores
        // The copies made by dup2 do not inherit close-on-exec, so 0, 1 and 2 survive the exec
        // while the original pipe ends close.
        if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
        ::execve(av[0], av.data(), ev.data());
        ::_exit(127);
    }
    return pid;
}

// Asks with SIGTERM, polls until grace is over, then kills. Returns the decoded status, or -1 if
// the child cannot be waited for. The pid is reaped afterwards and must not be used again.
int end_child(pid_t pid, std::chrono::milliseconds grace) {
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGCONT);  // a stopped child takes the SIGTERM only once continued
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return decode(status);
        if (r < 0 && errno != EINTR) return -1;
        // Checked after waitpid, so even a grace of 0 looks once before the kill.
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(5ms);
    }
    ::kill(pid, SIGKILL);
    // May block without a bound because SIGKILL cannot be caught or ignored; it also keeps the
    // child from staying a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return decode(status);
}

Options against_world(const fs::path &world, const std::vector<std::string> &extra) {
    Options o;
    o.args = {"--world", world.string()};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    // open_control() connects to this path; with an empty one it throws.
    o.control = world / "device" / "control.sock";
    return o;
}

ImageProcess::ImageProcess(const std::string &binary, Options options) : options_(std::move(options)) {
    ::signal(SIGPIPE, SIG_IGN);  // an image that died fails the write, not the test process
    // -1 marks an end that is not open, which lets close_all run after a failure at any step.
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    int filler = -1;
    auto close_all = [&] {
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], filler})
            if (fd >= 0) ::close(fd);
    };
    // Close-on-exec keeps these ends out of other children. One that inherited a writing end would
    // hold back the end of file after the image is gone.
    bool made = ::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0;
    if (made && options_.input) made = ::pipe2(in, O_CLOEXEC) == 0;
    // Without the input option the image reads an immediate end of file, and input_ stays -1, so
    // send() and press() throw.
    if (made && !options_.input) made = (in[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;
    if (made && options_.stallable_console) {
        // One page for the console, so that stall_at_line holds the firmware at once; the
        // filler is a description of its own, so the image's end stays blocking.
        (void)::fcntl(out[1], F_SETPIPE_SZ, 4096);
        filler = ::open(("/proc/self/fd/" + std::to_string(out[1])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        made = filler >= 0;
    }
    if (!made) {
        // Saved first, because the closes may overwrite errno.
        const int e = errno;
        close_all();
        throw std::runtime_error("cannot make the pipes for " + binary + ": " + std::strerror(e));
    }
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), options_.args.begin(), options_.args.end());
    try {
        pid_ = start_child(argv, options_.env, in[0], out[1], err[1]);
    } catch (...) {
        close_all();
        throw;
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The child's own ends are closed in this process by now, so closing input_ later is what
    // gives the image its end of file.
    input_ = in[1];
    try {
        out_ = std::make_unique<Stream>(out[0], filler);
        err_ = std::make_unique<Stream>(err[0]);
    } catch (...) {
        // Nothing would read what it writes: end it rather than leave it blocked.
        end_child(pid_, 0ms);
        // The destructor does not run when a constructor throws, so the input end is closed by
        // hand.
        close_input();
        throw;
    }
}

ImageProcess::~ImageProcess() {
    // The image is ended before its input closes, so it does not see an end of file while still
    // running.
    stop();
    close_input();
}

void ImageProcess::send(const std::string &text) { write_all(input_, text); }

void ImageProcess::press(const std::string &line) { write_all(input_, line + "\n"); }

// Builds one text and hands it over at once, whereas repeated press() calls would leave gaps in
// which the image could act on the first line.
void ImageProcess::press_together(const std::vector<std::string> &lines) {
    std::string text;
    for (const auto &l : lines) text += l + "\n";
    write_all(input_, text);
}

void ImageProcess::close_input() {
    if (input_ >= 0) ::close(input_);
    // A second close would otherwise hit whatever descriptor has been given the same number since.
    input_ = -1;
}

std::chrono::milliseconds ImageProcess::stretched(std::chrono::milliseconds bound) const {
    // A bound of 200 ms with a factor of 3 becomes 600 ms; a fraction of a millisecond is dropped.
    return std::chrono::milliseconds(static_cast<long long>(bound.count() * options_.wait_factor));
}

bool ImageProcess::wait_until(const std::function<bool(const std::string &)> &pred,
                              std::chrono::milliseconds timeout) const {
    return out_->wait_until(pred, stretched(timeout));
}

bool ImageProcess::wait_for(const std::string &needle, size_t n, std::chrono::milliseconds timeout) const {
    // Counts in all the text the stream presents, not only in what arrives after the call. To wait
    // for a further occurrence, pass a number one higher than those already there.
    return wait_until([&](const std::string &text) { return console_match::count(text, needle) >= n; }, timeout);
}

bool ImageProcess::wait_for_error(const std::string &needle, std::chrono::milliseconds timeout) const {
    return wait_for_error(needle, 1, timeout);
}

bool ImageProcess::wait_for_error(const std::string &needle, size_t n, std::chrono::milliseconds timeout) const {
    return err_->wait_until([&](const std::string &text) { return console_match::count(text, needle) >= n; },
                            stretched(timeout));
}

// Retries until it connects, the image ends or 20 seconds pass; the last two throw. control_fd_ is
// set only on success.
void ImageProcess::open_control() {
    const std::string path = options_.control.string();
    if (path.empty()) throw std::runtime_error("the image was started without a control socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path and its terminating zero must both fit, hence >= here and the extra byte in the
    // copy.
    if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("control socket path too long: " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // The socket appears once the program is up; give it a bounded moment.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
            control_fd_ = fd;
            return;
        }
        ::close(fd);
        // running() also reaps the image and sets exit_code_, so the message can tell how it
        // ended. Without this check a crash at start would use up the whole wait.
        if (!running()) throw std::runtime_error("the image ended (" + std::to_string(exit_code_) + ") before " + path);
        if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("no control socket at " + path);
        std::this_thread::sleep_for(20ms);
    }
}

void ImageProcess::close_control() {
    if (control_fd_ >= 0) ::close(control_fd_);
    control_fd_ = -1;
    // Bytes left over belong to the old connection and must not be read as an answer on a new one.
    control_pending_.clear();
}

std::string ImageProcess::control(const std::string &command, std::chrono::milliseconds answer_timeout) {
    // One connection for all commands, so that the image's descriptors stand still between
    // them. The image closes a client silent for its idle time without reading from it: a
    // connection found closed before any byte of an answer is opened again and the command
    // sent once more. After a missed answer the connection goes, so that a late answer is
    // never taken for the next command's.
    for (int attempt = 1;; ++attempt) {
        if (control_fd_ < 0) open_control();
        const std::string line = command + "\n";
        bool closed = false;
        for (size_t off = 0; off < line.size() && !closed;) {
            // A partial send goes on from off. MSG_NOSIGNAL turns a closed connection into an
            // error instead of SIGPIPE.
            const ssize_t n = ::send(control_fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) closed = true;
            else off += static_cast<size_t>(n);
        }
        // Set anew for each attempt, so a command sent again has the full time for its answer.
        const auto deadline = std::chrono::steady_clock::now() + answer_timeout;
        while (!closed) {
            // Looks in the buffer before polling, since an answer may arrive in several parts.
            // What follows the newline stays for the next call.
            if (const size_t nl = control_pending_.find('\n'); nl != std::string::npos) {
                std::string answer = control_pending_.substr(0, nl);
                control_pending_.erase(0, nl + 1);
                return answer;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                close_control();
                throw std::runtime_error("no answer to '" + command + "'");
            }
            pollfd p{control_fd_, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            // Covers both a poll that timed out and one interrupted by a signal; the time left,
            // computed again above, decides whether to give up.
            if (r <= 0) continue;
            char buf[512];
            const ssize_t n = ::recv(control_fd_, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) closed = true;
            else control_pending_.append(buf, static_cast<size_t>(n));
        }
        // Read before close_control() empties the buffer. Part of an answer means the image has
        // acted on the command, so it is not sent a second time.
        const bool unanswered = control_pending_.empty();
        close_control();
        if (!unanswered || attempt == 2) throw std::runtime_error("control socket closed on '" + command + "'");
    }
}

// Returns "" once the image reports itself idle and its console output has been collected;
// otherwise a description of what went wrong. Errors from control() are turned into that text, not
// thrown.
std::string ImageProcess::idle(std::chrono::milliseconds timeout) {
    // Capped after stretching: 30 seconds with a factor of 3 become 60, not 90.
    timeout = std::min(stretched(timeout), std::chrono::milliseconds(60000));  // the command's own limit
    std::string answer;
    try {
        // The socket waits 10 seconds longer than the image does, so the image's own verdict
        // arrives before this side gives up.
        answer = control("idle " + std::to_string(timeout.count()), timeout + 10s);
    } catch (const std::exception &e) {
        return e.what();
    }
    size_t printed = 0;
    // Any answer without the byte count is taken as a failure and quoted back to the caller.
    if (std::sscanf(answer.c_str(), "idle console %zu", &printed) != 1) return "'idle' answered '" + answer + "'";
    // The bytes are in the pipe; the reading thread may not have them yet.
    if (!out_->wait_size(printed, stretched(10s)))
        return "the console has " + std::to_string(out_->size()) + " of the " + std::to_string(printed) +
               " bytes printed";
    return "";
}

std::string ImageProcess::sync_settings() {
    try {
        const std::string answer = control("settings sync");
        return answer == "ok" ? "" : answer;
    } catch (const std::exception &e) {
        return e.what();
    }
}

long ImageProcess::cpu_ticks() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces; the fields count from the last ')'.
    size_t close = text.rfind(')');
    // Also the way out when the process is gone, as the text read is then empty.
    if (close == std::string::npos) return -1;
    // Skips the ')' and the space after it, so the first field read is number 3, the process
    // state.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = 0;
    // Field 14 is the user time and field 15 the system time, both in clock ticks. Fields 3 to 13
    // are read only to be passed over.
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) return utime + std::stol(field);
    }
    return -1;
}

long ImageProcess::descriptors() const {
    long n = 0;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd")) ++n;
    return n;
}

bool ImageProcess::running() {
    // The status can be collected only once, so the end is remembered. Later calls do not wait on
    // a pid the system may have given to another process.
    if (ended_) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR)) return true;
    ended_ = true;
    // -1 stands for a child whose status could not be had.
    exit_code_ = r == pid_ ? decode(status) : -1;
    return false;
}

void ImageProcess::finish_streams() {
    out_->finish();
    err_->finish();
}

// Returns -1 if the time runs out; the image then keeps running and its streams stay open, so the
// caller may wait again or call stop().
int ImageProcess::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + stretched(timeout);
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(5ms);
    }
    finish_streams();
    return exit_code_;
}

// May be called repeatedly, as the destructor does after a test's own call: an image that has
// already ended is not signalled, and the stored exit code is returned.
int ImageProcess::stop(std::chrono::milliseconds grace) {
    close_control();
    if (running()) {
        exit_code_ = end_child(pid_, grace);
        // end_child() has reaped the pid, so running() must not wait for it again.
        ended_ = true;
    }
    finish_streams();
    return exit_code_;
}

}  // namespace image_runner
