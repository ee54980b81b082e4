/*
 * Runs a real nginx as a child process and learns its state from the log files it writes. The
 * constructor makes a temporary folder and calls start_once with a fresh port until nginx is up;
 * start_once writes the configuration, forks, and polls the error log. That same log later gives
 * stop the worker pids, and the access log, written in a format set here, is parsed back into
 * entries. The port is known only after construction, so point_host, which sends a world's host
 * entry to the front, comes after it.
 */
#include "nginx_front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "world_fixture.h"

extern char **environ;

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Another process can take the port between free_port's close and nginx's own bind, hence several
// attempts.
constexpr int kPortAttempts = 5;
// Bounds one attempt, not the whole constructor.
constexpr auto kStartTimeout = 10s;
constexpr auto kStopTimeout = 5s;

bool executable(const std::string &path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

// A port that was free on address a moment ago; nginx cannot report one it chose itself.
uint16_t free_port(const std::string &address) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
        ::close(fd);
        throw std::runtime_error("not an IPv4 address: " + address);
    }
    // The port left at 0 in the zeroed address makes the kernel pick a free one; getsockname then
    // writes that choice back into `a`.
    socklen_t n = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) != 0) {
        // The text is taken before close, which may overwrite errno.
        const std::string why = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error("bind " + address + ":0: " + why);
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

// nginx reads `$` as a variable and `;`, quotes, braces and blanks as syntax: a path
// with any of them would change the configuration, so it is refused.
std::string conf_path(const fs::path &p) {
    const std::string s = p.string();
    if (s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-+") !=
        std::string::npos)
        throw std::runtime_error("path unsafe in an nginx configuration: " + s);
    return s;
}

std::string conf_word(const std::string &s) {
    if (s.empty() || s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-:") !=
                         std::string::npos)
        throw std::runtime_error("word unsafe in an nginx configuration: " + s);
    return s;
}

// Guards stop against a reused pid: a number read from the log may belong to another process by
// now, so the process title has to begin with nginx's worker title.
bool process_is_nginx_worker(pid_t pid) {
    const std::string cmdline = world_fixture::slurp("/proc/" + std::to_string(pid) + "/cmdline");
    return cmdline.rfind("nginx: worker process", 0) == 0;
}

}  // namespace

std::optional<std::string> NginxFront::binary() {
    if (const char *env = std::getenv("DOORBELL_NGINX"); env && *env) {
        // An override that can't be executed gives nullopt instead of falling back, so the tests
        // never run quietly against a different nginx from the one asked for.
        if (executable(env)) return std::string(env);
        return std::nullopt;
    }
    if (executable("/usr/sbin/nginx")) return std::string("/usr/sbin/nginx");
    if (const char *path = std::getenv("PATH")) {
        std::stringstream dirs(path);
        for (std::string d; std::getline(dirs, d, ':');)
            if (!d.empty() && executable(d + "/nginx")) return d + "/nginx";
    }
    return std::nullopt;
}

NginxFront::NginxFront(NginxOptions options) : options_(std::move(options)) {
    auto found = binary();
    if (!found) throw std::runtime_error("nginx is not installed");
    nginx_ = *found;
    dir_ = world_fixture::make_temp_dir("doorbell-nginx-");
    try {
        // False from start_once means a busy port and leads to the next attempt; any other failure
        // throws and ends the loop.
        for (int attempt = 0; attempt < kPortAttempts; ++attempt)
            if (start_once()) return;
        throw std::runtime_error("nginx found no free port on " + options_.listen_address + " in " +
                                 std::to_string(kPortAttempts) + " attempts:\n" + redacted(error_log()));
    } catch (...) {
        // The destructor doesn't run when a constructor throws, so the process and the folder are
        // dealt with here. The exception already holds the log text it quotes, so the folder can
        // go.
        stop();
        std::error_code ec;
        fs::remove_all(dir_, ec);
        throw;
    }
}

NginxFront::~NginxFront() {
    // nginx ends before the folder is removed, since it writes there while it runs. A non-empty
    // DOORBELL_KEEP_WORLDS keeps the folder but not the process.
    stop();
    const char *keep = std::getenv("DOORBELL_KEEP_WORLDS");
    if (!(keep && *keep)) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

bool NginxFront::start_once() {
    port_ = free_port(options_.listen_address);
    const std::string d = conf_path(dir_);
    std::ostringstream conf;
    // As root the master would hand the workers to `nobody`, who cannot enter our 0700
    // temporary folder.
    if (::geteuid() == 0) conf << "user root;\n";
    // The log level must stay at notice: start_once and stop both look for the worker start
    // messages, which nginx logs at that level.
    conf << "worker_processes 1;\n"
         << "pid " << d << "/nginx.pid;\n"
         << "error_log " << d << "/error.log notice;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n"
         // Without $args: the token request's query holds the client's secret.
         << "    log_format doorbell '$time_iso8601 $remote_addr $connection $connection_requests "
            "$ssl_protocol/$ssl_cipher $ssl_session_reused $status up=[$upstream_status] $request_method $uri';\n"
         << "    access_log " << d << "/access.log doorbell;\n"
         << "    client_body_temp_path " << d << "/tmp/body;\n"
         << "    proxy_temp_path " << d << "/tmp/proxy;\n"
         << "    fastcgi_temp_path " << d << "/tmp/fastcgi;\n"
         << "    uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
         << "    scgi_temp_path " << d << "/tmp/scgi;\n";
    if (!options_.keepalive) conf << "    keepalive_timeout 0;\n";
    conf << "    server {\n"
         << "        listen " << conf_word(options_.listen_address) << ":" << port_ << " ssl;\n"
         << "        server_name " << conf_word(options_.server_name) << ";\n"
         << "        ssl_certificate " << conf_path(options_.certificate) << ";\n"
         << "        ssl_certificate_key " << conf_path(options_.key) << ";\n"
         // The device offers TLS_RSA_WITH_AES_256_CBC_SHA alone.
         << "        ssl_protocols TLSv1.2;\n"
         << "        ssl_ciphers ECDHE-RSA-AES256-GCM-SHA384:AES256-SHA;\n"
         // Sessions resumed as a deployment offers them: tickets, and IDs from a cache.
         << "        ssl_session_cache shared:doorbell:1m;\n"
         << "        ssl_session_timeout 1h;\n"
         << "        ssl_session_tickets on;\n"
         << "        location / {\n"
         << "            proxy_pass https://" << conf_word(options_.upstream) << ";\n"
         << "        }\n"
         << "    }\n"
         << "}\n";
    // nginx creates only the last directory of each temp path, so their common parent has to exist
    // first.
    fs::create_directories(dir_ / "tmp");
    std::ofstream(dir_ / "nginx.conf") << conf.str();
    std::error_code ec;
    // nginx appends to its log. A busy-port message left from the attempt before would make this
    // one look busy as well.
    fs::remove(dir_ / "error.log", ec);

    // With "daemon off" the forked process stays the master, so pid_ can be signalled and waited
    // for.
    const std::string conf_file = d + "/nginx.conf", error_file = d + "/error.log", out_file = d + "/nginx.out";
    std::vector<std::string> argv{nginx_, "-p", d + "/", "-c", conf_file, "-e", error_file, "-g", "daemon off;"};
    // The pointers refer into argv's strings, which must stay unchanged until execve. All this is
    // built before the fork because a child of a threaded process should not allocate memory.
    std::vector<char *> av;
    for (auto &a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // A test that dies takes nginx with it: the master ends its workers on SIGTERM.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no signal would ever come; a changed parent
        // pid reveals that.
        if (::getppid() != parent) ::_exit(127);
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (in < 0 || out < 0) ::_exit(127);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execve(av[0], av.data(), environ);
        ::_exit(127);
    }
    if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));

    const auto deadline = Clock::now() + kStartTimeout;
    for (;;) {
        const std::string log = error_log();
        // nginx binds and listens before it logs this, so a client can connect from here on.
        if (log.find("start worker process") != std::string::npos) return true;
        int status = 0;
        const bool exited = ::waitpid(pid_, &status, WNOHANG) == pid_;
        if (exited) {
            // The pid has been reaped and may be given to another process; clearing it keeps stop
            // from signalling a stranger.
            pid_ = -1;
            exit_code_ = world_fixture::decode(status);
        }
        // nginx retries a busy port for 2.5 s before it gives up: we take another at once.
        if (log.find("Address already in use") != std::string::npos) {
            // Ends a master that is still retrying; if it has already exited, this returns at
            // once.
            stop();
            return false;
        }
        if (exited)
            throw std::runtime_error("nginx exited (" + std::to_string(exit_code_) + "):\n" +
                                     world_fixture::slurp(dir_ / "nginx.out") + redacted(log));
        if (Clock::now() >= deadline) {
            stop();
            throw std::runtime_error("nginx did not start in time:\n" + redacted(log));
        }
        std::this_thread::sleep_for(5ms);
    }
}

int NginxFront::stop() {
    // Covers a front that never started and one already reaped; the stored code is returned again.
    if (pid_ <= 0) return exit_code_;
    std::vector<pid_t> workers;
    // The digits matter: "start worker process 1234" yields 1234, while nginx's "start worker
    // processes" line doesn't match.
    static const std::regex worker("start worker process (\\d+)");
    const std::string log = error_log();
    for (std::sregex_iterator it(log.begin(), log.end(), worker), end; it != end; ++it)
        workers.push_back(static_cast<pid_t>(std::stol((*it)[1])));
    ::kill(pid_, SIGTERM);
    int code = world_fixture::wait_until(pid_, Clock::now() + kStopTimeout);
    // A negative code is taken as a master still running at the deadline. SIGKILL can't be
    // ignored, so the blocking waitpid gets its end.
    if (code < 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        code = world_fixture::decode(status);
    }
    // A master that had to be killed leaves its workers running: end them by their pids.
    for (pid_t w : workers)
        if (process_is_nginx_worker(w)) ::kill(w, SIGKILL);
    pid_ = -1;
    exit_code_ = code;
    return code;
}

std::string NginxFront::access_log_text() const { return world_fixture::slurp(dir_ / "access.log"); }
// Raw text, because start_once and stop search it; it goes through redacted before being put into
// a message.
std::string NginxFront::error_log() const { return world_fixture::slurp(dir_ / "error.log"); }

std::vector<AccessEntry> NginxFront::access_log() const {
    // Must change together with log_format in start_once. A line ending in `7 2 TLSv1.2/AES256-SHA
    // r 200 up=[200] GET /x` gives connection 7, its request 2, a resumed session and status 200.
    // The bracketed part may hold several statuses, such as "502, 200".
    static const std::regex line("\\S+ \\S+ (\\d+) (\\d+) (\\S+) ([r.]) (\\d{3}) up=\\[([^\\]]*)\\] (\\S+) (.*)");
    std::vector<AccessEntry> out;
    std::stringstream in(access_log_text());
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (!std::regex_match(l, m, line)) throw std::runtime_error("access log line not understood: " + l);
        out.push_back({m[7], m[8], std::stoi(m[5]), m[3], m[6], std::stol(m[1]), std::stol(m[2]), m[4] == "r"});
    }
    return out;
}

bool NginxFront::wait_entries(size_t n, std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // nginx logs a request after answering it, so a client can have its answer before the
        // entry exists. Looking before checking the deadline gives even a zero timeout one look.
        if (access_log().size() >= n) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

std::vector<std::string> NginxFront::errors() const {
    std::vector<std::string> out;
    std::stringstream in(error_log());
    for (std::string l; std::getline(in, l);)
        for (const char *level : {" [error] ", " [crit] ", " [alert] ", " [emerg] "})
            if (l.find(level) != std::string::npos) out.push_back(redacted(l));
    return out;
}

void point_host(const fs::path &world, const std::string &name, const std::string &address, uint16_t port) {
    const auto path = world / "world.json";
    nlohmann::json j = nlohmann::json::parse(world_fixture::slurp(path));
    bool found = false;
    for (auto &h : j.at("hosts"))
        if (h.at("name") == name) {
            // Only the address and device port 443 change; the entry's other ports stay as they
            // were.
            h["address"] = address;
            h["ports"]["443"] = port;
            found = true;
        }
    // An unknown name throws before anything is written, leaving world.json untouched.
    if (!found) throw std::runtime_error("no host " + name + " in " + path.string());
    // The temporary file lies in the same folder because a rename is atomic only within one
    // filesystem. Its stream closes at the end of the statement, so the content is written out
    // before the rename.
    const auto tmp = world / "world.json.proxy-tmp";
    std::ofstream(tmp) << j.dump(2) << "\n";
    fs::rename(tmp, path);
}

std::string redacted(std::string text) {
    // The value ends at an ampersand, blank or quote: "client_secret=abc&x=1" becomes
    // "client_secret=***&x=1".
    static const std::regex secret("client_secret=[^&\\s\"]*");
    return std::regex_replace(text, secret, "client_secret=***");
}

}  // namespace e2e
