// Shared by the OS-layer tests: a clean OS layer, heap and fault table around each
// test, and an event log that only firmware contexts write (one CPU: no lock needed).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_faults.h"
#include "host_heap.h"
#include "host_os.h"
#include "os_layer.h"

class OsTest : public ::testing::Test {
protected:
    void SetUp() override { clean(); }
    void TearDown() override { clean(); }

    static void clean() {
        hostos::reset();  // before the heap, so OS objects give their charges back
        hostfaults::clear();
        hostheap::reset();
        log().clear();
    }

public:
    static std::vector<std::string> &log() {
        static std::vector<std::string> events;
        return events;
    }
    static void note(const std::string &e) { log().push_back(e); }
};

inline const signed char *task_name(const char *s) { return reinterpret_cast<const signed char *>(s); }
inline char *queue_name(const char *s) { return const_cast<char *>(s); }

using Events = std::vector<std::string>;
