// Test support: a recording stand-in for the firmware's five callbacks, scratch
// directories, and worlds written the way the launcher writes them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_netproc.h"
#include "netproc.h"
#include "temp_dir.h"

namespace nptest {

struct Seen {
    char kind;  // 'w' WLAN, 'n' NetApp, 's' socket, 'g' general
    uint32_t id;
    std::string ssid;  // the record's ssid_name, cut to ssid_len (at most 32 bytes)
    unsigned ssid_len;
    std::array<uint8_t, 6> bssid;
    uint8_t reason;
    uint32_t ip, gateway, dns;
    int16_t status;
    uint8_t sd;
};

void clear_seen();
std::vector<Seen> seen();
// Waits (a few seconds at most) until n events have arrived.
bool wait_seen(size_t n);
// Everything queued so far, in order: injects a marker event and waits for it, so a test
// that expects nothing does not have to sit out a guessed delay.
std::vector<Seen> settle();

using TempDir = testsupport::TempDir;

void write_file(const std::string &path, const std::string &bytes);
std::string read_file(const std::string &path);
// Atomic replacement (temporary file + rename), as the launcher does it.
void replace_file(const std::string &path, const std::string &bytes);

// The default world: access point "BN" (WPA2, "HarbourLk42") and a name table.
nlohmann::json default_world();
void write_world(const std::string &dir, const nlohmann::json &world);

// Starts a processor on state_dir (and world_dir, if any) and calls sl_Start.
void start_processor(const std::string &state_dir, const std::string &world_dir, int expect_role = ROLE_STA);

// Joins "BN" with the right passphrase and waits for both events.
void join_bn();

std::string ip_text(uint32_t host_order);

// Appends what sd receives until the peer closes, ten reads at the most. A failed read is
// a fatal failure: call it inside ASSERT_NO_FATAL_FAILURE.
void recv_until_closed(_i16 sd, std::string *got);

}  // namespace nptest
