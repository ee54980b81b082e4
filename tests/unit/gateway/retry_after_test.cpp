// Reading a gateway's Retry-After: delay-seconds or an HTTP date in any of its three forms.
#include <gtest/gtest.h>

#include <cstdint>

#include "retry_after.h"

namespace {

TEST(HttpDate, TheThreeFormsAndWhatIsRefused) {
    struct Case {
        const char *text;
        bool ok;
        uint32_t seconds;
    } const cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", true, 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", true, 784111777},
        {"Sun Nov  6 08:49:37 1994", true, 784111777},
        {"Thu, 01 Jan 1970 00:00:00 GMT", true, 0},
        {"Sat, 29 Feb 2028 23:59:59 GMT", true, 1835481599},
        {"Sun, 07 Feb 2106 06:28:15 GMT", false, 0},  // past what 32 bits hold
        {"Mon, 15 Jun 2071 13:04:05 GMT", true, 3201599045},
        {"Tue, 29 Feb 2100 00:00:00 GMT", false, 0},  // 2100 is no leap year
        {"Sun, 31 Apr 2024 00:00:00 GMT", false, 0},
        {"Sun, 06 Nov 1994 24:00:00 GMT", false, 0},
        {"Sun, 06 Nov 1994 08:49:37 UTC", false, 0},
        {"Sun, 06 Nov 1994 08:49:37 GMT junk", false, 0},
        {"Sun, 6 Nov 1994 08:49:37 GMT", false, 0},
        {"Sun, 06 Foo 1994 08:49:37 GMT", false, 0},
        {"Sun, 06 Nov 1969 08:49:37 GMT", false, 0},
        {"", false, 0},
        {"5", false, 0},
    };
    for (const Case &c : cases) {
        uint32_t s = 0;
        EXPECT_EQ(ParseHttpDate(c.text, &s), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(s, c.seconds) << c.text;
        }
    }
    uint32_t s = 0;
    EXPECT_FALSE(ParseHttpDate(nullptr, &s));
}

TEST(RetryAfter, SecondsOrADateAgainstTheAnswersDate) {
    const char *kDate = "Sun, 06 Nov 1994 08:49:37 GMT";
    struct Case {
        const char *value;
        const char *date;
        bool ok;
        uint32_t seconds;
    } const cases[] = {
        {"0", nullptr, true, 0},
        {"5", nullptr, true, 5},
        {" 120 ", nullptr, true, 120},
        {"99999999999999", nullptr, true, 0xFFFFFFFFUL},
        {"-5", nullptr, false, 0},
        {"5s", nullptr, false, 0},
        {"1.5", nullptr, false, 0},
        {"", nullptr, false, 0},
        {"Sun, 06 Nov 1994 08:49:42 GMT", kDate, true, 5},
        {"Sun Nov  6 08:50:37 1994", kDate, true, 60},
        {"Sun, 06 Nov 1994 08:49:00 GMT", kDate, true, 0},  // already past
        {"Sun, 06 Nov 1994 08:49:42 GMT", nullptr, false, 0},
        {"Sun, 06 Nov 1994 08:49:42 GMT", "yesterday", false, 0},
    };
    for (const Case &c : cases) {
        uint32_t s = 12345;
        EXPECT_EQ(ParseRetryAfter(c.value, c.date, &s), c.ok) << c.value;
        if (c.ok) {
            EXPECT_EQ(s, c.seconds) << c.value;
        }
    }
}

}  // namespace
