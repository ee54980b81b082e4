// A stand-in for the OS layer's interrupt side: registration, line enables and raises
// are recorded; a raise runs the handler at once, or waits for deliver() while
// deferred (an interrupt pending while a task holds the CPU).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace fakeirq {

void reset();
// "register 17 S3 0x20", "enable 18 on", "raise 18", ...
std::vector<std::string> events();
void clear_events();
void defer(bool on);
// Runs every pending raise in order, as the OS layer would once the CPU is free.
void deliver();
// Runs once, inside the next enable_interrupt(on): an edge from another thread that
// comes in the middle of a re-arm.
void on_next_enable(std::function<void()> hook);

}  // namespace fakeirq
