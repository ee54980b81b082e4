// Fault table of the host platform: any operation of the OS layer, the board or the
// network processor can be told to return a chosen status, on its n-th call or on
// every call, without touching firmware code.
#pragma once

#include <string>

namespace hostfaults {

// op is the operation's own name ("osi_MsgQCreate", "sl_Connect", ...). nth counts the
// operation's calls from 1; 0 means every call.
void add(const std::string &op, long status, unsigned nth = 0);
void remove(const std::string &op);
void clear();

// Parses "op=status" or "op=status@n" and adds it; false with a message otherwise. The
// status "hang" makes the call never return (until release_hangs): a driver call of the
// network processor that waits for an answer that never comes.
bool add_from_text(const std::string &text, std::string *error);

// The status of a hanging call, as hit() gives it.
constexpr long kHang = -2147483647L - 1;

// Lets every hanging call return (with SL_ERROR_GENERAL), for a stop or a reset.
void release_hangs();
bool hangs_released();

// Each faultable operation calls this once per call: true (and *status set) when the
// call is to fail.
bool hit(const char *op, long *status);

// How many times op has been asked about since the last clear().
unsigned calls(const std::string &op);

}  // namespace hostfaults
