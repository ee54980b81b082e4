// Diagnostics of the host platform itself, on standard error; off unless the program
// is started with --trace. Never on standard output, which is the console UART.
#pragma once

namespace hosttrace {

void enable(bool on);
bool enabled();

// One line, "[platform] " in front and a newline added; does nothing while off.
void print(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace hosttrace
