// An image run as a child process: its standard output (the console UART) and
// standard error read through pipes with deadlines, stopped by its pid.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

extern char **environ;

namespace imagetest {

// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "doorbell-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

class Image {
public:
    // Starts binary with args; extraEnv entries ("NAME=value") are added to the
    // environment. Standard input is a pipe kept open until closeInput().
    Image(const std::string &binary, const std::vector<std::string> &args,
          const std::vector<std::string> &extraEnv = {}) {
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
            ::pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        std::vector<std::string> argv{binary};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char *> av;
        for (auto &a : argv) av.push_back(a.data());
        av.push_back(nullptr);
        std::vector<std::string> env;
        for (char **e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        std::vector<char *> ev;
        for (auto &e : env) ev.push_back(e.data());
        ev.push_back(nullptr);
        int rc = ::posix_spawn(&pid_, binary.c_str(), &fa, nullptr, av.data(), ev.data());
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        input_ = in[1];
        out_ = out[0];
        err_ = err[0];
        if (rc != 0) throw std::runtime_error("cannot start " + binary);
    }

    ~Image() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        closeInput();
        ::close(out_);
        ::close(err_);
    }
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;

    pid_t pid() const { return pid_; }

    void send(const std::string &text) {
        ssize_t n = ::write(input_, text.data(), text.size());
        (void)n;
    }
    void closeInput() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }

    // Reads standard output until it holds at least n bytes or the deadline passes.
    const std::string &stdoutAtLeast(size_t n, std::chrono::milliseconds deadline) {
        auto end = std::chrono::steady_clock::now() + deadline;
        while (out_text_.size() < n && pump(end)) {
        }
        return out_text_;
    }

    // Reads standard output until it contains needle or the deadline passes.
    const std::string &stdoutUntil(const std::string &needle, std::chrono::milliseconds deadline) {
        auto end = std::chrono::steady_clock::now() + deadline;
        while (out_text_.find(needle) == std::string::npos && pump(end)) {
        }
        return out_text_;
    }

    // Everything read so far, after reading for the given time (the image stays up).
    const std::string &stdoutAfter(std::chrono::milliseconds wait) {
        auto end = std::chrono::steady_clock::now() + wait;
        while (pump(end)) {
        }
        return out_text_;
    }

    // Reads until standard error contains needle or the deadline passes.
    const std::string &stderrUntil(const std::string &needle, std::chrono::milliseconds deadline) {
        auto end = std::chrono::steady_clock::now() + deadline;
        while (err_text_.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            drainOnce(static_cast<int>(std::max<long>(1, left.count())));
        }
        return err_text_;
    }

    const std::string &stderrText() {
        drainStderr();
        return err_text_;
    }

    // Waits for the process to end by itself; its exit status, or -1 (killed, or
    // still running at the deadline, then killed).
    int waitExit(std::chrono::milliseconds deadline) {
        auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                drainAll();
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            drainOnce(10);
            if (std::chrono::steady_clock::now() >= end) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                reaped_ = true;
                return -1;
            }
        }
    }

    // SIGTERM to this child's pid, then its exit status.
    int terminate(std::chrono::milliseconds deadline) {
        ::kill(pid_, SIGTERM);
        return waitExit(deadline);
    }

private:
    // Reads for at most until end; false when the deadline passed or stdout closed.
    bool pump(std::chrono::steady_clock::time_point end) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (out_closed_ || left.count() <= 0) return false;
        drainOnce(static_cast<int>(left.count()));
        return !out_closed_ && std::chrono::steady_clock::now() < end;
    }

    void drainOnce(int timeoutMs) {
        pollfd fds[2] = {{out_closed_ ? -1 : out_, POLLIN, 0}, {err_closed_ ? -1 : err_, POLLIN, 0}};
        if (out_closed_ && err_closed_) {
            ::usleep(static_cast<useconds_t>(timeoutMs) * 1000);
            return;
        }
        if (::poll(fds, 2, timeoutMs) <= 0) return;
        if (fds[0].revents != 0 && !readInto(out_, &out_text_)) out_closed_ = true;
        if (fds[1].revents != 0 && !readInto(err_, &err_text_)) err_closed_ = true;
    }

    static bool readInto(int fd, std::string *to) {
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        to->append(buf, static_cast<size_t>(n));
        return true;
    }

    void drainStderr() {
        while (!err_closed_) {
            pollfd p{err_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) return;
            if (!readInto(err_, &err_text_)) err_closed_ = true;
        }
    }

    // After the child is gone its pipes end; read them to the end.
    void drainAll() {
        while (!out_closed_ && readInto(out_, &out_text_)) {
        }
        out_closed_ = true;
        while (!err_closed_ && readInto(err_, &err_text_)) {
        }
        err_closed_ = true;
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    bool out_closed_ = false, err_closed_ = false;
    int input_ = -1, out_ = -1, err_ = -1;
    std::string out_text_, err_text_;
};

}  // namespace imagetest
