// The image's inputs besides the firmware's own: button lines on standard input and
// the control socket's commands.
#pragma once

#include <chrono>
#include <string>

namespace hostprogram {

// One line of standard input: "s2", "S2" or "2" (likewise s3), optionally followed by
// a number of bounce edges. True and the button pressed; false with a message.
bool button_line(const std::string &line, std::string *error);

// One control command; returns its answer line without the newline.
std::string control_command(const std::string &line);

// Reads standard input until EOF on a thread of its own. EOF ends the reading only. A
// line longer than 4096 bytes is reported and dropped up to its newline.
void start_stdin_reader();

// Binds the control socket at path (mode 0600; a stale socket there is replaced, a
// live one or any other file is not) and serves it on a thread of its own. False with
// a message when it cannot. A client that neither sends nor reads for `idle` is
// closed; so is the one idle longest when a client comes beyond the limit of 16.
bool start_control_server(const std::string &path, std::chrono::milliseconds idle, std::string *error);

// Removes the control socket, if one was made.
void remove_control_socket();

}  // namespace hostprogram
