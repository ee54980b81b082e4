/* Minimal start-up for the cross-built image: the vector table, then zero the
 * uninitialised data, run the constructors and call main. The image is loaded into
 * SRAM whole, so initialised data needs no copy. */
#include <stdint.h>

extern uint32_t __bss_start, __bss_end, __stack_top;
extern void (*__init_array_start[])(void);
extern void (*__init_array_end[])(void);
extern int main(void);

void ResetISR(void);
void DefaultHandler(void);

void DefaultHandler(void)
{
    for (;;) {
    }
}

/* A port supplies the handlers it needs; the rest stop in DefaultHandler. Every
 * peripheral line has the one entry, which finds its line in the core's IPSR. */
void FaultHandler(void) __attribute__((weak, alias("DefaultHandler")));
void PendSV_Handler(void) __attribute__((weak, alias("DefaultHandler")));
void SysTick_Handler(void) __attribute__((weak, alias("DefaultHandler")));
void PeripheralHandler(void) __attribute__((weak, alias("DefaultHandler")));

#define VECTOR_COUNT 16u + 64u

__attribute__((section(".intvecs"), used)) static void (*const g_vectors[VECTOR_COUNT])(void) = {
    (void (*)(void))(&__stack_top),
    ResetISR,
    [2] = DefaultHandler,             /* NMI */
    [3 ... 6] = FaultHandler,         /* hard, memory, bus and usage faults */
    [7 ... 13] = DefaultHandler,      /* reserved, SVC, debug monitor */
    [14] = PendSV_Handler,
    [15] = SysTick_Handler,
    [16 ... VECTOR_COUNT - 1] = PeripheralHandler,
};

void ResetISR(void)
{
    for (uint32_t *p = &__bss_start; p < &__bss_end; ++p) *p = 0;
    for (void (**f)(void) = __init_array_start; f < __init_array_end; ++f) (*f)();
    (void)main();
    for (;;) {
    }
}
