// The state of the door bell's run as its console tells it: joined or not, idle or in
// a run and at which step, the last time line, the token and the SMS of the run.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace world {

class RunState {
public:
    // Console bytes as they come; a line ends at CR or LF, so pieces may split anywhere.
    void feed(std::string_view bytes);
    // A new console (the file was truncated or replaced): back to the start.
    void reset();
    nlohmann::ordered_json json() const;

private:
    void line(std::string_view text);

    std::string partial_;
    std::string phase_ = "starting";  // starting, idle, running
    std::string step_;                // in a run: time, gateway, token, sms
    std::string connection_ = "not joined";
    std::string address_;
    std::string time_;
    std::string token_;
    std::string sms_;
    std::string last_error_;
    unsigned runs_ = 0;
    unsigned time_retries_ = 0;
    bool time_line_next_ = false;
    bool post_failed_ = false;
};

}  // namespace world
