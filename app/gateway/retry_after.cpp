#include "retry_after.h"

#include <stddef.h>
#include <string.h>

namespace {

constexpr const char *kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr uint32_t kDaysPer400Years = 146097;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Exactly n digits at *p (n >= 1); moves past them.
bool digits(const char *&p, unsigned n, unsigned *value) {
    unsigned v = 0;
    for (unsigned i = 0; i < n; ++i) {
        if (!isDigit(p[i])) return false;
        v = v * 10 + static_cast<unsigned>(p[i] - '0');
    }
    p += n;
    *value = v;
    return true;
}

bool literal(const char *&p, const char *text) {
    const size_t n = strlen(text);
    if (strncmp(p, text, n) != 0) return false;
    p += n;
    return true;
}

bool month(const char *&p, unsigned *m) {
    for (unsigned i = 0; i < 12; ++i) {
        if (strncmp(p, kMonths[i], 3) == 0) {
            p += 3;
            *m = i + 1;
            return true;
        }
    }
    return false;
}

// "HH:MM:SS"
bool clock(const char *&p, unsigned *h, unsigned *mi, unsigned *s) {
    return digits(p, 2, h) && literal(p, ":") && digits(p, 2, mi) && literal(p, ":") && digits(p, 2, s);
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian), for years from 1970.
uint32_t daysFromCivil(unsigned y, unsigned m, unsigned d) {
    const unsigned yy = m <= 2 ? y - 1 : y;
    const unsigned era = yy / 400;
    const unsigned yoe = yy - era * 400;
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * kDaysPer400Years + doe - 719468;
}

bool validDate(unsigned y, unsigned m, unsigned d, unsigned h, unsigned mi, unsigned s) {
    static constexpr unsigned char kMonthDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y < 1970 || y > 2105 || m < 1 || m > 12 || d < 1 || d > kMonthDays[m - 1]) return false;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (m == 2 && d == 29 && !leap) return false;
    return h <= 23 && mi <= 59 && s <= 60;  // 60: a leap second
}

}  // namespace

bool ParseHttpDate(const char *text, uint32_t *pulSeconds) {
    if (text == nullptr) return false;
    const char *p = text;
    while (isAlpha(*p)) ++p;  // the weekday, short or long
    const size_t dayName = static_cast<size_t>(p - text);
    unsigned y = 0, m = 0, d = 0, h = 0, mi = 0, s = 0;
    bool ok = false;
    if (dayName == 3 && p[0] == ',') {
        // Sun, 06 Nov 1994 08:49:37 GMT
        ++p;
        ok = literal(p, " ") && digits(p, 2, &d) && literal(p, " ") && month(p, &m) && literal(p, " ") &&
             digits(p, 4, &y) && literal(p, " ") && clock(p, &h, &mi, &s) && literal(p, " GMT");
    } else if (dayName > 3 && p[0] == ',') {
        // Sunday, 06-Nov-94 08:49:37 GMT: a two-digit year more than 50 years ahead is
        // in the past century.
        ++p;
        unsigned yy = 0;
        ok = literal(p, " ") && digits(p, 2, &d) && literal(p, "-") && month(p, &m) && literal(p, "-") &&
             digits(p, 2, &yy) && literal(p, " ") && clock(p, &h, &mi, &s) && literal(p, " GMT");
        y = yy < 70 ? 2000 + yy : 1900 + yy;
    } else if (dayName == 3 && p[0] == ' ') {
        // Sun Nov  6 08:49:37 1994
        ++p;
        ok = month(p, &m) && literal(p, " ");
        if (ok && p[0] == ' ') {
            ++p;
            ok = digits(p, 1, &d);
        } else if (ok) {
            ok = digits(p, 2, &d);
        }
        ok = ok && literal(p, " ") && clock(p, &h, &mi, &s) && literal(p, " ") && digits(p, 4, &y);
    }
    // Trailing blanks are the field's own padding; anything else spoils it.
    while (ok && (*p == ' ' || *p == '\t')) ++p;
    if (!ok || *p != '\0' || !validDate(y, m, d, h, mi, s)) return false;
    const uint64_t secs = static_cast<uint64_t>(daysFromCivil(y, m, d)) * 86400ULL + h * 3600ULL + mi * 60ULL + s;
    if (secs > 0xFFFFFFFFULL) return false;
    *pulSeconds = static_cast<uint32_t>(secs);
    return true;
}

bool ParseRetryAfter(const char *pcValue, const char *pcDate, uint32_t *pulSeconds) {
    if (pcValue == nullptr) return false;
    const char *p = pcValue;
    while (*p == ' ' || *p == '\t') ++p;
    if (isDigit(*p)) {
        uint64_t v = 0;
        while (isDigit(*p)) {
            if (v < 0xFFFFFFFFULL) v = v * 10 + static_cast<uint64_t>(*p - '0');
            ++p;
        }
        while (*p == ' ' || *p == '\t') ++p;
        if (*p != '\0') return false;
        *pulSeconds = v > 0xFFFFFFFFULL ? 0xFFFFFFFFUL : static_cast<uint32_t>(v);
        return true;
    }
    uint32_t until = 0, now = 0;
    if (!ParseHttpDate(p, &until) || !ParseHttpDate(pcDate, &now)) return false;
    *pulSeconds = until > now ? until - now : 0;
    return true;
}
