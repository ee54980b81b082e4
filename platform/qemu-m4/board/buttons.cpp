// The board's push buttons (kBoardButtons) on the QEMU machine: one simulated GPIO pin per button (edge
// latch, pin interrupt mask) whose port interrupt is a real interrupt line of the
// core, raised through the kernel. Presses come as lines on the host channel (UART2),
// whose interrupt calls qport_press; the rules are the host's:
//  - a button fires once per arming: its port handler disarms it before the
//    callback, so bounce and repeated presses give nothing until a re-arm;
//  - a re-arm forgets the edges latched while disarmed, in the same step as it unmasks,
//    so no edge is both reported and fired; one that found the button armed still fires;
//  - every press that does not become a callback is reported on the host channel.
#include "buttons.h"

#include "cortex_m4.h"
#include "os_layer.h"
#include "press_reports.h"
#include "qemu_port.h"

namespace {

struct Button {
    int irq;
    P_OSI_INTR_ENTRY portHandler;
    bool latched;
    bool unmasked;
    P_INT_HANDLER handler;
};

// The button whose callback runs now (button interrupts do not nest: one priority).
const ButtonInfo *g_firing = nullptr;

// One pin per entry of the board's table, in its order.
Button g_pins[kBoardButtonCount];

void setUpPins() {
    for (unsigned i = 0; i < kBoardButtonCount; ++i) {
        if (g_pins[i].portHandler == nullptr) {
            g_pins[i] = Button{kBoardButtons[i].interrupt, kBoardButtons[i].portHandler, false, false, nullptr};
        }
    }
}

void armAtInit(Button &b, P_INT_HANDLER handler) {
    {
        QportCritical c;
        b.handler = handler;
    }
    // Registration enables the port's line; the pin is still masked, so nothing fires.
    (void)osi_InterruptRegister(b.irq, b.portHandler, BUTTON_INTERRUPT_PRIORITY);
    QportCritical c;
    b.latched = false;
    b.unmasked = true;
}

void disarm(Button &b) {
    {
        QportCritical c;
        b.unmasked = false;
        b.latched = false;
    }
    qport_enable_interrupt(b.irq, 0);
}

void rearm(Button &b) {
    qport_enable_interrupt(b.irq, 1);
    bool pending;
    {
        QportCritical c;
        pending = b.unmasked && b.latched;
        b.latched = pending;
        b.unmasked = true;
    }
    if (pending) qport_raise_interrupt(b.irq);
}

// Acts only on the masked status, so a stale or repeated raise does nothing.
void portInterrupt(Button &b, const ButtonInfo &info) {
    P_INT_HANDLER callback;
    {
        QportCritical c;
        if (!(b.latched && b.unmasked)) return;
        b.unmasked = false;
        b.latched = false;
        callback = b.handler;
    }
    qport_enable_interrupt(b.irq, 0);
    if (callback == nullptr) return;
    g_firing = &info;
    callback();
    g_firing = nullptr;
}

// True when the edge raised the port's interrupt; otherwise *why: the button was
// disarmed, or an earlier edge is still latched (its interrupt not yet run), which
// becomes the one run.
bool edge(Button &b, PressNotTaken *why) {
    bool raise;
    {
        QportCritical c;
        raise = b.unmasked && !b.latched;
        *why = b.unmasked ? PressNotTaken::StillLatched : PressNotTaken::NotReady;
        b.latched = true;
    }
    if (raise) qport_raise_interrupt(b.irq);
    return raise;
}

unsigned indexOf(unsigned sw) {
    unsigned i = 0;
    while (i + 1 < kBoardButtonCount && kBoardButtons[i].mask != sw) ++i;
    return i;
}

}  // namespace

extern "C" {

void Button_IF_Init(P_INT_HANDLER S2InterruptHdl, P_INT_HANDLER S3InterruptHdl) {
    setUpPins();
    ArmBoardButtonsAtInit(S2InterruptHdl, S3InterruptHdl,
                          [](unsigned i, P_INT_HANDLER callback) { armAtInit(g_pins[i], callback); });
}

// In the table's order.
void Button_IF_EnableInterrupt(unsigned char ucSwitch) {
    setUpPins();
    for (unsigned i = 0; i < kBoardButtonCount; ++i) {
        if (ucSwitch & kBoardButtons[i].mask) rearm(g_pins[i]);
    }
}

void Button_IF_DisableInterrupt(unsigned char ucSwitch) {
    setUpPins();
    for (unsigned i = 0; i < kBoardButtonCount; ++i) {
        if (ucSwitch & kBoardButtons[i].mask) disarm(g_pins[i]);
    }
}

void Button_IF_PressNotTaken(void) {
    if (g_firing != nullptr) qport_report_not_taken(g_firing->name, PressNotTaken::QueueFull);
}

void GPIOs2IntHandler(void) {
    setUpPins();
    const unsigned i = indexOf(SW2);
    portInterrupt(g_pins[i], kBoardButtons[i]);
}

void GPIOs3IntHandler(void) {
    setUpPins();
    const unsigned i = indexOf(SW3);
    portInterrupt(g_pins[i], kBoardButtons[i]);
}

unsigned qport_buttons_armed(void) {
    setUpPins();
    unsigned mask = 0;
    QportCritical c;
    for (unsigned i = 0; i < kBoardButtonCount; ++i) {
        if (g_pins[i].unmasked) mask |= kBoardButtons[i].mask;
    }
    return mask;
}

// The edges of one bouncing press come back to back, as on the host. A press whose
// first edge finds its button disarmed is reported; the bounce after an armed edge
// finds it disarmed by its own press and is not.
void qport_press(unsigned sw, unsigned edges) {
    setUpPins();
    for (unsigned e = 0; e < edges; ++e) {
        for (unsigned i = 0; i < kBoardButtonCount; ++i) {
            PressNotTaken why;
            if ((sw & kBoardButtons[i].mask) && !edge(g_pins[i], &why) && e == 0) {
                qport_report_not_taken(kBoardButtons[i].name, why);
            }
        }
    }
}

}  // extern "C"
