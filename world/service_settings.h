// Run-time settings of the services, kept as one-line files in W/run so that `ctl` can
// change a running world; each service re-reads a file only when it was replaced.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace world {

enum class NtpMode { normal, silent, wrong_mode, kiss_o_death, leap3, wrong_origin, wrong_port, short_reply };

struct NtpClock {
    enum class Kind { real, fixed, offset };
    Kind kind = Kind::real;
    int64_t value = 0;  // NTP seconds for fixed, seconds ahead of real time for offset
};

enum class GatewayMode {
    normal,
    refuse,
    token_401,
    token_500,
    token_malformed,
    token_oversized,
    token_cut,
    token_huge,
    token_year,
    token_slash,
    token_quote,
    token_control,
    token_type_escape,
    token_close,
    token_drip,
    sms_reset,
    sms_400,
    sms_401,
    sms_500,
    sms_silent,
    sms_429,
    sms_503,
    sms_401_stale,
    sms_lost_answer,
    tls_other_ca,
    tls_wrong_name,
    tls_no_common_suite,
};

struct GatewaySetting {
    GatewayMode mode = GatewayMode::normal;
    size_t huge_bytes = 40000;  // body size of token-huge; larger than the device's heap
    // sms-429, sms-503: how long the gateway refuses, from its first SMS request in the
    // mode, and the Retry-After it gives; sms-500: how long it answers 500 (0: for ever).
    int64_t seconds = 0;
};

constexpr int64_t kDefaultRetryAfterSeconds = 5;

constexpr size_t kMinHugeBytes = 2000;

// Text forms, as ctl takes them and as the files hold them.
std::optional<NtpMode> parse_ntp_mode(std::string_view text);
std::string to_text(NtpMode mode);
std::optional<NtpClock> parse_ntp_clock(const std::vector<std::string> &words);
std::string to_text(const NtpClock &clock);
std::optional<GatewaySetting> parse_gateway_setting(const std::vector<std::string> &words);
std::string to_text(const GatewaySetting &setting);
std::vector<std::string> split_words(std::string_view text);

std::string ntp_mode_names();
std::string gateway_mode_names();

// A setting file watched by (inode, size, mtime): a stat per use, a read only on change.
// A missing file gives the default; an unreadable one keeps the last good value.
template <class T>
class WatchedSetting {
public:
    using Parser = std::function<std::optional<T>(std::string_view)>;
    WatchedSetting(std::filesystem::path path, T fallback, Parser parse)
        : path_(std::move(path)), value_(fallback), fallback_(fallback), parse_(std::move(parse)) {}

    T get() {
        struct stat st {};
        std::lock_guard lock(mutex_);
        if (::stat(path_.c_str(), &st) != 0) {
            seen_ = {};
            value_ = fallback_;
            return value_;
        }
        Stamp now{st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
        if (now != seen_) {
            seen_ = now;
            if (auto text = slurp(); text) {
                if (auto v = parse_(*text)) value_ = *v;
            }
        }
        return value_;
    }

private:
    struct Stamp {
        ino_t ino = 0;
        off_t size = -1;
        time_t sec = 0;
        long nsec = 0;
        bool operator==(const Stamp &) const = default;
    };
    std::optional<std::string> slurp() const;

    std::filesystem::path path_;
    std::mutex mutex_;
    Stamp seen_{};
    T value_;
    T fallback_;
    Parser parse_;
};

std::optional<std::string> read_small_file(const std::filesystem::path &path);

template <class T>
std::optional<std::string> WatchedSetting<T>::slurp() const {
    return read_small_file(path_);
}

}  // namespace world
