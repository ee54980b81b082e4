// The state directory as something nobody else can plant in: its check, files opened
// beneath it without following links, and JSON read with a bound on nesting.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace hostnetproc::detail {

// Deeper files are refused: a copy or a dump of the value recurses once per level.
constexpr int kMaxJsonDepth = 64;

enum class StateDir { ok, cannot_create, refused };

// Creates dir (mode 0700, missing parents too) and checks that it is a directory of its
// own, not a symbolic link, owned by this process's user and not writable by group or
// others. Anything but ok comes with a message naming the directory.
StateDir prepare_state_dir(const std::string &dir, std::string *error);

// Opens the regular file `name` ("/cert/orv.crt") beneath the directory `root` for
// reading, following no symbolic link on the way, root itself included. -1 with errno
// set otherwise (ELOOP for a link, EINVAL for a file that is not regular).
int open_beneath(const std::string &root, const std::string &name);

// Thrown by parse_json_bounded for a value nested deeper than kMaxJsonDepth.
struct JsonTooDeep {};

// nlohmann::json::parse with comments allowed, refusing deep nesting with JsonTooDeep.
nlohmann::json parse_json_bounded(const std::string &text);

// The message for JsonTooDeep.
std::string too_deep_text();

}  // namespace hostnetproc::detail
