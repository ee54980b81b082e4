// What the network processor keeps across starts, and the file that holds it.
//
// The file is <state>/netproc.json, one JSON object; every key is optional and a missing
// key takes its default (a new state directory is a station with no profiles):
//   "role"               0 station, 2 access point, 3 peer-to-peer: the role of the next start
//   "connection_policy"  bits: 0 auto-connect, 1 fast, 2 open AP, 3 any P2P, 4 smart-config
//   "profiles"           array of objects {"ssid", "security", "key"}
//   "scan_policy"        0 off, 1 on;  "scan_interval" seconds (when given with the policy)
//   "pm_policy"          0 normal, 1 low latency, 2 low power, 3 always on
//   "dhcp"               true: the station's DHCP client is on
//   "tx_power"           station transmit power level 0 (highest) .. 15
//   "mdns_services"      array of {"name", "text", "port", "ttl", "options"}
//   "rx_filters"         array of active receive-filter ids 0 .. 127
//   "device_name", "domain_name", "ap_ssid"   texts
//   "mac"                "08:00:28:5a:0b:c1"
//   "clock"              {"set": "2024-06-15T13:04:05", "host_unix_ms": N}: the date-time last
//                        set and the host's wall clock then; the clock runs on from there
// Texts that are not valid UTF-8 are stored as {"hex": "..."}. Keys this version does not
// know are kept as they are. The file is replaced atomically: a temporary file, created
// exclusively and never through a link, then renamed over it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace hostnetproc::detail {

struct MdnsService {
    std::string name;
    std::string text;  // the bytes as registered, terminator included if one was passed
    uint16_t port = 0;
    uint32_t ttl = 0;
    uint32_t options = 0;
};

struct ClockSetting {
    int64_t set_seconds = 0;   // civil date-time set, as seconds since 1970-01-01 00:00
    int64_t host_unix_ms = 0;  // host wall clock at that moment
};

struct Settings {
    int role = 0;
    uint8_t connection_policy = 0;
    nlohmann::json profiles = nlohmann::json::array();
    uint8_t scan_policy = 0;
    std::optional<uint32_t> scan_interval;
    uint8_t pm_policy = 0;
    bool dhcp = true;
    uint8_t tx_power = 0;
    std::vector<MdnsService> mdns_services;
    std::vector<int> rx_filters;
    std::string device_name = "doorbell";
    std::string domain_name = "doorbell.lan";
    std::string ap_ssid = "doorbell-ap";
    std::array<uint8_t, 6> mac{0x08, 0x00, 0x28, 0x5a, 0x0b, 0xc1};
    std::optional<ClockSetting> clock;
    nlohmann::json unknown = nlohmann::json::object();  // keys kept for whoever wrote them
};

// The file inside a state directory.
std::string settings_path(const std::string &state_dir);

// The most a settings file may hold: far more than every setting at its largest.
constexpr size_t kMaxSettingsFileBytes = 1 << 20;

// Reads the file. A missing file gives the defaults with *existed false. False with a
// message naming the file and the fault when it cannot be read, is no regular file (a
// link, a FIFO), is larger than kMaxSettingsFileBytes or is not a valid settings object;
// the file is not touched.
bool load_settings(const std::string &path, Settings *out, bool *existed, std::string *error);

// Removes what an interrupted write left beside the file: "<name>.tmp.<pid>" of a
// process that no longer runs (or of this one). Directories and other processes'
// files stay. The names removed, for the caller to report.
std::vector<std::string> remove_stale_temporaries(const std::string &path);

// Writes the whole file atomically, creating the directory (0700) if needed; refused
// when the directory is not this user's own (see prepare_state_dir).
bool save_settings(const std::string &path, const Settings &settings, std::string *error);

nlohmann::json settings_to_json(const Settings &settings);

// Civil date-time <-> seconds since 1970-01-01 00:00 (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d);
void civil_from_days(int64_t z, int64_t *y, unsigned *m, unsigned *d);

}  // namespace hostnetproc::detail
