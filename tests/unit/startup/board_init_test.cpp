// The board bring-up as the chip library recorded it: interrupts and chip init, the
// three clocks before any pin, the pin table, and the console UART's line settings.
#include <gtest/gtest.h>

#include "chip.h"
#include "console.h"
#include "doorbell.h"
#include "host_board.h"
#include "pinmux.h"

// Runs the three bring-up functions in their start-up order against a chip library that records
// what it is asked. The first test compares the full list of calls, the second the resulting state
// of interrupts, pins, clocks and UART. The recording is shared by the tests, so each one clears
// it before it begins.
void BoardInit(void);

// The task entries main creates, in place of the door bell's (not linked here); they
// are not run.
extern "C" void PushButtonHandler(void *) {}
extern "C" void SmsDoorBell(void *) {}

namespace {

using hostboard::ChipCall;
using hostboard::PinSetup;
using hostboard::PinType;

TEST(BoardInit, ConfiguresChipPinsAndUartInOrder) {
    hostboard::reset_chip();
    BoardInit();
    PinMuxConfig();
    InitTerm();

    // Compared as a whole, so an added, lost or moved call fails. The GPIO masks have one bit
    // each: 0x20 is bit 5 of port A1, 0x40 is bit 6 of port A2.
    const std::vector<ChipCall> expected = {
        {"IntMasterEnable", {}},
        {"IntEnable", {FAULT_SYSTICK}},
        {"PRCMCC3200MCUInit", {}},
        {"PRCMPeripheralClkEnable", {PRCM_UARTA0, PRCM_RUN_MODE_CLK}},
        {"PRCMPeripheralClkEnable", {PRCM_GPIOA1, PRCM_RUN_MODE_CLK}},
        {"PRCMPeripheralClkEnable", {PRCM_GPIOA2, PRCM_RUN_MODE_CLK}},
        {"PinTypeGPIO", {PIN_04, PIN_MODE_0, 0}},
        {"GPIODirModeSet", {GPIOA1_BASE, 0x20, GPIO_DIR_MODE_IN}},
        {"PinTypeGPIO", {PIN_15, PIN_MODE_0, 0}},
        {"GPIODirModeSet", {GPIOA2_BASE, 0x40, GPIO_DIR_MODE_IN}},
        {"PinTypeUART", {PIN_55, PIN_MODE_3}},
        {"PinTypeUART", {PIN_57, PIN_MODE_3}},
        {"PRCMPeripheralClockGet", {PRCM_UARTA0}},
        {"UARTConfigSetExpClk", {UARTA0_BASE, hostboard::kPeripheralClockHz, 115200, 0x60}},
    };
    EXPECT_EQ(hostboard::calls(), expected);
}

TEST(BoardInit, ReadsBackPinTableClocksAndUart) {
    hostboard::reset_chip();
    BoardInit();
    PinMuxConfig();
    InitTerm();

    EXPECT_TRUE(hostboard::master_interrupts_enabled());
    // Plain numbers stand here where the first test uses the library's constants, so a constant
    // with a changed value fails here.
    EXPECT_EQ(hostboard::interrupts_enabled(), std::vector<unsigned long>{15});
    EXPECT_EQ(hostboard::mcu_init_count(), 1u);

    // Package pins 4, 15, 55, 57 are library indices 3, 14, 54, 56.
    const std::vector<PinSetup> pins = {
        {3, PinType::Gpio, 0, false},
        {14, PinType::Gpio, 0, false},
        {54, PinType::Uart, 3, false},
        {56, PinType::Uart, 3, false},
    };
    EXPECT_EQ(hostboard::pins(), pins);
    const std::vector<hostboard::GpioDirection> dirs = {
        {0x40005000UL, 0x20, GPIO_DIR_MODE_IN},
        {0x40006000UL, 0x40, GPIO_DIR_MODE_IN},
    };
    EXPECT_EQ(hostboard::gpio_directions(), dirs);
    // Peripheral and mode, in the order of the calls: UART A0, GPIO A1, GPIO A2.
    const std::vector<hostboard::ClockEnable> clocks = {{12, 1}, {7, 1}, {8, 1}};
    EXPECT_EQ(hostboard::clocks(), clocks);

    hostconsole::UartSetup u = hostboard::uart();
    EXPECT_EQ(u.base, 0x4000C000UL);
    EXPECT_EQ(u.clock, 80000000UL);
    EXPECT_EQ(u.baud, 115200UL);
    EXPECT_EQ(u.config, 0x60UL);  // 8 data bits, no parity, one stop bit
}

}  // namespace
