// One output stream of a child process (its console or its standard error), read on a
// thread of its own so that the child never blocks on it, with bounded waits on what
// it has written.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace image_runner {

class Stream {
public:
    // Reads fd (and closes it at the end). filler: a non-blocking descriptor of the same
    // pipe's write end, for stall_at_line; -1 when the stream is never stalled.
    explicit Stream(int fd, int filler = -1);
    ~Stream();
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    std::string text() const;
    size_t size() const;
    // After the writer is gone: reads to the end of the stream; text() stays.
    void finish();

    // Every wait below ends at its timeout, or once the stream has ended without it.
    // Waits until pred(text()) holds; false after the timeout (or the end).
    bool wait_until(const std::function<bool(const std::string &)> &pred, std::chrono::milliseconds timeout) const;
    // Waits until text() holds at least n bytes; false after the timeout (or the end).
    bool wait_size(size_t n, std::chrono::milliseconds timeout) const;
    // Waits until a complete line at or after byte `from` matches `pattern`
    // (console_match::line_matches); the offset just past that line, or npos.
    size_t wait_line(const std::string &pattern, size_t from, std::chrono::milliseconds timeout) const;
    // Waits until `pattern` matches n lines at or after `from`; false after the timeout.
    bool wait_lines(const std::string &pattern, size_t n, size_t from, std::chrono::milliseconds timeout) const;
    size_t count_lines(const std::string &pattern, size_t from = 0) const;
    // Calls f once, on the reading thread, as soon as a whole line at or after `from`
    // matches `pattern`: quicker than any waiter could act on it.
    void on_line(const std::string &pattern, size_t from, std::function<void()> f) const;

    // Holds the writer at its next write after a line at or after `from` matches: the
    // reading thread fills the (one-page) pipe at once and stops reading until release().
    // The fill never reaches text(); stall_offset() tells how much the writer had written
    // before it.
    void stall_at_line(const std::string &pattern, size_t from) const;
    bool wait_stalled(std::chrono::milliseconds timeout) const;
    void release() const;
    // The offset in text() where the stall began, once the reader is past it; npos before.
    size_t wait_stall_offset(std::chrono::milliseconds timeout) const;

private:
    void pump();
    size_t find_line_locked(const std::string &pattern, size_t from, size_t *found) const;
    std::function<void()> take_hook_locked() const;

    void fill() const;

    int fd_;
    int filler_;
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::string text_;
    bool closed_ = false;
    mutable bool stalled_ = false;
    mutable bool filled_ = false;
    mutable size_t stall_offset_ = std::string::npos;
    mutable std::string hook_pattern_;
    mutable size_t hook_from_ = 0;
    mutable std::function<void()> hook_;
    std::thread reader_;
};

}  // namespace image_runner
