#include "message_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "world_files.h"

namespace world {

namespace {

std::string errno_text() { return std::strerror(errno); }

}  // namespace

MessageStore::MessageStore(std::filesystem::path path) : path_(std::move(path)) {
    // The empty store appears at once (readers see [] rather than an older world's list).
    write_file_atomic(path_, "");
}

void MessageStore::append(const nlohmann::ordered_json &message) {
    const std::string line = message.dump() + "\n";  // dump() escapes newlines: one line
    std::lock_guard lock(mutex_);
    // Opened for each message: a store that was moved or replaced meanwhile fails this
    // message, rather than the message going to a file nobody reads any more.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error(path_.string() + ": cannot open: " + errno_text());
    const char *p = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::string why = errno_text();
            ::close(fd);
            throw std::runtime_error(path_.string() + ": append failed: " + why);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::close(fd) != 0) throw std::runtime_error(path_.string() + ": append failed: " + errno_text());
}

nlohmann::json read_messages(const std::filesystem::path &path) {
    nlohmann::json list = nlohmann::json::array();
    if (!std::filesystem::exists(path)) return list;
    const std::string text = read_file(path);
    size_t start = 0;
    size_t number = 1;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1, ++number) {
        if (end == start) continue;
        nlohmann::json message;
        try {
            message = parse_json(text.substr(start, end - start));
        } catch (const std::exception &e) {
            throw std::runtime_error(path.string() + ": line " + std::to_string(number) + ": " + e.what());
        }
        if (!message.is_object())
            throw std::runtime_error(path.string() + ": line " + std::to_string(number) + ": not a JSON object");
        list.push_back(std::move(message));
    }
    return list;
}

}  // namespace world
