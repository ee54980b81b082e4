// Answers to the control commands that let a client wait for the image instead of
// guessing how long it needs: `idle` and `settings sync`.
#pragma once

#include <string>

namespace hostprogram {

// Waits up to timeout_ms for the image to have nothing to do until something from outside
// happens (the firmware quiescent, the network processor with no event or command under
// way). "idle console N" with the bytes printed on the console so far, so the reader of
// the standard output can tell when it has all of them; "error busy after MS ms" when the
// image never came to rest.
std::string idle_answer(unsigned timeout_ms);

// "ok" once the network processor's stored settings are on disk, or "error <reason>".
std::string settings_sync_answer();

}  // namespace hostprogram
