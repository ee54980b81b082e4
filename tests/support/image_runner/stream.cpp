/*
 * Copies a child's pipe into one growing text on a reader thread and wakes the waiters after each
 * read; they check the shared state again until it fits, the pipe ends or the time is up. A hook
 * set by on_line() runs once, outside the lock, when a whole line matches. stall_at_line() uses it
 * to fill the pipe with zero bytes and pause the reader, which later takes the first zero as the
 * mark of where the stall began. The writer must be gone before finish() or the destructor, since
 * both wait for the end of the pipe.
 */
#include "stream.h"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "console_match.h"

namespace image_runner {

// The thread starts here, so reader_ has to stay the last member: the lock, flags and text must
// exist before pump() uses them.
Stream::Stream(int fd, int filler) : fd_(fd), filler_(filler), reader_([this] { pump(); }) {}

Stream::~Stream() {
    finish();
    ::close(fd_);
}

// A second call changes nothing, as filler_ is then -1 and the reader already joined, so the
// destructor may follow an explicit finish().
void Stream::finish() {
    // The child is gone by now; with the stall released and our own write end closed the
    // reader sees the end of the pipe.
    release();
    if (filler_ >= 0) ::close(filler_);
    filler_ = -1;
    if (reader_.joinable()) reader_.join();
}

void Stream::pump() {
    char buf[4096];
    for (;;) {
        {
            std::unique_lock<std::mutex> l(m_);
            // A stalled reader sleeps here without reading, which keeps the pipe full and the
            // child blocked in its write.
            cv_.wait(l, [this] { return !stalled_; });
        }
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> g(m_);
            // An error ends the stream just as its end does. The hook is dropped because no
            // further line can come, and the waiters are woken so that they need not sit out their
            // timeouts.
            if (n <= 0) {
                closed_ = true;
                hook_ = nullptr;
                cv_.notify_all();
                return;
            }
            for (ssize_t i = 0; i < n; ++i) {
                // With "ab\n", zeros and then "cd", the text becomes "ab\ncd" and the stall offset
                // 3. Later zeros are dropped without moving it.
                if (buf[i] != '\0') {
                    text_.push_back(buf[i]);
                } else if (stall_offset_ == std::string::npos) {
                    stall_offset_ = text_.size();  // the fill: the writer had written this much
                }
            }
            hook = take_hook_locked();
            cv_.notify_all();
        }
        // Called without the lock, because the stall hook takes m_ itself and would otherwise
        // block on its own thread.
        if (hook) hook();
    }
}

void Stream::fill() const {
    // Writes of at most a page to a pipe go in whole or not at all: halve until it is full.
    static const char zeros[4096] = {};
    // With 3996 bytes free the writes are 2048, 1024, 512, 256, 128, 16, 8 and 4. The filler must
    // be non-blocking, or the first write that does not fit would hang.
    for (size_t chunk = sizeof zeros; chunk > 0; chunk /= 2) {
        while (::write(filler_, zeros, chunk) == static_cast<ssize_t>(chunk)) {
        }
    }
}

void Stream::stall_at_line(const std::string &pattern, size_t from) const {
    if (filler_ < 0) throw std::runtime_error("this stream cannot stall its writer");
    on_line(pattern, from, [this] {
        // The pipe is filled before the flags are set, so wait_stalled() cannot report a stall too
        // early.
        fill();
        std::lock_guard<std::mutex> g(m_);
        stalled_ = filled_ = true;
        cv_.notify_all();
    });
}

// release() leaves filled_ set: true means that a stall has begun, not that it still holds.
bool Stream::wait_stalled(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, timeout, [this] { return filled_ || closed_; }) && filled_;
}

void Stream::release() const {
    std::lock_guard<std::mutex> g(m_);
    stalled_ = false;
    cv_.notify_all();
}

// A held reader cannot reach the zeros, so release() comes first. At the timeout or the end
// without a stall the result is npos.
size_t Stream::wait_stall_offset(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait_for(l, timeout, [this] { return stall_offset_ != std::string::npos || closed_; });
    return stall_offset_;
}

// Needs m_ held. The swap empties hook_, which is what makes it run only once.
std::function<void()> Stream::take_hook_locked() const {
    if (!hook_) return nullptr;
    size_t found = 0;
    if (find_line_locked(hook_pattern_, hook_from_, &found) == std::string::npos) {
        // Only whole lines are looked at; start the next look at the last one.
        size_t last = text_.rfind('\n');
        if (last != std::string::npos && last + 1 > hook_from_) hook_from_ = last + 1;
        return nullptr;
    }
    std::function<void()> f;
    f.swap(hook_);
    return f;
}

// There is one hook, and a new one replaces it. When the line is already in the text, f runs on
// the calling thread before this returns.
void Stream::on_line(const std::string &pattern, size_t from, std::function<void()> f) const {
    std::function<void()> now;
    {
        std::lock_guard<std::mutex> g(m_);
        hook_pattern_ = pattern;
        hook_from_ = from;
        hook_ = std::move(f);
        now = take_hook_locked();
    }
    if (now) now();
}

std::string Stream::text() const {
    std::lock_guard<std::mutex> g(m_);
    return text_;
}

size_t Stream::size() const {
    std::lock_guard<std::mutex> g(m_);
    return text_.size();
}

// Needs m_ held. Gives the offset past the first match but goes on to the last whole line, so that
// *found counts all matches.
size_t Stream::find_line_locked(const std::string &pattern, size_t from, size_t *found) const {
    size_t start = from;
    *found = 0;
    size_t first = std::string::npos;
    while (start < text_.size()) {
        size_t nl = text_.find('\n', start);
        if (nl == std::string::npos) break;  // not a whole line yet
        if (console_match::line_matches(pattern, console_match::normalised(text_.substr(start, nl - start)))) {
            if (first == std::string::npos) first = nl + 1;
            ++*found;
        }
        start = nl + 1;
    }
    return first;
}

bool Stream::wait_until(const std::function<bool(const std::string &)> &pred,
                        std::chrono::milliseconds timeout) const {
    // pred runs with m_ held, so it must not call this stream's own methods. It is asked once more
    // at the end because closed_ alone also ends the wait.
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, timeout, [&] { return pred(text_) || closed_; }) && pred(text_);
}

bool Stream::wait_size(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, timeout, [&] { return text_.size() >= n || closed_; }) && text_.size() >= n;
}

size_t Stream::wait_line(const std::string &pattern, size_t from, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> l(m_);
    size_t at = std::string::npos;
    size_t found = 0;
    // wait_for() checks the condition a last time at the timeout, so `at` holds the result of the
    // latest look.
    cv_.wait_for(l, timeout, [&] {
        at = find_line_locked(pattern, from, &found);
        return at != std::string::npos || closed_;
    });
    return at;
}

bool Stream::wait_lines(const std::string &pattern, size_t n, size_t from, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> l(m_);
    size_t found = 0;
    return cv_.wait_for(l, timeout, [&] {
        find_line_locked(pattern, from, &found);
        return found >= n || closed_;
    }) && found >= n;
}

size_t Stream::count_lines(const std::string &pattern, size_t from) const {
    std::lock_guard<std::mutex> g(m_);
    size_t found = 0;
    find_line_locked(pattern, from, &found);
    return found;
}

}  // namespace image_runner
