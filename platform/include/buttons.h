// The board's push buttons (kBoardButtons below): S2 on GPIO22 (port A2, bit 6) and S3
// on GPIO13 (port A1, bit 5), falling-edge interrupts. A button is disarmed as soon as it fires,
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

// One board button: how a press names it ("S2", any case, or its digits alone), its
// switch mask, its GPIO and package pin, its port interrupt and that port's handler.
typedef struct {
    const char *name;
    unsigned char mask;
    unsigned char gpio;
    unsigned char pin;
    int interrupt;
    void (*portHandler)(void);
} ButtonInfo;

#ifdef __cplusplus
}

// The board's buttons, the one description the ports, the control socket and the
// options read: a third button is one more entry here, and its port handler.
inline constexpr ButtonInfo kBoardButtons[] = {
    {"S2", SW2, 22, 15, INT_GPIOA2, GPIOs2IntHandler},
    {"S3", SW3, 13, 4, INT_GPIOA1, GPIOs3IntHandler},
};
inline constexpr unsigned kBoardButtonCount = sizeof(kBoardButtons) / sizeof(kBoardButtons[0]);

// The entry a press names ("s2", "S2" or "2"), or null.
inline const ButtonInfo *FindBoardButton(const char *word) {
    for (const ButtonInfo &b : kBoardButtons) {
        const char *n = b.name;
        const char *w = word;
        if ((*w == 'S' || *w == 's') && *n == 'S') {
            ++w;
        }
        if (*n == 'S') {
            ++n;
        }
        while (*n != '\0' && *w == *n) {
            ++n;
            ++w;
        }
        if (*n == '\0' && *w == '\0') {
            return &b;
        }
    }
    return nullptr;
}

// The entry of one switch mask, or null.
inline const ButtonInfo *BoardButtonOfMask(unsigned mask) {
    for (const ButtonInfo &b : kBoardButtons) {
        if (b.mask == mask) {
            return &b;
        }
    }
    return nullptr;
}
#endif

#endif
