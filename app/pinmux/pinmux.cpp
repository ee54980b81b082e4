#include "pinmux.h"

#include "chip.h"

namespace {

// Bit of each button within its GPIO port.
constexpr unsigned char kS3Bit = 0x20;  // GPIO13, port A1
constexpr unsigned char kS2Bit = 0x40;  // GPIO22, port A2

constexpr unsigned long kPeripherals[] = {PRCM_UARTA0, PRCM_GPIOA1, PRCM_GPIOA2};

}  // namespace

void PinMuxConfig(void) {
    // A peripheral's clock must run before its pins are touched.
    for (unsigned long peripheral : kPeripherals) {
        PRCMPeripheralClkEnable(peripheral, PRCM_RUN_MODE_CLK);
    }

    // Package pin 4: button S3.
    PinTypeGPIO(PIN_04, PIN_MODE_0, false);
    GPIODirModeSet(GPIOA1_BASE, kS3Bit, GPIO_DIR_MODE_IN);

    // Package pin 15: button S2.
    PinTypeGPIO(PIN_15, PIN_MODE_0, false);
    GPIODirModeSet(GPIOA2_BASE, kS2Bit, GPIO_DIR_MODE_IN);

    // Package pins 55 and 57: UART0 transmit and receive.
    PinTypeUART(PIN_55, PIN_MODE_3);
    PinTypeUART(PIN_57, PIN_MODE_3);
}
