// The board's two push buttons: S2 on GPIO22 (port A2, bit 6) and S3 on GPIO13
// (port A1, bit 5), falling-edge interrupts. A button is disarmed as soon as it fires,
// before its callback runs, and stays so until a re-arm names it.
#ifndef DOORBELL_BUTTONS_H
#define DOORBELL_BUTTONS_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*P_INT_HANDLER)(void);

#define SW2 (2U)
#define SW3 (4U)

#define BUTTON_INTERRUPT_PRIORITY (0x20U)
#define INT_GPIOA1 (17)
#define INT_GPIOA2 (18)

// Arms each button whose handler is not null, S3 first, then S2: falling edge, handler
// stored, port interrupt registered at priority 0x20 and enabled, latched edge cleared,
// pin interrupt unmasked.
void Button_IF_Init(P_INT_HANDLER S2InterruptHdl, P_INT_HANDLER S3InterruptHdl);

// Re-arms the buttons named in ucSwitch (SW2, SW3, or both), S2 before S3. Edges that
// came while a button was disarmed are forgotten.
void Button_IF_EnableInterrupt(unsigned char ucSwitch);

// Disarms the buttons named in ucSwitch.
void Button_IF_DisableInterrupt(unsigned char ucSwitch);

// Port interrupt handlers: port A2 (S2) and port A1 (S3).
void GPIOs2IntHandler(void);
void GPIOs3IntHandler(void);

#ifdef __cplusplus
}
#endif

#endif
