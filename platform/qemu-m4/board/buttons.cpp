// The QEMU machine's part of the button driver (board_core/button_driver.cpp): a
// button's port interrupt is a real interrupt line of the core, raised through the
// kernel; presses come as lines on the host channel (UART2), whose interrupt calls
// qport_press; a press not taken is reported on the host channel (press_reports.cpp).
#include "button_driver.h"
#include "cortex_m4.h"
#include "press_reports.h"
#include "qemu_port.h"

namespace {

// The button whose callback runs now (button interrupts do not nest: one priority).
const ButtonInfo *g_firing = nullptr;

}  // namespace

namespace boardport {

ButtonLock::ButtonLock() : saved_(qport_mask()) {}
ButtonLock::~ButtonLock() { qport_unmask(static_cast<uint32_t>(saved_)); }

void button_call_entered() {}

void enable_button_line(int irq, bool enabled) { qport_enable_interrupt(irq, enabled ? 1 : 0); }

void raise_button_line(int irq) { qport_raise_interrupt(irq); }

const ButtonInfo *&firing_button() { return g_firing; }

void report_press_not_taken(const ButtonInfo &b, PressNotTaken why) { qport_report_not_taken(b.name, why); }

void button_event(const ButtonInfo &, ButtonEvent, int) {}

}  // namespace boardport

extern "C" {

unsigned qport_buttons_armed(void) { return boardbuttons::armed(); }

void qport_press(unsigned sw, unsigned edges) { boardbuttons::press(sw, edges); }

}  // extern "C"
