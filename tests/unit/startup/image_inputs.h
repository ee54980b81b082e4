// What the test image's process tests share: the image with its default state directory
// inside a test's own, and a plain client of its control socket.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "image_runner.h"

namespace startuptest {

using namespace std::chrono_literals;

// The test image with args, its default state directory inside dir.
inline image_runner::Options inDir(const image_runner::TempDir &dir, std::vector<std::string> args) {
    image_runner::Options o;
    o.args = std::move(args);
    o.env = {"XDG_STATE_HOME=" + dir.path()};
    return o;
}

// A client of the control socket: lines out, answer lines in, each wait bounded.
class Client {
public:
    explicit Client(const std::string &path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    ~Client() { ::close(fd_); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    bool send(const std::string &text) {
        return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // One answer line, "<eof>" when the image closed the connection, "<none>" when
    // nothing came within the deadline.
    std::string line(std::chrono::milliseconds deadline = 10s) {
        auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            size_t nl = in_.find('\n');
            if (nl != std::string::npos) {
                std::string l = in_.substr(0, nl);
                in_.erase(0, nl + 1);
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "<none>";
            char buf[65536];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return "<eof>";
            in_.append(buf, static_cast<size_t>(n));
        }
    }
    std::string ask(const std::string &command) { return send(command + "\n") ? line() : "<send>"; }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string in_;
};

}  // namespace startuptest
