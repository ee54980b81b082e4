/*
 * Turns the services' settings from text into typed values and back, by way of two name tables,
 * and reads the small files that hold them. A file's text is split into words, the words are
 * parsed, and anything not fully understood gives nullopt, which lets a watched setting keep its
 * last good value. The to_text functions write forms that the parsers accept again.
 */
#include "service_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <sstream>

namespace world {

namespace {

struct NtpName {
    NtpMode mode;
    const char *name;
};
// Both directions search this table, so a mode missing here could not be set by name and would
// print as "normal".
constexpr NtpName kNtpNames[] = {
    {NtpMode::normal, "normal"},         {NtpMode::silent, "silent"},
    {NtpMode::wrong_mode, "wrong-mode"}, {NtpMode::kiss_o_death, "kiss-o-death"},
    {NtpMode::leap3, "leap3"},           {NtpMode::wrong_origin, "wrong-origin"},
    {NtpMode::wrong_port, "wrong-port"}, {NtpMode::short_reply, "short"},
};

struct GatewayName {
    GatewayMode mode;
    const char *name;
};
constexpr GatewayName kGatewayNames[] = {
    {GatewayMode::normal, "normal"},
    {GatewayMode::refuse, "refuse"},
    {GatewayMode::token_401, "token-401"},
    {GatewayMode::token_500, "token-500"},
    {GatewayMode::token_malformed, "token-malformed"},
    {GatewayMode::token_oversized, "token-oversized"},
    {GatewayMode::token_cut, "token-cut"},
    {GatewayMode::token_huge, "token-huge"},
    {GatewayMode::token_year, "token-year"},
    {GatewayMode::token_slash, "token-slash"},
    {GatewayMode::token_quote, "token-quote"},
    {GatewayMode::token_control, "token-control"},
    {GatewayMode::token_type_escape, "token-type-escape"},
    {GatewayMode::token_close, "token-close"},
    {GatewayMode::token_drip, "token-drip"},
    {GatewayMode::sms_reset, "sms-reset"},
    {GatewayMode::sms_400, "sms-400"},
    {GatewayMode::sms_401, "sms-401"},
    {GatewayMode::sms_500, "sms-500"},
    {GatewayMode::sms_silent, "sms-silent"},
    {GatewayMode::sms_429, "sms-429"},
    {GatewayMode::sms_503, "sms-503"},
    {GatewayMode::sms_401_stale, "sms-401-stale"},
    {GatewayMode::sms_lost_answer, "sms-lost-answer"},
    {GatewayMode::tls_other_ca, "tls-other-ca"},
    {GatewayMode::tls_wrong_name, "tls-wrong-name"},
    {GatewayMode::tls_no_common_suite, "tls-no-common-suite"},
};

// The whole text must be one decimal number: "12x" fails because parsing stops before the end, and
// a value beyond 64 bits fails through ec. The plus sign is removed first because from_chars does
// not take one.
std::optional<int64_t> to_int(std::string_view text) {
    int64_t v = 0;
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

}  // namespace

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::istringstream in{std::string(text)};
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

std::optional<NtpMode> parse_ntp_mode(std::string_view text) {
    // The apostrophe spelling and "kod" are accepted too; both are common.
    if (text == "kiss-o'-death" || text == "kod" || text == "kiss-of-death") return NtpMode::kiss_o_death;
    for (const auto &n : kNtpNames)
        if (text == n.name) return n.mode;
    return std::nullopt;
}

std::string to_text(NtpMode mode) {
    for (const auto &n : kNtpNames)
        if (n.mode == mode) return n.name;
    return "normal";
}

std::optional<NtpClock> parse_ntp_clock(const std::vector<std::string> &words) {
    if (words.size() == 1 && words[0] == "real") return NtpClock{};
    if (words.size() != 2) return std::nullopt;
    auto v = to_int(words[1]);
    if (!v) return std::nullopt;
    // NTP's seconds field has 32 bits, so 4294967295 is the last value accepted.
    if (words[0] == "fixed" && *v >= 0 && *v <= 0xFFFFFFFFLL) return NtpClock{NtpClock::Kind::fixed, *v};
    // A century either way is plenty and keeps the arithmetic far from overflow.
    if (words[0] == "offset" && *v > -3'200'000'000LL && *v < 3'200'000'000LL)
        return NtpClock{NtpClock::Kind::offset, *v};
    return std::nullopt;
}

std::string to_text(const NtpClock &clock) {
    switch (clock.kind) {
    case NtpClock::Kind::fixed: return "fixed " + std::to_string(clock.value);
    case NtpClock::Kind::offset: return "offset " + std::to_string(clock.value);
    case NtpClock::Kind::real: break;
    }
    return "real";
}

// The first word names the mode, the optional second is its number. "sms-503" alone gives 5
// seconds, "sms-429 60" gives 60, "sms-500" alone leaves 0 and so has no end, and "token-huge
// 1999" is refused as below kMinHugeBytes.
std::optional<GatewaySetting> parse_gateway_setting(const std::vector<std::string> &words) {
    if (words.empty() || words.size() > 2) return std::nullopt;
    GatewaySetting s;
    bool found = false;
    for (const auto &n : kGatewayNames)
        if (words[0] == n.name) {
            s.mode = n.mode;
            found = true;
        }
    if (!found) return std::nullopt;
    const bool timed = s.mode == GatewayMode::sms_429 || s.mode == GatewayMode::sms_503 || s.mode == GatewayMode::sms_500;
    if (s.mode == GatewayMode::sms_429 || s.mode == GatewayMode::sms_503) s.seconds = kDefaultRetryAfterSeconds;
    if (words.size() == 2) {
        auto v = to_int(words[1]);
        if (!v) return std::nullopt;
        if (timed) {
            // A day at most: past it a device gives up anyway.
            if (*v < 1 || *v > 86400) return std::nullopt;
            s.seconds = *v;
            return s;
        }
        // Only token-huge gets past this test; a number after a mode that takes none refuses the
        // whole setting instead of being ignored.
        if (s.mode != GatewayMode::token_huge || *v < static_cast<int64_t>(kMinHugeBytes) || *v > 16'000'000)
            return std::nullopt;
        s.huge_bytes = static_cast<size_t>(*v);
    }
    return s;
}

std::string to_text(const GatewaySetting &setting) {
    for (const auto &n : kGatewayNames)
        if (n.mode == setting.mode) {
            std::string t = n.name;
            if (setting.mode == GatewayMode::token_huge) t += " " + std::to_string(setting.huge_bytes);
            // Only the timed modes ever parse to a non-zero value, so other modes print as the
            // bare name.
            if (setting.seconds > 0) t += " " + std::to_string(setting.seconds);
            return t;
        }
    return "normal";
}

std::string ntp_mode_names() {
    std::string s;
    for (const auto &n : kNtpNames) s += std::string(s.empty() ? "" : ", ") + n.name;
    return s;
}

std::string gateway_mode_names() {
    std::string s;
    for (const auto &n : kGatewayNames) s += std::string(s.empty() ? "" : ", ") + n.name;
    return s;
}

// Makes one read of at most 256 bytes, ample for a one-line setting; what lies beyond is not
// returned. An empty file gives an empty string, not nullopt, and leaves the refusal to the
// parser.
std::optional<std::string> read_small_file(const std::filesystem::path &path) {
    // Non-blocking and regular files only: a FIFO in a setting's place must not hold a service.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st{};
    std::string text(256, '\0');
    ssize_t n = -1;
    // Checked on the open descriptor, so the answer is about the very file that is read, even if
    // the path is replaced meanwhile.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // A signal can interrupt the read before any byte arrives; that is no failure, so it is
        // tried again.
        do n = ::read(fd, text.data(), text.size());
        while (n < 0 && errno == EINTR);
    }
    ::close(fd);
    if (n < 0) return std::nullopt;
    text.resize(static_cast<size_t>(n));
    return text;
}

}  // namespace world
