// Checks of what a console printed: counts, lines in order, and text made readable in a
// failure message. Shared by the tests that run images as processes and by unit tests
// that capture the console of the firmware they link; no process or thread here.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace console_match {

// Occurrences of needle in text (not overlapping); 0 for an empty needle.
size_t count(const std::string &text, const std::string &needle);

// Makes text with control characters readable in a failure message.
std::string visible(const std::string &text);

// A console line as the line checks compare it: '\r' dropped, trailing blanks trimmed.
std::string normalised(const std::string &raw);
// Lines of console text: normalised, split at '\n'.
std::vector<std::string> lines_of(const std::string &text);
// Whole-line match where '*' stands for any run of characters.
bool line_matches(const std::string &pattern, const std::string &line);

// Whether the expected pieces stand in this order, anything between them: "" when they
// do, else a description of the first one missing and of where it was looked for from
// (the caller shows what was looked in, as its message needs).
//  - in text: each piece a substring, looked for after the end of the one before;
//  - in lines: each piece a pattern (line_matches) for a whole line, looked for after
//    the line the one before matched.
std::string missing_in_order(const std::string &text, const std::vector<std::string> &pieces);
std::string missing_in_order(const std::vector<std::string> &lines, const std::vector<std::string> &patterns);

}  // namespace console_match
