// The platform's fault table.
#include "os_fixture.h"

namespace {

class Faults : public OsTest {};

// With a count of 2, only the second of the first three calls fails. Adding the same name again
// replaces the entry, so the fourth fails with -9. The call counter runs on across both, hence 4.
TEST_F(Faults, EveryCallOrTheNthOnly) {
    hostfaults::add("op", -7, 2);
    long st = 0;
    EXPECT_FALSE(hostfaults::hit("op", &st));
    EXPECT_TRUE(hostfaults::hit("op", &st));
    EXPECT_EQ(st, -7);
    EXPECT_FALSE(hostfaults::hit("op", &st));
    hostfaults::add("op", -9);
    EXPECT_TRUE(hostfaults::hit("op", &st));
    EXPECT_EQ(st, -9);
    EXPECT_EQ(hostfaults::calls("op"), 4u);
    hostfaults::remove("op");
    EXPECT_FALSE(hostfaults::hit("op", &st));
}

// The form is name=status, optionally followed by @n, where n counts calls from 1.
TEST_F(Faults, TextForm) {
    struct Case {
        const char *text;
        bool ok;
    } cases[] = {
        {"osi_MsgQCreate=-2", true}, {"sl_Connect=-1@3", true}, {"=-2", false},          {"op", false},
        {"op=", false},              {"op=x", false},           {"op=-1@0", false},      {"op=-1@", false},
        {"op=-1@2x", false},         {"op=-1@-3", false},       {"op=5@1000000", true},
    };
    for (const Case &c : cases) {
        std::string error;
        EXPECT_EQ(hostfaults::add_from_text(c.text, &error), c.ok) << c.text;
        // The error text must be filled exactly when the entry is refused.
        EXPECT_EQ(error.empty(), c.ok) << c.text << ": " << error;
    }
    long st = 0;
    // Accepted entries are live at once, and without @n the very first call fails.
    EXPECT_TRUE(hostfaults::hit("osi_MsgQCreate", &st));
    EXPECT_EQ(st, -2);
}

}  // namespace
