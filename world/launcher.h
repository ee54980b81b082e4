// The doorbell-world command line: create, run and ctl.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace world {

// Exit status: 0 done, 1 the operation failed, 2 a wrong option or a broken world.
int launcher_main(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

}  // namespace world
