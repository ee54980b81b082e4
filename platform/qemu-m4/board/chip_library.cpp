// The chip library's calls on the QEMU machine. Pins, clocks and the power module
// have nothing to drive here; the UART set-up programs the console's CMSDK UART
// (UART0), and the interrupt calls reach the core's mask and the kernel's lines.
#include "chip.h"
#include "cortex_m4.h"
#include "qemu_port.h"

namespace {
constexpr unsigned long kPeripheralClockHz = QPORT_CORE_HZ;
constexpr unsigned long kFirstPeripheralInterrupt = 16;
}  // namespace

extern "C" {

void IntMasterEnable(void) { __asm__ volatile("cpsie i" ::: "memory"); }

// The tick is the kernel's and runs from reset; peripheral numbers go to the line
// the kernel gave the registered handler.
void IntEnable(unsigned long ulInterrupt) {
    if (ulInterrupt >= kFirstPeripheralInterrupt) qport_enable_interrupt(static_cast<int>(ulInterrupt), 1);
}

void IntDisable(unsigned long ulInterrupt) {
    if (ulInterrupt >= kFirstPeripheralInterrupt) qport_enable_interrupt(static_cast<int>(ulInterrupt), 0);
}

void PRCMCC3200MCUInit(void) {}
void PRCMPeripheralClkEnable(unsigned long, unsigned long) {}
unsigned long PRCMPeripheralClockGet(unsigned long) { return kPeripheralClockHz; }
void PinTypeGPIO(unsigned long, unsigned long, unsigned char) {}
void PinTypeUART(unsigned long, unsigned long) {}
void GPIODirModeSet(unsigned long, unsigned char, unsigned long) {}

// The console's UART: any chip UART base means UART0 here. 8N1 is the CMSDK UART's
// only frame, so the line settings need no register.
void UARTConfigSetExpClk(unsigned long, unsigned long ulUARTClk, unsigned long ulBaud, unsigned long) {
    unsigned long div = ulBaud != 0 ? ulUARTClk / ulBaud : 16;
    UART_BAUDDIV(UART0_BASE_ADDR) = div < 16 ? 16 : div;
    UART_CTRL(UART0_BASE_ADDR) = UART_CTRL_TX_EN;
}

}  // extern "C"
