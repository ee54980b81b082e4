// How long a gateway asks the device to wait before it tries again (Retry-After).
#ifndef DOORBELL_RETRY_AFTER_H
#define DOORBELL_RETRY_AFTER_H

#include <stdint.h>

// Seconds since 1970-01-01 00:00 UTC of an HTTP date: the preferred form
// "Sun, 06 Nov 1994 08:49:37 GMT" and the two obsolete ones a recipient must still take,
// "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994". False for anything
// else (the weekday is not checked against the date).
bool ParseHttpDate(const char *text, uint32_t *pulSeconds);

// The wait a Retry-After value asks for, in seconds: delay-seconds as they are (a
// number past 2^32 - 1 stops there), or an HTTP date less the response's own Date
// (pcDate, the gateway's clock, so the device clock's offset plays no part; NULL or
// unreadable: the date form cannot be judged). A date already past gives 0. False when
// the value cannot be read.
bool ParseRetryAfter(const char *pcValue, const char *pcDate, uint32_t *pulSeconds);

#endif
