/*
 * Runs an image as a child process and lets a test drive it and read what it prints. Button lines
 * go down a pipe to its standard input, while each control command opens its own connection to a
 * Unix socket in the world's directory. A reader thread gathers standard output and standard error
 * into two strings under one mutex and signals a condition variable, on which the waiting methods
 * sleep. Stopping ends the child first and joins the reader after it, so the texts are complete
 * from then on.
 */
#include "image_process.h"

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

extern char **environ;

namespace e2e {

namespace {

// A variable that is set but empty counts as unset.
std::string from_env(const char *name, const char *fallback) {
    const char *v = std::getenv(name);
    return v && *v ? v : fallback;
}

// With a machine factor of 1.5, a bound of 20 s becomes 30 s.
std::chrono::milliseconds stretched(std::chrono::milliseconds bound) {
    return std::chrono::milliseconds(static_cast<long long>(bound.count() * world_fixture::machine_factor()));
}

// An exit with 3 gives 3, and death by SIGKILL (9) gives 128 + 9 = 137, as in a shell. Real
// results are never negative, which lets a negative exit_code_ mean "not reaped yet".
int decode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// A pipe or socket may take only part of the text, so the loop goes on from what was written. An
// interrupted write is repeated; other failures throw.
void write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(std::string("write to the image: ") + std::strerror(errno));
        done += static_cast<size_t>(n);
    }
}

}  // namespace

std::string production_image() { return from_env("DOORBELL_IMAGE", DOORBELL_IMAGE_PATH); }
std::string test_image() { return from_env("DOORBELL_TEST_IMAGE", DOORBELL_TEST_IMAGE_PATH); }

ImageProcess::ImageProcess(const std::string &binary, const fs::path &world, const std::vector<std::string> &extra)
    : control_path_(world / "device" / "control.sock") {
    ::signal(SIGPIPE, SIG_IGN);  // an image that died fails the write, not the test process
    // Close-on-exec keeps the pipe ends out of the started program, except the copies dup2 makes
    // on 0, 1 and 2. Otherwise the image would hold the write end of its own input and never see
    // it end.
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> argv{binary, "--world", world.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // These pointers borrow the strings in argv, which must not change before execve. Building the
    // list before the fork leaves the child nothing to allocate.
    std::vector<char *> av;
    for (auto &a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    // fork rather than posix_spawn, for the parent-death signal: an image whose test
    // crashed is ended with it instead of idling on for ever.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would come; a changed
        // parent pid reveals that.
        if (::getppid() != parent) ::_exit(127);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execve(binary.c_str(), av.data(), environ);
        ::_exit(127);
    }
    // errno is saved before the closes can overwrite it. The parent must drop its copies of the
    // child's ends, or the reader would never see the end of the output.
    const int rc = pid_ < 0 ? errno : 0;
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    input_ = in[1];
    // The destructor does not run for a constructor that throws, so the remaining pipe ends are
    // closed by hand.
    if (rc != 0) {
        ::close(input_);
        ::close(out[0]);
        ::close(err[0]);
        pid_ = -1;
        throw std::runtime_error("cannot start " + binary + ": " + std::strerror(rc));
    }
    // From here the reader thread owns both descriptors and closes them itself.
    reader_ = std::thread([this, o = out[0], e = err[0]] { read_loop(o, e); });
}

ImageProcess::~ImageProcess() {
    stop();
    if (input_ >= 0) ::close(input_);
}

// Runs until both streams have ended. A finished stream gets descriptor -1, which poll skips, so
// the other is still read to its end.
void ImageProcess::read_loop(int out_fd, int err_fd) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds, 2, 200) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not only POLLIN: a hang-up without data then reads 0 and
            // closes the stream.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                continue;
            }
            // The lock is taken only after the read, so callers of console() never wait on a
            // silent image.
            std::lock_guard lock(mutex_);
            (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
            changed_.notify_all();
        }
    }
}

void ImageProcess::press(const std::string &line) { write_all(input_, line + "\n"); }

// Joins the lines into one text, so that they reach the pipe together and not with a gap between
// separate writes.
void ImageProcess::press_together(const std::vector<std::string> &lines) {
    std::string text;
    for (const auto &l : lines) text += l + "\n";
    write_all(input_, text);
}

// Returns the first line of the answer without its newline and throws on failure. The answer
// time-out bounds each wait for more bytes, not the whole exchange.
std::string ImageProcess::control(const std::string &command, std::chrono::milliseconds answer_timeout) {
    // The socket appears once the program is up; give it a bounded moment.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    int fd = -1;
    for (;;) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", control_path_.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) break;
        ::close(fd);
        if (std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error("no control socket at " + control_path_.string());
        std::this_thread::sleep_for(20ms);
    }
    std::string answer;
    try {
        write_all(fd, command + "\n");
        while (answer.find('\n') == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(answer_timeout.count())) <= 0)
                throw std::runtime_error("no answer to '" + command + "'");
            char buf[512];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) throw std::runtime_error("control socket closed on '" + command + "'");
            answer.append(buf, static_cast<size_t>(n));
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return answer.substr(0, answer.find('\n'));
}

// Returns an empty string at rest, otherwise the reason. At a factor of 4, 20 s would become 80 s
// and is cut to 60 s. The socket wait is 10 s longer, so the image can report its own time-out
// first.
std::string ImageProcess::idle(std::chrono::milliseconds timeout) {
    timeout = std::min(stretched(timeout), std::chrono::milliseconds(60000));  // the command's own limit
    std::string answer;
    try {
        answer = control("idle " + std::to_string(timeout.count()), timeout + 10s);
    } catch (const std::exception &e) {
        return e.what();
    }
    size_t printed = 0;
    if (std::sscanf(answer.c_str(), "idle console %zu", &printed) != 1) return "'idle' answered '" + answer + "'";
    // The bytes are in the pipe; the reader thread may not have them yet.
    std::unique_lock lock(mutex_);
    // After "idle console 1234" this waits for at least 1234 bytes; more may have been printed
    // since.
    if (!changed_.wait_for(lock, 10s, [&] { return out_.size() >= printed; }))
        return "the console has " + std::to_string(out_.size()) + " of the " + std::to_string(printed) +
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

std::string ImageProcess::console() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string ImageProcess::errors() const {
    std::lock_guard lock(mutex_);
    return err_;
}

// The predicate sees all output so far, so text already there succeeds at once. It runs with the
// mutex held and must not call console() or errors(), which lock it too.
bool ImageProcess::wait_until(const std::function<bool(const std::string &)> &pred,
                              std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, stretched(timeout), [&] { return pred(out_); });
}

// Occurrences count from the start of this process, not from the call: waiting for the third run's
// end banner needs n = 3.
bool ImageProcess::wait_for(const std::string &needle, size_t n, std::chrono::milliseconds timeout) const {
    return wait_until([&](const std::string &text) { return count(text, needle) >= n; }, timeout);
}

bool ImageProcess::wait_for_error(const std::string &needle, std::chrono::milliseconds timeout) const {
    return wait_for_error(needle, 1, timeout);
}

bool ImageProcess::wait_for_error(const std::string &needle, size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, stretched(timeout), [&] { return count(err_, needle) >= n; });
}

// Returns user plus system time in clock ticks, or -1 if the process has no readable entry.
long ImageProcess::cpu_ticks() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces; the fields count from the last ')'.
    size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    // The text after the parenthesis starts with field 3, the state; utime is field 14 and stime
    // field 15.
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) {
            stime = std::stol(field);
            return utime + stime;
        }
    }
    return -1;
}

// A child found dead is reaped here, so its exit code is kept for stop(), which must not wait for
// that pid again.
bool ImageProcess::running() {
    if (pid_ <= 0 || exit_code_ >= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    exit_code_ = decode(status);
    return false;
}

// Sends SIGTERM, then SIGKILL once the grace period is over, which yields 137. Repeated calls
// return the stored code.
int ImageProcess::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return exit_code_;
    if (exit_code_ < 0) {
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + grace;
        int status = 0;
        for (;;) {
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        exit_code_ = decode(status);
    }
    // The reader ends only when both pipes do, so the join also collects the last output the image
    // left in them.
    if (reader_.joinable()) reader_.join();
    return exit_code_;
}

// Counts without overlap: "aa" occurs twice in "aaaa". An empty needle would match at the same
// place for ever, hence the early return.
size_t count(const std::string &text, const std::string &needle) {
    if (needle.empty()) return 0;
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) ++n;
    return n;
}

// Each search starts behind the previous match, so in "abab" the pieces "b", "a" are found, but
// "b", "b", "a" are not. An empty result means that nothing is missing.
std::string missing_in_order(const std::string &text, const std::vector<std::string> &pieces) {
    size_t at = 0;
    for (const auto &piece : pieces) {
        size_t p = text.find(piece, at);
        if (p == std::string::npos)
            return "\"" + visible(piece) + "\" not found after offset " + std::to_string(at) + " in:\n" + visible(text);
        at = p + piece.size();
    }
    return "";
}

// A newline is shown as \n and also kept as a break, so the output stays readable by line.
std::string visible(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n\n";
        else if (c == '\t') out += "\\t";
        else out += c;
    }
    return out;
}

}  // namespace e2e
