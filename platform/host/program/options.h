// The image's command line.
#pragma once

#include <string>
#include <vector>

namespace hostprogram {

struct Options {
    bool help = false;
    bool version = false;
    std::string world;    // empty: the host's own network
    std::string state;    // the device's persistent state
    std::string control;  // Unix-domain control socket
    unsigned control_idle_ms = 60000;  // a silent control client is closed after this
    std::vector<std::string> faults;
    size_t heap_reserve = 0;
    bool trace = false;
};

// Parses argv. False with a one-line message for a wrong option or value. Nothing is
// applied here; fault texts are checked when they are added.
bool parse_options(int argc, char **argv, Options *out, std::string *error);

// The state directory when none is given: <world>/device with a world, else
// $XDG_STATE_HOME/doorbell, else ~/.local/state/doorbell. Empty when there is no home.
std::string default_state_dir(const std::string &world);

// Text of --help, for program name `name`.
std::string usage(const std::string &name);

// Text of --version, for program name `name`: "doorbell 1.0".
std::string version(const std::string &name);

}  // namespace hostprogram
