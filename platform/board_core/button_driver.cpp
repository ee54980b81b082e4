// The button driver: the pins of kBoardButtons, their arming and firing, and the presses
// that come to them. Every board runs this; the board's own part (boardport) says how a
// line is raised and where a press not taken is reported.
#include "button_driver.h"

#include "os_layer.h"

namespace {

using boardbuttons::PinState;
using boardport::ButtonEvent;
using boardport::ButtonLock;

struct Pin {
    PinState state;
    P_INT_HANDLER handler = nullptr;
};

// One pin per entry of the board's table, in its order.
Pin g_pins[kBoardButtonCount];

unsigned indexOfMask(unsigned sw) {
    unsigned i = 0;
    while (i < kBoardButtonCount && kBoardButtons[i].mask != sw) ++i;
    return i;
}

void armAtInit(unsigned i, P_INT_HANDLER handler) {
    const ButtonInfo &info = kBoardButtons[i];
    Pin &p = g_pins[i];
    {
        ButtonLock l;
        p.state.falling_edge = true;
        p.state.has_handler = true;
        p.handler = handler;
    }
    // Registration enables the port's line; the pin is still masked, so nothing fires.
    const OsiReturnVal_e rc = osi_InterruptRegister(info.interrupt, info.portHandler, BUTTON_INTERRUPT_PRIORITY);
    boardport::button_event(info, ButtonEvent::Registered, static_cast<int>(rc));
    // Cleared and unmasked in one step: an edge comes either before it (found disarmed,
    // reported, and forgotten here) or after it (fires), never both.
    ButtonLock l;
    p.state.line_enabled = (rc == OSI_OK);
    p.state.latched = false;
    p.state.unmasked = true;
}

void disarm(unsigned i) {
    Pin &p = g_pins[i];
    {
        ButtonLock l;
        p.state.unmasked = false;
        p.state.latched = false;
        p.state.line_enabled = false;
    }
    boardport::enable_button_line(kBoardButtons[i].interrupt, false);
}

void rearm(unsigned i) {
    const int irq = kBoardButtons[i].interrupt;
    Pin &p = g_pins[i];
    boardport::enable_button_line(irq, true);
    // The latch is cleared and the pin unmasked in one step, so no edge falls between
    // the two: one that came while disarmed is forgotten (it was reported as not taken),
    // one after finds the button armed and fires. An edge that found the button armed
    // but whose interrupt has not run yet is a press taken: it stays latched and fires.
    bool pending = false;
    {
        ButtonLock l;
        pending = p.state.unmasked && p.state.latched;
        p.state.latched = pending;
        p.state.line_enabled = true;
        p.state.unmasked = true;
    }
    // Its raise may have been dropped with a disabled line; a repeated one does nothing.
    if (pending) boardport::raise_button_line(irq);
}

// The port's interrupt: acts only on the masked status, so a stale or repeated raise
// does nothing.
void portInterrupt(unsigned sw) {
    const unsigned i = indexOfMask(sw);
    if (i == kBoardButtonCount) return;
    const ButtonInfo &info = kBoardButtons[i];
    Pin &p = g_pins[i];
    P_INT_HANDLER callback = nullptr;
    {
        ButtonLock l;
        if (!(p.state.latched && p.state.unmasked)) return;
        p.state.unmasked = false;
        p.state.latched = false;
        p.state.line_enabled = false;
        callback = p.handler;
        if (callback != nullptr) ++p.state.fired;
    }
    boardport::enable_button_line(info.interrupt, false);
    boardport::button_event(info, ButtonEvent::Fired, 0);
    // Unmasked without Button_IF_Init there is no callback; a jump to null would be
    // the chip's fault, not a behaviour to copy.
    if (callback == nullptr) return;
    const ButtonInfo *&firing = boardport::firing_button();
    const ButtonInfo *outer = firing;
    firing = &info;
    callback();
    firing = outer;
}

void notTaken(unsigned i, PressNotTaken why) {
    {
        ButtonLock l;
        PinState &s = g_pins[i].state;
        ++(why == PressNotTaken::QueueFull      ? s.queue_full
           : why == PressNotTaken::StillLatched ? s.still_latched
                                                : s.not_ready);
    }
    boardport::report_press_not_taken(kBoardButtons[i], why);
}

// What became of one edge: true when it raised the port's interrupt; otherwise *why:
// the button was disarmed, or an earlier edge is still latched (its interrupt not yet
// run), which becomes the press run while this one adds nothing.
bool edge(unsigned i, PressNotTaken *why) {
    const ButtonInfo &info = kBoardButtons[i];
    PinState &s = g_pins[i].state;
    bool taken = false;
    {
        ButtonLock l;
        ++s.edges;
        taken = s.unmasked && !s.latched;
        *why = s.unmasked ? PressNotTaken::StillLatched : PressNotTaken::NotReady;
        s.latched = true;
    }
    boardport::button_event(info,
                            taken                             ? ButtonEvent::EdgeTaken
                            : *why == PressNotTaken::NotReady ? ButtonEvent::EdgeNotArmed
                                                              : ButtonEvent::EdgeStillLatched,
                            0);
    if (taken) boardport::raise_button_line(info.interrupt);
    return taken;
}

}  // namespace

namespace boardbuttons {

// The edges of one bouncing press come back to back: a contact bounces for a few
// milliseconds while a run takes seconds on the chip, but on a simulated board a whole
// run can take less than a sleeping bounce would, and its re-arm would then count the
// bounce's tail as a second press.
void press(unsigned sw, unsigned edges) {
    for (unsigned e = 0; e < edges; ++e) {
        for (unsigned i = 0; i < kBoardButtonCount; ++i) {
            PressNotTaken why;
            if ((sw & kBoardButtons[i].mask) != 0 && !edge(i, &why) && e == 0) notTaken(i, why);
        }
    }
}

PinState pin(unsigned index) {
    ButtonLock l;
    return g_pins[index].state;
}

unsigned armed() {
    unsigned mask = 0;
    ButtonLock l;
    for (unsigned i = 0; i < kBoardButtonCount; ++i) {
        if (g_pins[i].state.unmasked) mask |= kBoardButtons[i].mask;
    }
    return mask;
}

void reset() {
    ButtonLock l;
    for (Pin &p : g_pins) p = Pin{};
}

}  // namespace boardbuttons

extern "C" {

void Button_IF_Init(P_INT_HANDLER S2InterruptHdl, P_INT_HANDLER S3InterruptHdl) {
    boardport::button_call_entered();
    ArmBoardButtonsAtInit(S2InterruptHdl, S3InterruptHdl, armAtInit);
}

// In the table's order.
void Button_IF_EnableInterrupt(unsigned char ucSwitch) {
    boardport::button_call_entered();
    for (unsigned i = 0; i < kBoardButtonCount; ++i) {
        if (ucSwitch & kBoardButtons[i].mask) rearm(i);
    }
}

void Button_IF_DisableInterrupt(unsigned char ucSwitch) {
    boardport::button_call_entered();
    for (unsigned i = 0; i < kBoardButtonCount; ++i) {
        if (ucSwitch & kBoardButtons[i].mask) disarm(i);
    }
}

// Called by a button's callback, in its interrupt, when it could not pass the press on.
void Button_IF_PressNotTaken(void) {
    const ButtonInfo *b = boardport::firing_button();
    if (b != nullptr) notTaken(static_cast<unsigned>(b - kBoardButtons), PressNotTaken::QueueFull);
}

void GPIOs2IntHandler(void) { portInterrupt(SW2); }

void GPIOs3IntHandler(void) { portInterrupt(SW3); }

}  // extern "C"
