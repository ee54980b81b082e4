// The world description (W/world.json) as both its readers take it: the world's
// launcher, which writes and serves it, and the host network processor, which joins
// its access points and resolves its names. One parser, so whatever the world writes
// the device accepts, and a bad value is refused by both with the same message.
//
// The description: access points, the name table with its port remapping, the time
// scale of the processor's own waits and the faults applied at start.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace worlddesc {

struct AccessPoint {
    std::string ssid;
    int security = 2;
    std::string passphrase;
    std::array<uint8_t, 6> bssid{};
    bool present = true;
    uint32_t ip = 0, gateway = 0, dns = 0;  // host byte order
};

struct HostEntry {
    std::string name;
    uint32_t address = 0;                 // host byte order
    std::map<uint16_t, uint16_t> ports;   // device port -> port on loopback
};

struct World {
    double time_scale = 1.0;
    std::vector<AccessPoint> access_points;
    std::vector<HostEntry> hosts;
    std::vector<std::string> faults;

    const AccessPoint *find_ap(const std::string &ssid) const;
    const HostEntry *find_host(const std::string &name) const;  // any case
    // Where a datagram or connect to (address, port) really goes, and back.
    uint16_t to_loopback_port(uint32_t address, uint16_t device_port) const;
    uint16_t to_device_port(uint32_t address, uint16_t loopback_port) const;
};

std::string world_path(const std::string &world_dir);

// A value the description does not allow; what() names the field and the fault.
struct Invalid : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The description in doc, checked field by field; Invalid otherwise.
World parse_world(const nlohmann::json &doc);

// False with a message naming the file and the fault.
bool load_world(const std::string &path, World *out, std::string *error);

bool parse_ipv4(const std::string &text, uint32_t *host_order);
bool parse_mac(const std::string &text, std::array<uint8_t, 6> *mac);

// JSON files (descriptions, state, the world's own) are read with a bound on nesting:
// a copy or a dump of the value recurses once per level.
constexpr int kMaxJsonDepth = 64;

// Thrown by parse_json_bounded for a value nested deeper than kMaxJsonDepth.
struct JsonTooDeep : std::runtime_error {
    JsonTooDeep() : std::runtime_error("JSON nested too deep") {}
};

// nlohmann::json::parse (comments allowed when asked), refusing deep nesting with
// JsonTooDeep.
nlohmann::json parse_json_bounded(const std::string &text, bool comments = true);

// The message for JsonTooDeep.
std::string too_deep_text();

// The most a description or a state file may hold; larger ones are refused unread.
constexpr size_t kMaxJsonFileBytes = 1024 * 1024;

// How read_regular_file treats a link and a file that is not there.
struct ReadFileOptions {
    bool follow_links = true;  // false: a symbolic link at path is refused, never followed
    bool *missing = nullptr;   // when given, set to whether the file was not there at all
};

// Reads the regular file at path whole, at most max_bytes. A FIFO, a device or a
// directory is refused without waiting on it, a larger file before any of it is read.
// False with a message naming the file and the fault.
bool read_regular_file(const std::string &path, size_t max_bytes, std::string *text, std::string *error,
                       const ReadFileOptions &options = {});

// Reads the JSON file at path (at most kMaxJsonFileBytes, as read_regular_file) with the
// nesting bound and hands the value to take, which throws a std::exception for a value it
// refuses. False with a message naming the file and the fault (unreadable, not a regular
// file, too large, not JSON, too deep, or take's refusal).
bool read_json_file(const std::string &path, const std::function<void(const nlohmann::json &)> &take,
                    std::string *error);

// The same for text already read from path: parsed with the nesting bound and handed to
// take; false with a message naming the file (not JSON, too deep, or take's refusal).
bool take_json_text(const std::string &path, const std::string &text,
                    const std::function<void(const nlohmann::json &)> &take, std::string *error);

}  // namespace worlddesc
