// Host side of the emulated network processor: start-up from a state directory and a
// world, event injection and figures for tests and the image's control input.
#pragma once

#include <cstddef>
#include <string>

namespace hostnetproc {

struct Config {
    std::string state_dir;  // the device's persistent state, with its file system in fs/
    std::string world_dir;  // the world; empty: the host's own network
};

// Loads the stored settings and the world description. False, with a message naming
// the file and the fault, when either is unreadable or corrupt; nothing is written then.
bool init(const Config &config, std::string *error);

// Stops the processor's threads and closes every host socket it holds.
void shutdown();

// Injects an event or a world change from text (the image's control input and tests),
// e.g. "wlan-disconnect 5" or "sock-tx-failed 3 -11"; false with a message otherwise.
bool inject(const std::string &command, std::string *error);

// Host sockets the processor holds now (the soak test watches this stay constant).
size_t open_sockets();

}  // namespace hostnetproc
