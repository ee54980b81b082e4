/*
 * Appends time-stamped lines to a log file, flushed line by line under a mutex, and supplies the
 * helpers that shorten secrets and escape control bytes for such lines.
 */
#include "service_log.h"

#include <unistd.h>

#include <stdexcept>

#include "world_files.h"

namespace world {

Log::Log(const std::filesystem::path &path, bool echo_to_stderr) : echo_(echo_to_stderr) {
    const int fd = open_own_file_for_append(path);
    file_ = ::fdopen(fd, "a");
    if (!file_) {
        ::close(fd);
        throw std::runtime_error(path.string() + ": cannot open");
    }
}

Log::~Log() {
    if (file_) std::fclose(file_);
}

void Log::line(std::string_view service, std::string_view text) {
    std::string l = utc_timestamp() + " " + std::string(service) + ": " + std::string(text) + "\n";
    std::lock_guard lock(mutex_);
    if (file_) {
        std::fputs(l.c_str(), file_);
        std::fflush(file_);
    }
    if (echo_) std::fputs(l.c_str(), stderr);
}

// A 28-character token keeps four characters and its length; one of eight or fewer shows its
// length only.
std::string masked(std::string_view token) {
    // Short values would give away too large a share.
    std::string prefix(token.substr(0, token.size() > 8 ? 4 : 0));
    return prefix + hidden(token);
}

std::string hidden(std::string_view secret) {
    return "\xE2\x80\xA6 (" + std::to_string(secret.size()) + " characters)";
}

std::string printable(std::string_view text) {
    std::string out;
    // Unsigned, because a signed char would make UTF-8 bytes negative and have them escaped as
    // control characters.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace world
