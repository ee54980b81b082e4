// The chip's peripheral library: interrupt controller, power/reset/clock module, pin
// multiplexer, GPIO and UART, as far as the firmware uses them.
#ifndef DOORBELL_CHIP_H
#define DOORBELL_CHIP_H

#ifdef __cplusplus
extern "C" {
#endif

// Exception and interrupt numbers.
#define FAULT_SYSTICK (15UL)

// Peripheral ids of the power/reset/clock module and the clock flag used here.
#define PRCM_GPIOA1 (7UL)
#define PRCM_GPIOA2 (8UL)
#define PRCM_UARTA0 (12UL)
#define PRCM_RUN_MODE_CLK (1UL)

// Pin indices: the package pin number minus one.
#define PIN_04 (3UL)
#define PIN_15 (14UL)
#define PIN_55 (54UL)
#define PIN_57 (56UL)

#define PIN_MODE_0 (0UL)
#define PIN_MODE_3 (3UL)

// Peripheral base addresses.
#define GPIOA1_BASE (0x40005000UL)
#define GPIOA2_BASE (0x40006000UL)
#define UARTA0_BASE (0x4000C000UL)

#define GPIO_DIR_MODE_IN (0UL)
#define GPIO_DIR_MODE_OUT (1UL)

// UART line control: 8 data bits, one stop bit, no parity.
#define UART_CONFIG_WLEN_8 (0x60UL)
#define UART_CONFIG_STOP_ONE (0x00UL)
#define UART_CONFIG_PAR_NONE (0x00UL)

void IntMasterEnable(void);
void IntEnable(unsigned long ulInterrupt);
void IntDisable(unsigned long ulInterrupt);
void PRCMCC3200MCUInit(void);
void PRCMPeripheralClkEnable(unsigned long ulPeripheral, unsigned long ulClkFlags);
unsigned long PRCMPeripheralClockGet(unsigned long ulPeripheral);
void PinTypeGPIO(unsigned long ulPin, unsigned long ulPinMode, unsigned char bOpenDrain);
void PinTypeUART(unsigned long ulPin, unsigned long ulPinMode);
void GPIODirModeSet(unsigned long ulPort, unsigned char ucPins, unsigned long ulPinIO);
void UARTConfigSetExpClk(unsigned long ulBase, unsigned long ulUARTClk, unsigned long ulBaud,
                         unsigned long ulConfig);

#ifdef __cplusplus
}
#endif

#endif
