// The board's push buttons, as kBoardButtons below lists them: falling-edge interrupts, one
// port interrupt line per button. A button is disarmed as soon as it fires, before its
// callback runs, and stays so until a re-arm names it.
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

// Arms each button of the table whose callback (below) is not null, from the table's last
// entry to its first (S3, then S2): falling edge, callback stored, port interrupt
// registered at priority 0x20 and enabled, latched edge cleared, pin interrupt unmasked.
// S2InterruptHdl is the callback of every entry that says BUTTON_CALLBACK_S2,
// S3InterruptHdl of every one that says BUTTON_CALLBACK_S3.
void Button_IF_Init(P_INT_HANDLER S2InterruptHdl, P_INT_HANDLER S3InterruptHdl);

// Re-arms the buttons named in ucSwitch (any of the table's masks), in the table's order
// (S2 before S3). Edges that came while a button was disarmed are forgotten; one that
// found the button armed and waits for its interrupt still fires.
void Button_IF_EnableInterrupt(unsigned char ucSwitch);

// Disarms the buttons named in ucSwitch, in the table's order.
void Button_IF_DisableInterrupt(unsigned char ucSwitch);

// For a button's callback, in its interrupt: the press could not be passed on (the
// queue is full). The board reports it, naming the button, where a press found
// disarmed is reported too; the button stays disarmed until a re-arm names it.
void Button_IF_PressNotTaken(void);

// Port interrupt handlers, one per button: port A2 (S2) and port A1 (S3).
void GPIOs2IntHandler(void);
void GPIOs3IntHandler(void);

// Which of Button_IF_Init's two parameters gives a button its callback.
#define BUTTON_CALLBACK_S2 (0U)
#define BUTTON_CALLBACK_S3 (1U)

// One board button: how a press names it ("S2", any case, or its digits alone), its
// switch mask (one bit of its own), its GPIO (GPIO n is bit n % 8 of port A(n / 8)) and
// package pin, its port interrupt and that port's handler, and the Button_IF_Init
// parameter of its callback (BUTTON_CALLBACK_S2 or BUTTON_CALLBACK_S3).
typedef struct {
    const char *name;
    unsigned char mask;
    unsigned char gpio;
    unsigned char pin;
    int interrupt;
    void (*portHandler)(void);
    unsigned char callback;
} ButtonInfo;

#ifdef __cplusplus
}

// The board's buttons, the one description the pin mux, the boards' drivers, the control
// socket and the options read: a further button is one more entry here (on a port of its
// own: two buttons on one port would share its interrupt line), and its port handler,
// declared above and defined in the button driver (platform/board_core/button_driver.cpp).
inline constexpr ButtonInfo kBoardButtons[] = {
    {"S2", SW2, 22, 15, INT_GPIOA2, GPIOs2IntHandler, BUTTON_CALLBACK_S2},
    {"S3", SW3, 13, 4, INT_GPIOA1, GPIOs3IntHandler, BUTTON_CALLBACK_S3},
};
inline constexpr unsigned kBoardButtonCount = sizeof(kBoardButtons) / sizeof(kBoardButtons[0]);

// The switch mask of every button of the table.
inline constexpr unsigned char kBoardButtonMask = [] {
    unsigned mask = 0;
    for (const ButtonInfo &b : kBoardButtons) mask |= b.mask;
    return static_cast<unsigned char>(mask);
}();

static_assert(
    [] {
        unsigned seen = 0;
        for (const ButtonInfo &b : kBoardButtons) {
            const bool oneBit = b.mask != 0 && (b.mask & (b.mask - 1)) == 0;
            if (!oneBit || (seen & b.mask) != 0 || b.callback > BUTTON_CALLBACK_S3) return false;
            seen |= b.mask;
        }
        return true;
    }(),
    "each button needs a switch bit of its own and one of Button_IF_Init's two callbacks");

// Button_IF_Init's walk over the table, last entry first: arm(index, callback) for each
// entry whose callback, the parameter it names, is not null.
template <typename Arm>
inline void ArmBoardButtonsAtInit(P_INT_HANDLER S2InterruptHdl, P_INT_HANDLER S3InterruptHdl, Arm arm) {
    for (unsigned i = kBoardButtonCount; i-- > 0;) {
        const P_INT_HANDLER callback =
            kBoardButtons[i].callback == BUTTON_CALLBACK_S3 ? S3InterruptHdl : S2InterruptHdl;
        if (callback != nullptr) arm(i, callback);
    }
}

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
