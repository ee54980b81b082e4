/* Minimal start-up for the cross-built image: the vector table, then zero the
 * uninitialised data, run the constructors and call main. The image is loaded into
 * SRAM whole, so initialised data needs no copy. */
#include <stdint.h>

extern uint32_t __bss_start, __bss_end, __stack_top;
extern void (*__init_array_start[])(void);
extern void (*__init_array_end[])(void);
extern int main(void);

void ResetISR(void);
static void DefaultHandler(void);

static void DefaultHandler(void)
{
    for (;;) {
    }
}

#define VECTOR_COUNT 16u + 64u

__attribute__((section(".intvecs"), used)) static void (*const g_vectors[VECTOR_COUNT])(void) = {
    (void (*)(void))(&__stack_top),
    ResetISR,
    [2 ... VECTOR_COUNT - 1] = DefaultHandler,
};

void ResetISR(void)
{
    for (uint32_t *p = &__bss_start; p < &__bss_end; ++p) *p = 0;
    for (void (**f)(void) = __init_array_start; f < __init_array_end; ++f) (*f)();
    (void)main();
    for (;;) {
    }
}
