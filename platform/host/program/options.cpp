/*
 * Turns the program's command line into an Options value and supplies the texts and the default
 * path that main needs around it. parse_options walks the arguments once, letting takeValue
 * recognise both spellings of an option with a value, and parseBytes and parseSeconds check the
 * numeric ones. It works on a local copy, so the caller's Options changes only on success; a
 * failure leaves a message in error, which main prints before exiting with 2. usage builds its
 * button lines from the board's button table, so the help follows that table.
 */
#include "options.h"

#include "buttons.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "host_heap.h"

namespace hostprogram {

namespace {

// "--name VALUE" or "--name=VALUE"; advances i past the value.
bool takeValue(int argc, char **argv, int *i, const std::string &name, std::string *value,
               bool *matched, std::string *error) {
    // Two results are reported apart: false means the option was found but lacks its value, while
    // true with matched false means the argument is some other option and the caller should try
    // the next name.
    std::string arg = argv[*i];
    *matched = false;
    if (arg == name) {
        *matched = true;
        // The next argument is taken whatever it looks like, so "--world --trace" names a
        // directory "--trace". Only the end of the command line counts as a missing value.
        if (*i + 1 >= argc) {
            *error = "option '" + name + "' needs a value";
            return false;
        }
        *value = argv[++*i];
        return true;
    }
    // The "=" is part of the prefix compared, so "--control-idle=5" is not mistaken for
    // "--control" and the order in which the options are tried does not matter. "--world=" matches
    // with an empty value, which the caller has to judge.
    if (arg.rfind(name + "=", 0) == 0) {
        *matched = true;
        *value = arg.substr(name.size() + 1);
        return true;
    }
    return true;
}

// Accepts plain decimal digits only: no sign, space or suffix. out is written only on success.
bool parseBytes(const std::string &text, size_t *out) {
    // Six digits are at most 999999, so strtoul below cannot overflow; the real bound is the arena
    // size. Leading zeros count towards the six.
    if (text.empty() || text.size() > 6) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    unsigned long n = std::strtoul(text.c_str(), nullptr, 10);
    if (n > hostheap::kArenaSize) return false;
    *out = n;
    return true;
}

// Seconds from 0.01 to 3600, with up to three decimals.
bool parseSeconds(const std::string &text, unsigned *ms) {
    size_t dot = text.find('.');
    // Without a dot, substr(0, npos) yields the whole text and the fraction stays empty.
    std::string whole = text.substr(0, dot), frac = dot == std::string::npos ? "" : text.substr(dot + 1);
    // Both sides of a dot need digits, so ".5" and "5." are refused; a second dot, as in "1.2.3",
    // stays in the fraction and fails the digit test. These checks also keep stoul below from
    // throwing.
    if (whole.empty() || whole.size() > 4 || frac.size() > 3 || (dot != std::string::npos && frac.empty()) ||
        (whole + frac).find_first_not_of("0123456789") != std::string::npos)
        return false;
    // Padding on the right turns the fraction into milliseconds: "1.5" gives "500" and so 1500,
    // "0.01" gives "010" and so 10, the smallest value accepted.
    frac.resize(3, '0');
    unsigned long n = std::stoul(whole) * 1000 + std::stoul(frac);
    // Four whole digits still allow 9999.999, so the upper limit is tested on the sum: "3600"
    // passes and "3600.001" does not.
    if (n < 10 || n > 3600000) return false;
    *ms = static_cast<unsigned>(n);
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
            // Parsing goes on after --help and --version, so a wrong option later on the line
            // still fails the call.
            o.help = true;
            continue;
        }
        if (arg == "--version") {
            o.version = true;
            continue;
        }
        if (arg == "--trace") {
            o.trace = true;
            continue;
        }
        if (!takeValue(argc, argv, &i, "--world", &value, &matched, error)) return false;
        if (matched) {
            // An empty path has to be refused here because main reads an empty world, state or
            // control as "not given" and would quietly use the default.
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
        if (!takeValue(argc, argv, &i, "--control-idle", &value, &matched, error)) return false;
        if (matched) {
            if (!parseSeconds(value, &o.control_idle_ms)) {
                *error = "option '--control-idle': '" + value + "' is not a number of seconds from 0.01 to 3600";
                return false;
            }
            continue;
        }
        if (!takeValue(argc, argv, &i, "--fault", &value, &matched, error)) return false;
        if (matched) {
            // Faults add up in command-line order, while a repeated single-value option keeps its
            // last value. The text is not checked here; main hands it to
            // hostfaults::add_from_text.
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

// Tries the world's own directory, then XDG_STATE_HOME, then the home directory. An empty result
// means none was found, and main then refuses to start.
std::string default_state_dir(const std::string &world) {
    if (!world.empty()) return world + "/device";
    const char *xdg = std::getenv("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is ignored, so the state does not depend on the directory the
    // program was started in.
    if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/doorbell";
    const char *home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') {
        // The user database is asked only when HOME is unset or empty. The entry lies in static
        // storage owned by the C library, so its path is copied into the result before returning.
        const passwd *pw = getpwuid(getuid());
        if (pw != nullptr) home = pw->pw_dir;
    }
    if (home == nullptr || home[0] == '\0') return "";
    return std::string(home) + "/.local/state/doorbell";
}

namespace {

// The board's buttons as the input takes them: "s2 or s3 (or 2, 3)".
std::string buttonWords() {
    std::string names, digits;
    for (unsigned i = 0; i < kBoardButtonCount; ++i) {
        const std::string name = kBoardButtons[i].name;
        // The first name gets no separator and the last gets " or ": two buttons read "s2 or s3",
        // three would read "s2, s3 or s4".
        const std::string sep = i == 0 ? "" : i + 1 == kBoardButtonCount ? " or " : ", ";
        // The first character of the table's name is replaced by a lower-case "s", so a name must
        // not be empty: substr(1) would throw.
        names += sep + "s" + name.substr(1);
        digits += (i == 0 ? "" : ", ") + name.substr(1);
    }
    return names + " (or " + digits + ")";
}

// "press S2 [EDGES] | press S3 [EDGES]".
std::string pressCommands() {
    std::string out;
    for (unsigned i = 0; i < kBoardButtonCount; ++i)
        out += std::string(i == 0 ? "" : " | ") + "press " + kBoardButtons[i].name + " [EDGES]";
    return out;
}

}  // namespace

// DOORBELL_VERSION has to be a string literal, since it is joined to its neighbours at compile
// time.
std::string version(const std::string &name) { return name + " " DOORBELL_VERSION "\n"; }

// main writes this text as it is, so it must end with its own newline. Only the program name and
// the button parts are computed; defaults and sizes are typed in and must be kept in step with the
// code by hand.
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
           "                       ~/.local/state/doorbell); created (0700) if missing,\n"
           "                       refused unless it is this user's own and not writable\n"
           "                       by group or others\n"
           "  --fault OP=STATUS[@N]\n"
           "                       make platform operation OP return STATUS, on its N-th\n"
           "                       call or on every call (repeatable), e.g.\n"
           "                       --fault osi_MsgQCreate=-2\n"
           "  --heap-reserve BYTES take BYTES out of the firmware's 32768-byte heap\n"
           "  --control PATH       control socket (default <state>/control.sock)\n"
           "  --control-idle SECONDS\n"
           "                       close a control client silent for that long (default 60)\n"
           "  --trace              platform diagnostics on standard error\n"
           "  --help               this text (on standard output)\n"
           "  --version            the version\n"
           "\n"
           "Buttons from standard input, one per line: " + buttonWords() + ", optionally\n"
           "followed by a number of bounce edges, e.g. \"s2 5\".\n"
           "\n"
           "Control socket, one command per line, one answer line each:\n"
           "  " + pressCommands() + "   press a button      -> ok\n"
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
