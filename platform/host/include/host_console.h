// Host side of the console: UART0 is the process's standard output, byte for byte.
// Tests can put a sink in its place to read what the firmware printed.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace hostconsole {

using Sink = std::function<void(std::string_view bytes)>;

// Every byte written to UART0 goes to sink instead of standard output; an empty sink
// puts standard output back.
void set_sink(Sink sink);

// Tests: everything printed since the last take() (captured while no sink is set and
// capture is on).
void capture(bool on);
std::string take();

// Bytes the firmware has printed on UART0 since the program started (a reader of the
// standard output knows from it when it has everything printed so far).
size_t written();

// UART0's settings as InitTerm left them.
struct UartSetup {
    unsigned long base = 0;
    unsigned long clock = 0;
    unsigned long baud = 0;
    unsigned long config = 0;
};

}  // namespace hostconsole
