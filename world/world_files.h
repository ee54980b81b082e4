// The world directory on disk: its paths, atomic rewrites and the checked description.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "world_description.h"

namespace world {

namespace fs = std::filesystem;

// A wrong option or argument; the launcher exits with 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A world directory that is missing or broken; also exit 2, nothing is written.
struct BadWorld : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Paths {
    explicit Paths(fs::path dir) : root(std::move(dir)) {}
    fs::path root;
    fs::path description() const { return root / "world.json"; }
    fs::path pki() const { return root / "pki"; }
    fs::path device() const { return root / "device"; }
    fs::path device_fs() const { return root / "device" / "fs"; }
    fs::path run() const { return root / "run"; }
    fs::path ready() const { return run() / "ready"; }
    fs::path messages() const { return run() / "messages.jsonl"; }
    fs::path requests() const { return run() / "requests.json"; }
    fs::path log() const { return run() / "world.log"; }
    fs::path ntp_mode() const { return run() / "ntp.mode"; }
    fs::path ntp_clock() const { return run() / "ntp.clock"; }
    fs::path gateway_mode() const { return run() / "gateway.mode"; }
    // SMS requests the gateway did not keep since it started, their key already kept.
    fs::path sms_duplicates() const { return run() / "sms-duplicates"; }
    fs::path lock() const { return root / ".world.lock"; }
};

// The most a list the world keeps (messages, requests) may hold when read back.
constexpr size_t kMaxListBytes = 256 * 1024 * 1024;
using worlddesc::kMaxJsonFileBytes;

// A regular file, whole; a FIFO or a file larger than max_bytes is refused (runtime_error
// naming the path) without waiting on it.
std::string read_file(const fs::path &path, size_t max_bytes = kMaxListBytes);

// The world directory as nobody else can plant in it: the directory itself and, where
// they exist, run/, pki/ and device/ must each be a directory, not a symbolic link,
// owned by this process's user and not writable by group or others. BadWorld naming the
// directory otherwise.
void check_world_dir(const Paths &paths);

// mkdir with mode 0700, whatever the umask; one that is there already is kept.
void make_private_dir(const fs::path &dir);

// Opens `path` for appending (mode 0600 when it is made), following no symbolic link:
// anything but a regular file of this user's is refused (runtime_error naming it).
int open_own_file_for_append(const fs::path &path);

// Writes a sibling temporary file and renames it over the target, so a reader sees the
// old or the new content, never a half-written one.
void write_file_atomic(const fs::path &path, std::string_view content, bool private_file = false);

// Deeper JSON is refused (JsonTooDeep from parse_json, BadWorld from load_json), with
// the bound the device reads its files with.
using worlddesc::JsonTooDeep;
using worlddesc::kMaxJsonDepth;

// nlohmann::json::parse with the nesting bound.
nlohmann::json parse_json(const std::string &text);

// Parses a JSON file of at most max_bytes; BadWorld naming the file and the fault otherwise.
nlohmann::json load_json(const fs::path &path, size_t max_bytes = kMaxListBytes);

// Loads world.json and checks its shape; BadWorld otherwise.
nlohmann::json load_description(const Paths &paths);

// Throws BadWorld unless the description is one the network processor reads (the same
// parser, the same messages) and holds what the world's services need.
void check_description(const nlohmann::json &doc, const std::string &where);

// The host entry of a service ("ntp", "gateway", "inspector"); BadWorld if absent.
nlohmann::json &service_host(nlohmann::json &doc, std::string_view service);

// Serialises read-modify-write of world.json between the launcher and ctl.
class DescriptionLock {
public:
    explicit DescriptionLock(const Paths &paths);
    ~DescriptionLock();
    DescriptionLock(const DescriptionLock &) = delete;
    DescriptionLock &operator=(const DescriptionLock &) = delete;

private:
    int fd_ = -1;
};

// UTC time as 2024-06-15T03:04:05.123Z.
std::string utc_timestamp();
std::string utc_timestamp(std::chrono::system_clock::time_point at);

// Bytes as Latin-1 code points in UTF-8, so any byte sequence survives JSON unchanged.
std::string bytes_to_json_text(std::string_view bytes);

}  // namespace world
