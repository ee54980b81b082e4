// Host side of the board: what the chip-library stand-ins recorded, and the two push
// buttons as seen from outside the firmware (presses from the program's input, tests).
#pragma once

#include <string>
#include <vector>

#include "host_console.h"

namespace hostboard {

// ---- chip library: what the firmware configured, in the order it did ----

// One call of a chip-library stand-in: its name and its arguments as numbers.
struct ChipCall {
    std::string op;
    std::vector<unsigned long> args;
    bool operator==(const ChipCall &) const = default;
};

enum class PinType { Gpio, Uart };

// One pin set up by PinTypeGPIO or PinTypeUART (pin is the library's index, package
// pin minus one).
struct PinSetup {
    unsigned long pin = 0;
    PinType type = PinType::Gpio;
    unsigned long mode = 0;
    bool open_drain = false;
    bool operator==(const PinSetup &) const = default;
};

// One GPIODirModeSet call.
struct GpioDirection {
    unsigned long port = 0;
    unsigned char pins = 0;
    unsigned long direction = 0;
    bool operator==(const GpioDirection &) const = default;
};

// One PRCMPeripheralClkEnable call.
struct ClockEnable {
    unsigned long peripheral = 0;
    unsigned long flags = 0;
    bool operator==(const ClockEnable &) const = default;
};

// What PRCMPeripheralClockGet reports for every peripheral.
constexpr unsigned long kPeripheralClockHz = 80000000UL;

std::vector<ChipCall> calls();
std::vector<PinSetup> pins();
std::vector<GpioDirection> gpio_directions();
std::vector<ClockEnable> clocks();
// The UART as the last UARTConfigSetExpClk left it (all zero before).
hostconsole::UartSetup uart();
// Interrupt and exception numbers given to IntEnable and not disabled since.
std::vector<unsigned long> interrupts_enabled();
bool master_interrupts_enabled();
unsigned mcu_init_count();

// Tests: forget everything recorded.
void reset_chip();

// ---- buttons ----

// sw is any of the switch masks of kBoardButtons (buttons.h). Each named button gets `edges` falling edges in
// quick succession, about a third of a millisecond apart: more than one is a bouncing
// press. An edge on an armed button raises its port interrupt. Callable from any host
// thread outside the firmware.
void press(unsigned sw, unsigned edges = 1);

// The simulated GPIO behind one button.
struct ButtonState {
    bool falling_edge = false;  // pin interrupt set to detect a falling edge
    bool latched = false;       // an edge is latched in the raw interrupt status
    bool unmasked = false;      // the pin's interrupt is unmasked
    bool line_enabled = false;  // the port's interrupt line is enabled
    bool has_handler = false;   // a callback is stored
    unsigned edges = 0;         // falling edges seen since reset
    unsigned fired = 0;         // callbacks made since reset
    unsigned lost = 0;          // presses reported lost: the button disarmed, or an earlier edge still latched
    unsigned not_taken = 0;     // presses reported not taken: the callback's queue was full
};
// sw is the switch mask of one button of kBoardButtons.
ButtonState button(unsigned sw);

// Tests: every button back to power-up (nothing configured, no callback).
void reset_buttons();

}  // namespace hostboard
