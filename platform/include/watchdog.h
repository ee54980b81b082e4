// The board's watchdog and the memory that outlives the reset it makes.
//
// Once fed, the watchdog resets the device unless it is fed again within the bound
// given to Watchdog_Start (device time). A task that waits for an outside event for as
// long as it takes (a press) rests it first; the next feed starts it again. The reset is
// a warm one: the retained memory keeps what was written to it, while a power-up finds
// it holding anything (zero on the boards we know), so its user checks what it reads.
#ifndef DOORBELL_WATCHDOG_H
#define DOORBELL_WATCHDOG_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Sets the bound, in milliseconds; the watchdog rests until the first feed.
void Watchdog_Start(unsigned long ulBoundMs);
// Starts the bound afresh (and the watchdog, when it rested).
void Watchdog_Feed(void);
// Stops the watchdog until the next feed.
void Watchdog_Rest(void);

// A small block of RAM that a warm reset leaves as it was; *pLen gets its size (at
// least 64 bytes).
void *Board_RetainedMemory(size_t *pLen);

#ifdef __cplusplus
}
#endif

#endif
