// The gateway's accepted messages on disk: one JSON object a line, appended and never
// rewritten, so that the thousandth SMS costs what the first did. Readers (ctl, the
// board, the tests) get the whole list as one JSON array, as before.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace world {

class MessageStore {
public:
    // Starts an empty store at path (an older one is replaced); throws when it cannot.
    explicit MessageStore(std::filesystem::path path);
    MessageStore(const MessageStore &) = delete;
    MessageStore &operator=(const MessageStore &) = delete;

    // Appends one message as one line, in one write; throws when the write fails.
    void append(const nlohmann::ordered_json &message);

private:
    std::filesystem::path path_;
    std::mutex mutex_;
};

// Every message in the store at path, in the order they arrived; an empty array when
// there is no store yet. A last line without its newline (an append under way) is not
// part of the list yet. Throws std::runtime_error naming the file and the line when a
// complete line is not a JSON object.
nlohmann::json read_messages(const std::filesystem::path &path);

}  // namespace world
