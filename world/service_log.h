// The services' diagnostic log, W/run/world.log (and standard error when asked).
// Nothing secret goes in: callers pass tokens through masked().
#pragma once

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace world {

class Log {
public:
    // Appends to path, which must be a regular file of this user's (made 0600 when it is
    // missing, never through a symbolic link); throws otherwise.
    Log(const std::filesystem::path &path, bool echo_to_stderr);
    ~Log();
    Log(const Log &) = delete;
    Log &operator=(const Log &) = delete;

    void line(std::string_view service, std::string_view text);

private:
    std::mutex mutex_;
    std::FILE *file_ = nullptr;
    bool echo_;
};

// A token shown by its first four characters and its length only.
std::string masked(std::string_view token);

// A secret shown by its length only.
std::string hidden(std::string_view secret);

// Control characters escaped, so one value stays on one line.
std::string printable(std::string_view text);

}  // namespace world
