// The button driver's arming states: one callback per arming whatever the bounce,
// nothing from edges that came before arming or while disarmed, and the order in
// which the two buttons are set up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "buttons.h"
#include "fake_interrupts.h"
#include "host_board.h"

namespace {

unsigned g_callbacks = 0;
void callback() { ++g_callbacks; }

// Each value stands for one call in the switch of ArmingStates. No step ends a Defer: Deliver runs
// what is waiting but leaves deferral on, so a later Press in the same row needs its own Deliver.
// SetUp switches deferral off before the next row.
enum class Op { Init, InitS3Only, Press, Enable, Disable, Defer, Deliver, Expect };

struct Step {
    Op op;
    unsigned arg = 0;    // switch mask, or the expected callback count
    unsigned edges = 1;  // Press only
};

struct Case {
    const char *name;
    std::vector<Step> steps;
};

constexpr unsigned kBoth = SW2 | SW3;

class Buttons : public ::testing::Test {
protected:
    // Besides running before each test, this is called by hand for each row of two of the tables,
    // so what one row leaves behind must be put back here. g_queueRoom is not, and the test that
    // uses it sets it per row.
    void SetUp() override {
        fakeirq::reset();
        hostboard::reset_buttons();
        g_callbacks = 0;
    }
};

TEST_F(Buttons, ArmingStates) {
    // In the row where a re-arm comes before the interrupt, the first press is queued, the re-arm
    // follows, and Deliver still brings the count to 1. That callback disarms S2, so the second
    // press adds nothing; only after the next Enable does a press bring the count to 2.
    const Case cases[] = {
        {"press before arming: nothing, and nothing after arming either",
         {{Op::Press, SW2}, {Op::Press, SW3, 3}, {Op::Init}, {Op::Expect, 0}, {Op::Deliver}, {Op::Expect, 0}}},
        {"a bouncing press: one callback",
         {{Op::Init}, {Op::Press, SW2, 8}, {Op::Expect, 1}}},
        {"a bouncing press while the interrupt waits for the CPU: one callback",
         {{Op::Init}, {Op::Defer}, {Op::Press, SW2, 8}, {Op::Expect, 0}, {Op::Deliver}, {Op::Expect, 1}}},
        {"a press while disarmed: nothing, and forgotten at re-arm",
         {{Op::Init}, {Op::Press, SW2}, {Op::Expect, 1}, {Op::Press, SW2, 3}, {Op::Expect, 1},
          {Op::Enable, SW2}, {Op::Expect, 1}, {Op::Press, SW2}, {Op::Expect, 2}}},
        {"an edge that found the button armed still fires when a re-arm comes before its interrupt",
         {{Op::Init}, {Op::Defer}, {Op::Press, SW2}, {Op::Enable, SW2}, {Op::Deliver}, {Op::Expect, 1},
          {Op::Press, SW2}, {Op::Deliver}, {Op::Expect, 1}, {Op::Enable, SW2}, {Op::Press, SW2},
          {Op::Deliver}, {Op::Expect, 2}}},
        {"an edge latched while disarmed is forgotten by a re-arm with its interrupt deferred",
         {{Op::Init}, {Op::Press, SW2}, {Op::Expect, 1}, {Op::Defer}, {Op::Press, SW2}, {Op::Enable, SW2},
          {Op::Deliver}, {Op::Expect, 1}}},
        {"S3 firing leaves S2 armed, and S3 stays disarmed",
         {{Op::Init}, {Op::Press, SW3}, {Op::Expect, 1}, {Op::Press, SW2}, {Op::Expect, 2},
          {Op::Press, SW3}, {Op::Press, SW2}, {Op::Expect, 2}}},
        {"re-arming S2 alone leaves S3 disarmed",
         {{Op::Init}, {Op::Press, kBoth}, {Op::Expect, 2}, {Op::Enable, SW2}, {Op::Press, kBoth},
          {Op::Expect, 3}, {Op::Enable, kBoth}, {Op::Press, kBoth}, {Op::Expect, 5}}},
        {"disabled: nothing until enabled, and the edge meanwhile is forgotten",
         {{Op::Init}, {Op::Disable, SW2}, {Op::Press, SW2}, {Op::Enable, SW2}, {Op::Expect, 0},
          {Op::Press, SW2}, {Op::Expect, 1}}},
        {"only S3 given a handler: S2 stays unarmed",
         {{Op::InitS3Only}, {Op::Press, SW2}, {Op::Expect, 0}, {Op::Press, SW3}, {Op::Expect, 1}}},
        {"enabled without a handler: no jump to nothing",
         {{Op::Enable, kBoth}, {Op::Press, kBoth}, {Op::Deliver}, {Op::Expect, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        int index = 0;
        for (const Step &s : c.steps) {
            ++index;
            switch (s.op) {
                case Op::Init: Button_IF_Init(callback, callback); break;
                case Op::InitS3Only: Button_IF_Init(nullptr, callback); break;
                case Op::Press: hostboard::press(s.arg, s.edges); break;
                case Op::Enable: Button_IF_EnableInterrupt(static_cast<unsigned char>(s.arg)); break;
                case Op::Disable: Button_IF_DisableInterrupt(static_cast<unsigned char>(s.arg)); break;
                case Op::Defer: fakeirq::defer(true); break;
                case Op::Deliver: fakeirq::deliver(); break;
                // Expected counts are running totals since SetUp, not since the last Expect. A
                // mismatch does not stop the row, so one early miscount can fail the later steps
                // too.
                case Op::Expect: EXPECT_EQ(g_callbacks, s.arg) << "at step " << index; break;
            }
        }
    }
}

// Every press ends in one callback or in one report on standard error, never both.
struct Outcome {
    // callbacks is the total since SetUp for both buttons, including presses made before the one
    // under test; lost and notTaken belong to a single button.
    unsigned callbacks, lost, notTaken;
    std::string errors;
};

Outcome outcome(unsigned sw, const std::string &errors) {
    const hostboard::ButtonState s = hostboard::button(sw);
    return {g_callbacks, s.lost, s.not_taken, errors};
}

// The search resumes one character after each hit, so overlapping matches would count separately;
// the texts sought here cannot overlap themselves.
unsigned count(const std::string &text, const std::string &what) {
    unsigned n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The first press fires and leaves S2 disarmed, so the enable that follows has something to
// re-arm. The second edge arrives from inside that call, through the hook. The test accepts either
// outcome for it, but not both and not neither.
TEST_F(Buttons, AnEdgeDuringTheReArmIsEitherReportedOrFiredNeverBoth) {
    Button_IF_Init(callback, callback);
    hostboard::press(SW2);
    ASSERT_EQ(g_callbacks, 1u);
    // Another thread's edge lands while the re-arm is under way (the port's line just
    // enabled, the pin not yet unmasked).
    fakeirq::on_next_enable([] { hostboard::press(SW2); });
    ::testing::internal::CaptureStderr();
    Button_IF_EnableInterrupt(SW2);
    fakeirq::deliver();
    const Outcome o = outcome(SW2, ::testing::internal::GetCapturedStderr());
    // The 1 taken off is the first press's callback. A fired edge gives 2 - 1 + 0 = 1 and a
    // reported one 1 - 1 + 1 = 1, while both would give 2 and neither 0.
    EXPECT_EQ(o.callbacks - 1 + o.lost, 1u) << "the edge must be fired or reported, and only one of them";
    EXPECT_EQ(count(o.errors, "buttons: S2 pressed while disarmed, the press is lost"), o.lost) << o.errors;
    hostboard::ButtonState s = hostboard::button(SW2);
    EXPECT_TRUE(s.unmasked) << "the re-arm completed";
    EXPECT_FALSE(s.latched) << "nothing left latched to fire later";
    hostboard::press(SW2);
    EXPECT_EQ(g_callbacks, o.callbacks + 1) << "armed afterwards";
}

// A callback that finds its queue full says so; the board names the button that fired.
unsigned g_queueRoom = 0;
// Each run uses up a slot and nothing gives it back, so with room for one the first callback runs
// and the second reports. The report call takes no button, which lets one function serve both.
void postOrReport() {
    if (g_queueRoom == 0) {
        Button_IF_PressNotTaken();
        return;
    }
    --g_queueRoom;
    ++g_callbacks;
}

TEST_F(Buttons, EveryPressEndsInARunOrAReportNamingTheButton) {
    struct QueueCase {
        const char *name;
        unsigned room;  // queue slots free
        std::vector<unsigned> presses;
        unsigned runs;
        std::vector<std::string> reports;  // in order
        bool deferred = false;             // the interrupts wait for the CPU until every press is in
    } cases[] = {
        {"S2 twice while its interrupt waits for the CPU: the second is reported, the first runs", 2, {SW2, SW2}, 1,
         {"buttons: S2 pressed again before the press before it was handled, the press is not taken"}, true},
        {"S2 then S3, room for one: S3 not taken", 1, {SW2, SW3}, 1,
         {"buttons: S3 pressed while a run already waits in the queue, the press is not taken"}},
        {"S3 then S2, room for one: S2 not taken", 1, {SW3, SW2}, 1,
         {"buttons: S2 pressed while a run already waits in the queue, the press is not taken"}},
        {"S2 twice: the second finds S2 disarmed", 2, {SW2, SW2}, 1,
         {"buttons: S2 pressed while disarmed, the press is lost"}},
        {"room for both: two runs, no report", 2, {SW2, SW3}, 2, {}},
    };
    for (const QueueCase &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        g_queueRoom = c.room;
        Button_IF_Init(postOrReport, postOrReport);
        // This has to follow SetUp, which turns deferral off. In the deferred row both S2 presses
        // are in before deliver(), so the second finds the first still waiting; in the other rows
        // a callback has run before the next press.
        fakeirq::defer(c.deferred);
        ::testing::internal::CaptureStderr();
        for (unsigned sw : c.presses) hostboard::press(sw);
        fakeirq::deliver();
        const std::string errors = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(g_callbacks, c.runs);
        size_t at = 0;
        for (const std::string &r : c.reports) {
            // Searching on from the previous hit makes the order of the reports count. A miss ends
            // the whole test, later rows included, because npos is no place to search from.
            at = errors.find(r, at);
            ASSERT_NE(at, std::string::npos) << "no \"" << r << "\" in:\n" << errors;
        }
        EXPECT_EQ(count(errors, "buttons: "), c.reports.size()) << errors;
        const unsigned reported = hostboard::button(SW2).lost + hostboard::button(SW2).not_taken +
                                  hostboard::button(SW3).lost + hostboard::button(SW3).not_taken;
        // For S2 pressed twice this is 1 run + 1 report = 2 presses. A press dropped in silence
        // makes the sum too small, and one both run and reported makes it too large.
        EXPECT_EQ(c.runs + reported, c.presses.size()) << "a press neither run nor reported";
    }
}

TEST_F(Buttons, FiringDisarmsBeforeTheCallback) {
    static hostboard::ButtonState seen;
    // The state is copied inside the callback because the test is about that moment, not about
    // what holds once press() has returned. seen is static so that the lambda can write it without
    // a capture.
    Button_IF_Init([] { seen = hostboard::button(SW2); }, callback);
    hostboard::press(SW2);
    EXPECT_FALSE(seen.unmasked);
    EXPECT_FALSE(seen.latched);
    EXPECT_FALSE(seen.line_enabled);
    // The log shows that nothing was enabled or raised after the disable; it is line_enabled in
    // the copied state that places the disable before the callback.
    EXPECT_EQ(fakeirq::events().back(), "enable 18 off") << "line disabled before the callback";
    hostboard::ButtonState s3 = hostboard::button(SW3);
    EXPECT_TRUE(s3.unmasked && s3.line_enabled) << "the other button is not touched";
}

struct Order {
    const char *name;
    void (*action)();
    std::vector<std::string> events;
};

TEST_F(Buttons, SetUpOrder) {
    // The rows build on each other, with no SetUp between them: init arms both buttons, the first
    // press fires S2 and disarms it, the second press therefore raises nothing, and enable arms
    // both again for disable to undo. Moving or removing a row changes what the next ones start
    // from.
    const Order cases[] = {
        {"init: S3 first, then S2, each at priority 0x20",
         [] { Button_IF_Init(callback, callback); },
         {"register 17 S3 0x20", "register 18 S2 0x20"}},
        {"an armed S2 pressed: its port interrupt, then its line disabled",
         [] { hostboard::press(SW2); },
         {"raise 18", "enable 18 off"}},
        {"a disarmed S2 pressed: no interrupt",
         [] { hostboard::press(SW2); },
         {}},
        {"enable: S2 before S3",
         [] { Button_IF_EnableInterrupt(SW2 | SW3); },
         {"enable 18 on", "enable 17 on"}},
        {"disable: S2 before S3",
         [] { Button_IF_DisableInterrupt(SW2 | SW3); },
         {"enable 18 off", "enable 17 off"}},
    };
    for (const Order &c : cases) {
        SCOPED_TRACE(c.name);
        fakeirq::clear_events();
        c.action();
        EXPECT_EQ(fakeirq::events(), c.events);
    }
}

TEST_F(Buttons, InitArmsForFallingEdges) {
    // Gives arming an old edge to clear; without it the latched check below would prove nothing.
    // It is also the one edge that the count at the end expects.
    hostboard::press(kBoth);
    Button_IF_Init(callback, callback);
    for (unsigned sw : {SW2, SW3}) {
        hostboard::ButtonState s = hostboard::button(sw);
        EXPECT_TRUE(s.falling_edge);
        EXPECT_TRUE(s.unmasked);
        EXPECT_TRUE(s.line_enabled);
        EXPECT_TRUE(s.has_handler);
        EXPECT_FALSE(s.latched) << "the edge from before arming is cleared";
        EXPECT_EQ(s.edges, 1u);
    }
}

}  // namespace
