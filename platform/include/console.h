// The serial console (UART0): output only.
#ifndef DOORBELL_CONSOLE_H
#define DOORBELL_CONSOLE_H

#ifdef __cplusplus
extern "C" {
#endif

// Configures UART0 for 115200 baud, 8 data bits, no parity, one stop bit.
void InitTerm(void);

// Formats by printf rules and writes the text to UART0. Returns the number of
// characters written, or -1 when no buffer could be had (nothing printed) or the text
// outgrew the largest buffer that could be had (the re-allocation line and the text as
// far as it fitted are printed).
int Report(const char *pcFormat, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif
