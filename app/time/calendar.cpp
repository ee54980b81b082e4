#include "calendar.h"

#include "console.h"
#include "sntp.h"

_u32 g_ulElapsedSec = 0;
unsigned char g_acTimeStore[TIME_TEXT_SIZE];

namespace {

constexpr char g_acDaysOfWeek2013[] = "TueWedThuFriSatSunMon";  // from 2013-01-01
constexpr char g_acMonthOfYear[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
constexpr unsigned char g_acNumOfDaysPerMonth[12] = {31, 28, 31, 30, 31, 30,
                                                     31, 31, 30, 31, 30, 31};
constexpr char g_acDigits[] = "0123456789";

constexpr unsigned long long kSecondsPerDay = 86400;
constexpr unsigned long long kNtpEra = 1ULL << 32;

// Gregorian cycles counted from 2001-01-01, the day after a 400-year cycle's leap day.
constexpr unsigned long kDaysPer400Years = 146097;
// Four of these make 146096, one day short of the 400-year cycle, which is why n100 needs its cap
// below.
constexpr unsigned long kDaysPer100Years = 36524;
constexpr unsigned long kDaysPer4Years = 1461;
constexpr unsigned long kDaysPerYear = 365;
// Twelve years of 365 days plus the leap days of 2004, 2008 and 2012: 4380 + 3.
constexpr unsigned long kDays2001To2013 = 4383;

bool isLeapYear(unsigned long year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned char *copyName(unsigned char *p, const char *table, unsigned index) {
    for (unsigned i = 0; i < 3; ++i) *p++ = static_cast<unsigned char>(table[3 * index + i]);
    return p;
}

// The value must fit a short and not be negative, since itoa writes no digits for a negative
// number.
unsigned char *putNumber(unsigned char *p, unsigned long value, char after) {
    p += itoa(static_cast<short>(value), p);
    *p++ = static_cast<unsigned char>(after);
    return p;
}

}  // namespace

unsigned short itoa(short cNum, unsigned char *cString) {
    if (cNum == 0) {
        cString[0] = static_cast<unsigned char>(g_acDigits[0]);
        return 1;
    }
    unsigned short length = 0;
    // The digits are counted first so that they can be filled in from the right: 2024 gives length
    // 4, then 4, 2, 0, 2 from the last place to the first.
    for (short copy = cNum; copy > 0; copy = static_cast<short>(copy / 10)) ++length;
    short value = cNum;
    for (unsigned short i = length; i > 0; --i) {
        cString[i - 1] = static_cast<unsigned char>(g_acDigits[value % 10]);
        value = static_cast<short>(value / 10);
    }
    return length;
}

_u32 NtpToLocalTime(_u32 ulTransmitSec, signed char ucGmtDiffHr, unsigned char ucGmtDiffMins,
                    unsigned char *pcText, SlDateTime_t *pDateTime) {
    // 64 bits: a time of the next era plus the offset outgrows 32 bits. West of UTC the
    // first hours of 2013 UTC are still 2012 locally: they belong to the next era too.
    long long utc = ulTransmitSec;
    if (ulTransmitSec < NTP_SECONDS_2013) utc += static_cast<long long>(kNtpEra);
    long long since2013 =
        utc - static_cast<long long>(NTP_SECONDS_2013) + LocalOffsetSeconds(ucGmtDiffHr, ucGmtDiffMins);
    if (since2013 < 0) since2013 += static_cast<long long>(kNtpEra);
    const unsigned long long local = static_cast<unsigned long long>(since2013);

    const unsigned long dayCount = static_cast<unsigned long>(local / kSecondsPerDay);
    const unsigned long secOfDay = static_cast<unsigned long>(local % kSecondsPerDay);

    unsigned long days = dayCount + kDays2001To2013;
    const unsigned long n400 = days / kDaysPer400Years;
    days %= kDaysPer400Years;
    unsigned long n100 = days / kDaysPer100Years;
    if (n100 == 4) n100 = 3;  // the 400th year's leap day
    days -= n100 * kDaysPer100Years;
    const unsigned long n4 = days / kDaysPer4Years;
    days %= kDaysPer4Years;
    unsigned long n1 = days / kDaysPerYear;
    if (n1 == 4) n1 = 3;  // the leap year's last day
    days -= n1 * kDaysPerYear;
    const unsigned long year = 2001 + 400 * n400 + 100 * n100 + 4 * n4 + n1;

    unsigned iIndex = 0;
    for (;;) {
        unsigned long length = g_acNumOfDaysPerMonth[iIndex];
        if (iIndex == 1 && isLeapYear(year)) ++length;
        if (days < length || iIndex == 11) break;
        days -= length;
        ++iIndex;
    }
    const unsigned long dayOfMonth = days + 1;
    const unsigned long hour = secOfDay / 3600;
    const unsigned long minutes = secOfDay % 3600 / 60;
    const unsigned long seconds = secOfDay % 60;

    unsigned char *p = pcText;
    p = copyName(p, g_acDaysOfWeek2013, static_cast<unsigned>(dayCount % 7));
    *p++ = ' ';
    p = copyName(p, g_acMonthOfYear, iIndex);
    *p++ = ' ';
    p = putNumber(p, dayOfMonth, ' ');
    p = putNumber(p, hour, ':');
    p = putNumber(p, minutes, ':');
    p = putNumber(p, seconds, ' ');
    p += itoa(static_cast<short>(year), p);
    *p = '\0';

    pDateTime->sl_tm_sec = seconds;
    pDateTime->sl_tm_min = minutes;
    pDateTime->sl_tm_hour = hour;
    pDateTime->sl_tm_day = dayOfMonth;
    pDateTime->sl_tm_mon = iIndex + 1;
    pDateTime->sl_tm_year = year;
    return static_cast<_u32>(local);
}

long SetDeviceClockFromNtp(_u32 ulTransmitSec, signed char ucGmtDiffHr,
                           unsigned char ucGmtDiffMins) {
    g_ulElapsedSec = NtpToLocalTime(ulTransmitSec, ucGmtDiffHr, ucGmtDiffMins, g_acTimeStore,
                                    &dateTime);

    Report("Response from server: ");
    Report("%s", g_acSNTPserver);
    Report("\n\r");
    Report("%s", reinterpret_cast<const char *>(g_acTimeStore));
    Report("\n\r");

    const long lRetVal = setDeviceTimeDate();
    if (lRetVal < 0) {
        Report("Unable to set time in the device. Error Number: %i\n\r", static_cast<int>(lRetVal));
        return lRetVal;
    }
    return 0;
}
