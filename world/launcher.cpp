/*
 * Carries out the doorbell-world commands: create builds a world directory on disk, run serves it
 * on loopback until it is stopped, and ctl changes its settings or prints what it received.
 * launcher_main picks the command from the first argument and turns exceptions into exit statuses,
 * so the commands throw UsageError or BadWorld from wherever a check fails. The commands share no
 * memory, only files under the world directory: run puts its real ports into the description and
 * then writes the ready file, which ctl reads for those ports. A description that may be in use is
 * changed under a DescriptionLock, since run and ctl can rewrite it at the same time.
 */
#include "launcher.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "board_server.h"
#include "message_store.h"
#include "ntp_responder.h"
#include "request_recorder.h"
#include "service_settings.h"
#include "sms_gateway.h"
#include "test_pki.h"
#include "world_files.h"

namespace world {

namespace {

// The exit statuses promised here are those of launcher_main: 2 for UsageError and BadWorld, 1 for
// other exceptions and for a command that reports its own failure.
const char kUsage[] =
    "usage: doorbell-world COMMAND W [options]\n"
    "  create W    make a world directory: description, test PKI, device CA files\n"
    "  run W       run the world's services on loopback until SIGINT/SIGTERM\n"
    "  ctl W CMD   change a running world or read what it received\n"
    "Each command takes --help; --version prints the version.\n"
    "Exit status: 0 done, 1 failed, 2 wrong option or broken world.\n";

// The defaults quoted here stand again as literals in create, so a change to one has to be made in
// both places.
const char kCreateUsage[] =
    "usage: doorbell-world create W [options]\n"
    "Makes W/world.json, a fresh test PKI in W/pki and the CA on the device file system.\n"
    "  --time-scale X         scale of the network processor's own waits (default 1.0)\n"
    "  --ntp-host NAME        NTP server name (default ntp.example.net), at 127.0.0.4\n"
    "  --gateway-host NAME    SMS gateway name (default sms.example.com), at 127.0.0.2\n"
    "  --inspector-host NAME  request inspector name (default inspect.example.org), at 127.0.0.3\n"
    "  --ca-files LIST        device paths of the CA, comma-separated\n"
    "                         (default /cert/orv.crt,/cert/digi.crt)\n"
    "  --ap-ssid SSID         access point SSID (default BN)\n"
    "  --ap-passphrase TEXT   access point passphrase (default HarbourLk42)\n"
    "  --settings FILE        take the values above from a build's settings, e.g.\n"
    "                         build/host/doorbell-settings.json (an option given as well wins)\n"
    "  --force                replace an existing world (device state is kept)\n"
    "The world is for its owner only (mode 0700): world.json holds the passphrase.\n";

// The paths named as defaults for --console and --control are set where run fills BoardOptions;
// keep the two in step.
const char kRunUsage[] =
    "usage: doorbell-world run W [options]\n"
    "Starts the NTP responder, the SMS gateway and the request inspector on loopback, each on\n"
    "its host's address with an ephemeral port, writes the ports into W/world.json and then\n"
    "W/run/ready. Accepted messages are printed here, one line each.\n"
    "  --seconds N                stop after N seconds (default: on SIGINT/SIGTERM only)\n"
    "  --settings FILE            the OAuth client id and secret the gateway accepts, from a\n"
    "                             JSON file only its owner may read (mode 0600): a build's\n"
    "                             doorbell-settings.json, or {\"client_id\": ..., \"client_secret\": ...}\n"
    "                             (default: DOORBELL_CLIENT_ID and DOORBELL_CLIENT_SECRET from\n"
    "                             the environment, else the example values)\n"
    "  --token-content-type TEXT  Content-Type of the token response (default application/json)\n"
    "  --verbose                  copy the service log (W/run/world.log) to standard error\n"
    "  --board                    also serve the board page on 127.0.0.1 (its URL, with the\n"
    "                             run's token, on standard error and in W/run/board.url)\n"
    "  --console FILE             the image's console output the board shows (default W/run/console)\n"
    "  --control PATH             the image's control socket the board presses through\n"
    "                             (default W/device/control.sock)\n";

// The words after ntp, ntp-clock and gateway are judged by parse_ntp_mode, parse_ntp_clock and
// parse_gateway_setting, so a mode added there needs its line here. The text is also appended to
// the errors for a missing and for an unknown command.
const char kCtlUsage[] =
    "usage: doorbell-world ctl W COMMAND\n"
    "  ap SSID up|down                  the access point appears or goes away (world.json)\n"
    "  ntp MODE                         normal, silent, wrong-mode, kiss-o-death (also kod,\n"
    "                                   kiss-o'-death), leap3, wrong-origin, wrong-port, short\n"
    "  ntp-clock real|fixed NTPSECONDS|offset SECONDS\n"
    "  gateway MODE [BYTES|SECONDS]     normal, refuse, token-401, token-500, token-malformed,\n"
    "                                   token-oversized, token-cut, token-huge [BYTES, default\n"
    "                                   40000], token-year (expires_in 31536000), token-slash\n"
    "                                   and token-quote (a token with an escaped / or \"),\n"
    "                                   token-control (one decoding to a control character),\n"
    "                                   token-type-escape (a Content-Type with an escape\n"
    "                                   sequence), token-close (Connection: close after the\n"
    "                                   token), token-drip (the token body a byte per second),\n"
    "                                   sms-reset, sms-400, sms-401, sms-500 [SECONDS: for so\n"
    "                                   long from its first SMS request, then normal],\n"
    "                                   sms-silent (no answer for 12 s), sms-429 [SECONDS]\n"
    "                                   (429 with Retry-After SECONDS, default 5, for so long\n"
    "                                   from its first SMS request), sms-503 [SECONDS] (the\n"
    "                                   same with 503 and an HTTP-date Retry-After),\n"
    "                                   sms-401-stale (every token issued so far refused once\n"
    "                                   with 401; a fresh one is taken), sms-lost-answer (the\n"
    "                                   first SMS kept, its connection reset before the\n"
    "                                   answer), tls-other-ca, tls-wrong-name,\n"
    "                                   tls-no-common-suite; every time at the world's scale.\n"
    "                                   An SMS whose Idempotency-Key was kept before is\n"
    "                                   answered 201 and not kept again (see duplicates)\n"
    "  name HOST absent|present         the host name leaves the name table or comes back\n"
    "                                   (world.json)\n"
    "  duplicates                       print how many SMS requests repeated a kept key\n"
    "  messages                         print the accepted messages (JSON)\n"
    "  requests [--raw]                 print the inspector's records (JSON; credentials masked\n"
    "                                   unless --raw)\n"
    "  wait-messages N [--timeout S]    exit 0 once N messages are there (default 10 s)\n"
    "  port ntp|gateway|inspector       print the service's real port (the world must run)\n"
    "Settings live in W/run and are read by the services at each datagram, connection or\n"
    "request; they also apply to a world started later.\n";

// A command line as parse splits it. The keys of values and flags keep their leading dashes, as in
// values["--seconds"], and an option given twice keeps its last value.
struct Parsed {
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
    bool help = false;
};

// Options may come anywhere after the command; "--name value" or "--name=value".
Parsed parse(const std::vector<std::string> &args, size_t from, const std::set<std::string> &valued,
             const std::set<std::string> &flags) {
    // Both sets list names with their dashes. From index 1, the arguments create W --time-scale=2
    // --force give positional {W}, values {--time-scale: 2} and flags {--force}.
    Parsed p;
    for (size_t i = from; i < args.size(); ++i) {
        const std::string &a = args[i];
        // Help does not end the parsing, so an unknown option further on still throws. The callers
        // test help before they count positionals, which lets "create --help" work without a
        // directory.
        if (a == "--help" || a == "-h") {
            p.help = true;
        } else if (a.starts_with("--")) {
            std::string name = a, value;
            bool inline_value = false;
            // Only the first = splits, so a value may hold one itself: --ap-passphrase=abc=defgh
            // gives abc=defgh.
            if (auto eq = a.find('='); eq != std::string::npos) {
                name = a.substr(0, eq);
                value = a.substr(eq + 1);
                inline_value = true;
            }
            if (valued.count(name)) {
                if (!inline_value) {
                    // The next argument is taken as it stands, even if it begins with dashes; an
                    // option at the very end of the line has none and is refused.
                    if (i + 1 >= args.size()) throw UsageError(name + " needs a value");
                    value = args[++i];
                }
                p.values[name] = value;
            } else if (flags.count(name) && !inline_value) {
                p.flags.insert(name);
            } else {
                // A flag written with a value, such as --force=1, ends here as well as a name the
                // command does not know.
                throw UsageError("unknown option " + a);
            }
        } else {
            // One dash does not make an option, apart from -h, so in "ntp-clock offset -30" the
            // -30 reaches ctl as an ordinary word.
            p.positional.push_back(a);
        }
    }
    return p;
}

// Requires the whole text to be one finite number above zero; name serves only the message. "1.5x"
// fails because stod uses 3 of its 4 characters, "nan" because !(v > 0) holds for it, and "inf"
// because of isfinite.
double positive_number(const std::string &name, const std::string &text) {
    size_t used = 0;
    double v = 0;
    try {
        v = std::stod(text, &used);
    } catch (...) {
        // A text that stod rejects leaves v at 0. That is what refuses the empty text, whose size
        // equals used and which would pass the first test below.
        used = 0;
    }
    if (used != text.size() || !(v > 0) || !std::isfinite(v)) throw UsageError(name + " needs a positive number, not '" + text + "'");
    return v;
}

// Gives v back unchanged if it is 1 to 63 characters of ASCII letters, digits, dots and dashes,
// and throws otherwise. The limit counts the whole name with its dots, and option only labels the
// message.
std::string host_name(const std::string &option, const std::string &v) {
    if (v.empty() || v.size() > 63 || v.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
                                           std::string::npos)
        throw UsageError(option + ": '" + v + "' is not a host name");
    return v;
}

// An option given with an empty value counts as given: --ca-files= returns the empty text and not
// fallback.
std::string value_or(const Parsed &p, const std::string &name, const std::string &fallback) {
    auto it = p.values.find(name);
    return it == p.values.end() ? fallback : it->second;
}

// A JSON settings file that may hold secrets: refused when other users can read it.
nlohmann::json private_settings(const std::string &option, const std::string &file) {
    // stat follows a symbolic link, so the mode tested is that of the file the link leads to.
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) throw UsageError(option + ": " + file + ": " + std::strerror(errno));
    // 077 covers all group and other bits, so write or execute permission for others refuses the
    // file just as read permission does: 0600 and 0400 pass, while 0640 leaves 040 and is refused.
    if (st.st_mode & 077) {
        char mode[8];
        // st_mode holds the file type too. Masked with 07777, a regular file of mode 0640 prints
        // as 0640, which fits the buffer with its terminator.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        throw UsageError(option + ": " + file + " can be read by other users (mode " + mode +
                         ") and holds secrets; make it the owner's only: chmod 600 " + file);
    }
    nlohmann::json doc;
    try {
        doc = load_json(file, kMaxJsonFileBytes);
    } catch (const BadWorld &e) {
        // Rethrown as a UsageError that names the option, because the fault lies in an argument
        // and not in the world.
        throw UsageError(option + ": " + e.what());
    }
    if (!doc.is_object()) throw UsageError(option + ": " + file + ": not a JSON object");
    return doc;
}

// A text value of one image's settings ("doorbell" or "doorbell-test"); empty if absent.
std::string image_setting(const nlohmann::json &settings, const char *image, const char *name) {
    // contains has to come first: operator[] on a const json may only be used with a key that
    // exists.
    if (!settings.contains(image) || !settings[image].is_object()) return "";
    // value returns a temporary, which the const reference keeps alive to the end of the function.
    // An absent name gives null, which is neither text nor integer and so ends as the empty text.
    const nlohmann::json &v = settings[image].value(name, nlohmann::json());
    if (v.is_string()) return v.get<std::string>();
    // An integer is taken as its decimal text, so a value of digits written without quotes, such
    // as 12345678 as a passphrase, works as well.
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    return "";
}

// The option's value, else the settings file's, else the default.
std::string chosen(const Parsed &p, const std::string &option, const nlohmann::json &settings, const char *image,
                   const char *name, const std::string &fallback) {
    // A given option wins even when it is empty, and the caller's checks then judge it. An empty
    // value in the settings counts as absent and yields fallback.
    if (auto it = p.values.find(option); it != p.values.end()) return it->second;
    std::string v = image_setting(settings, image, name);
    return v.empty() ? fallback : v;
}

// The one world directory argument every command takes.
Paths world_arg(const Parsed &p, const char *usage, size_t extra_allowed) {
    // extra_allowed is the number of words that may follow the directory. With 0, a line "W X" has
    // two positionals and the message names positional[1], the X.
    if (p.positional.empty()) throw UsageError(std::string("missing the world directory\n") + usage);
    if (p.positional.size() > 1 + extra_allowed) throw UsageError("unexpected argument '" + p.positional[1 + extra_allowed] + "'");
    return Paths(p.positional[0]);
}

// Works in two halves. Up to check_description it only reads and checks, so a wrong option or
// setting throws before the disk is touched. After that it makes the directory, the PKI, the CA
// copies and, last of all, the description, so a create that fails halfway in a new directory
// leaves no world.json behind.
int create(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
    Parsed p = parse(args, 1,
                     {"--time-scale", "--ntp-host", "--gateway-host", "--inspector-host", "--ca-files", "--ap-ssid",
                      "--ap-passphrase", "--settings"},
                     {"--force"});
    if (p.help) {
        out << kCreateUsage;
        return 0;
    }
    Paths paths = world_arg(p, kCreateUsage, 0);
    // Without --settings this empty object has no section for either image, so image_setting
    // returns empty texts and chosen falls through to its defaults.
    nlohmann::json settings = nlohmann::json::object();
    if (p.values.count("--settings")) settings = private_settings("--settings", p.values["--settings"]);
    const double scale = positive_number("--time-scale", value_or(p, "--time-scale", "1.0"));
    const std::string ntp =
        host_name("--ntp-host", chosen(p, "--ntp-host", settings, "doorbell", "ntp_server", "ntp.example.net"));
    const std::string gateway =
        host_name("--gateway-host", chosen(p, "--gateway-host", settings, "doorbell", "gateway_host", "sms.example.com"));
    // For the test image the inspector stands where the gateway stands for the other one, so its
    // name comes from that image's gateway_host and not from a setting of its own.
    const std::string inspector = host_name(
        "--inspector-host", chosen(p, "--inspector-host", settings, "doorbell-test", "gateway_host", "inspect.example.org"));
    const std::string ssid = chosen(p, "--ap-ssid", settings, "doorbell", "ap_ssid", "BN");
    const std::string passphrase = chosen(p, "--ap-passphrase", settings, "doorbell", "ap_passphrase", "HarbourLk42");
    // Shared with the test image's access point further down. The limits are those of Wi-Fi
    // itself, an SSID of at most 32 bytes and a WPA passphrase of 8 to 63; size() counts bytes, so
    // an accented letter in UTF-8 counts as more than one.
    auto check_ap = [](const std::string &id, const std::string &pass) {
        if (id.empty() || id.size() > 32) throw UsageError("--ap-ssid needs 1 to 32 characters");
        if (pass.size() < 8 || pass.size() > 63) throw UsageError("--ap-passphrase needs 8 to 63 characters");
    };
    check_ap(ssid, passphrase);
    // The test image's own access point and NTP name, where its settings differ.
    std::string test_ssid, test_passphrase, test_ntp;
    // Either option describes the one access point meant for both images, so the settings are
    // searched for a second one only when neither is given.
    if (!p.values.count("--ap-ssid") && !p.values.count("--ap-passphrase")) {
        test_ssid = image_setting(settings, "doorbell-test", "ap_ssid");
        test_passphrase = image_setting(settings, "doorbell-test", "ap_passphrase");
        if (test_ssid.empty() || (test_ssid == ssid && test_passphrase == passphrase)) {
            // An empty test_ssid is the mark for "no second access point" from here on. It covers
            // a test image without an SSID and one whose SSID and passphrase both match the first
            // entry. The same SSID with another passphrase goes to the else branch and is refused,
            // because find_ap looks an access point up by SSID alone.
            test_ssid.clear();
        } else {
            check_ap(test_ssid, test_passphrase);
            if (test_ssid == ssid)
                throw UsageError("--settings: the two images join access point " + ssid +
                                 " with different passphrases; one world has one passphrase per access point");
        }
    }
    if (!p.values.count("--ntp-host")) {
        test_ntp = image_setting(settings, "doorbell-test", "ntp_server");
        // host_name is called for its check only. A name equal to ntp is cleared, as it already
        // gets an entry of its own, and an empty test_ntp means that no second name is added.
        if (!test_ntp.empty() && test_ntp != ntp) host_name("--settings (doorbell-test ntp_server)", test_ntp);
        else test_ntp.clear();
    }

    std::vector<std::string> ca_files;
    {
        std::string fallback = "/cert/orv.crt,/cert/digi.crt";
        const std::string ca_prod = image_setting(settings, "doorbell", "ca_file");
        const std::string ca_test = image_setting(settings, "doorbell-test", "ca_file");
        // The settings replace the default only when both images name a CA file, since a list
        // taken from one image would leave out the other's. Equal paths are listed once;
        // /cert/a.crt and /cert/b.crt become "/cert/a.crt,/cert/b.crt".
        if (!ca_prod.empty() && !ca_test.empty()) fallback = ca_prod == ca_test ? ca_prod : ca_prod + "," + ca_test;
        std::string list = value_or(p, "--ca-files", fallback);
        size_t start = 0;
        // The test is <= and not < so that an empty list or a trailing comma yields an empty item,
        // which the check below refuses. In "/a.crt," the comma at 6 moves start to 7, the size of
        // the list, and f comes out empty.
        while (start <= list.size()) {
            size_t comma = list.find(',', start);
            std::string f = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            // Normalised for the check so that steps upward in the middle of a path show at its
            // front: /cert/../../x becomes ../x and is refused, while /a/../cert/x.crt becomes
            // cert/x.crt and passes.
            fs::path rel = fs::path(f).relative_path().lexically_normal();
            if (f.empty() || f[0] != '/' || rel.empty() || *rel.begin() == ".." || f.back() == '/')
                throw UsageError("--ca-files: '" + f + "' is not a file path on the device (like /cert/orv.crt)");
            ca_files.push_back(f);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }

    // ordered_json keeps the keys in the order set here. run and ctl hold the description in a
    // plain nlohmann::json, which sorts its keys, so the order in the file changes with their
    // first rewrite.
    nlohmann::ordered_json doc;
    doc["time_scale"] = scale;
    doc["access_points"] = nlohmann::ordered_json::array({{{"ssid", ssid},
                                                           {"security", 2},
                                                           {"passphrase", passphrase},
                                                           {"bssid", "00:1a:2b:3c:4d:5e"},
                                                           {"present", true},
                                                           {"ip", "192.168.1.5"},
                                                           {"gateway", "192.168.1.1"},
                                                           {"dns", "192.168.1.1"}}});
    if (!test_ssid.empty())
        doc["access_points"].push_back({{"ssid", test_ssid},
                                        {"security", 2},
                                        {"passphrase", test_passphrase},
                                        {"bssid", "00:1a:2b:3c:4d:5f"},
                                        {"present", true},
                                        {"ip", "192.168.1.6"},
                                        {"gateway", "192.168.1.1"},
                                        {"dns", "192.168.1.1"}});
    // service ties the entry to a listener: run asks service_host for "ntp", "gateway" and
    // "inspector", so the host names themselves can be chosen freely.
    auto host = [](const std::string &name, const char *address, const char *service) {
        nlohmann::ordered_json h;
        h["name"] = name;
        h["address"] = address;
        h["service"] = service;
        h["ports"] = nlohmann::ordered_json::object();  // run maps the device port to the real one
        return h;
    };
    doc["hosts"] = nlohmann::ordered_json::array({host(ntp, "127.0.0.4", "ntp"), host(gateway, "127.0.0.2", "gateway"),
                                                  host(inspector, "127.0.0.3", "inspector")});
    // Another name for the NTP responder: datagrams to its address reach the one listener.
    if (!test_ntp.empty()) doc["hosts"].push_back({{"name", test_ntp}, {"address", "127.0.0.4"}});
    doc["faults"] = nlohmann::ordered_json::array();
    // Refused here with the image's own words, before anything is written.
    check_description(nlohmann::json::parse(doc.dump()), paths.description().string());

    // A directory that is there already must be one nobody else can plant in.
    if (std::error_code ec; fs::symlink_status(paths.root, ec).type() != fs::file_type::not_found)
        check_world_dir(paths);
    // Either half is enough to stop: a description, or a PKI left by a create that did not get as
    // far as writing one.
    if (!p.flags.count("--force") && (fs::exists(paths.description()) || fs::exists(paths.pki()))) {
        std::cerr << "doorbell-world create: " << paths.root.string()
                  << " already holds a world; nothing was changed (--force replaces it)\n";
        return 1;
    }

    // Succeeds as well when the directory is there already, as with --force or an empty directory
    // made beforehand.
    fs::create_directories(paths.root);
    // world.json holds the passphrase, the device's state its stored profile: the owner's.
    fs::permissions(paths.root, fs::perms::owner_all);
    // The device's state is its own user's alone: the image refuses it otherwise.
    if (::mkdir(paths.device().c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error(paths.device().string() + ": cannot create: " + std::strerror(errno));
    // The PKI goes to a fresh directory first so a failure leaves the old one whole.
    fs::path fresh = paths.root / ".pki.new";
    // Clears what a create cut short in create_pki may have left under this name.
    fs::remove_all(fresh);
    // Ends with endl so that the line is out before the key generation begins, not after it.
    err << "doorbell-world create: making the test PKI (keys and certificates) in " << paths.pki().string()
        << std::endl;
    create_pki(fresh, PkiNames{gateway, inspector});
    fs::permissions(fresh, fs::perms::owner_all);
    // rename cannot replace a directory that still has files in it, so the old PKI has to go
    // first. Both paths lie directly in the world's directory, which keeps the gap between the two
    // calls short.
    fs::remove_all(paths.pki());
    fs::rename(fresh, paths.pki());
    const std::string ca = read_file(paths.pki() / "ca.crt");
    for (const auto &f : ca_files) {
        // relative_path drops the leading slash. Joining the absolute path itself would discard
        // device_fs and point at the host's own /cert; this way /cert/orv.crt lands at
        // cert/orv.crt below device_fs.
        fs::path target = paths.device_fs() / fs::path(f).relative_path();
        fs::create_directories(target.parent_path());
        write_file_atomic(target, ca);
    }
    make_private_dir(paths.run());

    {
        // Under --force a ctl or run may be between its own read and write of the description;
        // without the lock it could put its changed copy of the old one over this.
        DescriptionLock lock(paths);
        write_file_atomic(paths.description(), doc.dump(2) + "\n", true);
    }
    out << "created world " << paths.root.string() << "\n";
    return 0;
}

// Returns the pid from the ready file if that process exists. Whatever throws on the way, such as
// a missing file, broken JSON or no pid in it, counts as not running, and so does a file left by a
// killed run once its pid is gone.
std::optional<long> running_pid(const Paths &paths) {
    try {
        auto ready = parse_json(read_file(paths.ready()));
        long pid = ready.at("pid").get<long>();
        // Signal 0 delivers nothing and only tests for the process; EPERM means that it exists but
        // belongs to another user. The pid > 0 test comes first because kill takes 0 and negative
        // numbers as groups of processes.
        if (pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) return pid;
    } catch (...) {
    }
    return std::nullopt;
}

// The order matters throughout. The services are constructed, which gives them their ports, the
// ports go into the description, the services start, and only then does the ready file appear, so
// whoever waits for it finds a world that can be used. On the way out the ready file goes first
// and the services after it.
int run(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
    // Searched for before parse, which would refuse these as unknown options without saying why or
    // what to use instead.
    for (const auto &a : args)
        if (a == "--client-id" || a == "--client-secret" || a.starts_with("--client-id=") ||
            a.starts_with("--client-secret="))
            throw UsageError("the client id and secret are not taken on the command line, where every local user "
                             "sees them; give --settings FILE (mode 0600) or set DOORBELL_CLIENT_ID and "
                             "DOORBELL_CLIENT_SECRET in the environment");
    Parsed p = parse(args, 1, {"--seconds", "--settings", "--token-content-type", "--console", "--control"},
                     {"--verbose", "--board"});
    if (p.help) {
        out << kRunUsage;
        return 0;
    }
    Paths paths = world_arg(p, kRunUsage, 0);
    std::optional<double> seconds;
    if (p.values.count("--seconds")) seconds = positive_number("--seconds", p.values["--seconds"]);
    GatewayOptions gw;
    if (p.values.count("--settings")) {
        const nlohmann::json settings = private_settings("--settings", p.values["--settings"]);
        // Takes two shapes of file: a flat {"client_id": ...} is tried first, then the doorbell
        // section of a build's settings. A flat value that is an empty text is returned here and
        // refused by the check for empty credentials below.
        auto credential = [&](const char *name) {
            if (settings.contains(name) && settings[name].is_string()) return settings[name].get<std::string>();
            std::string v = image_setting(settings, "doorbell", name);
            if (v.empty()) throw UsageError("--settings: " + p.values["--settings"] + " has no " + name);
            return v;
        };
        gw.client_id = credential("client_id");
        gw.client_secret = credential("client_secret");
    } else {
        // A variable that is not set leaves the default of GatewayOptions in place, while one set
        // to an empty text replaces it and is refused below.
        if (const char *v = std::getenv("DOORBELL_CLIENT_ID")) gw.client_id = v;
        if (const char *v = std::getenv("DOORBELL_CLIENT_SECRET")) gw.client_secret = v;
    }
    gw.token_content_type = value_or(p, "--token-content-type", gw.token_content_type);
    if (gw.client_id.empty() || gw.client_secret.empty()) throw UsageError("client id and secret must not be empty");
    const bool board = p.flags.count("--board") > 0;
    // Without --board neither option would be used, so they are refused rather than silently
    // ignored.
    if (!board && (p.values.count("--console") || p.values.count("--control")))
        throw UsageError("--console and --control belong to --board");
    BoardOptions board_options{value_or(p, "--console", (paths.run() / "console").string()),
                               value_or(p, "--control", (paths.device() / "control.sock").string())};

    // Everything is checked before anything is written.
    check_world_dir(paths);
    nlohmann::json doc = load_description(paths);
    // A missing time_scale, or one that is not a number, leaves the default of GatewayOptions.
    if (doc.contains("time_scale") && doc["time_scale"].is_number()) gw.time_scale = doc["time_scale"].get<double>();
    // The listeners' addresses come from the description and not from the constants in create, so
    // an edited world.json moves them at the next run.
    std::map<std::string, std::string> address;
    for (const char *service : {"ntp", "gateway", "inspector"})
        address[service] = service_host(doc, service)["address"].get<std::string>();
    // All the files are looked for here, so an incomplete PKI is reported before a listener exists
    // and not at the first connection that needs the missing one.
    for (const char *f : {"ca.crt", "gateway.crt", "inspector.crt", "wrong-name.crt", "other-ca-gateway.crt", "server.key"})
        if (!fs::exists(paths.pki() / f)) throw BadWorld((paths.pki() / f).string() + ": missing (make the world with create)");
    // Has to come before the ready file is removed below: a second run would otherwise take that
    // file from the first and put its own ports into the description.
    if (auto pid = running_pid(paths)) {
        err << "doorbell-world run: " << paths.root.string() << " is already running (pid " << *pid << ")\n";
        return 1;
    }

    make_private_dir(paths.run());
    // A ready file left by a killed run would tell a waiting reader that the world is up while its
    // ports are still the old ones.
    fs::remove(paths.ready());
    // A blocked signal stays pending until the wait at the end takes it, and threads inherit the
    // mask of the thread that makes them. A Ctrl-C during start-up is therefore not lost: it ends
    // the run, with the full clean-up, as soon as the loop is reached.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // before any thread: only sigtimedwait sees them
    ::signal(SIGPIPE, SIG_IGN);                           // a peer that went away is an error, not a death

    Log log(paths.log(), p.flags.count("--verbose") > 0);
    // The constructors already settle the ports, which are read just below, while start comes
    // later. Being declared after log, the services are destroyed before it, also when an
    // exception ends run early.
    NtpResponder ntp(paths, address["ntp"], log);
    SmsGateway gateway(paths, address["gateway"], gw, log, out);
    RequestInspector inspector(paths, address["inspector"], log);
    const std::map<std::string, uint16_t> ports{
        {"ntp", ntp.port()}, {"gateway", gateway.port()}, {"inspector", inspector.port()}};
    {
        DescriptionLock lock(paths);
        // Read afresh under the lock, because doc was read without it and a ctl may have changed
        // the description since. Writing doc back would undo that change.
        nlohmann::json now = load_description(paths);
        for (const auto &[service, port] : ports) {
            nlohmann::json &mapped = service_host(now, service)["ports"];
            // The key is the port the device asks for, 123 for NTP and 443 for HTTPS, and the
            // value is the real one: a gateway listening on 40123 gets {"443": 40123}. Indexing
            // adds the key when it is not there, as in a world fresh from create.
            mapped[service == "ntp" ? "123" : "443"] = port;
            // Entries for further device ports, such as an 8443 added by hand, would otherwise
            // keep the ephemeral port of an earlier run.
            for (auto &[device_port, real] : mapped.items()) {
                (void)device_port;
                real = port;  // every device port of the host reaches its one listener
            }
        }
        write_file_atomic(paths.description(), now.dump(2) + "\n", true);
    }
    ntp.start();
    gateway.start();
    inspector.start();
    // Empty unless --board was given. Declared last, it is also destroyed first if an exception
    // leaves run.
    std::optional<BoardServer> board_server;
    if (board) {
        board_server.emplace(paths, board_options, log);
        board_server->start();
        // The token is the board's only key: the file that holds it is the owner's alone.
        write_file_atomic(paths.run() / "board.url", board_server->url() + "\n", true);
        // The line gives the port and not the URL, which keeps the token out of the log.
        log.line("board", "serving on 127.0.0.1:" + std::to_string(board_server->port()) + ", console " +
                              board_options.console.string());
    }

    // running_pid reads pid from this file and "ctl port" reads ports, so these keys must keep
    // their names. ports is a map from service to number and becomes an object such as {"gateway":
    // 40123, ...}.
    nlohmann::json ready{{"pid", ::getpid()}, {"ports", ports}, {"addresses", address}};
    if (board_server) ready["board"] = board_server->port();
    write_file_atomic(paths.ready(), ready.dump() + "\n");
    log.line("world", "running: ntp " + address["ntp"] + ":" + std::to_string(ports.at("ntp")) + ", gateway " +
                          address["gateway"] + ":" + std::to_string(ports.at("gateway")) + ", inspector " +
                          address["inspector"] + ":" + std::to_string(ports.at("inspector")));
    err << "doorbell-world: running " << paths.root.string() << " (gateway " << address["gateway"] << ":"
        << ports.at("gateway") << ", inspector " << address["inspector"] << ":" << ports.at("inspector") << ", ntp "
        << address["ntp"] << ":" << ports.at("ntp") << ")" << std::endl;
    if (board_server) err << "doorbell-world: board at " << board_server->url() << std::endl;

    // steady_clock does not follow changes of the system time, so setting the clock neither
    // shortens nor stretches the run. --seconds 0.5 gives 500 ms; without --seconds the deadline
    // is never looked at.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(seconds ? static_cast<long long>(*seconds * 1000) : 0);
    int signal_seen = 0;
    // Asleep until a stop signal (or the end of --seconds): nothing here needs a clock.
    while (signal_seen <= 0) {
        if (!seconds) {
            // The call returns the signal's number, or -1 when it was interrupted, in which case
            // the loop simply waits again.
            signal_seen = sigwaitinfo(&stop_signals, nullptr);
            continue;
        }
        // Worked out anew in each round, so an interrupted wait does not lengthen the run.
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds(0)) break;
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        // timespec wants its nanoseconds below one second: 2.5 s left becomes 2 and 500,000,000.
        timespec wait{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        // A wait that runs out returns -1 like an interrupted one. The loop then comes round again
        // and the test of left ends it.
        signal_seen = sigtimedwait(&stop_signals, nullptr, &wait);
    }
    // signal_seen is above 0 only if a signal ended the loop; after the deadline it is still 0 or
    // -1.
    log.line("world", signal_seen > 0 ? "stopping on " + std::string(strsignal(signal_seen)) : "stopping after --seconds");
    // Removed before the services stop, so that from here on ctl reports the world as not running
    // instead of giving out a port that is about to close.
    fs::remove(paths.ready());
    if (board_server) {
        board_server->stop();
        // The URL holds the port and token of this run, which mean nothing once the board has
        // stopped.
        fs::remove(paths.run() / "board.url");
    }
    // Stopped in the reverse of the order in which they were started.
    inspector.stop();
    gateway.stop();
    ntp.stop();
    log.line("world", "stopped");
    return 0;
}

// Makes the run directory if need be, so a setting can be given before the world has ever run. The
// write has to be atomic because a running service may read the file at any moment and must not
// find half of it.
void write_setting(const Paths &paths, const fs::path &file, const std::string &text) {
    make_private_dir(paths.run());
    write_file_atomic(file, text + "\n");
}

// A file that is not there is an empty list, since nothing has been recorded yet; a file holding
// something other than an array is a broken world.
nlohmann::json read_list(const fs::path &file) {
    if (!fs::exists(file)) return nlohmann::json::array();
    nlohmann::json j = load_json(file);
    if (!j.is_array()) throw BadWorld(file.string() + ": not a JSON array");
    return j;
}

// Turns the store's error into BadWorld, so a damaged message file ends with exit status 2, a
// broken world, and not with 1.
nlohmann::json stored_messages(const Paths &paths) {
    try {
        return read_messages(paths.messages());
    } catch (const std::runtime_error &e) {
        throw BadWorld(e.what());
    }
}

// Each command has its own block that returns, so reaching the end means an unknown command. ap
// and name rewrite the description under its lock, ntp, ntp-clock and gateway write one setting
// file each, and the others only read and print. Apart from port, none needs a running world.
int ctl(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
    Parsed p = parse(args, 1, {"--timeout"}, {"--raw"});
    if (p.help) {
        out << kCtlUsage;
        return 0;
    }
    if (p.positional.size() < 2) throw UsageError(std::string("ctl needs a world and a command\n") + kCtlUsage);
    Paths paths(p.positional[0]);
    const std::string cmd = p.positional[1];
    // The words after the command, whose number each block checks for itself: "ctl W ap BN down"
    // gives {BN, down}.
    const std::vector<std::string> rest(p.positional.begin() + 2, p.positional.end());
    // parse knows one set of options for the whole of ctl, so an option given with the wrong
    // command is caught here.
    if (p.values.count("--timeout") && cmd != "wait-messages") throw UsageError("--timeout belongs to wait-messages");
    if (p.flags.count("--raw") && cmd != "requests") throw UsageError("--raw belongs to requests");
    check_world_dir(paths);
    load_description(paths);  // a broken world is reported before anything is written

    if (cmd == "ap") {
        if (rest.size() != 2 || (rest[1] != "up" && rest[1] != "down")) throw UsageError("usage: ctl W ap SSID up|down");
        // Taken before the read and held past the write. Otherwise a run that stores its ports in
        // between would have them overwritten with the old ones.
        DescriptionLock lock(paths);
        nlohmann::json doc = load_description(paths);
        bool found = false;
        // The loop does not stop at the first match, so several entries with the same SSID go up
        // or down together.
        for (auto &ap : doc["access_points"])
            if (ap["ssid"] == rest[0]) {
                ap["present"] = rest[1] == "up";
                found = true;
            }
        if (!found) throw UsageError("no access point with SSID '" + rest[0] + "' in " + paths.description().string());
        write_file_atomic(paths.description(), doc.dump(2) + "\n", true);
        out << "access point " << rest[0] << " " << rest[1] << "\n";
        return 0;
    }
    if (cmd == "name") {
        if (rest.size() != 2 || (rest[1] != "absent" && rest[1] != "present"))
            throw UsageError("usage: ctl W name HOST absent|present");
        DescriptionLock lock(paths);
        nlohmann::json doc = load_description(paths);
        // An absent name keeps its entry aside, ports and all, for its return.
        const bool absent = rest[1] == "absent";
        // Indexing adds a missing key as null; a world fresh from create has no absent_hosts. Both
        // references stay valid although the second lookup may add a key, because a plain
        // nlohmann::json keeps its objects in a std::map, whose elements do not move.
        nlohmann::json &from = doc[absent ? "hosts" : "absent_hosts"];
        nlohmann::json &to = doc[absent ? "absent_hosts" : "hosts"];
        if (!to.is_array()) to = nlohmann::json::array();
        bool moved = false;
        if (from.is_array()) {
            for (auto it = from.begin(); it != from.end(); ++it)
                if (it->is_object() && it->value("name", "") == rest[0]) {
                    // Copied before erase, which makes the iterator invalid; the break then leaves
                    // the loop without using it again.
                    to.push_back(*it);
                    from.erase(it);
                    moved = true;
                    break;
                }
        }
        // Makes the command repeatable: a second "name HOST absent" moves nothing but finds the
        // entry already in its place and succeeds. Only a name in neither list is an error.
        bool already = false;
        for (const auto &h : to)
            if (h.is_object() && h.value("name", "") == rest[0]) already = true;
        if (!moved && !already)
            throw UsageError("no host '" + rest[0] + "' in " + paths.description().string());
        write_file_atomic(paths.description(), doc.dump(2) + "\n", true);
        out << "name " << rest[0] << " " << rest[1] << "\n";
        return 0;
    }
    if (cmd == "duplicates") {
        if (!rest.empty()) throw UsageError("duplicates takes no argument");
        std::ifstream in(paths.sms_duplicates());
        long long n = 0;
        // A file that is missing or does not begin with a number counts as 0.
        if (!(in >> n)) n = 0;
        out << n << "\n";
        return 0;
    }
    if (cmd == "ntp") {
        // A wrong number of words becomes nullopt, like an unknown mode, so both end in the one
        // usage message.
        auto mode = rest.size() == 1 ? parse_ntp_mode(rest[0]) : std::nullopt;
        if (!mode) throw UsageError("usage: ctl W ntp MODE, with MODE one of " + ntp_mode_names());
        // The stored text is made from the parsed mode and not from the word typed, so an alias
        // such as kod is written in the same spelling as the mode it stands for.
        write_setting(paths, paths.ntp_mode(), to_text(*mode));
        out << "ntp " << to_text(*mode) << "\n";
        return 0;
    }
    if (cmd == "ntp-clock") {
        auto clock = parse_ntp_clock(rest);
        if (!clock) throw UsageError("usage: ctl W ntp-clock real|fixed NTPSECONDS|offset SECONDS");
        write_setting(paths, paths.ntp_clock(), to_text(*clock));
        out << "ntp clock " << to_text(*clock) << "\n";
        return 0;
    }
    if (cmd == "gateway") {
        auto setting = parse_gateway_setting(rest);
        if (!setting)
            throw UsageError("usage: ctl W gateway MODE [BYTES|SECONDS], with MODE one of " + gateway_mode_names() +
                             " (BYTES, at least " + std::to_string(kMinHugeBytes) +
                             ", for token-huge only; SECONDS, 1 to 86400, for sms-429, sms-503 and sms-500)");
        write_setting(paths, paths.gateway_mode(), to_text(*setting));
        out << "gateway " << to_text(*setting) << "\n";
        return 0;
    }
    if (cmd == "messages" || cmd == "requests") {
        if (!rest.empty()) throw UsageError(cmd + " takes no argument");
        nlohmann::json list = cmd == "messages" ? stored_messages(paths) : read_list(paths.requests());
        // The masking touches only the list in memory; the file keeps the records as they were
        // written, which is what --raw prints.
        if (cmd == "requests" && !p.flags.count("--raw"))
            for (auto &r : list) r = redacted(r);
        out << list.dump(2) << "\n";
        return 0;
    }
    if (cmd == "wait-messages") {
        // With digits only, and at most six of them, stoul can neither throw nor overflow; signs
        // and forms such as 1e3 are refused. 0 is allowed and is satisfied at the first look.
        if (rest.size() != 1 || rest[0].empty() || rest[0].find_first_not_of("0123456789") != std::string::npos ||
            rest[0].size() > 6)
            throw UsageError("usage: ctl W wait-messages N [--timeout S]");
        const size_t want = std::stoul(rest[0]);
        const double timeout = positive_number("--timeout", value_or(p, "--timeout", "10"));
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long long>(timeout * 1000));
        size_t have = 0;
        // Looks at the store before testing the deadline, so even the shortest timeout gets one
        // look. have may exceed want, as several messages can arrive within one pause of 20 ms.
        for (;;) {
            have = stored_messages(paths).size();
            if (have >= want) {
                out << have << " messages\n";
                return 0;
            }
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        err << "doorbell-world ctl: timed out after " << timeout << " s with " << have << " of " << want
            << " messages" << (fs::exists(paths.ready()) ? "" : " (the world is not running)") << "\n";
        return 1;
    }
    if (cmd == "port") {
        if (rest.size() != 1 || (rest[0] != "ntp" && rest[0] != "gateway" && rest[0] != "inspector"))
            throw UsageError("usage: ctl W port ntp|gateway|inspector");
        // The ports belong to one run, so those in a ready file whose process is gone are not
        // given out.
        if (!running_pid(paths)) {
            err << "doorbell-world ctl: " << paths.root.string() << " is not running\n";
            return 1;
        }
        out << load_json(paths.ready()).at("ports").at(rest[0]).get<int>() << "\n";
        return 0;
    }
    throw UsageError("unknown ctl command '" + cmd + "'\n" + kCtlUsage);
}

}  // namespace

// args begins with the command word, not the program's name. Help that was asked for goes to out
// with status 0, while a call without arguments gets the same text on err with status 2.
int launcher_main(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
    if (args.empty()) {
        err << kUsage;
        return 2;
    }
    const std::string &cmd = args[0];
    try {
        if (cmd == "--help" || cmd == "-h" || cmd == "help") {
            out << kUsage;
            return 0;
        }
        if (cmd == "create") return create(args, out, err);
        if (cmd == "run") return run(args, out, err);
        if (cmd == "ctl") return ctl(args, out, err);
        throw UsageError("unknown command '" + cmd + "'\n" + kUsage);
    } catch (const UsageError &e) {
        // The handlers for UsageError and BadWorld must stand before the one for std::exception:
        // the first that matches is taken, and that one would turn their status 2 into 1.
        err << "doorbell-world " << cmd << ": " << e.what() << "\n";
        return 2;
    } catch (const BadWorld &e) {
        err << "doorbell-world " << cmd << ": " << e.what() << "\n";
        return 2;
    } catch (const std::exception &e) {
        err << "doorbell-world " << cmd << ": " << e.what() << "\n";
        return 1;
    }
}

}  // namespace world
