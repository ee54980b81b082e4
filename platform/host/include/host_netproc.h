// Host side of the emulated network processor: start-up from a state directory and a
// world, event injection and figures for tests and the image's control input.
#pragma once

#include <cstddef>
#include <string>

namespace hostnetproc {

struct Config {
    std::string state_dir;  // the device's persistent state, with its file system in fs/;
                            // empty: nothing is kept
    std::string world_dir;  // the world; empty: the host's own network
};

// The stored settings are <state_dir>/netproc.json, one JSON object whose keys are all
// optional, so a test can pre-seed e.g. {"role": 2} for the access-point role. The keys:
// role, connection_policy, profiles, scan_policy, scan_interval, pm_policy, dhcp,
// tx_power, mdns_services, rx_filters, device_name, domain_name, ap_ssid, mac, clock
// (platform/host/netproc/settings_store.h describes each). A new directory is a station.

// Creates the state directory when missing (0700, missing parents too) and checks that
// nobody else can plant in it: a directory, not a symbolic link, owned by this user and
// not writable by group or others. 0 when it is; 1 when it cannot be made, 2 when it is
// refused; with a message naming it. init makes the same check.
int prepare_state_dir(const std::string &dir, std::string *error);

// Loads the stored settings and the world description. False, with a message naming
// the file and the fault, when either is unreadable or corrupt; nothing is written then.
bool init(const Config &config, std::string *error);

// Stops the processor's threads and closes every host socket it holds. The stored settings
// are on disk when it returns: a clock set is written in the background (so sl_DevSet does
// not wait on the disk) and this, like sl_Stop and sync_settings, writes whatever is still
// waiting. Every other setting is on disk before its driver call returns.
void shutdown();

// Injects an event or a world change from text (the image's control input and tests);
// false with a message otherwise. Events need a running processor:
//   wlan-connect [SSID [BSSID]]   joined (default: the AP joined last, else the world's first)
//   wlan-disconnect REASON        left, WLAN event 2 with that reason (also when not joined)
//   wlan-event ID | netapp-event ID | sock-event ID    a bare event of that id
//   ip-acquired IP GATEWAY        NetApp event 1 (DNS = gateway)
//   sock-tx-failed SD STATUS      socket event 1
//   ap-down SSID | ap-up SSID     override the world's "present" for that access point
bool inject(const std::string &command, std::string *error);

// Host sockets the processor holds now (the soak test watches this stay constant).
size_t open_sockets();

// Writes the stored settings now, or waits for the write under way, and returns once the
// file holds every setting made before the call (a clock set included). False, with the
// fault, when they cannot be written; the file then stays as it was. The image's
// control command `settings sync` answers through this.
bool sync_settings(std::string *error);

// True when no event waits to be delivered to the firmware, none is being delivered and
// no driver command is under way (part of the image's `idle` check).
bool idle();

// The world's time scale of the processor's own waits (1 without a world); valid after init.
double time_scale();

}  // namespace hostnetproc
