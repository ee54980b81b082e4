// Network time end to end: the world's NTP responder on a fixed clock, one press per
// instant, and what the device shows and keeps: the console's time line and the
// network processor's clock in the state directory.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bell.h"
#include "doorbell_settings.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using e2e::Bell;
using e2e::visible;

constexpr int64_t kNtpToUnix = 2208988800LL;  // seconds from 1900 to 1970
constexpr int64_t kLocalOffset = SETTING_LOCAL_OFFSET_S;

// The NTP seconds (era 0) at which the device's local time reads this civil instant.
int64_t ntp_at_local(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    const sys_seconds local = sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
    return local.time_since_epoch().count() - kLocalOffset + kNtpToUnix;
}

// What the device should show and store for NTP seconds `ntp`, from the standard
// library's civil calendar: the console's text (no leading zeros) and the stored clock.
struct Local {
    std::string console, stored;
};
Local local_of(int64_t ntp) {
    static const char *days_of_week[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const sys_seconds t{seconds{ntp - kNtpToUnix + kLocalOffset}};
    const sys_days day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> hms{t - day};
    const int y = static_cast<int>(ymd.year());
    const unsigned m = static_cast<unsigned>(ymd.month()), d = static_cast<unsigned>(ymd.day());
    const long h = hms.hours().count(), mi = hms.minutes().count(), s = hms.seconds().count();
    Local out;
    out.console = std::string(days_of_week[weekday{day}.c_encoding()]) + " " + months[m - 1] + " " +
                  std::to_string(d) + " " + std::to_string(h) + ":" + std::to_string(mi) + ":" +
                  std::to_string(s) + " " + std::to_string(y);
    char iso[48];  // room for the widest values of the fields' types, not just real dates
    std::snprintf(iso, sizeof iso, "%04d-%02u-%02uT%02ld:%02ld:%02ld", y, m, d, h, mi, s);
    out.stored = iso;
    return out;
}

std::string stored_clock(const world_fixture::World &world) {
    std::ifstream in(world.device_dir() / "netproc.json");
    nlohmann::json j = nlohmann::json::parse(in);
    return j.contains("clock") ? j["clock"]["set"].get<std::string>() : "";
}

struct Instant {
    const char *what;
    int64_t ntp;
};

TEST(NetworkTime, TheResponderSetsTheDeviceClock) {
    const int64_t now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count() + kNtpToUnix;
    const Instant instants[] = {
        {"a summer afternoon in 2024", 3927409445LL},
        {"the last second of a year", ntp_at_local(2013, 12, 31, 23, 59, 59)},
        {"the first second of the next", ntp_at_local(2014, 1, 1, 0, 0, 0)},
        {"a leap day", ntp_at_local(2016, 2, 29, 7, 30, 0)},
        // Either side of a midnight UTC: a zone behind UTC shows the earlier date after
        // it, one ahead shows the later date before it.
        {"half an hour before midnight UTC", 3927483000LL},  // 2024-06-15 23:30:00 UTC
        {"half an hour after midnight UTC", 3927486600LL},   // 2024-06-16 00:30:00 UTC
        {"now", now},
    };
    // One worked value as a literal, so the oracle itself is pinned down too.
    ASSERT_EQ(local_of(3927409445LL + 36000 - kLocalOffset).console, "Sat Jun 15 13:4:5 2024");

    Bell bell;
    ASSERT_TRUE(bell.joined());
    size_t run = 0;
    for (const Instant &i : instants) {
        SCOPED_TRACE(i.what);
        const Local expected = local_of(i.ntp);
        bell.world.ctl_ok({"ntp-clock", "fixed", std::to_string(i.ntp)});
        ASSERT_TRUE(bell.press_and_finish("s2", ++run));
        const std::string line = "Response from server: " SETTING_NTP_SERVER "\n\r" + expected.console +
                                 "\n\rServer Get Time Successful - RTC Updated\n\n\r";
        EXPECT_EQ(e2e::count(bell.image->console(), line), 1u) << visible(line);
        // The clock is kept by a background writer: read the file once it is on disk.
        ASSERT_TRUE(bell.settings_on_disk());
        EXPECT_EQ(stored_clock(bell.world), expected.stored);
    }
}

// Debian's libfaketime, for the host's wall clock moved under the image alone.
constexpr char kFaketime[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// The network processor judges the gateway's certificate (valid 2000 to 2099) by the
// device's clock, which the run sets from SNTP, never by the host's wall clock.
TEST(NetworkTime, CertificatesAreJudgedByTheDevicesClockNotTheHosts) {
    if (!std::filesystem::exists(kFaketime)) GTEST_SKIP() << "faketime is not installed (scripts/install-deps.sh)";
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer's runtime must be the first library loaded: no libfaketime before it";
#endif
    // AddressSanitizer accepts a library preloaded before its runtime when told so.
    const char *asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options =
        std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
    for (const char *offset : {"-30y", "+80y"}) {
        SCOPED_TRACE(std::string("the host's wall clock at ") + offset);
        e2e::BellOptions options;
        options.image_env = {std::string("LD_PRELOAD=") + kFaketime, std::string("FAKETIME=") + offset,
                             "FAKETIME_DONT_FAKE_MONOTONIC=1", asan_options};
        Bell bell(options);
        ASSERT_TRUE(bell.joined());
        ASSERT_TRUE(bell.press_and_finish("s2", 1));
        EXPECT_EQ(e2e::count(bell.image->console(), "SMS accepted, HTTP Status 201"), 1u)
            << visible(bell.image->console()) << "\nstderr:\n" << bell.image->errors();
        EXPECT_TRUE(bell.world.wait_messages(1));
    }
}

TEST(NetworkTime, ACertificateOutsideItsValidityByTheDevicesClockIsRefusedWithItsReason) {
    Bell bell;
    ASSERT_TRUE(bell.joined());
    // NTP era 1 (past 2036): the device's local clock at the start of 2101, whatever the
    // build's offset from UTC (a zone behind UTC is still in 2100 at 2101's first UTC hours).
    const int64_t after = ntp_at_local(2101, 1, 1, 0, 0, 0) - (int64_t{1} << 32);
    bell.world.ctl_ok({"ntp-clock", "fixed", std::to_string(after)});
    ASSERT_TRUE(bell.press_and_finish("s2", 1));
    const std::string console = bell.image->console();
    EXPECT_EQ(e2e::count(console, "Connection to server failed. error(-102)\n\r"), 1u) << visible(console);
    const std::string why = "refused: its certificate (" SETTING_GATEWAY_HOST ") expired on 2099-12-31 23:59:59; "
                            "the device's clock says 2101-01-01 ";
    EXPECT_NE(bell.image->errors().find(why), std::string::npos) << bell.image->errors();
    EXPECT_TRUE(bell.world.messages().empty());

    // The device's clock back in the certificate's years: delivered.
    bell.world.ctl_ok({"ntp-clock", "fixed", "3927409445"});
    ASSERT_TRUE(bell.press_and_finish("s2", 2));
    EXPECT_TRUE(bell.world.wait_messages(1));
}

}  // namespace
