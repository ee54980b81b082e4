// The firmware's 32 KiB heap on the target: the memory image's .heap region as the
// ports' first-fit arena (8-byte header per block), the host's block for block, so it
// runs out exactly where the host's does. It serves malloc and its family (the
// C library's own allocator is never linked), task stacks and OS objects.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "cortex_m4.h"
#include "first_fit_arena.h"
#include "heap_reserve.h"
#include "qemu_port.h"

extern "C" unsigned char __heap_start[];
extern "C" unsigned char __heap_end[];

namespace {

constexpr size_t kReserveSlots = 8;

// Constant-initialised (the linker's addresses), so it serves a malloc before any
// constructor has run.
constinit arena::FirstFitArena g_heap(__heap_start, __heap_end);
void *g_reserved[kReserveSlots];

void *allocLocked(size_t request) { return g_heap.alloc(request); }

void freeLocked(void *p) {
    // Not ours, or freed twice: a firmware fault, stop here.
    if (g_heap.release(p) != arena::FirstFitArena::Freed::kOk) __builtin_trap();
}

size_t largestFreeLocked() { return g_heap.largest_free(); }

}  // namespace

extern "C" {

void *malloc(size_t size) {
    QportCritical c;
    return allocLocked(size);
}

void *calloc(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    void *p;
    {
        QportCritical c;
        p = allocLocked(count * size);
    }
    if (p != nullptr) memset(p, 0, count * size);
    return p;
}

void free(void *ptr) {
    QportCritical c;
    freeLocked(ptr);
}

void *realloc(void *ptr, size_t size) {
    QportCritical c;
    bool foreign = false;
    void *p = g_heap.reallocate(ptr, size, &foreign);
    if (foreign) __builtin_trap();  // not a block of ours in use: a firmware fault
    return p;
}

// The C library's re-entrant names lead to the same arena.
struct _reent;
void *_malloc_r(struct _reent *, size_t size) { return malloc(size); }
void *_calloc_r(struct _reent *, size_t count, size_t size) { return calloc(count, size); }
void _free_r(struct _reent *, void *ptr) { free(ptr); }
void *_realloc_r(struct _reent *, void *ptr, size_t size) { return realloc(ptr, size); }

// Nothing grows past the arena.
void *_sbrk(ptrdiff_t) {
    errno = ENOMEM;
    return reinterpret_cast<void *>(-1);
}

size_t qport_heap_in_use(void) {
    QportCritical c;
    return g_heap.in_use();
}

size_t qport_heap_peak(void) {
    QportCritical c;
    return g_heap.peak();
}

size_t qport_heap_largest_free(void) {
    QportCritical c;
    return largestFreeLocked();
}

void qport_heap_reserve(size_t bytes) {
    QportCritical c;
    for (void *&p : g_reserved) {
        freeLocked(p);
        p = nullptr;
    }
    size_t kept = 0;
    oscore::reserveLargestFirst(g_heap, bytes, [&kept](void *p) {
        if (kept == kReserveSlots) return false;
        g_reserved[kept++] = p;
        return true;
    });
}

}  // extern "C"
