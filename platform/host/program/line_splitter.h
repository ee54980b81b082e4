// Cuts a byte stream into lines of a bounded length, wherever the reads split it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hostprogram {

class LineSplitter {
public:
    explicit LineSplitter(size_t max_line) : max_(max_line) {}

    // Calls line(text) for each whole line (without its newline) and too_long() once for
    // each line longer than the bound; such a line is dropped up to and including its
    // newline, so no part of it is ever taken as a line of its own.
    template <typename Line, typename TooLong>
    void feed(std::string_view bytes, Line &&line, TooLong &&too_long) {
        while (!bytes.empty()) {
            size_t nl = bytes.find('\n');
            std::string_view piece = bytes.substr(0, nl);
            if (!discarding_) {
                if (pending_.size() + piece.size() > max_) {
                    pending_.clear();
                    discarding_ = true;
                    too_long();
                } else {
                    pending_.append(piece);
                }
            }
            if (nl == std::string_view::npos) return;
            if (!discarding_) line(std::string_view(pending_));
            pending_.clear();
            discarding_ = false;
            bytes.remove_prefix(nl + 1);
        }
    }

private:
    size_t max_;
    std::string pending_;
    bool discarding_ = false;
};

}  // namespace hostprogram
