// Host side of the watchdog (platform/include/watchdog.h) and of the memory that outlives
// its reset.
#pragma once

#include <functional>
#include <string>

namespace hostwatchdog {

// What a reset does; called on the watchdog's own thread. Without one, a bound passed
// does nothing.
void set_reset(std::function<void()> reset);

// True while the watchdog counts (fed and not rested).
bool running();

// The retained memory lives in file while the image runs and across a warm reset. With
// warm false (a power-up) the file is removed first and the memory starts zeroed.
// False, with the reason, when an existing file cannot be read or removed.
bool retain_in(const std::string &file, bool warm, std::string *error);

// Writes the retained memory to its file (before a reset); false with the reason.
bool save_retained(std::string *error);

}  // namespace hostwatchdog
