#include "world_files.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace world {

namespace {

std::string errno_text() { return std::strerror(errno); }

void require(bool ok, const std::string &where, const std::string &what) {
    if (!ok) throw BadWorld(where + ": " + what);
}


}  // namespace

std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path.string() + ": cannot open: " + errno_text());
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) throw std::runtime_error(path.string() + ": read failed");
    return s.str();
}

void write_file_atomic(const fs::path &path, std::string_view content, bool private_file) {
    static std::atomic<unsigned> counter{0};
    fs::path tmp = path;
    tmp += ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, private_file ? 0600 : 0644);
    if (fd < 0) throw std::runtime_error(tmp.string() + ": cannot create: " + errno_text());
    const char *p = content.data();
    size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::string why = errno_text();
            ::close(fd);
            ::unlink(tmp.c_str());
            throw std::runtime_error(tmp.string() + ": write failed: " + why);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        std::string why = errno_text();
        ::unlink(tmp.c_str());
        throw std::runtime_error(path.string() + ": rename failed: " + why);
    }
}

nlohmann::json parse_json(const std::string &text) { return worlddesc::parse_json_bounded(text, false); }

nlohmann::json load_json(const fs::path &path) {
    std::string text;
    try {
        text = read_file(path);
    } catch (const std::exception &e) {
        throw BadWorld(e.what());
    }
    try {
        return parse_json(text);
    } catch (const JsonTooDeep &) {
        throw BadWorld(path.string() + ": nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    } catch (const nlohmann::json::parse_error &e) {
        throw BadWorld(path.string() + ": not valid JSON: " + e.what());
    }
}

void check_description(const nlohmann::json &doc, const std::string &where) {
    try {
        (void)worlddesc::parse_world(doc);
    } catch (const worlddesc::Invalid &e) {
        throw BadWorld(where + ": " + e.what());
    }
    // What the device may do without, the world's services need.
    require(doc.contains("access_points"), where, "\"access_points\" must be an array");
    require(doc.contains("hosts"), where, "\"hosts\" must be an array");
}

nlohmann::json load_description(const Paths &paths) {
    auto doc = load_json(paths.description());
    check_description(doc, paths.description().string());
    return doc;
}

nlohmann::json &service_host(nlohmann::json &doc, std::string_view service) {
    for (auto &h : doc["hosts"])
        if (h.contains("service") && h["service"] == service) {
            if (!h["address"].get<std::string>().starts_with("127."))
                throw BadWorld("world.json: the " + std::string(service) + " host must have a loopback address");
            return h;
        }
    throw BadWorld("world.json: no host with \"service\": \"" + std::string(service) + "\"");
}

DescriptionLock::DescriptionLock(const Paths &paths) {
    fd_ = ::open(paths.lock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::runtime_error(paths.lock().string() + ": " + errno_text());
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

DescriptionLock::~DescriptionLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
}

std::string utc_timestamp() { return utc_timestamp(std::chrono::system_clock::now()); }

std::string utc_timestamp(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    std::time_t t = system_clock::to_time_t(now);
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return buf;
}

std::string bytes_to_json_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

}  // namespace world
