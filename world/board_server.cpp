/*
 * Keeps a picture in memory of a console file, a message list and the world's switches, and serves
 * it over local HTTP as JSON and as an event stream, next to requests that press a button or set a
 * switch. A watcher thread refreshes the picture under mutex and signals cv; each stream then
 * sends what its own Cursor has not had. Presses go to the image's control socket, and switch
 * changes go through launcher_main and come back by a refresh. The port must be bound before the
 * routes are made, and stopping must be set and signalled before threads are joined.
 */
#include "board_server.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "board_http.h"
#include "board_state.h"
#include "launcher.h"
#include "message_store.h"
#include "service_settings.h"

namespace world {

namespace {

using ordered_json = nlohmann::ordered_json;

constexpr size_t kKeptConsole = 1024 * 1024;  // the newest bytes a new page gets
constexpr size_t kConsoleEvent = 16 * 1024;   // bytes per console event
// Bounds how long one refresh holds the lock for reading. A console 3 MiB ahead is caught up in
// three passes.
constexpr size_t kReadPerRefresh = 1024 * 1024;
// An open stream keeps one of the server's connection threads for as long as it lasts, hence the
// small number.
constexpr int kMaxStreams = 6;
constexpr unsigned kMaxEdges = 1000;
constexpr unsigned kMaxSpacingMs = 1000;
constexpr unsigned kMaxPressMs = 10000;
// The longest a quiet stream goes without sending; the write also brings a vanished client to
// light.
constexpr auto kKeepAlive = std::chrono::seconds(10);
constexpr auto kControlTimeout = std::chrono::seconds(2);

// Sixteen random bytes become 32 hex characters; 0xAF gives index 10 and then 15, "af". Without
// random bytes it throws, so the server never runs with a guessable token.
std::string random_token() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("board: RAND_bytes failed");
    static const char hex[] = "0123456789abcdef";
    std::string t;
    for (unsigned char c : b) {
        t.push_back(hex[c >> 4]);
        t.push_back(hex[c & 15]);
    }
    return t;
}

// The output is a single line, which event() depends on. Bytes that are not valid UTF-8 are
// replaced; the default handler would throw.
std::string dump(const ordered_json &j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

void json_reply(HttpResponse &res, int status, const ordered_json &body) {
    res.status = status;
    res.set_content(dump(body) + "\n", "application/json");
}

void error_reply(HttpResponse &res, int status, const std::string &why) {
    json_reply(res, status, ordered_json{{"error", why}});
}

// Tells whether a file changed without reading it. The inode catches a file renamed into place
// with the same size and time. The default size of -1 matches no real file, so a missing file
// compares equal only to another missing one.
struct Stamp {
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime{};
    bool operator==(const Stamp &o) const {
        return ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

Stamp stamp_of(const fs::path &p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return {};
    return {st.st_ino, st.st_size, st.st_mtim};
}

// Splits at ", ": for "a, b" the comma is at 1, the next name starts at 3, and the result is "a"
// and "b". An empty list gives no names.
std::vector<std::string> names(const std::string &list) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < list.size()) {
        size_t comma = list.find(", ", start);
        out.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 2;
    }
    return out;
}

// A word for ctl that its option parser cannot take for an option, and that stays one word.
bool plain_word(const std::string &w) {
    // Refuses spaces, control characters and DEL. Bytes from 0x80 up pass, so UTF-8 names are
    // accepted; the limit of 64 counts bytes, not characters.
    return !w.empty() && w.size() <= 64 && w[0] != '-' &&
           std::all_of(w.begin(), w.end(), [](char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7F; });
}

// One command on the image's control socket: connect, send the line, read the answer
// line, close. Empty with *error set when the image cannot be reached.
std::string control_command(const fs::path &socket_path, const std::string &command, std::string *error) {
    // The caller passes *error empty, since the last line tells success from failure by it alone.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Equality is refused too, which leaves room for the final zero that the zeroed address
    // supplies.
    if (socket_path.native().size() >= sizeof addr.sun_path) {
        *error = "the control socket's path is too long";
        return "";
    }
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.native().size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return "";
    }
    // Keeps an image that has stopped answering from holding the request's thread: each send or
    // receive gives up after 2 seconds.
    timeval tv{static_cast<time_t>(kControlTimeout.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        *error = "the image's control socket " + socket_path.string() + " does not answer (" + std::strerror(errno) +
                 "); is the image running?";
    } else {
        const std::string line = command + "\n";
        if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
            *error = std::string("sending to the control socket: ") + std::strerror(errno);
        } else {
            char c = 0;
            for (;;) {
                // Read byte by byte up to the newline. A close before the newline is an error even
                // if part of an answer came.
                ssize_t n = ::recv(fd, &c, 1, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    *error = n == 0 ? "the control socket closed without an answer"
                                    : std::string("no answer on the control socket: ") + std::strerror(errno);
                    break;
                }
                if (c == '\n') break;
                if (answer.size() >= 4096) {
                    *error = "the control socket's answer is too long";
                    break;
                }
                answer.push_back(c);
            }
        }
    }
    ::close(fd);
    // After an error the part already read is dropped, so a cut-off answer cannot pass for a whole
    // one.
    return error->empty() ? answer : "";
}

// What one event stream has sent so far.
struct Cursor {
    // Belongs to a single stream and is used under Impl's mutex. state_version starts at 0 and
    // Impl's at 1, so the first pass always sends the state.
    uint64_t generation = 0;
    size_t console = 0;  // absolute offset in the console
    size_t messages = 0;
    uint64_t state_version = 0;
    bool started = false;
};

// A text member of a JSON object, or empty when it is missing or not text.
std::string text_of(const nlohmann::json &j, const char *name) {
    // On a value that is not an object, find returns end(), so an odd entry in the message list
    // reads as empty text instead of throwing.
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The blank line ends the event. data must not hold a newline, which would end its field; callers
// pass compact JSON or a number.
std::string event(const char *name, const std::string &data) { return std::string("event: ") + name + "\ndata: " + data + "\n\n"; }

}  // namespace

// Keeps references to paths and log, which must outlive it, and a copy of the options.
struct BoardServer::Impl {
    Impl(const Paths &p, const BoardOptions &o, Log &l) : paths(p), options(o), log(l), token(random_token()) {}

    // ---- what the page shows, kept up to date by the watcher thread

    // Reads what changed in the console, the messages and the switches; true if anything did.
    bool refresh() {
        bool changed = false;
        // |= rather than ||, so that a change in one source does not skip the reading of the
        // others.
        changed |= refresh_console();
        changed |= refresh_messages();
        changed |= refresh_switches();
        return changed;
    }

    bool refresh_console() {
        struct stat st {};
        // While the file is missing, what was read from it stays on show.
        if (::stat(options.console.c_str(), &st) != 0) return false;
        std::lock_guard lock(mutex);
        bool changed = false;
        // A different inode means a replaced file, and a size below what was read means a
        // truncated one. The very first sight of the file also differs from inode 0 but resets
        // nothing.
        if (st.st_ino != console_ino || static_cast<size_t>(st.st_size) < console_read) {
            // A new console: the image was started again with its output truncated or replaced.
            if (console_ino != 0 || console_read != 0) {
                // Tells open streams that their console offsets no longer apply; each sends a
                // console-reset and starts at 0.
                ++generation;
                console.clear();
                console_base = 0;
                console_read = 0;
                run.reset();
                changed = true;
            }
            console_ino = st.st_ino;
        }
        if (static_cast<size_t>(st.st_size) > console_read) {
            std::ifstream in(options.console, std::ios::binary);
            if (!in) return changed;
            in.seekg(static_cast<std::streamoff>(console_read));
            std::string chunk(std::min(static_cast<size_t>(st.st_size) - console_read, kReadPerRefresh), '\0');
            in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            // The read may bring less than asked for; only the bytes that arrived count, and the
            // next refresh goes on from there.
            chunk.resize(static_cast<size_t>(in.gcount()));
            if (!chunk.empty()) {
                // console_base + console.size() equals console_read after each refresh. Stream
                // offsets rely on it, so appending, dropping and resetting must keep the three in
                // step.
                console_read += chunk.size();
                console += chunk;
                // The run state sees each byte once and in order, before old text is dropped.
                run.feed(chunk);
                if (console.size() > kKeptConsole) {
                    // With 1050000 bytes held, 1424 go from the front and console_base grows by
                    // 1424, so absolute offsets keep their meaning.
                    const size_t drop = console.size() - kKeptConsole;
                    console.erase(0, drop);
                    console_base += drop;
                }
                ++state_version;
                changed = true;
            }
        }
        return changed;
    }

    bool refresh_messages() {
        const Stamp now = stamp_of(paths.messages());
        {
            std::lock_guard lock(mutex);
            if (now == messages_stamp) return false;
            // Stored before the file is read, so a change made during the reading gives a
            // different stamp next time and is read again.
            messages_stamp = now;
        }
        nlohmann::json list = nlohmann::json::array();
        try {
            // Read without the lock, so that streams and requests do not wait for the disk.
            list = read_messages(paths.messages());
        } catch (const std::exception &) {
            return false;  // gone or being replaced; the next change reads it again
        }
        if (!list.is_array()) return false;
        std::lock_guard lock(mutex);
        // A file rewritten with the same content makes no new version and wakes no stream.
        if (list == messages) return false;
        messages = std::move(list);
        ++state_version;
        return true;
    }

    // Takes no lock and touches none of the shared picture, so both the watcher and a request may
    // call it.
    ordered_json read_switches() const {
        ordered_json s;
        ordered_json aps = ordered_json::array();
        try {
            const nlohmann::json doc = load_description(paths);
            // An access point without "present" counts as up.
            for (const auto &ap : doc.at("access_points"))
                aps.push_back({{"ssid", text_of(ap, "ssid")}, {"up", ap.value("present", true) == true}});
        } catch (const std::exception &) {
            // Being rewritten by ctl; the rename that ends it brings another refresh.
        }
        s["access_points"] = aps;
        auto ntp = read_small_file(paths.ntp_mode());
        // A missing, empty or unknown setting falls back to normal, so the page always has a mode
        // to show.
        auto ntp_mode = ntp ? parse_ntp_mode(split_words(*ntp).empty() ? "" : split_words(*ntp)[0]) : std::nullopt;
        s["ntp"] = to_text(ntp_mode.value_or(NtpMode::normal));
        s["ntp_modes"] = names(ntp_mode_names());
        auto gw = read_small_file(paths.gateway_mode());
        // Handled the same way, with a default GatewaySetting. Only the first word of its text is
        // the mode; the size goes out separately as gateway_bytes.
        auto gw_setting = gw ? parse_gateway_setting(split_words(*gw)) : std::nullopt;
        const GatewaySetting g = gw_setting.value_or(GatewaySetting{});
        s["gateway"] = split_words(to_text(g)).at(0);
        s["gateway_bytes"] = g.huge_bytes;
        s["gateway_modes"] = names(gateway_mode_names());
        return s;
    }

    bool refresh_switches() {
        // Read before locking. The watcher and a request in ctl may both get here, and the
        // comparison keeps an unchanged result from raising state_version.
        ordered_json s = read_switches();
        std::lock_guard lock(mutex);
        if (s == switches) return false;
        switches = std::move(s);
        ++state_version;
        return true;
    }

    // The caller holds mutex. Messages appear only as a count here; their text travels in message
    // events or in the list that state() adds.
    ordered_json state_locked() const {
        ordered_json j;
        j["run"] = run.json();
        j["switches"] = switches;
        j["messages"] = messages.size();
        j["console_bytes"] = console_read;
        return j;
    }

    void watch() {
        // If inotify is not available in stays -1, which poll ignores, and the 500 ms time-out
        // alone drives the refreshes.
        int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (in >= 0) {
            const uint32_t mask = IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE;
            // Folders are watched rather than files, so a file renamed into place or created later
            // is noticed. A folder that does not exist yet is passed over.
            for (const fs::path &dir : {paths.root, paths.run(), options.console.parent_path()})
                if (!dir.empty()) ::inotify_add_watch(in, dir.c_str(), mask);
        }
        for (;;) {
            // The first pass runs before any wait. Streams are woken only when something changed.
            if (refresh()) cv.notify_all();
            // Every change in the watched folders wakes us; the time-out covers a folder
            // that came later.
            pollfd fds[2] = {{in, POLLIN, 0}, {wake, POLLIN, 0}};
            ::poll(fds, 2, 500);
            // Nothing reads wake, so once stop has written to it the loop ends here even if the
            // write came during a refresh.
            if (fds[1].revents & POLLIN) break;
            if (fds[0].revents & POLLIN) {
                char buf[4096];
                // Emptied because unread events would make the next poll return at once. Their
                // content does not matter, since refresh looks at every source; in is
                // non-blocking, so the loop ends when it is empty.
                while (::read(in, buf, sizeof buf) > 0) {
                }
            }
        }
        if (in >= 0) ::close(in);
    }

    // ---- the event stream

    // Appends the events this stream has not had yet; false if there are none.
    bool pending_events(Cursor &c, std::string &out) {
        // The caller holds mutex. out may already hold text, so the result is judged by growth.
        // Resets come before the content they apply to, because the page takes events in order.
        const size_t before = out.size();
        if (!c.started) {
            // Each stream starts from what is kept: the page clears what it showed.
            c.started = true;
            c.generation = generation;
            out += event("hello", "{}");
        } else if (c.generation != generation) {
            c.generation = generation;
            c.console = 0;
            out += event("console-reset", "{}");
        }
        // A stream that fell behind the kept text learns how much it missed: at offset 100 with
        // console_base at 1424 it is told 1324 and goes on from 1424.
        if (c.console < console_base) {
            out += event("console-dropped", std::to_string(console_base - c.console));
            c.console = console_base;
        }
        while (c.console < console_base + console.size()) {
            // Turns the absolute offset into an index in the kept text. With 40000 bytes to send,
            // the pieces are 16384, 16384 and 7232.
            const size_t from = c.console - console_base;
            const size_t n = std::min(kConsoleEvent, console.size() - from);
            out += event("console", dump(ordered_json{{"text", bytes_to_json_text(std::string_view(console).substr(from, n))}}));
            c.console += n;
        }
        // A list shorter than what was sent must be a new one, so it is sent again from its first
        // message.
        if (c.messages > messages.size()) {
            out += event("messages-reset", "{}");
            c.messages = 0;
        }
        for (; c.messages < messages.size(); ++c.messages) {
            const nlohmann::json &m = messages[c.messages];
            ordered_json e;
            e["seq"] = c.messages + 1;
            e["to"] = text_of(m, "to");
            e["body"] = text_of(m, "body");
            e["received_at"] = text_of(m, "received_at");
            out += event("message", dump(e));
        }
        // However many versions have passed, a single event with the present state covers them.
        if (c.state_version != state_version) {
            out += event("state", dump(state_locked()));
            c.state_version = state_version;
        }
        return out.size() > before;
    }

    void events(const HttpRequest &, HttpResponse &res) {
        // Counting first and then looking at the old value keeps two requests from taking the same
        // last place. The sixth stream sees 5 and stays; the seventh sees 6, gives its place back
        // and gets 503.
        if (streams.fetch_add(1) >= kMaxStreams) {
            streams.fetch_sub(1);
            error_reply(res, 503, "too many event streams open");
            return;
        }
        // Shared because a std::function has to be copyable; the cursor lives as long as the
        // stream's function does.
        auto cursor = std::make_shared<Cursor>();
        // Asks a reverse proxy to pass events on at once instead of collecting them.
        res.set_header("X-Accel-Buffering", "no");
        res.type = "text/event-stream";
        res.stream = [this, cursor](std::string &out) {
            // Held only while out is filled. The server sends after this function has returned, so
            // a slow client does not block the watcher.
            std::unique_lock lock(mutex);
            // Tells the browser to reconnect 1 second after losing the stream.
            if (!cursor->started) out += "retry: 1000\n\n";
            if (!pending_events(*cursor, out)) {
                // The predicate itself appends the events and moves the cursor on. Calling it
                // again is harmless only after false, when it has added nothing, and wait_for does
                // just that.
                cv.wait_for(lock, kKeepAlive, [&] { return stopping || pending_events(*cursor, out); });
            }
            if (stopping) {
                // Drops what was gathered, so that the stream ends at once with an empty last
                // call.
                out.clear();
                return false;
            }
            // A line that starts with a colon is a comment, which event stream readers ignore.
            if (out.empty()) out = ": keep-alive\n\n";
            return true;
        };
        res.stream_done = [this] { streams.fetch_sub(1); };
    }

    // ---- the requests that change something

    bool token_ok(const HttpRequest &req) const {
        // The query is a second place for the token because a browser's EventSource cannot set
        // request headers.
        std::string given = req.header("X-Board-Token");
        if (given.empty()) given = req.param("token");
        // CRYPTO_memcmp needs equal lengths, hence the size test first. Its time does not depend
        // on where the bytes differ, so it does not reveal how much of a guess was right.
        return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
    }

    // A JSON object body, or a 400 answer and nothing.
    std::optional<nlohmann::json> body_of(const HttpRequest &req, HttpResponse &res) {
        // Parsing without exceptions gives a discarded value for bad JSON, which is no object and
        // ends in the 400. An empty body counts as {}, so the caller's own checks decide what is
        // missing.
        nlohmann::json j = nlohmann::json::parse(req.body, nullptr, false);
        if (req.body.empty()) j = nlohmann::json::object();
        if (!j.is_object()) {
            error_reply(res, 400, "the body must be a JSON object");
            return std::nullopt;
        }
        return j;
    }

    // A whole number in [low, high], from the body or the default.
    static std::optional<unsigned> number(const nlohmann::json &j, const char *name, unsigned fallback, unsigned low,
                                          unsigned high, std::string *error) {
        if (!j.contains(name)) return fallback;
        const nlohmann::json &v = j[name];
        // Compared as signed 64-bit numbers, so -1 is refused instead of wrapping to a large
        // unsigned value. 2.0 is refused as well, as JSON holds it as a floating-point number.
        if (!v.is_number_integer() || v.get<long long>() < static_cast<long long>(low) ||
            v.get<long long>() > static_cast<long long>(high)) {
            *error = std::string(name) + " must be a whole number from " + std::to_string(low) + " to " +
                     std::to_string(high);
            return std::nullopt;
        }
        return static_cast<unsigned>(v.get<long long>());
    }

    void press(const HttpRequest &req, HttpResponse &res) {
        auto body = body_of(req, res);
        if (!body) return;
        const std::string button = text_of(*body, "button");
        if (button != "S2" && button != "S3") return error_reply(res, 400, "button must be \"S2\" or \"S3\"");
        std::string why;
        auto edges = number(*body, "edges", 1, 1, kMaxEdges, &why);
        // Skipped when edges is wrong, so why keeps the first complaint.
        auto spacing = edges ? number(*body, "spacing_ms", 0, 0, kMaxSpacingMs, &why) : std::nullopt;
        if (!edges || !spacing) return error_reply(res, 400, why);
        // Counts the gaps, not the edges: 11 edges 1000 ms apart last 10000 and pass, 12 last
        // 11000 and do not. The earlier limits keep the product at 999000 or less, far from
        // overflow.
        if ((*edges - 1) * *spacing > kMaxPressMs)
            return error_reply(res, 400, "a press lasts at most " + std::to_string(kMaxPressMs) + " ms (edges x spacing)");
        // Without spacing the image puts the edges back to back itself; with it, one edge
        // per command at the given spacing.
        const unsigned commands = *spacing == 0 ? 1 : *edges;
        // Four edges on S2 without spacing make one "press S2 4"; with a spacing of 50 they make
        // four times "press S2 1".
        const std::string command = "press " + button + " " + std::to_string(*spacing == 0 ? *edges : 1);
        for (unsigned i = 0; i < commands; ++i) {
            if (i > 0) {
                // Waits on cv rather than sleeping, so that stop cuts a long press short. Signals
                // for new data do not shorten the gap, because the predicate looks at stopping
                // alone.
                std::unique_lock lock(mutex);
                if (cv.wait_for(lock, std::chrono::milliseconds(*spacing), [&] { return stopping; }))
                    return error_reply(res, 503, "the world is stopping");
            }
            std::string error;
            // Runs without the lock, so a slow image does not hold up the streams. If a later
            // command fails, the edges already sent stay sent.
            const std::string answer = control_command(options.control, command, &error);
            if (!error.empty()) return error_reply(res, 503, error);
            if (answer != "ok") return error_reply(res, 502, "the image answered: " + printable(answer));
        }
        log.line("board", "press " + button + ", " + std::to_string(*edges) + " edge(s), " +
                              std::to_string(*spacing) + " ms apart");
        json_reply(res, 200, ordered_json{{"ok", true}, {"button", button}, {"edges", *edges}, {"spacing_ms", *spacing}});
    }

    // A world switch, through the launcher's own ctl so that the page does what ctl does.
    void ctl(std::vector<std::string> words, HttpResponse &res) {
        // The words come from the request, so each is checked before the option parser sees it.
        for (const auto &w : words)
            if (!plain_word(w)) return error_reply(res, 400, "'" + printable(w) + "' is not a switch value");
        words.insert(words.begin(), {"ctl", paths.root.string()});
        std::ostringstream out, err;
        const int rc = launcher_main(words, out, err);
        // Done here, after a failure too, so that the switches are current before the answer goes
        // out and the page need not wait for the watcher.
        refresh_switches();
        cv.notify_all();
        std::string said = out.str(), why = err.str();
        while (!said.empty() && said.back() == '\n') said.pop_back();
        while (!why.empty() && why.back() == '\n') why.pop_back();
        // Exit status 2 is answered as the client's mistake, any other failure as the server's.
        if (rc != 0) return error_reply(res, rc == 2 ? 400 : 500, why);
        log.line("board", said);
        json_reply(res, 200, ordered_json{{"ok", true}, {"said", said}});
    }

    void access_point(const HttpRequest &req, HttpResponse &res) {
        auto body = body_of(req, res);
        if (!body) return;
        // Types are checked before get, which throws on a mismatch and would turn a bad request
        // into a 500.
        if (!body->contains("ssid") || !(*body)["ssid"].is_string() || !body->contains("up") ||
            !(*body)["up"].is_boolean())
            return error_reply(res, 400, "expected {\"ssid\": text, \"up\": true|false}");
        ctl({"ap", (*body)["ssid"].get<std::string>(), (*body)["up"].get<bool>() ? "up" : "down"}, res);
    }

    void ntp(const HttpRequest &req, HttpResponse &res) {
        auto body = body_of(req, res);
        if (!body) return;
        // Only the type is checked here; whether the mode exists is left to ctl, whose complaint
        // becomes the answer.
        if (!body->contains("mode") || !(*body)["mode"].is_string())
            return error_reply(res, 400, "expected {\"mode\": one of " + ntp_mode_names() + "}");
        ctl({"ntp", (*body)["mode"].get<std::string>()}, res);
    }

    void gateway(const HttpRequest &req, HttpResponse &res) {
        auto body = body_of(req, res);
        if (!body) return;
        if (!body->contains("mode") || !(*body)["mode"].is_string())
            return error_reply(res, 400, "expected {\"mode\": one of " + gateway_mode_names() + ", \"bytes\": N}");
        std::vector<std::string> words{"gateway", (*body)["mode"].get<std::string>()};
        if (body->contains("bytes")) {
            std::string why;
            // The upper limit of 1000000000 fits an unsigned. Without "bytes" no word is added at
            // all, so the fallback of 0 is never used here.
            auto bytes = number(*body, "bytes", 0, 0, 1'000'000'000, &why);
            if (!bytes) return error_reply(res, 400, why);
            words.push_back(std::to_string(*bytes));
        }
        ctl(words, res);
    }

    void state(HttpResponse &res) {
        ordered_json j;
        {
            // Held for the whole copy, so that the message count and the list agree. Writing it
            // out as text happens after the lock is gone.
            std::lock_guard lock(mutex);
            j = state_locked();
            ordered_json list = ordered_json::array();
            for (const auto &m : messages)
                list.push_back({{"to", text_of(m, "to")}, {"body", text_of(m, "body")},
                                {"received_at", text_of(m, "received_at")}});
            j["message_list"] = list;
        }
        json_reply(res, 200, j);
    }

    void routes() {
        // Needs the port, so routes() runs after bind_loopback; the server compares the Host field
        // with these names, port included.
        const std::string here = "127.0.0.1:" + std::to_string(port), local = "localhost:" + std::to_string(port);
        // Only names of this machine: a page elsewhere that resolves its own name to
        // 127.0.0.1 still cannot read or drive the board.
        HttpResponse wrong_host;
        error_reply(wrong_host, 403, "the board answers to Host " + here + " only");
        server.allow_hosts({here, local}, wrong_host);
        // Checked on the head, before a body is read: every API request, reading or
        // changing, carries the token.
        server.head_check([this, here, local](const HttpRequest &req) -> std::optional<HttpResponse> {
            HttpResponse res;
            // Browsers name the calling page's origin here. Clients that send no Origin pass this
            // test and still need the token for the API.
            const std::string origin = req.header("Origin");
            if (!origin.empty() && origin != "http://" + here && origin != "http://" + local) {
                error_reply(res, 403, "requests from other origins are refused");
                return res;
            }
            // The page's own files and the icon lie outside /api/ and load without a token.
            if (req.path.starts_with("/api/") && !token_ok(req)) {
                error_reply(res, 403, "missing or wrong token");
                return res;
            }
            return std::nullopt;
        });
        for (unsigned i = 0; i < kBoardAssetCount; ++i) {
            // The handler captures a copy of the entry, so it does not depend on this loop's
            // reference.
            const BoardAsset &a = kBoardAssets[i];
            server.route("GET", a.path, [a](const HttpRequest &, HttpResponse &res) {
                // The page runs its own script and style only, and nothing it shows can load more.
                res.set_header("Content-Security-Policy",
                               "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                               "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
                res.set_content(a.body, a.type);
            });
        }
        server.route("GET", "/favicon.ico", [](const HttpRequest &, HttpResponse &res) { res.status = 204; });
        server.route("GET", "/api/state", [this](const HttpRequest &, HttpResponse &res) { state(res); });
        server.route("GET", "/api/events", [this](const HttpRequest &req, HttpResponse &res) { events(req, res); });
        server.route("POST", "/api/press", [this](const HttpRequest &req, HttpResponse &res) { press(req, res); });
        server.route("POST", "/api/ap", [this](const HttpRequest &req, HttpResponse &res) { access_point(req, res); });
        server.route("POST", "/api/ntp", [this](const HttpRequest &req, HttpResponse &res) { ntp(req, res); });
        server.route("POST", "/api/gateway", [this](const HttpRequest &req, HttpResponse &res) { gateway(req, res); });
        // Sent with refusals too. no-referrer matters because the page's address carries the
        // token, which a Referer field would pass on.
        server.default_headers({{"X-Content-Type-Options", "nosniff"},
                                {"Referrer-Policy", "no-referrer"},
                                {"Cache-Control", "no-store"},
                                {"X-Frame-Options", "DENY"}});
    }

    const Paths &paths;
    BoardOptions options;
    Log &log;
    const std::string token;
    HttpServer server;
    int port = -1;
    std::thread watcher;
    int wake = -1;
    std::atomic<int> streams{0};

    // Guards the members from stopping down to state_version. The connection threads use it and
    // cv, and both are destroyed before server, so those threads must have been joined by stop
    // first.
    std::mutex mutex;
    std::condition_variable cv;
    bool stopping = false;
    uint64_t generation = 0;
    std::string console;      // the newest kKeptConsole bytes
    size_t console_base = 0;  // absolute offset of console[0]
    size_t console_read = 0;  // bytes of the file read so far
    // 0 until a console file has been seen.
    ino_t console_ino = 0;
    RunState run;
    nlohmann::json messages = nlohmann::json::array();
    Stamp messages_stamp;
    ordered_json switches;
    uint64_t state_version = 1;
};

BoardServer::BoardServer(const Paths &paths, const BoardOptions &options, Log &log)
    : impl_(std::make_unique<Impl>(paths, options, log)) {
    Impl &i = *impl_;
    // Binding comes first because the routes contain the port. The refresh at the end fills the
    // picture, so a request that arrives before the watcher's first pass already finds it.
    i.port = i.server.bind_loopback();
    if (i.port <= 0) throw std::runtime_error("board: cannot bind 127.0.0.1");
    i.routes();
    i.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (i.wake < 0) throw std::runtime_error(std::string("board: eventfd: ") + std::strerror(errno));
    i.refresh();
}

BoardServer::~BoardServer() {
    stop();
    // Closed only after stop has joined the watcher, which polls it.
    if (impl_->wake >= 0) ::close(impl_->wake);
}

uint16_t BoardServer::port() const { return static_cast<uint16_t>(impl_->port); }

std::string BoardServer::url() const {
    // Carries the token, so whoever has this address can drive the board.
    return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?token=" + impl_->token;
}

void BoardServer::start() {
    impl_->watcher = std::thread([this] { impl_->watch(); });
    impl_->server.start();
}

void BoardServer::stop() {
    Impl &i = *impl_;
    {
        // Set under the lock, so that a stream between testing stopping and going to sleep cannot
        // miss the signal.
        std::lock_guard lock(i.mutex);
        i.stopping = true;
    }
    // Without it a quiet stream would sleep on for up to 10 seconds and hold up the server's stop,
    // which joins its thread.
    i.cv.notify_all();
    // False when start was never called or stop has already run, so the destructor may call stop
    // again.
    if (i.watcher.joinable()) {
        const uint64_t one = 1;
        (void)!::write(i.wake, &one, sizeof one);
        i.watcher.join();
    }
    i.server.stop();
}

}  // namespace world
