/*
 * Guards and accesses the world directory on disk: vets its directories, opens and rewrites its
 * files, parses and checks its JSON, and formats timestamps and raw bytes for text output. Reading
 * goes from a bounded file read to a depth-bounded parse to the description check, with failures
 * along that path turned into BadWorld. Other file operations report std::runtime_error. A caller
 * changing world.json should hold a DescriptionLock from load to rewrite, because the atomic
 * rename alone does not stop two writers from losing each other's changes.
 */
#include "world_files.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace world {

namespace {

// Reads the current errno, so call it before any other call that could change it.
std::string errno_text() { return std::strerror(errno); }

void require(bool ok, const std::string &where, const std::string &what) {
    if (!ok) throw BadWorld(where + ": " + what);
}

// Keeps the permission, set-id and sticky bits and drops the file type: a directory with st_mode
// 040775 gives "0775".
std::string mode_text(mode_t mode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

// Whoever owns a directory of the world, or may write to it, could put a link where the
// world writes its log or its records, and the world would write through it.
void check_own_dir(const fs::path &dir, bool must_exist) {
    std::string bare = dir.string();
    while (bare.size() > 1 && bare.back() == '/') bare.pop_back();  // lstat would follow a link
    const std::string where = "world directory '" + bare + "'";
    struct stat st {};
    if (::lstat(bare.c_str(), &st) != 0) {
        // Only absence is tolerated for an optional directory; any other lstat failure still
        // throws.
        if (errno == ENOENT && !must_exist) return;
        throw BadWorld(where + ": " + errno_text());
    }
    if (S_ISLNK(st.st_mode)) throw BadWorld(where + " is a symbolic link; give the directory itself");
    if (!S_ISDIR(st.st_mode)) throw BadWorld(where + ": not a directory");
    if (st.st_uid != ::geteuid())
        throw BadWorld(where + " belongs to user " + std::to_string(st.st_uid) + ", not to this user (" +
                       std::to_string(::geteuid()) + "); give one of your own");
    // Either write bit is enough to refuse: 0775 & 0022 leaves 0020, while 0755 & 0022 leaves 0.
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        throw BadWorld(where + " is writable by others (mode " + mode_text(st.st_mode) +
                       "); make it 0700 (chmod go-w) or give another");
}


}  // namespace

std::string read_file(const fs::path &path, size_t max_bytes) {
    std::string text, error;
    if (!worlddesc::read_regular_file(path.string(), max_bytes, &text, &error)) throw std::runtime_error(error);
    return text;
}

void check_world_dir(const Paths &paths) {
    check_own_dir(paths.root, true);
    // These may not exist yet, so absence passes; one that exists must meet the same conditions as
    // the root.
    for (const fs::path &sub : {paths.run(), paths.pki(), paths.device()}) check_own_dir(sub, false);
}

void make_private_dir(const fs::path &dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error(dir.string() + ": cannot create: " + errno_text());
}

int open_own_file_for_append(const fs::path &path) {
    // O_NOFOLLOW makes a link as the last path component fail with ELOOP, and O_NONBLOCK keeps the
    // open from waiting for a reader on a FIFO. Once the file is known to be regular, the F_SETFL
    // below drops O_NONBLOCK and keeps O_APPEND.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == ELOOP) throw std::runtime_error(path.string() + " is a symbolic link; the world writes only its own file there");
        throw std::runtime_error(path.string() + ": cannot open: " + errno_text());
    }
    struct stat st {};
    // Checks the opened descriptor rather than the path, so the result holds for the very file
    // that will be written, even if the name is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        throw std::runtime_error(path.string() + ": not a regular file of this user's; the world writes only its own file there");
    }
    ::fcntl(fd, F_SETFL, O_APPEND);
    return fd;
}

void write_file_atomic(const fs::path &path, std::string_view content, bool private_file) {
    static std::atomic<unsigned> counter{0};
    fs::path tmp = path;
    // The process ID separates processes and the counter separates calls within one, giving names
    // like world.json.tmp.4711.0. Staying in the target's directory keeps the rename within one
    // filesystem.
    tmp += ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
    // O_EXCL refuses a name that already exists, links included. The target takes on this new
    // file's mode, so private_file must be passed on every rewrite of a private file.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, private_file ? 0600 : 0644);
    if (fd < 0) throw std::runtime_error(tmp.string() + ": cannot create: " + errno_text());
    const char *p = content.data();
    size_t left = content.size();
    // write may accept only part of the data, so p and left advance by what was taken; empty
    // content skips the loop and yields an empty file.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved first, since close and unlink may overwrite errno.
            std::string why = errno_text();
            ::close(fd);
            ::unlink(tmp.c_str());
            throw std::runtime_error(tmp.string() + ": write failed: " + why);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        std::string why = errno_text();
        ::unlink(tmp.c_str());
        throw std::runtime_error(path.string() + ": rename failed: " + why);
    }
}

nlohmann::json parse_json(const std::string &text) { return worlddesc::parse_json_bounded(text, false); }

nlohmann::json load_json(const fs::path &path, size_t max_bytes) {
    std::string text;
    try {
        text = read_file(path, max_bytes);
    } catch (const std::exception &e) {
        throw BadWorld(e.what());
    }
    try {
        return parse_json(text);
    } catch (const JsonTooDeep &) {
        throw BadWorld(path.string() + ": nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    } catch (const nlohmann::json::parse_error &e) {
        throw BadWorld(path.string() + ": not valid JSON: " + e.what());
    }
}

// Runs the shared parser only for the exceptions it throws and discards its result; the caller
// goes on using the JSON document.
void check_description(const nlohmann::json &doc, const std::string &where) {
    try {
        (void)worlddesc::parse_world(doc);
    } catch (const worlddesc::Invalid &e) {
        throw BadWorld(where + ": " + e.what());
    }
    // What the device may do without, the world's services need.
    require(doc.contains("access_points"), where, "\"access_points\" must be an array");
    require(doc.contains("hosts"), where, "\"hosts\" must be an array");
}

nlohmann::json load_description(const Paths &paths) {
    auto doc = load_json(paths.description(), kMaxJsonFileBytes);
    check_description(doc, paths.description().string());
    return doc;
}

// Returns a reference into doc, so edits through it change doc and it must not outlive it. The
// first matching host wins. Run check_description beforehand: indexing a non-const document
// without "hosts" would insert a null entry.
nlohmann::json &service_host(nlohmann::json &doc, std::string_view service) {
    for (auto &h : doc["hosts"])
        if (h.contains("service") && h["service"] == service) {
            if (!h["address"].get<std::string>().starts_with("127."))
                throw BadWorld("world.json: the " + std::string(service) + " host must have a loopback address");
            return h;
        }
    throw BadWorld("world.json: no host with \"service\": \"" + std::string(service) + "\"");
}

// Locks a separate file because write_file_atomic replaces world.json with a new inode, and a lock
// on the old one would not exclude a process opening the new one. The constructor blocks until the
// current holder lets go.
DescriptionLock::DescriptionLock(const Paths &paths) {
    fd_ = ::open(paths.lock().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::runtime_error(paths.lock().string() + ": " + errno_text());
    // A signal can interrupt the wait, in which case it is resumed.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

DescriptionLock::~DescriptionLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
}

std::string utc_timestamp() { return utc_timestamp(std::chrono::system_clock::now()); }

std::string utc_timestamp(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    std::time_t t = system_clock::to_time_t(now);
    // Milliseconds within the second: 1718420645123 % 1000 gives 123, printed as ".123".
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    // Fills the local tm instead of the static buffer gmtime shares between threads.
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return buf;
}

std::string bytes_to_json_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            // Splits the byte into its top two and low six bits: 0xE9 becomes 0xC3 0xA9, the UTF-8
            // form of U+00E9. Input that is already UTF-8 is therefore encoded again, byte by
            // byte.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

}  // namespace world
