// The board's pin configuration: the two button pins as GPIO inputs and UART0's
// transmit and receive pins, with the clocks of the three peripherals behind them.
#ifndef DOORBELL_PINMUX_H
#define DOORBELL_PINMUX_H

void PinMuxConfig(void);

#endif
