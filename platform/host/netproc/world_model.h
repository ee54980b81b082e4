// The world around the device: access points, the name table with its port remapping,
// the time scale of the processor's own waits and the faults applied at start.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hostnetproc::detail {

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

// False with a message naming the file and the fault.
bool load_world(const std::string &path, World *out, std::string *error);

bool parse_ipv4(const std::string &text, uint32_t *host_order);
bool parse_mac(const std::string &text, std::array<uint8_t, 6> *mac);

}  // namespace hostnetproc::detail
