// The network processor's stored settings: load with strict checks, save atomically.
#include "settings_store.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "state_files.h"

namespace hostnetproc::detail {

using nlohmann::json;

namespace {

// Turns a Settings value into JSON text on disk and back. On load, settings_from_json walks the
// parsed object and throws Corrupt at the first bad value instead of clamping it. On save,
// settings_to_json builds the whole document before save_settings touches a file; the text then
// goes to a temporary named after the process id, is synced, and is renamed over the real file.
// remove_stale_temporaries clears what ended processes left under such names. Nothing here takes a
// lock, and two saves of one path in one process share a temporary name, so callers must run them
// one at a time.
struct Corrupt : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string hex_of(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: byte 0xff must index digits with 15 and 15, while a signed char
    // would give a negative index.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A JSON string must be valid UTF-8, but these texts are raw bytes. The trial dump throws on bytes
// that are not, and those are stored as an object instead: the single byte 0xff becomes {"hex":
// "ff"}. Without this the dump in save_settings would throw.
json text_value(const std::string &bytes) {
    try {
        (void)json(bytes).dump();
        return bytes;
    } catch (const json::exception &) {
        return json{{"hex", hex_of(bytes)}};
    }
}

// Undoes text_value: a plain string is taken as it is, an object is accepted only if "hex" is its
// sole member. An odd number of digits or a character that is no hex digit falls through to the
// throw at the end; key serves only the message.
std::string text_of(const json &v, const char *key) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_object() && v.size() == 1 && v.contains("hex") && v["hex"].is_string()) {
        std::string h = v["hex"].get<std::string>();
        if (h.size() % 2 == 0) {
            std::string out;
            bool ok = true;
            auto nibble = [](char c) {
                if (c >= '0' && c <= '9') return c - '0';
                if (c >= 'a' && c <= 'f') return c - 'a' + 10;
                if (c >= 'A' && c <= 'F') return c - 'A' + 10;
                return -1;
            };
            // The length is even here, so h[i + 1] stays inside the text. For "5a" the nibbles are
            // 5 and 10, giving 5 * 16 + 10 = 90.
            for (size_t i = 0; i < h.size() && ok; i += 2) {
                int hi = nibble(h[i]), lo = nibble(h[i + 1]);
                if (hi < 0 || lo < 0) ok = false;
                else out += static_cast<char>(hi * 16 + lo);
            }
            if (ok) return out;
        }
    }
    throw Corrupt(std::string("\"") + key + "\" must be a text");
}

// Both bounds are inclusive. A number written as 5.0 is refused, since the parser stores it as
// floating point.
int64_t integer_of(const json &v, const char *key, int64_t lo, int64_t hi) {
    if (!v.is_number_integer()) throw Corrupt(std::string("\"") + key + "\" must be a whole number");
    // An unsigned value above INT64_MAX turns negative here, so with a lo of 0, as every caller
    // passes, the range check still refuses it.
    int64_t n = v.get<int64_t>();
    if (n < lo || n > hi)
        throw Corrupt(std::string("\"") + key + "\" must be between " + std::to_string(lo) + " and " +
                      std::to_string(hi));
    return n;
}

std::string mac_text(const std::array<uint8_t, 6> &mac) {
    // Six pairs of digits and five colons make 17 characters, plus the terminating zero.
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                  mac[4], mac[5]);
    return buf;
}

std::array<uint8_t, 6> mac_of(const json &v) {
    if (!v.is_string()) throw Corrupt("\"mac\" must be a text like 08:00:28:5a:0b:c1");
    std::string s = v.get<std::string>();
    std::array<uint8_t, 6> mac{};
    unsigned b[6];
    char tail;
    // The length check refuses shortened groups such as "8:0:28:5a:b:c1". The extra %c makes the
    // count 7 when something follows the sixth group, so only exactly 6 will do.
    if (s.size() != 17 || std::sscanf(s.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3],
                                      &b[4], &b[5], &tail) != 6)
        throw Corrupt("\"mac\" must be a text like 08:00:28:5a:0b:c1");
    for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(b[i]);
    return mac;
}

std::string datetime_text(int64_t seconds) {
    // Rounds down, also before 1970, so that rem stays within 0 to 86399. For -1 the plain
    // division would give day 0 and a negative time; this gives day -1 and rem 86399, which prints
    // as 1969-12-31T23:59:59.
    int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    int64_t rem = seconds - days * 86400;
    int64_t y;
    unsigned m, d;
    civil_from_days(days, &y, &m, &d);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                  static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                  static_cast<long long>(rem % 60));
    return buf;
}

int64_t datetime_of(const json &v) {
    if (!v.is_string()) throw Corrupt("\"clock\".\"set\" must be a text like 2024-06-15T13:04:05");
    std::string s = v.get<std::string>();
    long long y;
    unsigned mo, d, h, mi, se;
    char tail;
    // As in mac_of, a count of 7 means trailing text, so a zone suffix such as "Z" is refused.
    if (std::sscanf(s.c_str(), "%lld-%u-%uT%u:%u:%u%c", &y, &mo, &d, &h, &mi, &se, &tail) != 6 || y < 1970 ||
        y > 9999 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59)
        throw Corrupt("\"clock\".\"set\" must be a text like 2024-06-15T13:04:05");
    // For 2024-06-15T13:04:05 this is 19889 * 86400 + 47045 = 1718456645.
    return days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se;
}

// Starts from a default Settings, so a key the file lacks keeps its default. The result is
// returned only when every known key has passed its check.
Settings settings_from_json(const json &j) {
    if (!j.is_object()) throw Corrupt("the top level must be an object");
    Settings s;
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string &k = it.key();
        const json &v = it.value();
        if (k == "role") {
            int64_t r = integer_of(v, "role", 0, 3);
            if (r == 1) throw Corrupt("\"role\" must be 0, 2 or 3");
            s.role = static_cast<int>(r);
        } else if (k == "connection_policy") {
            s.connection_policy = static_cast<uint8_t>(integer_of(v, "connection_policy", 0, 0x1f));
        } else if (k == "profiles") {
            if (!v.is_array()) throw Corrupt("\"profiles\" must be an array");
            // Only the outer shape is checked; the members of a profile are kept as raw JSON and
            // written back as they came.
            for (const json &p : v)
                if (!p.is_object()) throw Corrupt("every entry of \"profiles\" must be an object");
            s.profiles = v;
        } else if (k == "scan_policy") {
            s.scan_policy = static_cast<uint8_t>(integer_of(v, "scan_policy", 0, 1));
        } else if (k == "scan_interval") {
            s.scan_interval = static_cast<uint32_t>(integer_of(v, "scan_interval", 0, 0xffffffffLL));
        } else if (k == "pm_policy") {
            s.pm_policy = static_cast<uint8_t>(integer_of(v, "pm_policy", 0, 3));
        } else if (k == "dhcp") {
            if (!v.is_boolean()) throw Corrupt("\"dhcp\" must be true or false");
            s.dhcp = v.get<bool>();
        } else if (k == "tx_power") {
            s.tx_power = static_cast<uint8_t>(integer_of(v, "tx_power", 0, 15));
        } else if (k == "mdns_services") {
            if (!v.is_array()) throw Corrupt("\"mdns_services\" must be an array");
            for (const json &e : v) {
                if (!e.is_object() || !e.contains("name") || !e.contains("text"))
                    throw Corrupt("every entry of \"mdns_services\" must be an object with a name and a text");
                MdnsService m;
                m.name = text_of(e["name"], "name");
                m.text = text_of(e["text"], "text");
                // port, ttl and options may be left out and then count as 0, while name and text
                // were required above.
                m.port = static_cast<uint16_t>(integer_of(e.value("port", json(0)), "port", 0, 65535));
                m.ttl = static_cast<uint32_t>(integer_of(e.value("ttl", json(0)), "ttl", 0, 0xffffffffLL));
                m.options =
                    static_cast<uint32_t>(integer_of(e.value("options", json(0)), "options", 0, 0xffffffffLL));
                s.mdns_services.push_back(std::move(m));
            }
        } else if (k == "rx_filters") {
            if (!v.is_array()) throw Corrupt("\"rx_filters\" must be an array");
            for (const json &e : v) s.rx_filters.push_back(static_cast<int>(integer_of(e, "rx_filters", 0, 127)));
        } else if (k == "device_name") {
            s.device_name = text_of(v, "device_name");
        } else if (k == "domain_name") {
            s.domain_name = text_of(v, "domain_name");
        } else if (k == "ap_ssid") {
            s.ap_ssid = text_of(v, "ap_ssid");
        } else if (k == "mac") {
            s.mac = mac_of(v);
        } else if (k == "clock") {
            if (!v.is_object() || !v.contains("set") || !v.contains("host_unix_ms"))
                throw Corrupt("\"clock\" must be an object with \"set\" and \"host_unix_ms\"");
            ClockSetting c;
            c.set_seconds = datetime_of(v["set"]);
            c.host_unix_ms = integer_of(v["host_unix_ms"], "host_unix_ms", 0, INT64_MAX);
            s.clock = c;
        } else {
            // Keys not known here are carried along, so that loading and saving again does not
            // drop them.
            s.unknown[k] = v;
        }
    }
    return s;
}

}  // namespace

// Days since 1970-01-01 in the Gregorian calendar. The year is counted from March, which puts the
// leap day last, so January and February belong to the year before. For 2024-06-15: era 5, yoe 24,
// doy 106, doe 8872, and 5 * 146097 + 8872 - 719468 = 19889.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Subtracting 399 first makes the division round down for negative years, which keeps yoe
    // within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, with the same March-based year. 19889 becomes 739357 after the
// shift, then era 5, doe 8872, yoe 24, doy 106 and mp 3, which is June 15, 2024.
void civil_from_days(int64_t z, int64_t *y, unsigned *m, unsigned *d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The corrections take out the leap days gathered so far, so that dividing by 365 does not
    // step into the next year too early.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

std::string settings_path(const std::string &state_dir) {
    return (std::filesystem::path(state_dir) / "netproc.json").string();
}

json settings_to_json(const Settings &s) {
    // The unknown keys go in first, so a known key written below wins over one of the same name.
    json j = s.unknown;
    j["role"] = s.role;
    j["connection_policy"] = s.connection_policy;
    j["profiles"] = s.profiles;
    j["scan_policy"] = s.scan_policy;
    // Left out while unset, so that loading can tell "not set" from a stored 0.
    if (s.scan_interval) j["scan_interval"] = *s.scan_interval;
    j["pm_policy"] = s.pm_policy;
    j["dhcp"] = s.dhcp;
    j["tx_power"] = s.tx_power;
    json services = json::array();
    for (const MdnsService &m : s.mdns_services)
        services.push_back({{"name", text_value(m.name)},
                            {"text", text_value(m.text)},
                            {"port", m.port},
                            {"ttl", m.ttl},
                            {"options", m.options}});
    j["mdns_services"] = services;
    j["rx_filters"] = s.rx_filters;
    j["device_name"] = text_value(s.device_name);
    j["domain_name"] = text_value(s.domain_name);
    j["ap_ssid"] = text_value(s.ap_ssid);
    j["mac"] = mac_text(s.mac);
    if (s.clock)
        j["clock"] = {{"set", datetime_text(s.clock->set_seconds)}, {"host_unix_ms", s.clock->host_unix_ms}};
    else
        j.erase("clock");
    return j;
}

bool load_settings(const std::string &path, Settings *out, bool *existed, std::string *error) {
    // Not through a link, and non-blocking so that a FIFO in its place cannot hold the
    // start: the file is the directory's own regular file, of a bounded size.
    std::string text;
    bool missing = false;
    const bool read = worlddesc::read_regular_file(path, kMaxSettingsFileBytes, &text, error,
                                                   {.follow_links = false, .missing = &missing});
    *existed = !missing;
    // No file is a normal first start: the defaults and success, with *existed false. This must
    // come before the check of read, which would report it as a failure.
    if (missing) {
        *out = Settings{};
        return true;
    }
    if (!read) return false;
    // *out is assigned only after settings_from_json has returned, so a file that fails its checks
    // leaves it untouched.
    return worlddesc::take_json_text(path, text, [out](const json &j) { *out = settings_from_json(j); }, error);
}

// Returns the paths it removed. Call it before this process starts saving: a temporary with our
// own pid counts as a leftover and would be deleted in the middle of a write.
std::vector<std::string> remove_stale_temporaries(const std::string &path) {
    std::vector<std::string> removed;
    std::filesystem::path p(path);
    const std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
    const std::string prefix = p.filename().string() + ".tmp.";
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return removed;
    DIR *d = ::fdopendir(dfd);
    if (d == nullptr) {
        ::close(dfd);
        return removed;
    }
    std::vector<std::string> stale;
    while (dirent *e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string digits = name.substr(prefix.size());
        // At most nine digits, so the number fits both stol and pid_t. "netproc.json.tmp.4711"
        // passes; a name with any other character in its suffix is left alone.
        if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        // Signal 0 only asks whether the process exists. A failure other than ESRCH, such as
        // EPERM, still means it does, so its file stays.
        const pid_t pid = static_cast<pid_t>(std::stol(digits));
        // A live process's name is its write under way; ours is a leftover of an
        // earlier process that had this pid.
        if (pid != ::getpid() && pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH)) continue;
        stale.push_back(name);
    }
    // Removal waits until the listing is complete, so the directory does not change under readdir.
    // dfd now belongs to d and stays valid until closedir.
    for (const std::string &name : stale) {
        struct stat st{};
        // unlink takes a link itself, never its target; a directory stays.
        if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
            ::unlinkat(dfd, name.c_str(), 0) == 0)
            removed.push_back((std::filesystem::path(dir) / name).string());
    }
    ::closedir(d);
    return removed;
}

// On failure the file at path keeps its old content and the temporary is unlinked. error may be
// null for the messages made here.
bool save_settings(const std::string &path, const Settings &settings, std::string *error) {
    std::string text = settings_to_json(settings).dump(2) + "\n";
    std::filesystem::path p(path);
    if (p.has_parent_path() && prepare_state_dir(p.parent_path().string(), error) != StateDir::ok) return false;
    std::string tmp = path + ".tmp." + std::to_string(::getpid());
    // Created here and now, never through a link: whatever has the name already is a
    // leftover of a process with this pid, so it goes (unlink removes a link, not its
    // target) and the name is taken afresh.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(tmp.c_str(), flags, 0600);
    if (fd < 0 && errno == EEXIST) {
        if (::unlink(tmp.c_str()) == 0) fd = ::open(tmp.c_str(), flags, 0600);
        else errno = EEXIST;
    }
    if (fd < 0) {
        if (error) *error = tmp + ": cannot be written: " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    // write may take only part of the text, so the loop goes on from done until all of it is out.
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Kept before close and unlink, which may overwrite errno.
            int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            if (error) *error = tmp + ": cannot be written: " + std::strerror(e);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // Synced before the rename; otherwise a crash could leave the new name pointing at a file
    // whose data never reached the disk.
    int synced = ::fsync(fd);
    int e = errno;
    // Closed on every path: the writer runs for the whole process and must not leak.
    if (::close(fd) != 0 && synced == 0) {
        // A failed close counts as a failed write, but only when fsync succeeded, so that the
        // first error is the one reported.
        synced = -1;
        e = errno;
    }
    if (synced != 0) {
        ::unlink(tmp.c_str());
        if (error) *error = tmp + ": cannot be written: " + std::strerror(e);
        return false;
    }
    // The temporary lies in the same directory, so the rename replaces the file in one step and a
    // reader sees either the old settings or the new ones.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        e = errno;
        ::unlink(tmp.c_str());
        if (error) *error = path + ": cannot be replaced: " + std::strerror(e);
        return false;
    }
    return true;
}

}  // namespace hostnetproc::detail
