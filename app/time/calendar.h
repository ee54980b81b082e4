// NTP time to local calendar time, the time text on the console and the device clock.
#ifndef DOORBELL_CALENDAR_H
#define DOORBELL_CALENDAR_H

#include "device_settings.h"

// Room for the longest time text, "Wed Sep 30 23:59:59 2013", and its terminator.
inline constexpr unsigned TIME_TEXT_SIZE = 30;

// Seconds from 1900-01-01 00:00 UTC to 2013-01-01 00:00 UTC. NTP seconds below it are
// taken as the era that begins on 2036-02-07.
inline constexpr _u32 NTP_SECONDS_2013 = 3565987200UL;

// Local seconds since 2013-01-01 00:00 of the last reply that passed the checks,
// modulo 2^32; zero until then (the exchange binds its socket while it is zero).
extern _u32 g_ulElapsedSec;
// The time text of the last reply, e.g. "Sat Jun 15 13:4:5 2024".
extern unsigned char g_acTimeStore[TIME_TEXT_SIZE];

// Writes the decimal digits of cNum to cString, most significant first, with no leading
// zeros and no terminator; returns how many it wrote. 0 writes "0"; a negative number
// writes nothing and returns 0.
unsigned short itoa(short cNum, unsigned char *cString);

// Local time minus UTC, in seconds, of an offset of ucGmtDiffHr hours and ucGmtDiffMins
// minutes: ahead of UTC for hours 0 and up, behind it for negative hours, the minutes
// on the same side (-3 and 30: UTC-3:30).
constexpr long LocalOffsetSeconds(signed char ucGmtDiffHr, unsigned char ucGmtDiffMins) {
    return ucGmtDiffHr < 0 ? ucGmtDiffHr * 3600L - ucGmtDiffMins * 60L
                           : ucGmtDiffHr * 3600L + ucGmtDiffMins * 60L;
}

// The civil local date and time of NTP transmit seconds ulTransmitSec, local time being
// LocalOffsetSeconds(ucGmtDiffHr, ucGmtDiffMins) from UTC: writes the time text
// (weekday, month, day, h:m:s, year; no leading zeros) into pcText, TIME_TEXT_SIZE
// bytes, and sets the first six fields of *pDateTime, leaving the others. Returns the
// local seconds since 2013-01-01 00:00, modulo 2^32. A local time before 2013-01-01
// 00:00 is taken as the era that begins on 2036-02-07, as NTP seconds below 2013 are.
_u32 NtpToLocalTime(_u32 ulTransmitSec, signed char ucGmtDiffHr, unsigned char ucGmtDiffMins,
                    unsigned char *pcText, SlDateTime_t *pDateTime);

// The tail of the exchange: converts into g_ulElapsedSec, g_acTimeStore and dateTime,
// prints "Response from server: <server>" and the time text, and writes dateTime to the
// device clock. Returns 0, or the clock update's negative status after printing
// "Unable to set time in the device. Error Number: %i\n\r".
long SetDeviceClockFromNtp(_u32 ulTransmitSec, signed char ucGmtDiffHr,
                           unsigned char ucGmtDiffMins);

#endif
