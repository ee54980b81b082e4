/*
 * Turns the console text of the door bell image into a small status record. Bytes enter through
 * feed, which cuts them into lines; line then compares the opening words with the firmware's
 * messages and updates the phase, step and result fields, and json hands out a snapshot of them.
 * The order of the tests in line matters, because the first match returns, and the messages about
 * time, token and SMS count only between the button's start and end lines. Nothing here takes a
 * lock, so feed, reset and json must not run at the same time on one object.
 */
#include "board_state.h"

#include "service_log.h"

namespace world {

namespace {

// A console line longer than this is taken as it is, so a peer cannot grow it for ever.
constexpr size_t kMaxLine = 4096;

bool starts(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The text between prefix and the first of the stop characters, trimmed of blanks.
std::string field(std::string_view text, std::string_view prefix, std::string_view stops) {
    size_t at = text.find(prefix);
    if (at == std::string_view::npos) return "";
    std::string_view rest = text.substr(at + prefix.size());
    // With no stop characters find_first_of returns npos, so the whole rest of the line is kept.
    rest = rest.substr(0, rest.find_first_of(stops));
    size_t b = rest.find_first_not_of(' '), e = rest.find_last_not_of(' ');
    return b == std::string_view::npos ? "" : std::string(rest.substr(b, e - b + 1));
}

// The firmware's own failure lines, by how they begin: text that a peer put in a line
// (a header value, a JSON member) cannot make one.
bool failure_line(std::string_view l) {
    for (std::string_view w : {"Error [", "Failed", "Could not", "Did not", "Unable", "Mismatch", "Invalid",
                               "File not found", "Connection terminated", "Connection to server failed",
                               "DNS lookup failed", "Server Get Time failed", "Access token over",
                               "expires_in over", "Wrong filter id", "[WLAN ERROR]", "[SOCK ERROR]"})
        if (starts(l, w)) return true;
    return false;
}

}  // namespace

void RunState::feed(std::string_view bytes) {
    for (char c : bytes) {
        if (c == '\r' || c == '\n') {
            // CR LF ends one line only: the LF finds partial_ empty. Blank lines therefore never
            // reach line, and a pending time line waits for the next line with text.
            if (!partial_.empty()) line(partial_);
            partial_.clear();
        } else {
            partial_.push_back(c);
            if (partial_.size() >= kMaxLine) {
                line(partial_);
                partial_.clear();
            }
        }
    }
}

void RunState::reset() { *this = RunState(); }

void RunState::line(std::string_view l) {
    // This test stands first because the line after "Response from server: " is the time whatever
    // it says, even if it looks like another message.
    if (time_line_next_) {
        time_line_next_ = false;
        time_ = printable(l);
        return;
    }
    if (starts(l, "Host Driver Version")) {
        // A new start of the image on the same console.
        const unsigned runs = runs_;
        // feed passes a view of partial_, which reset empties, so l must not be read after this
        // call.
        reset();
        runs_ = runs;
        phase_ = "starting";
        return;
    }
    if (starts(l, "[WLAN EVENT] STA Connected to the AP:")) {
        connection_ = "associated with " + printable(field(l, "Connected to the AP:", ","));
        return;
    }
    if (starts(l, "[NETAPP EVENT] IP Acquired:")) {
        address_ = printable(field(l, "IP=", " ,"));
        connection_ += ", IP " + address_;
        return;
    }
    if (starts(l, "[WLAN EVENT]Device disconnected") || starts(l, "[WLAN ERROR]Device disconnected")) {
        connection_ = "disconnected";
        last_error_ = printable(l);
        return;
    }
    if (starts(l, "Connected to the AP: ")) {
        connection_ = "joined " + printable(field(l, "Connected to the AP: ", "")) +
                      (address_.empty() ? "" : ", IP " + address_);
        phase_ = "idle";
        return;
    }
    if (l == "******** Button Pressed Start ********") {
        phase_ = "running";
        step_ = "time";
        token_.clear();
        sms_.clear();
        last_error_.clear();
        time_retries_ = 0;
        post_failed_ = false;
        return;
    }
    if (l == "******** Button Pressed End ********") {
        ++runs_;
        phase_ = "idle";
        // No success line is matched for the POST, so a run that got past the connection counts as
        // posted unless a POST failure was seen. In step "gateway" the text set by a failed
        // connection stays.
        if (step_ == "sms" || step_ == "token") sms_ = post_failed_ ? "failed" : "posted";
        if (token_ == "requested") token_ = "none in the answer";
        step_.clear();
        return;
    }
    if (phase_ != "running") {
        if (failure_line(l)) last_error_ = printable(l);
        return;
    }
    if (starts(l, "Failed to get time from SNTP server. Retrying.")) {
        ++time_retries_;
        last_error_ = printable(l);
        return;
    }
    if (starts(l, "Response from server: ")) {
        time_line_next_ = true;
        return;
    }
    if (starts(l, "Server Get Time Successful")) {
        step_ = "gateway";
        return;
    }
    if (starts(l, "Connection to server created successfully")) {
        step_ = "token";
        token_ = "requested";
        return;
    }
    if (starts(l, "ConnectHTTPServer Failed.")) {
        sms_ = "not sent (no connection)";
        last_error_ = printable(l);
        // Going back to "gateway" keeps the end of the run from replacing this SMS result with
        // "posted".
        step_ = "gateway";
        return;
    }
    if (starts(l, "access_token: ")) {
        token_ = "received, " + printable(l.substr(14));
        step_ = "sms";
        return;
    }
    if (starts(l, "HTTP GET failed.")) {
        token_ = "failed";
        step_ = "sms";
        last_error_ = printable(l);
        return;
    }
    if (starts(l, "HTTP POST failed.")) {
        post_failed_ = true;
        last_error_ = printable(l);
        return;
    }
    if (failure_line(l)) last_error_ = printable(l);
}

nlohmann::ordered_json RunState::json() const {
    nlohmann::ordered_json j;
    j["phase"] = phase_;
    j["step"] = step_;
    j["connection"] = connection_;
    j["time"] = time_;
    j["token"] = token_;
    j["sms"] = sms_;
    j["runs"] = runs_;
    j["time_retries"] = time_retries_;
    j["last_error"] = last_error_;
    return j;
}

}  // namespace world
