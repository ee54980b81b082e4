// What the network processor says about itself on standard error, as a real one writes
// its debug log: why a join is refused, that the world is not running, that a service
// does not answer. Always on (not only with --trace), never on the console. A reason is
// said once until it changes or its topic clears, so a retry loop does not repeat it.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace hostnetproc::detail {

class Reasons {
public:
    // "network processor: TEXT" on standard error, unless it is the topic's last line.
    void say(const std::string &topic, const std::string &text);
    // The topic's trouble is over (joined, connected, the world answers): its next
    // reason is said again.
    void clear(const std::string &topic);
    void clear_all();

private:
    std::mutex m_;
    std::map<std::string, std::string> last_;
};

Reasons &reasons();

// Empty when the world in world_dir runs (W/run/ready names a live process); else why not.
std::string world_not_running(const std::string &world_dir);

}  // namespace hostnetproc::detail
