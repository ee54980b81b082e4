#include "control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "buttons.h"
#include "host_board.h"
#include "host_faults.h"
#include "host_heap.h"
#include "host_netproc.h"
#include "host_trace.h"
#include "idle.h"

namespace hostprogram {

namespace {

constexpr unsigned kMaxEdges = 1000;
constexpr size_t kMaxLine = 4096;
constexpr size_t kMaxClients = 16;

std::mutex g_socketLock;
std::string g_socketPath;

std::vector<std::string> words(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// "s2", "S2", "2" -> SW2; likewise S3; 0 otherwise.
unsigned buttonOf(const std::string &w) {
    if (w == "s2" || w == "S2" || w == "2") return SW2;
    if (w == "s3" || w == "S3" || w == "3") return SW3;
    return 0;
}

bool edgesOf(const std::vector<std::string> &w, size_t at, unsigned *edges, std::string *error) {
    *edges = 1;
    if (w.size() <= at) return true;
    if (w.size() > at + 1) {
        *error = "too many words";
        return false;
    }
    const std::string &t = w[at];
    bool digits = !t.empty() && t.size() <= 4 && t.find_first_not_of("0123456789") == std::string::npos;
    unsigned long n = digits ? std::stoul(t) : 0;
    if (n < 1 || n > kMaxEdges) {
        *error = "the number of edges must be 1 to " + std::to_string(kMaxEdges) + ", not '" + t + "'";
        return false;
    }
    *edges = static_cast<unsigned>(n);
    return true;
}

constexpr unsigned kMaxIdleMs = 60000;

bool idleTimeoutOf(const std::string &t, unsigned *ms) {
    bool digits = !t.empty() && t.size() <= 5 && t.find_first_not_of("0123456789") == std::string::npos;
    unsigned long n = digits ? std::stoul(t) : 0;
    if (n < 1 || n > kMaxIdleMs) return false;
    *ms = static_cast<unsigned>(n);
    return true;
}

bool pressFrom(const std::vector<std::string> &w, size_t at, std::string *error) {
    unsigned sw = w.size() > at ? buttonOf(w[at]) : 0;
    if (sw == 0) {
        *error = "expected a button, S2 or S3";
        return false;
    }
    unsigned edges = 1;
    if (!edgesOf(w, at + 1, &edges, error)) return false;
    hosttrace::print("press %s, %u edge%s", sw == SW2 ? "S2" : "S3", edges, edges == 1 ? "" : "s");
    hostboard::press(sw, edges);
    return true;
}

std::string afterFirstWord(const std::string &line) {
    size_t p = line.find_first_not_of(" \t");
    p = line.find_first_of(" \t", p);
    if (p == std::string::npos) return "";
    p = line.find_first_not_of(" \t", p);
    if (p == std::string::npos) return "";
    size_t e = line.find_last_not_of(" \t\r");
    return line.substr(p, e - p + 1);
}

std::string chomp(std::string s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
    return s;
}

void writeAll(int fd, const std::string &s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

struct Client {
    int fd;
    std::string pending;
};

void serve(int listener) {
    std::vector<Client> clients;
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back(pollfd{listener, POLLIN, 0});
        for (const Client &c : clients) fds.push_back(pollfd{c.fd, POLLIN, 0});
        int n = ::poll(fds.data(), fds.size(), -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            hosttrace::print("control: poll failed: %s", std::strerror(errno));
            return;
        }
        std::vector<Client> kept;
        for (size_t i = 0; i < clients.size(); ++i) {
            Client &c = clients[i];
            if (fds[i + 1].revents == 0) {
                kept.push_back(std::move(c));
                continue;
            }
            char buf[1024];
            ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
            if (got < 0 && errno == EINTR) {
                kept.push_back(std::move(c));
                continue;
            }
            if (got <= 0) {
                ::close(c.fd);
                continue;
            }
            c.pending.append(buf, static_cast<size_t>(got));
            bool open = true;
            for (size_t nl; (nl = c.pending.find('\n')) != std::string::npos;) {
                std::string line = c.pending.substr(0, nl);
                c.pending.erase(0, nl + 1);
                writeAll(c.fd, control_command(line) + "\n");
            }
            if (c.pending.size() > kMaxLine) {
                writeAll(c.fd, "error line too long\n");
                ::close(c.fd);
                open = false;
            }
            if (open) kept.push_back(std::move(c));
        }
        clients.swap(kept);
        if (fds[0].revents & POLLIN) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                if (clients.size() >= kMaxClients) {
                    writeAll(fd, "error too many connections\n");
                    ::close(fd);
                } else {
                    clients.push_back(Client{fd, {}});
                }
            }
        }
    }
}

}  // namespace

bool button_line(const std::string &line, std::string *error) {
    std::vector<std::string> w = words(chomp(line));
    if (w.empty()) return true;
    if (!pressFrom(w, 0, error)) {
        *error = "'" + chomp(line) + "': " + *error + " (a line is s2 or s3, optionally with a number of bounce edges)";
        return false;
    }
    return true;
}

std::string control_command(const std::string &raw) {
    std::string line = chomp(raw);
    std::vector<std::string> w = words(line);
    if (w.empty()) return "error empty command";
    const std::string &cmd = w[0];
    std::string error;
    if (cmd == "press") {
        if (!pressFrom(w, 1, &error)) return "error " + error;
        return "ok";
    }
    if (cmd == "fault") {
        if (w.size() != 2) return "error expected fault OP=STATUS[@N]";
        if (!hostfaults::add_from_text(w[1], &error)) return "error " + error;
        return "ok";
    }
    if (cmd == "faults") {
        if (w.size() == 2 && w[1] == "clear") {
            hostfaults::clear();
            return "ok";
        }
        return "error expected faults clear";
    }
    if (cmd == "heap") {
        if (w.size() == 1) {
            return "in_use " + std::to_string(hostheap::in_use()) + " peak " +
                   std::to_string(hostheap::peak());
        }
        if (w.size() == 2 && w[1] == "reset-peak") {
            hostheap::reset_peak();
            return "ok";
        }
        return "error expected heap or heap reset-peak";
    }
    if (cmd == "netproc") {
        std::string text = afterFirstWord(line);
        if (text.empty()) return "error expected netproc TEXT";
        if (!hostnetproc::inject(text, &error)) return "error " + (error.empty() ? "refused" : error);
        return "ok";
    }
    if (cmd == "sockets") {
        if (w.size() != 1) return "error expected sockets";
        return "sockets " + std::to_string(hostnetproc::open_sockets());
    }
    if (cmd == "idle") {
        unsigned ms = 5000;
        if (w.size() > 2 || (w.size() == 2 && !idleTimeoutOf(w[1], &ms)))
            return "error expected idle [MS], MS from 1 to " + std::to_string(kMaxIdleMs);
        return idle_answer(ms);
    }
    if (cmd == "settings") {
        if (w.size() == 2 && w[1] == "sync") return settings_sync_answer();
        return "error expected settings sync";
    }
    return "error unknown command '" + cmd + "'";
}

void start_stdin_reader() {
    std::thread([] {
        std::string pending;
        char buf[512];
        for (;;) {
            ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(buf, static_cast<size_t>(n));
            for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                std::string error;
                if (!button_line(pending.substr(0, nl), &error)) {
                    std::string msg = "doorbell: " + error + "\n";
                    ssize_t ignored = ::write(STDERR_FILENO, msg.data(), msg.size());
                    (void)ignored;
                }
                pending.erase(0, nl + 1);
            }
            if (pending.size() > kMaxLine) pending.clear();
        }
        hosttrace::print("standard input closed; buttons stay on the control socket");
    }).detach();
}

bool start_control_server(const std::string &path, std::string *error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        *error = "control socket path '" + path + "' is longer than " +
                 std::to_string(sizeof addr.sun_path - 1) + " bytes; give a shorter one with --control";
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = "'" + path + "' exists and is not a socket; not replacing it";
            return false;
        }
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool live = probe >= 0 &&
                    ::connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        if (probe >= 0) ::close(probe);
        if (live) {
            *error = "control socket '" + path + "' is in use by another image";
            return false;
        }
        ::unlink(path.c_str());
    }

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("control socket: ") + std::strerror(errno);
        return false;
    }
    // Owner only from the first moment: the socket can press buttons and inject faults.
    mode_t old = ::umask(0177);
    int rc = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    int bindErrno = errno;
    ::umask(old);
    if (rc != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
        *error = "control socket '" + path + "': " + std::strerror(rc != 0 ? bindErrno : errno);
        ::close(fd);
        if (rc == 0) ::unlink(path.c_str());
        return false;
    }
    {
        std::lock_guard<std::mutex> g(g_socketLock);
        g_socketPath = path;
    }
    hosttrace::print("control socket at %s", path.c_str());
    std::thread(serve, fd).detach();
    return true;
}

void remove_control_socket() {
    std::lock_guard<std::mutex> g(g_socketLock);
    if (!g_socketPath.empty()) ::unlink(g_socketPath.c_str());
    g_socketPath.clear();
}

}  // namespace hostprogram
