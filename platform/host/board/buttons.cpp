// The board's push buttons on the host (kBoardButtons): one simulated GPIO pin per button (edge latch,
// pin interrupt mask, the port's interrupt line) and the driver the firmware calls.
//
// A button fires once per arming: its port handler disarms it before the callback,
// so bounce and repeated presses give nothing until a re-arm, which also forgets the
// edges latched meanwhile. Presses come from host threads (program input, tests).
// Every press ends in a callback or in a line on standard error naming the button and
// why it was not taken: found disarmed, or the callback's queue full.
#include "buttons.h"

#include <unistd.h>

#include <mutex>
#include <string>

#include "host_board.h"
#include "host_os.h"
#include "host_trace.h"
#include "os_layer.h"

namespace {

struct Button {
    const char *name;
    int irq;
    P_OSI_INTR_ENTRY portHandler;
    // The simulated pin, guarded by g_lock.
    bool fallingEdge = false;
    bool latched = false;
    bool unmasked = false;
    bool lineEnabled = false;
    P_INT_HANDLER handler = nullptr;
    unsigned edges = 0;
    unsigned fired = 0;
    unsigned lost = 0;       // presses that found the button disarmed or an edge still latched
    unsigned notTaken = 0;   // presses whose run the full queue could not take
};


std::mutex g_lock;

// The button whose callback runs on this thread (the interrupt's), for the callback's
// report of a press it could not pass on.
thread_local Button *t_firing = nullptr;

// One simulated pin per entry of the board's table, in its order.
struct Board {
    Board() {
        for (unsigned i = 0; i < kBoardButtonCount; ++i) {
            pins[i].name = kBoardButtons[i].name;
            pins[i].irq = kBoardButtons[i].interrupt;
            pins[i].portHandler = kBoardButtons[i].portHandler;
        }
    }
    Button pins[kBoardButtonCount];
} g_board;

Button *byMask(unsigned sw) {
    for (unsigned i = 0; i < kBoardButtonCount; ++i) {
        if (kBoardButtons[i].mask == sw) return &g_board.pins[i];
    }
    return nullptr;
}

void armAtInit(Button &b, P_INT_HANDLER handler) {
    {
        std::lock_guard<std::mutex> g(g_lock);
        b.fallingEdge = true;
        b.handler = handler;
    }
    // Registration enables the port's line; the pin is still masked, so nothing fires.
    OsiReturnVal_e rc = osi_InterruptRegister(b.irq, b.portHandler, BUTTON_INTERRUPT_PRIORITY);
    hosttrace::print("button %s: interrupt %d registered at 0x%x: %d", b.name, b.irq,
                     BUTTON_INTERRUPT_PRIORITY, static_cast<int>(rc));
    // Cleared and unmasked in one step: an edge comes either before it (found disarmed,
    // reported, and forgotten here) or after it (fires), never both.
    std::lock_guard<std::mutex> g(g_lock);
    b.lineEnabled = (rc == OSI_OK);
    b.latched = false;
    b.unmasked = true;
}

void disarm(Button &b) {
    {
        std::lock_guard<std::mutex> g(g_lock);
        b.unmasked = false;
        b.latched = false;
        b.lineEnabled = false;
    }
    hostos::enable_interrupt(b.irq, false);
}

void rearm(Button &b) {
    hostos::enable_interrupt(b.irq, true);
    // The latch is cleared and the pin unmasked under one lock, so no edge falls between
    // the two: one that came while disarmed is forgotten (it was reported as not taken),
    // one after finds the button armed and fires. An edge that found the button armed
    // but whose interrupt has not run yet is a press taken: it stays latched and fires.
    bool pending = false;
    {
        std::lock_guard<std::mutex> g(g_lock);
        pending = b.unmasked && b.latched;
        b.latched = pending;
        b.lineEnabled = true;
        b.unmasked = true;
    }
    // Its raise may have been dropped with a disabled line; a repeated one does nothing.
    if (pending) hostos::raise_interrupt(b.irq);
}

// The port's interrupt: acts only on the masked status, so a stale or repeated raise
// does nothing.
void portInterrupt(Button &b) {
    P_INT_HANDLER callback = nullptr;
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (!(b.latched && b.unmasked)) return;
        b.unmasked = false;
        b.latched = false;
        b.lineEnabled = false;
        callback = b.handler;
        if (callback != nullptr) ++b.fired;
    }
    hostos::enable_interrupt(b.irq, false);
    hosttrace::print("button %s: fired", b.name);
    // Unmasked without Button_IF_Init there is no callback; a jump to null would be
    // the chip's fault, not a behaviour to copy.
    if (callback == nullptr) return;
    Button *outer = t_firing;
    t_firing = &b;
    callback();
    t_firing = outer;
}

enum class Edge { taken, disarmed, latched };

// What became of one edge: it raised the port's interrupt (taken), found the button
// disarmed, or found an earlier edge still latched, its interrupt not yet run: that
// press becomes the one run, this one adds nothing.
Edge edge(Button &b) {
    Edge e;
    {
        std::lock_guard<std::mutex> g(g_lock);
        ++b.edges;
        e = !b.unmasked ? Edge::disarmed : b.latched ? Edge::latched : Edge::taken;
        b.latched = true;
    }
    hosttrace::print("button %s: falling edge%s", b.name,
                     e == Edge::taken ? "" : e == Edge::disarmed ? " (not armed)" : " (one still latched)");
    if (e == Edge::taken) hostos::raise_interrupt(b.irq);
    return e;
}

void say(const std::string &line) {
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

// A press that finds its button disarmed is lost, as on the chip; the board says so on
// standard error (never on the console), since nothing else would. Only the first edge
// counts: the bounce after an armed one finds the button disarmed by its own press.
void say_lost(Button &b, Edge why) {
    {
        std::lock_guard<std::mutex> g(g_lock);
        ++b.lost;
    }
    if (why == Edge::latched) {
        say(std::string("buttons: ") + b.name +
            " pressed again before the press before it was handled, the press is not taken (that press rings for "
            "it)\n");
        return;
    }
    say(std::string("buttons: ") + b.name +
        " pressed while disarmed, the press is lost (the buttons are armed after the join; a "
        "run re-arms every button at its end)\n");
}

void say_not_taken(Button &b) {
    {
        std::lock_guard<std::mutex> g(g_lock);
        ++b.notTaken;
    }
    say(std::string("buttons: ") + b.name +
        " pressed while a run already waits in the queue, the press is not taken (that run rings for it; a run "
        "re-arms every button at its end)\n");
}

}  // namespace

extern "C" {

void Button_IF_Init(P_INT_HANDLER S2InterruptHdl, P_INT_HANDLER S3InterruptHdl) {
    hostos::preemption_point();
    ArmBoardButtonsAtInit(S2InterruptHdl, S3InterruptHdl,
                          [](unsigned i, P_INT_HANDLER callback) { armAtInit(g_board.pins[i], callback); });
}

// In the table's order.
void Button_IF_EnableInterrupt(unsigned char ucSwitch) {
    hostos::preemption_point();
    for (unsigned i = 0; i < kBoardButtonCount; ++i) {
        if (ucSwitch & kBoardButtons[i].mask) rearm(g_board.pins[i]);
    }
}

void Button_IF_DisableInterrupt(unsigned char ucSwitch) {
    hostos::preemption_point();
    for (unsigned i = 0; i < kBoardButtonCount; ++i) {
        if (ucSwitch & kBoardButtons[i].mask) disarm(g_board.pins[i]);
    }
}

// Called by a button's callback, in its interrupt, when it could not pass the press on.
void Button_IF_PressNotTaken(void) {
    if (t_firing != nullptr) say_not_taken(*t_firing);
}

void GPIOs2IntHandler(void) { portInterrupt(*byMask(SW2)); }

void GPIOs3IntHandler(void) { portInterrupt(*byMask(SW3)); }

}  // extern "C"

namespace hostboard {

// The edges of one bouncing press come back to back: a contact bounces for a few
// milliseconds while a run takes seconds on the chip, but on the host a whole run can
// take less than a sleeping bounce would, and its re-arm would then count the bounce's
// tail as a second press.
void press(unsigned sw, unsigned edges) {
    for (unsigned i = 0; i < edges; ++i) {
        for (unsigned b = 0; b < kBoardButtonCount; ++b) {
            Button &pin = g_board.pins[b];
            if ((sw & kBoardButtons[b].mask) == 0) continue;
            const Edge e = edge(pin);
            if (e != Edge::taken && i == 0) say_lost(pin, e);
        }
    }
}

ButtonState button(unsigned sw) {
    ButtonState s;
    Button *b = byMask(sw);
    if (b == nullptr) return s;
    std::lock_guard<std::mutex> g(g_lock);
    s.falling_edge = b->fallingEdge;
    s.latched = b->latched;
    s.unmasked = b->unmasked;
    s.line_enabled = b->lineEnabled;
    s.has_handler = b->handler != nullptr;
    s.edges = b->edges;
    s.fired = b->fired;
    s.lost = b->lost;
    s.not_taken = b->notTaken;
    return s;
}

void reset_buttons() {
    std::lock_guard<std::mutex> g(g_lock);
    for (Button &pin : g_board.pins) {
        Button *b = &pin;
        b->fallingEdge = b->latched = b->unmasked = b->lineEnabled = false;
        b->handler = nullptr;
        b->edges = b->fired = b->lost = b->notTaken = 0;
    }
}

}  // namespace hostboard
