/*
 * Prints the network processor's diagnostics on standard error and leaves out a line that equals
 * the last one said on its topic. The whole process shares one record of last lines, guarded by a
 * mutex because several threads report through it. A separate check reads a world's ready file,
 * probes the process named there and returns a text that the processor's start-up passes on to be
 * said.
 */
#include "debug_log.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace hostnetproc::detail {

void Reasons::say(const std::string &topic, const std::string &text) {
    std::lock_guard<std::mutex> g(m_);
    auto it = last_.find(topic);
    if (it != last_.end() && it->second == text) return;
    last_[topic] = text;
    std::string line = "network processor: " + text + "\n";
    // One write, so that lines of several threads do not interleave.
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

void Reasons::clear(const std::string &topic) {
    std::lock_guard<std::mutex> g(m_);
    last_.erase(topic);
}

void Reasons::clear_all() {
    std::lock_guard<std::mutex> g(m_);
    last_.clear();
}

Reasons &reasons() {
    static Reasons *r = new Reasons();  // never destroyed: threads may still speak at exit
    return *r;
}

std::string world_not_running(const std::string &world_dir) {
    const std::string ready = (std::filesystem::path(world_dir) / "run" / "ready").string();
    const std::string start = "; its NTP responder, gateway and inspector do not answer (doorbell-world run " +
                              world_dir + " starts them)";
    std::ifstream in(ready);
    if (!in) return "the world " + world_dir + " is not running: no " + ready + start;
    std::stringstream text;
    text << in.rdbuf();
    long pid = 0;
    try {
        pid = nlohmann::json::parse(text.str()).at("pid").get<long>();
    } catch (const std::exception &) {
        return "";  // being written: the world is starting
    }
    // Signal 0 delivers nothing and just tests that the process exists; EPERM means it exists too,
    // under another user. A pid of 0 or less is ruled out first, since kill would take it for
    // process groups.
    if (pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) return "";
    return "the world " + world_dir + " is not running: its services (pid " + std::to_string(pid) + ") have ended" +
           start;
}

}  // namespace hostnetproc::detail
