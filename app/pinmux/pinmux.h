// The board's pin configuration: the pins of the buttons of kBoardButtons (buttons.h) as
// GPIO inputs and UART0's transmit and receive pins, with the clocks of the peripherals
// behind them.
#ifndef DOORBELL_PINMUX_H
#define DOORBELL_PINMUX_H

void PinMuxConfig(void);

#endif
