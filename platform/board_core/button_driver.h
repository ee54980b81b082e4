// The button driver of every board (button_driver.cpp): one simulated GPIO pin per entry
// of kBoardButtons (edge latch, pin interrupt mask, the port's interrupt line) and the
// calls of buttons.h the firmware makes. Its rules:
//  - a button fires once per arming: its port handler disarms it before the callback,
//    so bounce and repeated presses give nothing until a re-arm;
//  - a re-arm forgets the edges latched while disarmed, in the same step as it unmasks,
//    so no edge is both reported and fired; one that found the button armed still fires;
//  - every press that does not become a callback is counted and handed to the board,
//    which reports it naming the button.
//
// A board supplies the few things below that differ (namespace boardport): its lock, its
// interrupt lines, where a press not taken is reported, and its diagnostics; presses
// come from the board too (its host channel, its program input, tests).
#ifndef DOORBELL_BUTTON_DRIVER_H
#define DOORBELL_BUTTON_DRIVER_H

#include "buttons.h"

// Why a press did not become a callback.
enum class PressNotTaken {
    NotReady,      // it found its button disarmed (before the join, or during a run)
    QueueFull,     // the button fired but its callback could not pass the press on
    StillLatched,  // an earlier edge was still latched, its interrupt not yet run
};

namespace boardbuttons {

// One pin as the driver holds it.
struct PinState {
    bool falling_edge = false;  // set to detect a falling edge (Button_IF_Init)
    bool latched = false;       // an edge is latched in the raw interrupt status
    bool unmasked = false;      // the pin's interrupt is unmasked: the button is armed
    bool line_enabled = false;  // the port's interrupt line is enabled
    bool has_handler = false;   // a callback is stored
    unsigned edges = 0;         // falling edges seen
    unsigned fired = 0;         // callbacks made
    unsigned not_ready = 0;     // presses not taken, by reason
    unsigned still_latched = 0;
    unsigned queue_full = 0;
};

// sw is any of the table's switch masks. Each named button gets `edges` falling edges
// back to back (more than one is a bouncing press). A press whose first edge finds its
// button disarmed or still latched is not taken; the bounce after an armed edge finds
// the button disarmed by its own press and adds nothing. Any context outside a button's
// interrupt.
void press(unsigned sw, unsigned edges);

// The pin of kBoardButtons[index] (a copy; index below kBoardButtonCount).
PinState pin(unsigned index);

// The switch mask of the buttons armed now: what a press would find.
unsigned armed();

// Every pin back to power-up: nothing configured, no callback, counts at zero.
void reset();

}  // namespace boardbuttons

// ---- supplied by each board ----
namespace boardport {

// Held over the driver's few stores to its pins; the driver calls none of the board's
// functions below while holding it.
class ButtonLock {
  public:
    ButtonLock();
    ~ButtonLock();
    ButtonLock(const ButtonLock &) = delete;
    ButtonLock &operator=(const ButtonLock &) = delete;

  private:
    unsigned long saved_;
};

// Where a call of the firmware into the driver begins.
void button_call_entered();

// The port's interrupt line of a button: enabled or disabled, raised.
void enable_button_line(int irq, bool enabled);
void raise_button_line(int irq);

// The slot that names the button whose callback runs in the current context (null
// outside one).
const ButtonInfo *&firing_button();

// A press of button b that did not become a callback, counted already.
void report_press_not_taken(const ButtonInfo &b, PressNotTaken why);

// Diagnostics: the port's interrupt registered (rc is the OS layer's answer), the
// button fired, or an edge came (taken: it raised the port's interrupt).
enum class ButtonEvent { Registered, Fired, EdgeTaken, EdgeNotArmed, EdgeStillLatched };
void button_event(const ButtonInfo &b, ButtonEvent event, int rc);

}  // namespace boardport

#endif
