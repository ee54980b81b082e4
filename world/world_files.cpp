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

bool is_ipv4(const nlohmann::json &v) {
    in_addr a{};
    return v.is_string() && inet_pton(AF_INET, v.get<std::string>().c_str(), &a) == 1;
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

nlohmann::json parse_json(const std::string &text) {
    using nlohmann::json;
    // A copy or dump of the value recurses once per level: deep files are refused.
    json::parser_callback_t bound = [](int depth, json::parse_event_t event, json &) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= kMaxJsonDepth)
            throw JsonTooDeep();
        return true;
    };
    return json::parse(text, bound);
}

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
    require(doc.is_object(), where, "the description must be a JSON object");
    if (doc.contains("time_scale"))
        require(doc["time_scale"].is_number() && doc["time_scale"].get<double>() > 0, where,
                "\"time_scale\" must be a positive number");
    require(doc.contains("access_points") && doc["access_points"].is_array(), where,
            "\"access_points\" must be an array");
    for (const auto &ap : doc["access_points"]) {
        require(ap.is_object() && ap.contains("ssid") && ap["ssid"].is_string(), where,
                "every access point needs a string \"ssid\"");
        require(!ap.contains("present") || ap["present"].is_boolean(), where,
                "\"present\" of access point " + ap["ssid"].get<std::string>() + " must be true or false");
        require(!ap.contains("security") || ap["security"].is_number_integer(), where,
                "\"security\" of access point " + ap["ssid"].get<std::string>() + " must be an integer");
    }
    require(doc.contains("hosts") && doc["hosts"].is_array(), where, "\"hosts\" must be an array");
    for (const auto &h : doc["hosts"]) {
        require(h.is_object() && h.contains("name") && h["name"].is_string(), where,
                "every host needs a string \"name\"");
        const std::string name = h["name"].get<std::string>();
        require(h.contains("address") && is_ipv4(h["address"]), where,
                "host " + name + " needs a dotted IPv4 \"address\"");
        if (h.contains("ports")) {
            require(h["ports"].is_object(), where, "\"ports\" of host " + name + " must be an object");
            for (const auto &[device_port, real] : h["ports"].items()) {
                const bool key_ok = !device_port.empty() && device_port.size() <= 5 &&
                                    device_port.find_first_not_of("0123456789") == std::string::npos &&
                                    std::stol(device_port) >= 1 && std::stol(device_port) <= 65535;
                require(key_ok && real.is_number_integer() && real.get<long>() >= 1 && real.get<long>() <= 65535,
                        where, "ports of host " + name + " must map port numbers to port numbers");
            }
        }
        if (h.contains("service")) require(h["service"].is_string(), where, "\"service\" of host " + name + " must be text");
    }
    if (doc.contains("faults")) {
        require(doc["faults"].is_array(), where, "\"faults\" must be an array");
        for (const auto &f : doc["faults"]) require(f.is_string(), where, "every fault must be text");
    }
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

std::string utc_timestamp() {
    using namespace std::chrono;
    auto now = system_clock::now();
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
