// Reading the world description; anything malformed is refused with the field named.
#include "world_description.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <strings.h>

#include <nlohmann/json.hpp>

namespace worlddesc {

using nlohmann::json;

namespace {

using Bad = Invalid;

// A missing key and a wrong type are treated differently: an absent optional key gives the
// fallback, while a key that is present with a non-text value, null included, is refused even when
// it is optional. `where` names the enclosing entry so that the message points at it.
std::string str_of(const json &o, const char *key, const std::string &where, bool required,
                   const std::string &fallback = "") {
    // This test has to come before `o[key]`: on a const json object, operator[] with an absent key
    // is undefined behaviour, not an exception.
    if (!o.contains(key)) {
        if (required) throw Bad(where + " has no \"" + key + "\"");
        return fallback;
    }
    if (!o[key].is_string()) throw Bad(where + ": \"" + key + "\" must be a text");
    return o[key].get<std::string>();
}

uint32_t addr_of(const json &o, const char *key, const std::string &where, bool required) {
    std::string t = str_of(o, key, where, required, "0.0.0.0");
    uint32_t a;
    if (!parse_ipv4(t, &a)) throw Bad(where + ": \"" + key + "\" is not an IPv4 address: " + t);
    return a;
}

}  // namespace

// Builds the World in a local and throws Bad at the first field that does not fit, so a caller
// never gets a half-filled one. The top-level sections are optional; an absent one leaves the
// World's own default in place. Unknown keys are ignored.
World parse_world(const json &j) {
    if (!j.is_object()) throw Bad("the top level must be an object");
    World w;
    if (j.contains("time_scale")) {
        const json &t = j["time_scale"];
        // The type test stands first because get<double>() throws the library's own type error on
        // a non-number, and the message naming the field would be lost.
        if (!t.is_number() || !std::isfinite(t.get<double>()) || t.get<double>() <= 0 || t.get<double>() > 1000)
            throw Bad("\"time_scale\" must be a number above 0 (at most 1000)");
        w.time_scale = t.get<double>();
    }
    if (j.contains("access_points")) {
        if (!j["access_points"].is_array()) throw Bad("\"access_points\" must be an array");
        size_t i = 0;
        for (const json &e : j["access_points"]) {
            // Until the ssid is known, messages can give just the position, counted from 0;
            // afterwards `where` is rebuilt with the name.
            std::string where = "access point " + std::to_string(i++);
            if (!e.is_object()) throw Bad(where + " must be an object");
            AccessPoint ap;
            ap.ssid = str_of(e, "ssid", where, true);
            // The limit counts bytes, not characters, as 802.11 does: an SSID holds at most 32
            // bytes, so a UTF-8 name reaches it with fewer letters.
            if (ap.ssid.empty() || ap.ssid.size() > 32) throw Bad(where + ": \"ssid\" must have 1 to 32 bytes");
            where = "access point \"" + ap.ssid + "\"";
            if (e.contains("security")) {
                if (!e["security"].is_number_integer() || e["security"].get<int64_t>() < 0 ||
                    e["security"].get<int64_t>() > 2)
                    throw Bad(where + ": \"security\" must be 0 (open), 1 (WEP) or 2 (WPA/WPA2)");
                ap.security = e["security"].get<int>();
            }
            // Must follow the security step: a passphrase is required when the network is not
            // open, and may be absent (empty) when security is 0.
            ap.passphrase = str_of(e, "passphrase", where, ap.security != 0);
            std::string bssid = str_of(e, "bssid", where, false, "02:00:00:00:00:01");
            if (!parse_mac(bssid, &ap.bssid)) throw Bad(where + ": \"bssid\" is not a MAC address: " + bssid);
            if (e.contains("present")) {
                if (!e["present"].is_boolean()) throw Bad(where + ": \"present\" must be true or false");
                ap.present = e["present"].get<bool>();
            }
            ap.ip = addr_of(e, "ip", where, true);
            ap.gateway = addr_of(e, "gateway", where, false);
            // Without "dns" the gateway serves as resolver, so the gateway has to be read first.
            // With neither given, both are 0.0.0.0.
            ap.dns = e.contains("dns") ? addr_of(e, "dns", where, false) : ap.gateway;
            w.access_points.push_back(std::move(ap));
        }
    }
    if (j.contains("hosts")) {
        if (!j["hosts"].is_array()) throw Bad("\"hosts\" must be an array");
        size_t i = 0;
        for (const json &e : j["hosts"]) {
            std::string where = "host " + std::to_string(i++);
            if (!e.is_object()) throw Bad(where + " must be an object");
            HostEntry h;
            h.name = str_of(e, "name", where, true);
            if (h.name.empty() || h.name.size() > 253) throw Bad(where + ": \"name\" must have 1 to 253 characters");
            where = "host \"" + h.name + "\"";
            h.address = addr_of(e, "address", where, true);
            if (e.contains("ports")) {
                if (!e["ports"].is_object()) throw Bad(where + ": \"ports\" must be an object");
                for (auto it = e["ports"].begin(); it != e["ports"].end(); ++it) {
                    char *end = nullptr;
                    // JSON object keys are texts, so the device port is converted here. `end`
                    // shows where the conversion stopped: for "80a" it points at the 'a', and the
                    // key is refused.
                    long from = std::strtol(it.key().c_str(), &end, 10);
                    if (it.key().empty() || *end != '\0' || from < 1 || from > 65535)
                        throw Bad(where + ": port \"" + it.key() + "\" is not a port number");
                    // 0: the service is not running (yet); the launcher fills the real port in.
                    if (!it.value().is_number_integer() || it.value().get<int64_t>() < 0 ||
                        it.value().get<int64_t>() > 65535)
                        throw Bad(where + ": port " + it.key() + " must map to a port number");
                    // Both numbers were checked against 65535 above, so the casts to 16 bits lose
                    // nothing.
                    h.ports[static_cast<uint16_t>(from)] = static_cast<uint16_t>(it.value().get<int>());
                }
            }
            // Checked for its type alone; the value is not stored in the HostEntry.
            if (e.contains("service") && !e["service"].is_string()) throw Bad(where + ": \"service\" must be a text");
            w.hosts.push_back(std::move(h));
        }
    }
    if (j.contains("faults")) {
        if (!j["faults"].is_array()) throw Bad("\"faults\" must be an array of texts");
        for (const json &e : j["faults"]) {
            if (!e.is_string()) throw Bad("\"faults\" must be an array of texts");
            w.faults.push_back(e.get<std::string>());
        }
    }
    return w;
}

// Compares the exact bytes, case included, and the first entry in file order wins. The pointer
// refers into access_points and is valid until that vector changes; null means no such network.
const AccessPoint *World::find_ap(const std::string &ssid) const {
    for (const AccessPoint &ap : access_points)
        if (ap.ssid == ssid) return &ap;
    return nullptr;
}

// Ignores ASCII case, as DNS names do. The length test comes first because strncasecmp compares
// just name.size() characters: without it "example" would match "example.com".
const HostEntry *World::find_host(const std::string &name) const {
    for (const HostEntry &h : hosts)
        if (h.name.size() == name.size() && ::strncasecmp(h.name.c_str(), name.c_str(), name.size()) == 0) return &h;
    return nullptr;
}

// Several hosts may share an address, so an entry without this port does not end the search. With
// 443 mapped to 40001, asking for 443 gives 40001; an unmapped port comes back unchanged. A result
// of 0 means the service is not running.
uint16_t World::to_loopback_port(uint32_t address, uint16_t device_port) const {
    for (const HostEntry &h : hosts) {
        if (h.address != address) continue;
        auto it = h.ports.find(device_port);
        if (it != h.ports.end()) return it->second;
    }
    return device_port;
}

// The reverse lookup, for showing the device the port it knows: 40001 becomes 443 again under the
// same mapping.
uint16_t World::to_device_port(uint32_t address, uint16_t loopback_port) const {
    for (const HostEntry &h : hosts) {
        if (h.address != address) continue;
        for (const auto &[from, to] : h.ports)
            if (to == loopback_port) return from;
    }
    return loopback_port;
}

std::string world_path(const std::string &world_dir) {
    return (std::filesystem::path(world_dir) / "world.json").string();
}

bool load_world(const std::string &path, World *out, std::string *error) {
    // `*out` is assigned after parse_world has returned, so a refused file leaves the caller's
    // World as it was.
    return read_json_file(path, [out](const json &doc) { *out = parse_world(doc); }, error);
}

bool read_regular_file(const std::string &path, size_t max_bytes, std::string *text, std::string *error,
                       const ReadFileOptions &options) {
    auto fail = [&](const std::string &why) {
        if (error) *error = path + ": " + why;
        return false;
    };
    if (options.missing) *options.missing = false;
    // Non-blocking, so that a FIFO put in the file's place cannot hold the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (options.follow_links ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        if (errno == ENOENT && options.missing) *options.missing = true;
        // With O_NOFOLLOW, ELOOP means that the last path component is a symbolic link. When links
        // are followed it means too many of them, and the general message below applies.
        if (errno == ELOOP && !options.follow_links) return fail("not a regular file (a symbolic link)");
        return fail(std::string("cannot be read: ") + std::strerror(errno));
    }
    struct stat st{};
    // Asks the open descriptor, not the path, so the file examined is the one read even if the
    // path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const bool fifo = S_ISFIFO(st.st_mode);
        ::close(fd);
        return fail(fifo ? "is a FIFO, not a regular file" : "not a regular file");
    }
    if (static_cast<unsigned long long>(st.st_size) > max_bytes) {
        ::close(fd);
        return fail(std::to_string(st.st_size) + " bytes, more than the " + std::to_string(max_bytes) +
                    " it may hold");
    }
    std::string out;
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved before close(), which may overwrite errno.
            const int e = errno;
            ::close(fd);
            return fail(std::string("cannot be read: ") + std::strerror(e));
        }
        if (n == 0) break;
        // A file that grows while it is read is held to the same bound.
        if (out.size() + static_cast<size_t>(n) > max_bytes) {
            ::close(fd);
            return fail("grew beyond the " + std::to_string(max_bytes) + " bytes it may hold");
        }
        out.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    *text = std::move(out);
    return true;
}

bool read_json_file(const std::string &path, const std::function<void(const json &)> &take, std::string *error) {
    std::string text;
    if (!read_regular_file(path, kMaxJsonFileBytes, &text, error)) return false;
    return take_json_text(path, text, take, error);
}

// Turns the exceptions of both the parser and `take` into false plus a message beginning with the
// path. The parse_error handler must stay above the std::exception one, which would otherwise
// catch it first.
bool take_json_text(const std::string &path, const std::string &text,
                    const std::function<void(const json &)> &take, std::string *error) {
    try {
        take(parse_json_bounded(text));
    } catch (const JsonTooDeep &) {
        if (error) *error = path + ": " + too_deep_text();
        return false;
    } catch (const json::parse_error &e) {
        if (error) *error = path + ": not valid JSON: " + e.what();
        return false;
    } catch (const std::exception &e) {
        if (error) *error = path + ": " + e.what();
        return false;
    }
    return true;
}

bool parse_ipv4(const std::string &text, uint32_t *host_order) {
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    *host_order = ntohl(a.s_addr);
    return true;
}

bool parse_mac(const std::string &text, std::array<uint8_t, 6> *mac) {
    unsigned b[6];
    char tail;
    // Six pairs and five colons make 17 characters. The final %c detects leftovers:
    // "02:00:00:00:00:1x" has the right length but converts seven items, so it is refused.
    if (text.size() != 17 ||
        std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6)
        return false;
    for (int i = 0; i < 6; ++i) (*mac)[i] = static_cast<uint8_t>(b[i]);
    return true;
}

// The outermost container is reported at depth 0, so exactly kMaxJsonDepth nested levels pass;
// were the limit 2, [[1]] would parse and [[[1]]] would throw. Throwing stops the parse at once,
// whereas returning false would merely drop the value and read on.
nlohmann::json parse_json_bounded(const std::string &text, bool comments) {
    json::parser_callback_t bound = [](int depth, json::parse_event_t event, json &) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= kMaxJsonDepth)
            throw JsonTooDeep();
        return true;
    };
    return json::parse(text, bound, true, comments);
}

std::string too_deep_text() {
    return "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
}

}  // namespace worlddesc
