// The calendar: NTP seconds to civil local date and time, text and clock fields.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "calendar.h"

namespace {

// Checks the conversion of 32-bit NTP seconds to local date and time in two ways: against
// hand-written examples, and against the host's gmtime_r on samples across the whole range. Both
// go through convert, which also watches for writes outside the expected bytes. The counter is
// read relative to this constant, the start of 2013 in UTC: values from it upwards belong to the
// era that began in 1900, and smaller ones to the era after the 2036 wrap. The small digit writer
// is tested separately at the end.
constexpr uint32_t kNtp2013 = 3565987200u;
constexpr long long kUnixToNtp = 2208988800LL;  // 1900-01-01 to 1970-01-01
constexpr long long kNtpEra = 1LL << 32;

// The three results of one call: the text, the clock record and the returned count of seconds.
struct Converted {
    std::string text;
    SlDateTime_t fields;
    uint32_t elapsed;
};

// Converts with a canary-filled text buffer and record, so stray writes show.
Converted convert(uint32_t ntp, unsigned char hr, unsigned char min) {
    unsigned char text[TIME_TEXT_SIZE];
    std::memset(text, 0x5A, sizeof text);
    SlDateTime_t fields;
    std::memset(&fields, 0xA5, sizeof fields);
    Converted c;
    c.elapsed = NtpToLocalTime(ntp, hr, min, text, &fields);
    // The search is bounded by the buffer, so a missing terminator is reported here and the early
    // return keeps the string copy below from running past the end.
    const void *nul = std::memchr(text, '\0', sizeof text);
    EXPECT_NE(nul, nullptr) << ntp;
    if (nul == nullptr) return c;
    c.text.assign(reinterpret_cast<const char *>(text));
    for (size_t i = c.text.size() + 1; i < sizeof text; ++i) EXPECT_EQ(text[i], 0x5A) << ntp;
    // The conversion leaves these members alone, so they must still hold the 0xA5 fill.
    EXPECT_EQ(fields.sl_tm_week_day, 0xA5A5A5A5u);
    EXPECT_EQ(fields.sl_tm_year_day, 0xA5A5A5A5u);
    for (uint32_t r : fields.reserved) EXPECT_EQ(r, 0xA5A5A5A5u);
    c.fields = fields;
    return c;
}

// NTP seconds of a civil local time at +10 h.
uint32_t ntpOfLocal(int year, int mon, int day, int h, int m, int s) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    // timegm reads the fields as UTC, so the 10 hours, 36000 s, come off to get from local time to
    // UTC.
    long long unix = static_cast<long long>(timegm(&tm)) - 36000;
    // The modulo folds dates after the wrap into 32 bits: local midnight on 1 March 2100 gives
    // 6316495200, which becomes 2021527904. That is below kNtp2013, so the conversion puts it back
    // in the later era.
    return static_cast<uint32_t>((unix + kUnixToNtp) % kNtpEra);
}

struct Example {
    uint32_t ntp;
    const char *text;
    unsigned sec, min, hour, day, mon, year;
};

TEST(Calendar, CivilLocalTimeAtPlusTenHours) {
    const Example examples[] = {
        {3565987200u, "Tue Jan 1 10:0:0 2013", 0, 0, 10, 1, 1, 2013},
        {3571135509u, "Sat Mar 2 0:5:9 2013", 9, 5, 0, 2, 3, 2013},
        {3927409445u, "Sat Jun 15 13:4:5 2024", 5, 4, 13, 15, 6, 2024},
        // Below the 2013 epoch: the era after the 2036 wrap.
        {0u, "Thu Feb 7 16:28:16 2036", 16, 28, 16, 7, 2, 2036},
        // The year boundary.
        {ntpOfLocal(2013, 12, 31, 23, 59, 59), "Tue Dec 31 23:59:59 2013", 59, 59, 23, 31, 12, 2013},
        {ntpOfLocal(2014, 1, 1, 0, 0, 0), "Wed Jan 1 0:0:0 2014", 0, 0, 0, 1, 1, 2014},
        // Leap day and the last day of a leap year are themselves.
        {ntpOfLocal(2016, 2, 29, 12, 30, 0), "Mon Feb 29 12:30:0 2016", 0, 30, 12, 29, 2, 2016},
        {ntpOfLocal(2016, 12, 31, 8, 0, 1), "Sat Dec 31 8:0:1 2016", 1, 0, 8, 31, 12, 2016},
        {ntpOfLocal(2017, 1, 1, 0, 0, 0), "Sun Jan 1 0:0:0 2017", 0, 0, 0, 1, 1, 2017},
        // 2100 is no leap year.
        {ntpOfLocal(2100, 3, 1, 0, 0, 0), "Mon Mar 1 0:0:0 2100", 0, 0, 0, 1, 3, 2100},
        // The last NTP second before the 2013 epoch is the latest time of all.
        {kNtp2013 - 1, "Fri Feb 7 16:28:15 2149", 15, 28, 16, 7, 2, 2149},
    };
    for (const Example &e : examples) {
        SCOPED_TRACE(e.text);
        Converted c = convert(e.ntp, 10, 0);
        EXPECT_EQ(c.text, e.text);
        EXPECT_EQ(c.fields.sl_tm_sec, e.sec);
        EXPECT_EQ(c.fields.sl_tm_min, e.min);
        EXPECT_EQ(c.fields.sl_tm_hour, e.hour);
        EXPECT_EQ(c.fields.sl_tm_day, e.day);
        EXPECT_EQ(c.fields.sl_tm_mon, e.mon);
        EXPECT_EQ(c.fields.sl_tm_year, e.year);
    }
    // The return value counts local seconds since the start of 2013: 3927409445 - 3565987200 =
    // 361422245, plus 36000 for the offset.
    EXPECT_EQ(convert(3927409445u, 10, 0).elapsed, 361458245u);
}

// Every 32-bit NTP second, sampled, against the host's own calendar, at several offsets.
TEST(Calendar, AgreesWithTheHostCalendarOverBothEras) {
    static const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Besides whole hours there is one offset with minutes, and the largest values an unsigned
    // char holds: 255 h and 255 min add 933300 s, more than ten days, so the carry crosses day and
    // month ends.
    const unsigned char offsets[][2] = {{0, 0}, {10, 0}, {5, 45}, {255, 255}};
    int checked = 0;
    // The counter is 64 bits wide because a 32-bit one would wrap and never pass the end. The
    // uneven step, 99991 to 100069 s, moves the samples through different times of day.
    for (uint64_t ntp = 0; ntp <= 0xFFFFFFFFu; ntp += 99991 + (ntp % 7) * 13) {
        for (const auto &off : offsets) {
            // The same era rule worked out independently: 0 becomes 4294967296 - 2208988800 =
            // 2085978496 in Unix time, which is in February 2036.
            long long utc = static_cast<long long>(ntp) + (ntp < kNtp2013 ? kNtpEra : 0) - kUnixToNtp;
            long long local = utc + off[0] * 3600LL + off[1] * 60LL;
            time_t t = static_cast<time_t>(local);
            std::tm tm{};
            ASSERT_NE(gmtime_r(&t, &tm), nullptr);
            char want[64];
            std::snprintf(want, sizeof want, "%s %s %d %d:%d:%d %d", kDays[tm.tm_wday],
                          kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                          tm.tm_year + 1900);
            Converted c = convert(static_cast<uint32_t>(ntp), off[0], off[1]);
            ASSERT_EQ(c.text, want) << "ntp " << ntp << " offset " << int(off[0]) << ":" << int(off[1]);
            ASSERT_EQ(c.fields.sl_tm_year, static_cast<unsigned>(tm.tm_year + 1900));
            ASSERT_EQ(c.fields.sl_tm_mon, static_cast<unsigned>(tm.tm_mon + 1));
            ASSERT_EQ(c.fields.sl_tm_day, static_cast<unsigned>(tm.tm_mday));
            ASSERT_EQ(c.fields.sl_tm_hour, static_cast<unsigned>(tm.tm_hour));
            ASSERT_EQ(c.fields.sl_tm_min, static_cast<unsigned>(tm.tm_min));
            ASSERT_EQ(c.fields.sl_tm_sec, static_cast<unsigned>(tm.tm_sec));
            // 1356998400 is the start of 2013 in Unix time. The cast matters at the top of the
            // range: for kNtp2013 - 1 at +10 h the count passes 32 bits and wraps to 35999, while
            // the text must still say 2149.
            ASSERT_EQ(c.elapsed, static_cast<uint32_t>(local - 1356998400LL));
            ++checked;
        }
    }
    // Guards against a loop that ends early and passes without checking much; about 43,000 samples
    // at four offsets are expected.
    EXPECT_GT(checked, 100000);
}

TEST(Calendar, ItoaWritesDigitsOnly) {
    const struct {
        short value;
        const char *digits;
    } cases[] = {{0, "0"}, {7, "7"}, {10, "10"}, {59, "59"}, {2036, "2036"}, {32767, "32767"},
                 {-1, ""}, {-32768, ""}};
    for (const auto &c : cases) {
        unsigned char buf[8];
        std::memset(buf, '#', sizeof buf);
        // The return value is the number of digits, and no terminator is written, so the string is
        // built from the count. Negative input gives a count of 0.
        unsigned short n = itoa(c.value, buf);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), n), c.digits) << c.value;
        // The longest case has 5 digits, so this index stays inside the 8 bytes.
        EXPECT_EQ(buf[n], '#') << "wrote past its digits for " << c.value;
    }
}

}  // namespace
