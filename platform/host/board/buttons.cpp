// The host's part of the button driver (board_core/button_driver.cpp): presses come from
// host threads (program input, tests), a button's port interrupt is a line of the host
// OS layer, and a press not taken is a line on standard error naming the button and
// why: found disarmed, an earlier press still latched, or the callback's queue full.
#include <unistd.h>

#include <mutex>
#include <string>

#include "button_driver.h"
#include "host_board.h"
#include "host_os.h"
#include "host_trace.h"

namespace {

std::mutex g_lock;

// The button whose callback runs on this thread (the interrupt's), for the callback's
// report of a press it could not pass on.
thread_local const ButtonInfo *t_firing = nullptr;

void say(const std::string &line) {
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

}  // namespace

namespace boardport {

ButtonLock::ButtonLock() : saved_(0) { g_lock.lock(); }
ButtonLock::~ButtonLock() { g_lock.unlock(); }

void button_call_entered() { hostos::preemption_point(); }

void enable_button_line(int irq, bool enabled) { hostos::enable_interrupt(irq, enabled); }

void raise_button_line(int irq) { hostos::raise_interrupt(irq); }

const ButtonInfo *&firing_button() { return t_firing; }

// The board says so on standard error (never on the console), since nothing else would.
void report_press_not_taken(const ButtonInfo &b, PressNotTaken why) {
    switch (why) {
        case PressNotTaken::StillLatched:
            say(std::string("buttons: ") + b.name +
                " pressed again before the press before it was handled, the press is not taken (that press rings "
                "for it)\n");
            return;
        case PressNotTaken::QueueFull:
            say(std::string("buttons: ") + b.name +
                " pressed while a run already waits in the queue, the press is not taken (that run rings for it; a "
                "run re-arms every button at its end)\n");
            return;
        case PressNotTaken::NotReady: break;
    }
    say(std::string("buttons: ") + b.name +
        " pressed while disarmed, the press is lost (the buttons are armed after the join; a "
        "run re-arms every button at its end)\n");
}

void button_event(const ButtonInfo &b, ButtonEvent event, int rc) {
    switch (event) {
        case ButtonEvent::Registered:
            hosttrace::print("button %s: interrupt %d registered at 0x%x: %d", b.name, b.interrupt,
                             BUTTON_INTERRUPT_PRIORITY, rc);
            return;
        case ButtonEvent::Fired: hosttrace::print("button %s: fired", b.name); return;
        case ButtonEvent::EdgeTaken: hosttrace::print("button %s: falling edge", b.name); return;
        case ButtonEvent::EdgeNotArmed: hosttrace::print("button %s: falling edge (not armed)", b.name); return;
        case ButtonEvent::EdgeStillLatched:
            hosttrace::print("button %s: falling edge (one still latched)", b.name);
            return;
    }
}

}  // namespace boardport

namespace hostboard {

void press(unsigned sw, unsigned edges) { boardbuttons::press(sw, edges); }

ButtonState button(unsigned sw) {
    ButtonState s;
    const ButtonInfo *b = BoardButtonOfMask(sw);
    if (b == nullptr) return s;
    const boardbuttons::PinState p = boardbuttons::pin(static_cast<unsigned>(b - kBoardButtons));
    s.falling_edge = p.falling_edge;
    s.latched = p.latched;
    s.unmasked = p.unmasked;
    s.line_enabled = p.line_enabled;
    s.has_handler = p.has_handler;
    s.edges = p.edges;
    s.fired = p.fired;
    s.lost = p.not_ready + p.still_latched;
    s.not_taken = p.queue_full;
    return s;
}

void reset_buttons() { boardbuttons::reset(); }

}  // namespace hostboard
