// The chip library on the host: nothing to drive, so each call records what it was
// asked to configure, for tests and --trace to read back.
#include <algorithm>
#include <cstdio>
#include <mutex>

#include "chip.h"
#include "host_board.h"
#include "host_os.h"
#include "host_trace.h"

namespace {

// Guarded by g_lock as a whole. The vectors calls, pins, directions and clocks only grow, in call
// order, until a reset; interrupts holds each enabled number once, and uart keeps just the latest
// setup.
struct Record {
    std::vector<hostboard::ChipCall> calls;
    std::vector<hostboard::PinSetup> pins;
    std::vector<hostboard::GpioDirection> directions;
    std::vector<hostboard::ClockEnable> clocks;
    std::vector<unsigned long> interrupts;
    hostconsole::UartSetup uart;
    bool master = false;
    unsigned mcuInits = 0;
};

// Not recursive, so a function here must not call enter() while it holds this lock. The readers
// below return copies, which stay valid after the lock is released and after reset_chip().
std::mutex g_lock;
Record g_record;

// Entry of every stand-in: a platform call of the firmware, then recorded.
void enter(const char *op, std::vector<unsigned long> args) {
    // Runs before g_lock is taken, so a thread that is held up here does not block the others from
    // the record.
    hostos::preemption_point();
    if (hosttrace::enabled()) {
        std::string text;
        char one[24];
        // Each argument is printed by its size: 65535 comes out as 65535, and 65536 as 0x10000.
        for (unsigned long a : args) {
            // Addresses read better in hex, small values in decimal.
            std::snprintf(one, sizeof one, a > 0xFFFF ? "0x%lX" : "%lu", a);
            text += (text.empty() ? "" : ", ") + std::string(one);
        }
        hosttrace::print("chip: %s(%s)", op, text.c_str());
    }
    // Released again on return. The caller then takes the lock a second time for its own part of
    // the record, so a reader in between can see the call listed before its effect.
    std::lock_guard<std::mutex> g(g_lock);
    g_record.calls.push_back(hostboard::ChipCall{op, std::move(args)});
}

}  // namespace

namespace hostboard {

std::vector<ChipCall> calls() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_record.calls;
}

std::vector<PinSetup> pins() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_record.pins;
}

std::vector<GpioDirection> gpio_directions() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_record.directions;
}

std::vector<ClockEnable> clocks() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_record.clocks;
}

hostconsole::UartSetup uart() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_record.uart;
}

std::vector<unsigned long> interrupts_enabled() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_record.interrupts;
}

bool master_interrupts_enabled() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_record.master;
}

unsigned mcu_init_count() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_record.mcuInits;
}

void reset_chip() {
    std::lock_guard<std::mutex> g(g_lock);
    // Replacing the whole record clears the lists, the master flag, the counter and the UART setup
    // in one step under the lock.
    g_record = Record{};
}

}  // namespace hostboard

extern "C" {

void IntMasterEnable(void) {
    enter("IntMasterEnable", {});
    std::lock_guard<std::mutex> g(g_lock);
    g_record.master = true;
}

void IntEnable(unsigned long ulInterrupt) {
    enter("IntEnable", {ulInterrupt});
    std::lock_guard<std::mutex> g(g_lock);
    auto &v = g_record.interrupts;
    // Enabling the same interrupt twice keeps one entry, so a single IntDisable is enough to turn
    // it off; the repeated call still shows in calls.
    if (std::find(v.begin(), v.end(), ulInterrupt) == v.end()) v.push_back(ulInterrupt);
}

void IntDisable(unsigned long ulInterrupt) {
    enter("IntDisable", {ulInterrupt});
    std::lock_guard<std::mutex> g(g_lock);
    auto &v = g_record.interrupts;
    // A number that was never enabled matches nothing, and the list stays as it was.
    v.erase(std::remove(v.begin(), v.end(), ulInterrupt), v.end());
}

void PRCMCC3200MCUInit(void) {
    enter("PRCMCC3200MCUInit", {});
    std::lock_guard<std::mutex> g(g_lock);
    ++g_record.mcuInits;
}

void PRCMPeripheralClkEnable(unsigned long ulPeripheral, unsigned long ulClkFlags) {
    enter("PRCMPeripheralClkEnable", {ulPeripheral, ulClkFlags});
    std::lock_guard<std::mutex> g(g_lock);
    // Not merged by peripheral: enabling one clock twice leaves two entries.
    g_record.clocks.push_back(hostboard::ClockEnable{ulPeripheral, ulClkFlags});
}

unsigned long PRCMPeripheralClockGet(unsigned long ulPeripheral) {
    enter("PRCMPeripheralClockGet", {ulPeripheral});
    // The same rate whichever peripheral is asked for; the argument only reaches the call list.
    return hostboard::kPeripheralClockHz;
}

void PinTypeGPIO(unsigned long ulPin, unsigned long ulPinMode, unsigned char bOpenDrain) {
    enter("PinTypeGPIO", {ulPin, ulPinMode, bOpenDrain});
    std::lock_guard<std::mutex> g(g_lock);
    // Appended even when the pin was set up before, so the last entry for a pin is its current
    // setup. Any nonzero bOpenDrain counts as true.
    g_record.pins.push_back(
        hostboard::PinSetup{ulPin, hostboard::PinType::Gpio, ulPinMode, bOpenDrain != 0});
}

void PinTypeUART(unsigned long ulPin, unsigned long ulPinMode) {
    enter("PinTypeUART", {ulPin, ulPinMode});
    std::lock_guard<std::mutex> g(g_lock);
    g_record.pins.push_back(hostboard::PinSetup{ulPin, hostboard::PinType::Uart, ulPinMode, false});
}

void GPIODirModeSet(unsigned long ulPort, unsigned char ucPins, unsigned long ulPinIO) {
    enter("GPIODirModeSet", {ulPort, ucPins, ulPinIO});
    std::lock_guard<std::mutex> g(g_lock);
    g_record.directions.push_back(hostboard::GpioDirection{ulPort, ucPins, ulPinIO});
}

void UARTConfigSetExpClk(unsigned long ulBase, unsigned long ulUARTClk, unsigned long ulBaud,
                         unsigned long ulConfig) {
    enter("UARTConfigSetExpClk", {ulBase, ulUARTClk, ulBaud, ulConfig});
    std::lock_guard<std::mutex> g(g_lock);
    // Overwrites the earlier setup; previous ones can still be found through the arguments in
    // calls.
    g_record.uart = hostconsole::UartSetup{ulBase, ulUARTClk, ulBaud, ulConfig};
}

}  // extern "C"
