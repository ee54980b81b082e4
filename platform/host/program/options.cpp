#include "options.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "host_heap.h"

namespace hostprogram {

namespace {

// "--name VALUE" or "--name=VALUE"; advances i past the value.
bool takeValue(int argc, char **argv, int *i, const std::string &name, std::string *value,
               bool *matched, std::string *error) {
    std::string arg = argv[*i];
    *matched = false;
    if (arg == name) {
        *matched = true;
        if (*i + 1 >= argc) {
            *error = "option '" + name + "' needs a value";
            return false;
        }
        *value = argv[++*i];
        return true;
    }
    if (arg.rfind(name + "=", 0) == 0) {
        *matched = true;
        *value = arg.substr(name.size() + 1);
        return true;
    }
    return true;
}

bool parseBytes(const std::string &text, size_t *out) {
    if (text.empty() || text.size() > 6) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    unsigned long n = std::strtoul(text.c_str(), nullptr, 10);
    if (n > hostheap::kArenaSize) return false;
    *out = n;
    return true;
}

}  // namespace

bool parse_options(int argc, char **argv, Options *out, std::string *error) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool matched = false;
        if (arg == "--help" || arg == "-h") {
            o.help = true;
            continue;
        }
        if (arg == "--trace") {
            o.trace = true;
            continue;
        }
        if (!takeValue(argc, argv, &i, "--world", &value, &matched, error)) return false;
        if (matched) {
            if (value.empty()) {
                *error = "option '--world' needs a directory";
                return false;
            }
            o.world = value;
            continue;
        }
        if (!takeValue(argc, argv, &i, "--state", &value, &matched, error)) return false;
        if (matched) {
            if (value.empty()) {
                *error = "option '--state' needs a directory";
                return false;
            }
            o.state = value;
            continue;
        }
        if (!takeValue(argc, argv, &i, "--control", &value, &matched, error)) return false;
        if (matched) {
            if (value.empty()) {
                *error = "option '--control' needs a path";
                return false;
            }
            o.control = value;
            continue;
        }
        if (!takeValue(argc, argv, &i, "--fault", &value, &matched, error)) return false;
        if (matched) {
            o.faults.push_back(value);
            continue;
        }
        if (!takeValue(argc, argv, &i, "--heap-reserve", &value, &matched, error)) return false;
        if (matched) {
            if (!parseBytes(value, &o.heap_reserve)) {
                *error = "option '--heap-reserve': '" + value + "' is not a byte count from 0 to " +
                         std::to_string(hostheap::kArenaSize);
                return false;
            }
            continue;
        }
        if (arg.rfind("-", 0) == 0) {
            *error = "unknown option '" + arg + "'";
        } else {
            *error = "unexpected argument '" + arg + "'";
        }
        return false;
    }
    *out = o;
    return true;
}

std::string default_state_dir(const std::string &world) {
    if (!world.empty()) return world + "/device";
    const char *xdg = std::getenv("XDG_STATE_HOME");
    if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/doorbell";
    const char *home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') {
        const passwd *pw = getpwuid(getuid());
        if (pw != nullptr) home = pw->pw_dir;
    }
    if (home == nullptr || home[0] == '\0') return "";
    return std::string(home) + "/.local/state/doorbell";
}

std::string usage(const std::string &name) {
    return "Usage: " + name + " [OPTION]...\n"
           "The door-bell firmware as a Linux program. Standard output is the console\n"
           "UART, byte for byte; everything else goes to standard error.\n"
           "\n"
           "Options:\n"
           "  --world DIR          the world to run in (access points, name table, PKI);\n"
           "                       without it the host's own network is used\n"
           "  --state DIR          the device's persistent state (default DIR/device with\n"
           "                       --world, else $XDG_STATE_HOME/doorbell or\n"
           "                       ~/.local/state/doorbell); created if missing\n"
           "  --fault OP=STATUS[@N]\n"
           "                       make platform operation OP return STATUS, on its N-th\n"
           "                       call or on every call (repeatable), e.g.\n"
           "                       --fault osi_MsgQCreate=-2\n"
           "  --heap-reserve BYTES take BYTES out of the firmware's 32768-byte heap\n"
           "  --control PATH       control socket (default <state>/control.sock)\n"
           "  --trace              platform diagnostics on standard error\n"
           "  --help               this text\n"
           "\n"
           "Buttons from standard input, one per line: s2 or s3 (or 2, 3), optionally\n"
           "followed by a number of bounce edges, e.g. \"s2 5\".\n"
           "\n"
           "Control socket, one command per line, one answer line each:\n"
           "  press S2 [EDGES] | press S3 [EDGES]   press a button      -> ok\n"
           "  fault OP=STATUS[@N]                  add a platform fault -> ok\n"
           "  faults clear                         remove every fault   -> ok\n"
           "  heap                                 -> in_use N peak M\n"
           "  heap reset-peak                      -> ok\n"
           "  netproc TEXT                         event or world change for the\n"
           "                                       network processor  -> ok\n"
           "  sockets                              -> sockets N (host sockets held)\n"
           "  idle [MS]                            wait up to MS (default 5000) until\n"
           "                                       nothing runs without outside input\n"
           "                                       -> idle console N (console bytes)\n"
           "  settings sync                        the network processor's stored\n"
           "                                       settings on disk -> ok\n"
           "A failed command answers \"error <reason>\".\n"
           "\n"
           "SIGINT or SIGTERM stops the image (exit 0). A wrong option exits with 2.\n";
}

}  // namespace hostprogram
