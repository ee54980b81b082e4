// The state directory as something nobody else can plant in: its check, files opened
// beneath it without following links, and JSON read with a bound on nesting.
#pragma once

#include <string>

#include "world_description.h"

namespace hostnetproc::detail {

// JSON of the state directory is read with the description's nesting bound.
using worlddesc::JsonTooDeep;
using worlddesc::kMaxJsonDepth;
using worlddesc::parse_json_bounded;
using worlddesc::too_deep_text;

enum class StateDir { ok, cannot_create, refused };

// Creates dir (mode 0700, missing parents too) and checks that it is a directory of its
// own, not a symbolic link, owned by this process's user and not writable by group or
// others. Anything but ok comes with a message naming the directory.
StateDir prepare_state_dir(const std::string &dir, std::string *error);

// Opens the regular file `name` ("/cert/orv.crt") beneath the directory `root` for
// reading, following no symbolic link on the way, root itself included. -1 with errno
// set otherwise (ELOOP for a link, EINVAL for a file that is not regular).
int open_beneath(const std::string &root, const std::string &name);

}  // namespace hostnetproc::detail
