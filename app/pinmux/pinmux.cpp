#include "pinmux.h"

#include "buttons.h"
#include "chip.h"

namespace {

// What the pin mux needs of the buttons, worked out from the board's table when compiling:
// each button's pin (the library counts package pins from 0), its port's registers and
// its bit there, in package pin order; and the clock of each port with a button, once, in
// port order. GPIO n is bit n % 8 of port A(n / 8); the buttons sit on ports A1 and up,
// whose registers are 4 KiB apart and whose clock ids follow one another.
struct ButtonPins {
    struct Pin {
        unsigned long index;
        unsigned long port;
        unsigned char bit;
    } pins[kBoardButtonCount];
    unsigned long clocks[kBoardButtonCount];
    unsigned clockCount;
};

constexpr ButtonPins kButtonPins = [] {
    ButtonPins out{};
    bool taken[kBoardButtonCount] = {};
    for (unsigned n = 0; n < kBoardButtonCount; ++n) {
        unsigned next = kBoardButtonCount;
        for (unsigned i = 0; i < kBoardButtonCount; ++i) {
            if (!taken[i] && (next == kBoardButtonCount || kBoardButtons[i].pin < kBoardButtons[next].pin)) next = i;
        }
        taken[next] = true;
        const ButtonInfo &b = kBoardButtons[next];
        const unsigned long port = b.gpio / 8U;
        out.pins[n] = {b.pin - 1UL, GPIOA1_BASE + (port - 1UL) * 0x1000UL,
                       static_cast<unsigned char>(1U << (b.gpio % 8U))};
    }
    for (unsigned long port = 1; port <= 3; ++port) {
        bool used = false;
        for (const ButtonInfo &b : kBoardButtons) used = used || b.gpio / 8U == port;
        if (used) out.clocks[out.clockCount++] = PRCM_GPIOA1 + (port - 1UL);
    }
    return out;
}();

static_assert(
    [] {
        for (const ButtonInfo &b : kBoardButtons) {
            if (b.gpio < 8U || b.gpio >= 32U || b.pin < 1U) return false;
        }
        return true;
    }(),
    "a button needs a GPIO of ports A1 to A3 and a package pin");

}  // namespace

void PinMuxConfig(void) {
    // A peripheral's clock must run before its pins are touched.
    PRCMPeripheralClkEnable(PRCM_UARTA0, PRCM_RUN_MODE_CLK);
    for (unsigned i = 0; i < kButtonPins.clockCount; ++i) {
        PRCMPeripheralClkEnable(kButtonPins.clocks[i], PRCM_RUN_MODE_CLK);
    }

    // The buttons' pins: GPIO inputs.
    for (const ButtonPins::Pin &p : kButtonPins.pins) {
        PinTypeGPIO(p.index, PIN_MODE_0, false);
        GPIODirModeSet(p.port, p.bit, GPIO_DIR_MODE_IN);
    }

    // Package pins 55 and 57: UART0 transmit and receive.
    PinTypeUART(PIN_55, PIN_MODE_3);
    PinTypeUART(PIN_57, PIN_MODE_3);
}
