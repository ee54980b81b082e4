// A link-time fake of the console (Report from console.h) for unit tests that link
// firmware without the host platform: it keeps the text printed, at most 511
// characters a call.
#pragma once

#include <string>

namespace fakeconsole {

// Everything printed since the last clear.
std::string text();
void clear();

}  // namespace fakeconsole
