// Fuzzes the reply check and the calendar conversion with their own oracles: what
// the check accepts must meet every rule, and the converted text, fields and seconds
// must describe one and the same civil instant.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "calendar.h"
#include "sntp.h"

namespace {

void require(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "violated: %s\n", what);
        std::abort();
    }
}

// Each byte is widened to unsigned before the shift, because a byte of 0x80 or more moved up by 24
// would not fit the signed int it promotes to.
uint32_t be32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Days from 1970-01-01 of a civil date (proleptic Gregorian).
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    // January and February count as the end of the year before, so a leap day is the last day of
    // its counted year and needs no special case.
    y -= m <= 2;
    // Division truncates towards zero, so the 399 makes it round down for negative years and keeps
    // yoe within 0-399.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Days since 1 March: March gives 2 / 5 = 0, April 155 / 5 = 31, January 1532 / 5 = 306.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01 the counted year is 1969: era 4, yoe 369, doy 306, doe 135080, so 584388 +
    // 135080 - 719468 = 0.
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

void checkCalendar(uint32_t ntp, signed char hr, unsigned char min) {
    static const char kDays[] = "ThuFriSatSunMonTueWed";  // from 1970-01-01
    static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    unsigned char text[TIME_TEXT_SIZE];
    std::memset(text, 0x5A, sizeof text);
    SlDateTime_t f{};
    const uint32_t elapsed = NtpToLocalTime(ntp, hr, min, text, &f);

    require(f.sl_tm_mon >= 1 && f.sl_tm_mon <= 12, "month 1-12");
    require(f.sl_tm_day >= 1 && f.sl_tm_day <= 31, "day 1-31");
    require(f.sl_tm_hour < 24 && f.sl_tm_min < 60 && f.sl_tm_sec < 60, "time of day");
    require(f.sl_tm_year >= 2013 && f.sl_tm_year <= 2149, "year 2013-2149");
    const long long days = daysFromCivil(f.sl_tm_year, f.sl_tm_mon, f.sl_tm_day);
    const long long nextMonth = f.sl_tm_mon == 12 ? daysFromCivil(f.sl_tm_year + 1, 1, 1)
                                                  : daysFromCivil(f.sl_tm_year, f.sl_tm_mon + 1, 1);
    require(days < nextMonth, "a day of its month");

    const long long local = days * 86400 + f.sl_tm_hour * 3600 + f.sl_tm_min * 60 + f.sl_tm_sec;
    const long long utc = static_cast<long long>(ntp) + (ntp < NTP_SECONDS_2013 ? (1LL << 32) : 0) -
                          2208988800LL;
    // West of UTC the minutes go west too; a local time before 2013 is the next era's.
    long long want_local = utc + hr * 3600LL + (hr < 0 ? -min * 60LL : min * 60LL);
    if (want_local < 1356998400LL) want_local += 1LL << 32;
    require(local == want_local, "fields are the local time");
    require(elapsed == static_cast<uint32_t>(local - 1356998400LL), "seconds since 2013");

    char want[TIME_TEXT_SIZE];
    const long long wday = ((days % 7) + 7) % 7;
    std::snprintf(want, sizeof want, "%.3s %.3s %u %u:%u:%u %u", kDays + 3 * wday,
                  kMonths + 3 * (f.sl_tm_mon - 1), static_cast<unsigned>(f.sl_tm_day),
                  static_cast<unsigned>(f.sl_tm_hour), static_cast<unsigned>(f.sl_tm_min),
                  static_cast<unsigned>(f.sl_tm_sec), static_cast<unsigned>(f.sl_tm_year));
    require(std::memcmp(text, want, std::strlen(want) + 1) == 0, "text matches the fields");
    for (size_t i = std::strlen(want) + 1; i < sizeof text; ++i) {
        require(text[i] == 0x5A, "nothing written past the text");
    }
}

// Input: a family flag, the sender's 6 address bytes (port, address), the server's 4
// address bytes, our 8 originate bytes, then the datagram.
constexpr size_t kHeader = 19;

// The caller must pass at least kHeader bytes, or the range copied into reply would run backwards.
// The copy goes back to the caller so that it can inspect the very bytes that were judged.
SntpVerdict judge(const uint8_t *data, size_t size, uint32_t *seconds,
                  std::vector<unsigned char> *reply) {
    SlSockAddr_t sender{};
    // An even flag byte gives the sender another family, which checkReply expects to be refused.
    sender.sa_family = data[0] & 1 ? SL_AF_INET : 10;
    std::memcpy(sender.sa_data, data + 1, 6);
    // Exactly the received bytes on the heap, so that a read beyond them shows.
    reply->assign(data + kHeader, data + size);
    return JudgeSntpReply(reply->data(), static_cast<long>(reply->size()), &sender,
                          be32(data + 7), data + 11, seconds);
}

void checkReply(const uint8_t *data, size_t size) {
    if (size < kHeader) return;
    std::vector<unsigned char> reply;
    // A marker value, so that any write to seconds on a refused reply shows.
    uint32_t seconds = 0xDEADBEEF;
    if (judge(data, size, &seconds, &reply) != SNTP_REPLY_OK) {
        require(seconds == 0xDEADBEEF, "a refused reply yields no time");
        return;
    }
    const unsigned char *r = reply.data();
    // This has to come before the field checks, which read up to byte 47.
    require(reply.size() >= 48, "accepted replies have 48 bytes");
    require((data[0] & 1) && data[1] == 0 && data[2] == 123 && be32(data + 3) == be32(data + 7),
            "accepted replies come from the server's port 123");
    // From the low bits up, the first byte holds three bits of mode, three of version and two of
    // leap indicator.
    require((r[0] & 7) == 4 && ((r[0] >> 3) & 7) != 0 && (r[0] >> 6) != 3, "mode, version, leap");
    require(r[1] >= 1 && r[1] <= 15, "stratum 1-15");
    require(std::memcmp(r + 24, data + 11, 8) == 0, "originate is ours");
    static const unsigned char zero[8] = {};
    // Only all eight bytes being zero counts as unset, so zero seconds with a nonzero fraction
    // still pass.
    require(std::memcmp(r + 40, zero, 8) != 0, "transmit time set");
    require(seconds == be32(r + 40), "whole transmit seconds");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size >= 6) checkCalendar(be32(data), static_cast<signed char>(data[4]), data[5]);
    checkReply(data, size);
    return 0;
}

#ifndef DOORBELL_LIBFUZZER
// Without libFuzzer: replay the files given, then a fixed pseudo-random run whose
// inputs are half shaped like genuine answers, so that the accepting path is reached.
int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        FILE *f = std::fopen(argv[i], "rb");
        if (f == nullptr) {
            std::fprintf(stderr, "cannot open %s\n", argv[i]);
            return 2;
        }
        std::vector<uint8_t> bytes;
        for (int c; (c = std::fgetc(f)) != EOF;) bytes.push_back(static_cast<uint8_t>(c));
        std::fclose(f);
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    uint64_t s = 0x9E3779B97F4A7C15ULL;
    auto next = [&s] {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    };
    constexpr int kRounds = 50000;
    int accepted = 0;
    for (int round = 0; round < kRounds; ++round) {
        uint8_t in[kHeader + 64];
        for (auto &b : in) b = static_cast<uint8_t>(next());
        const size_t size = kHeader + next() % 65;
        if (round % 2 == 0) {  // a genuine answer, then perhaps one bit spoilt
            in[0] |= 1;
            in[1] = 0;
            in[2] = 123;
            std::memcpy(in + 3, in + 7, 4);
            in[kHeader] = static_cast<uint8_t>(0x1C | (next() % 3 == 0 ? next() & 0xC0 : 0));
            in[kHeader + 1] = static_cast<uint8_t>(1 + next() % 15);
            std::memcpy(in + kHeader + 24, in + 11, 8);
            if (next() % 4 == 0) in[next() % (kHeader + 48)] ^= static_cast<uint8_t>(1u << (next() % 8));
        }
        LLVMFuzzerTestOneInput(in, size);
        std::vector<unsigned char> reply;
        uint32_t seconds;
        accepted += judge(in, size, &seconds, &reply) == SNTP_REPLY_OK;
    }
    std::printf("replayed %d files and %d generated inputs, %d replies accepted\n", argc - 1,
                kRounds, accepted);
    return accepted > 0 ? 0 : 1;
}
#endif
