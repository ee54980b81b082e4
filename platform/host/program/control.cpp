/*
 * Turns lines of text into button presses and other control commands. Lines arrive from standard
 * input, where a line is just a button, and from a Unix socket, where a line is a command that
 * gets an answer. Each source has its own detached thread and cuts its bytes with a LineSplitter;
 * the lines then go to button_line or control_command, which share pressFrom. The list of socket
 * clients belongs to the serve thread alone and needs no lock. Only the socket's path is shared,
 * so that remove_control_socket can delete what start_control_server created.
 */
#include "control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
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
#include "line_splitter.h"
#include "idle.h"

namespace hostprogram {

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kMaxEdges = 1000;
constexpr size_t kMaxLine = 4096;
constexpr size_t kMaxClients = 16;
constexpr size_t kMaxOutput = 16384;  // answers waiting for one client to read them

// Guards g_socketPath, which is empty unless a listening socket has been set up and not yet
// removed.
std::mutex g_socketLock;
std::string g_socketPath;

std::vector<std::string> words(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// "s2", "S2", "2" -> SW2, and so on for every button of the board; 0 otherwise.
unsigned buttonOf(const std::string &w) {
    const ButtonInfo *b = FindBoardButton(w.c_str());
    return b == nullptr ? 0 : b->mask;
}

// "S2 or S3" (or "s2 or s3"): the board's buttons, for messages.
std::string buttonNames(bool lower = false) {
    // The last name is joined with " or " and the ones before it with commas, so three buttons A,
    // B and C give "A, B or C".
    std::string names;
    for (unsigned i = 0; i < kBoardButtonCount; ++i) {
        if (i > 0) names += i + 1 == kBoardButtonCount ? " or " : ", ";
        std::string name = kBoardButtons[i].name;
        if (lower) std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        names += name;
    }
    return names;
}

// Reads an optional edge count at index at, which must be the last word. A missing count means 1
// and is not an error; on failure *error is set and the caller must not press.
bool edgesOf(const std::vector<std::string> &w, size_t at, unsigned *edges, std::string *error) {
    *edges = 1;
    if (w.size() <= at) return true;
    if (w.size() > at + 1) {
        *error = "too many words";
        return false;
    }
    const std::string &t = w[at];
    // The length limit keeps std::stoul from throwing on a huge number, and the digit test rules
    // out signs and trailing letters. "1001" passes here but fails the range check below; "10000"
    // is too long, becomes 0 and fails there too.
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

// Same scheme as edgesOf, with five digits because the limit is 60000. On failure *ms is left
// untouched.
bool idleTimeoutOf(const std::string &t, unsigned *ms) {
    bool digits = !t.empty() && t.size() <= 5 && t.find_first_not_of("0123456789") == std::string::npos;
    unsigned long n = digits ? std::stoul(t) : 0;
    if (n < 1 || n > kMaxIdleMs) return false;
    *ms = static_cast<unsigned>(n);
    return true;
}

// Shared by both inputs: at is 0 for a bare button line and 1 after the word "press". Button and
// count are both checked before anything is pressed, so a bad line has no partial effect. The
// error text carries no prefix; the callers add their own.
bool pressFrom(const std::vector<std::string> &w, size_t at, std::string *error) {
    unsigned sw = w.size() > at ? buttonOf(w[at]) : 0;
    if (sw == 0) {
        *error = "expected a button, " + buttonNames();
        return false;
    }
    unsigned edges = 1;
    if (!edgesOf(w, at + 1, &edges, error)) return false;
    hosttrace::print("press %s, %u edge%s", BoardButtonOfMask(sw)->name, edges, edges == 1 ? "" : "s");
    hostboard::press(sw, edges);
    return true;
}

// Returns the rest of the line with its inner spacing intact, which joining the result of words()
// would lose. For "netproc  a  b " the text starts at index 9 and ends at 12, giving "a  b". A
// line with one word or none gives an empty string.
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

// A client of the control socket. Its answers wait in `out` until it reads them; while
// more than kMaxOutput wait, nothing more is read from it, so a client that sends and
// never reads holds only itself up, and its buffers stay bounded.
struct Client {
    // Not closed by any destructor: whoever drops a Client from the list must close this first, or
    // the descriptor leaks.
    int fd;
    LineSplitter lines{kMaxLine};
    std::string out;
    Clock::time_point last;  // the last byte read from it or taken by it
    bool closing = false;    // answer what is there, then close
};

// Sends as much of out as the socket accepts without blocking. What is left stays in out, and
// serve then asks poll for POLLOUT. A failed send discards the answers and sets closing, which
// makes serve drop the client in the same round.
void flush(Client &c) {
    while (!c.out.empty()) {
        // MSG_NOSIGNAL turns a write to a client that has gone into an error return; without it
        // SIGPIPE could end the whole process.
        ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            c.out.clear();
            c.closing = true;
            return;
        }
        c.out.erase(0, static_cast<size_t>(n));
        c.last = Clock::now();
    }
}

// Reads what the client sent and answers each whole line.
void take(Client &c) {
    // One read per round, at most 1024 bytes, so a busy client cannot keep the others from their
    // turn. Commands run right here on the serve thread, so a slow one delays every client.
    char buf[1024];
    ssize_t got = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got <= 0) {
        c.closing = true;  // the answers to what it sent still go out
        return;
    }
    c.last = Clock::now();
    c.lines.feed(
        std::string_view(buf, static_cast<size_t>(got)),
        [&](std::string_view line) {
            // A single read can hold several lines; once an overlong one has set closing, those
            // after it are neither run nor answered.
            if (!c.closing) c.out += control_command(std::string(line)) + "\n";
        },
        [&] {
            if (!c.closing) c.out += "error line too long\n";
            c.closing = true;
        });
}

// Each round builds the poll set, handles the existing clients and only then accepts a new one. It
// does not return while poll works.
void serve(int listener, Clock::duration idle) {
    std::vector<Client> clients;
    for (;;) {
        auto now = Clock::now();
        // With no clients there is no idle deadline, and -1 lets poll sleep until someone
        // connects.
        int wait = -1;
        std::vector<pollfd> fds;
        fds.push_back(pollfd{listener, POLLIN, 0});
        for (const Client &c : clients) {
            short events = 0;
            if (!c.closing && c.out.size() < kMaxOutput) events |= POLLIN;
            // Asked for only while answers wait: an idle socket is nearly always writable, and
            // poll would return at once in a tight loop.
            if (!c.out.empty()) events |= POLLOUT;
            fds.push_back(pollfd{c.fd, events, 0});
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.last + idle - now).count();
            // The cast to milliseconds drops the fraction, so 0.4 ms left would become a wait of 0
            // and a busy spin; adding 1 wakes just after the deadline instead. A deadline already
            // past is clamped to 0.
            int ms = static_cast<int>(std::clamp<long long>(left + 1, 0, 60000));
            if (wait < 0 || ms < wait) wait = ms;
        }
        int n = ::poll(fds.data(), fds.size(), wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            hosttrace::print("control: poll failed: %s", std::strerror(errno));
            return;
        }
        now = Clock::now();
        std::vector<Client> kept;
        for (size_t i = 0; i < clients.size(); ++i) {
            Client &c = clients[i];
            // fds[0] is the listener, so client i sits at i + 1. This holds only while clients
            // keeps its order and size, which is why survivors go to kept and new clients are
            // added after the loop.
            short ev = fds[i + 1].revents;
            // poll reports POLLHUP and POLLERR even when not asked for; the recv in take then sees
            // the end or the error and sets closing.
            if (!c.closing && (ev & (POLLIN | POLLHUP | POLLERR))) take(c);
            if (!c.out.empty()) flush(c);
            bool done = c.closing && c.out.empty();
            // Applies to closing clients too, so one that never reads its last answers is still
            // dropped. The clock is read afresh because take and flush may just have moved last.
            if (!done && Clock::now() - c.last >= idle) {
                hosttrace::print("control: client idle for too long; closed");
                done = true;
            }
            if (done) {
                ::close(c.fd);
                continue;
            }
            kept.push_back(std::move(c));
        }
        clients.swap(kept);
        // Takes one connection per round; others stay queued on the listener and make the next
        // poll return at once.
        if (fds[0].revents & POLLIN) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                if (clients.size() >= kMaxClients) {
                    // The one quiet for longest makes room: idle clients never lock others out.
                    auto oldest = std::min_element(clients.begin(), clients.end(), [](const Client &a, const Client &b) {
                        return a.last < b.last;
                    });
                    hosttrace::print("control: %zu clients; the one idle longest closed", clients.size());
                    static const char bye[] = "error closed for a new client\n";
                    // A single attempt that must not block; answers still waiting in the evicted
                    // client's out are lost.
                    ssize_t ignored = ::send(oldest->fd, bye, sizeof bye - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                    (void)ignored;
                    ::close(oldest->fd);
                    clients.erase(oldest);
                }
                clients.push_back(Client{fd, LineSplitter(kMaxLine), {}, Clock::now(), false});
            }
        }
    }
}

}  // namespace

// A blank line counts as success and presses nothing. On failure the error quotes the line and
// adds the expected form.
bool button_line(const std::string &line, std::string *error) {
    std::vector<std::string> w = words(chomp(line));
    if (w.empty()) return true;
    if (!pressFrom(w, 0, error)) {
        *error = "'" + chomp(line) + "': " + *error + " (a line is " + buttonNames(true) + ", optionally with a number of bounce edges)";
        return false;
    }
    return true;
}

// Runs one command and returns its answer without a newline, which take appends. Words are matched
// exactly, in lower case, and wrong arguments get an "error" answer rather than being ignored.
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
        // Falls back to "refused" so that the answer has a reason even when inject leaves error
        // empty.
        if (!hostnetproc::inject(text, &error)) return "error " + (error.empty() ? "refused" : error);
        return "ok";
    }
    if (cmd == "sockets") {
        if (w.size() != 1) return "error expected sockets";
        return "sockets " + std::to_string(hostnetproc::open_sockets());
    }
    if (cmd == "idle") {
        // Used for a bare "idle"; a given value replaces it only if idleTimeoutOf accepts it.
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

// Presses are not acknowledged here; only errors are written, to standard error. Unlike a socket
// client, an overlong line does not end the input. The thread stops at end of file or on a read
// error, and everything it uses lives on its own stack, so detaching it is sound.
void start_stdin_reader() {
    std::thread([] {
        auto complain = [](const std::string &text) {
            std::string msg = "doorbell: " + text + "\n";
            ssize_t ignored = ::write(STDERR_FILENO, msg.data(), msg.size());
            (void)ignored;
        };
        LineSplitter lines(kMaxLine);
        char buf[512];
        for (;;) {
            ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            lines.feed(
                std::string_view(buf, static_cast<size_t>(n)),
                [&](std::string_view line) {
                    std::string error;
                    if (!button_line(std::string(line), &error)) complain(error);
                },
                [&] { complain("a line longer than " + std::to_string(kMaxLine) + " bytes; ignored up to its end"); });
        }
        hosttrace::print("standard input closed; buttons stay on the control socket");
    }).detach();
}

// Returns false with *error set if the socket cannot be set up. On success the descriptor passes
// to the detached serve thread.
bool start_control_server(const std::string &path, std::chrono::milliseconds idle, std::string *error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // One byte is needed for the terminating NUL, so a path exactly as long as sun_path is refused
    // too.
    if (path.size() >= sizeof addr.sun_path) {
        *error = "control socket path '" + path + "' is longer than " +
                 std::to_string(sizeof addr.sun_path - 1) + " bytes; give a shorter one with --control";
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    struct stat st{};
    // lstat does not follow links, so a symbolic link is refused like any other non-socket, even
    // if it points to a socket.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = "'" + path + "' exists and is not a socket; not replacing it";
            return false;
        }
        // A socket file outlives the process that bound it. A connect that succeeds shows that
        // somebody still listens; otherwise the file is taken as a leftover and unlinked, since
        // bind fails on an existing path.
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
    // The umask belongs to the whole process, so it is put back right after bind, and bind's errno
    // is saved before later calls can change it.
    int rc = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    int bindErrno = errno;
    ::umask(old);
    if (rc != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
        *error = "control socket '" + path + "': " + std::strerror(rc != 0 ? bindErrno : errno);
        ::close(fd);
        // Only when bind succeeded is the file at this path ours to delete.
        if (rc == 0) ::unlink(path.c_str());
        return false;
    }
    {
        // Recorded only after listen succeeded, so remove_control_socket cannot delete a file that
        // a failed start left alone.
        std::lock_guard<std::mutex> g(g_socketLock);
        g_socketPath = path;
    }
    hosttrace::print("control socket at %s", path.c_str());
    std::thread(serve, fd, Clock::duration(idle)).detach();
    return true;
}

// Deletes only the name and leaves the serve thread running. Clearing the path makes a second
// call, or one without a started server, do nothing.
void remove_control_socket() {
    std::lock_guard<std::mutex> g(g_socketLock);
    if (!g_socketPath.empty()) ::unlink(g_socketPath.c_str());
    g_socketPath.clear();
}

}  // namespace hostprogram
