// The console routine: a text of any length is printed whole; an exhausted heap prints
// nothing; a refused larger buffer prints the re-allocation line and the cut text.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "console.h"
#include "host_console.h"
#include "host_heap.h"

namespace {

std::string text(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
    return s;
}

const std::string kRealloc = "Could not reallocate memory\n\r";

struct Case {
    const char *name;
    std::function<void()> heap;  // how the heap is left before the call
    size_t length;
    std::string printed;
    int result;
};

TEST(Report, PrintsWholeOrFailsInOrder) {
    const Case cases[] = {
        {"fits the first buffer", [] {}, 255, text(255), 255},
        {"one past the first buffer", [] {}, 256, text(256), 256},
        {"grows twice", [] {}, 1000, text(1000), 1000},
        {"grows to 8 KiB", [] {}, 5000, text(5000), 5000},
        {"heap exhausted", [] { hostheap::reserve(hostheap::largest_free()); }, 300, "", -1},
        {"second buffer refused", [] { hostheap::refuse_from(512); }, 300, kRealloc + text(255), -1},
        {"third buffer refused", [] { hostheap::refuse_from(1024); }, 600, kRealloc + text(511), -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hostheap::reset();
        c.heap();
        size_t before = hostheap::in_use();
        hostconsole::capture(true);
        std::string t = text(c.length);
        int rc = Report("%s", t.c_str());
        std::string out = hostconsole::take();
        hostconsole::capture(false);
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(out, c.printed);
        EXPECT_EQ(hostheap::in_use(), before) << "the buffer went back to the heap";
        hostheap::refuse_from(0);
        hostheap::reserve(0);
    }
    hostheap::reset();
}

}  // namespace
