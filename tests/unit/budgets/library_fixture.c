/* A stand-in library for the report's test: frames of known size, a direct call and a
 * call through a pointer, linked as a Cortex-M4 image. */
void (*volatile lib_hook)(char *);

/* The memory image's heap and system stack regions, which the report checks. */
__attribute__((section(".heap"), used)) char fixture_heap[32768];
__attribute__((section(".stack"), used)) char fixture_stack[8192];

__attribute__((noinline)) void lib_out(char *p)
{
    volatile char pad[200];
    pad[0] = *p;
    *p = pad[0];
}

__attribute__((noinline)) int lib_leaf(char *p)
{
    volatile char buf[64];
    buf[0] = p[0];
    return buf[0];
}

__attribute__((noinline)) int lib_fmt(char *p)
{
    volatile char buf[256];
    buf[0] = p[0];
    lib_hook(p);
    return lib_leaf((char *)buf);
}

void entry(void)
{
    char c = 0;
    lib_hook = lib_out;
    (void)lib_fmt(&c);
    for (;;) {
    }
}
