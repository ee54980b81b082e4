// The firmware's 32 KiB heap on the target: the memory image's .heap region as one
// first-fit arena with an 8-byte header per block, the host's arena block for block,
// so it runs out exactly where the host's does. It serves malloc and its family (the
// C library's own allocator is never linked), task stacks and OS objects.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "cortex_m4.h"
#include "qemu_port.h"

extern "C" char __heap_start[];
extern "C" char __heap_end[];

namespace {

struct Header {
    uint32_t size;  // whole block, header included, multiple of 8
    uint32_t used;  // requested bytes when in use, 0 when free
};

constexpr size_t kAlign = 8;
constexpr size_t kHeader = sizeof(Header);
constexpr uint32_t kFree = 0;
constexpr size_t kReserveSlots = 8;

bool g_ready = false;
size_t g_inUse = 0;
size_t g_peak = 0;
void *g_reserved[kReserveSlots];

unsigned char *arena() { return reinterpret_cast<unsigned char *>(__heap_start); }
size_t arenaSize() { return static_cast<size_t>(__heap_end - __heap_start); }
Header *at(size_t offset) { return reinterpret_cast<Header *>(arena() + offset); }

void initLocked() {
    if (g_ready) return;
    at(0)->size = static_cast<uint32_t>(arenaSize());
    at(0)->used = kFree;
    g_ready = true;
}

size_t roundUp(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

void coalesceLocked() {
    size_t off = 0;
    const size_t end = arenaSize();
    while (off < end) {
        Header *h = at(off);
        if (h->used == kFree) {
            size_t next = off + h->size;
            while (next < end && at(next)->used == kFree) {
                h->size += at(next)->size;
                next = off + h->size;
            }
        }
        off += h->size;
    }
}

void *allocLocked(size_t request) {
    initLocked();
    if (request == 0) request = 1;
    if (request > arenaSize()) return nullptr;
    size_t need = roundUp(request) + kHeader;
    size_t off = 0;
    while (off < arenaSize()) {
        Header *h = at(off);
        if (h->used == kFree && h->size >= need) {
            if (h->size - need >= kHeader + kAlign) {
                Header *rest = at(off + need);
                rest->size = static_cast<uint32_t>(h->size - need);
                rest->used = kFree;
                h->size = static_cast<uint32_t>(need);
            }
            h->used = static_cast<uint32_t>(request);
            g_inUse += h->size;
            if (g_inUse > g_peak) g_peak = g_inUse;
            return arena() + off + kHeader;
        }
        off += h->size;
    }
    return nullptr;
}

size_t largestFreeLocked() {
    initLocked();
    size_t best = 0;
    for (size_t off = 0; off < arenaSize(); off += at(off)->size) {
        if (at(off)->used == kFree && at(off)->size - kHeader > best) best = at(off)->size - kHeader;
    }
    return best;
}

Header *headerOf(void *p) { return reinterpret_cast<Header *>(static_cast<unsigned char *>(p) - kHeader); }

bool owned(void *p) {
    auto *c = static_cast<unsigned char *>(p);
    return c >= arena() + kHeader && c < arena() + arenaSize();
}

void freeLocked(void *p) {
    if (p == nullptr) return;
    if (!owned(p)) __builtin_trap();  // not ours: a firmware fault, stop here
    Header *h = headerOf(p);
    if (h->used == kFree) __builtin_trap();  // double free
    g_inUse -= h->size;
    h->used = kFree;
    coalesceLocked();
}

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
    if (ptr == nullptr) return allocLocked(size);
    if (size == 0) {
        freeLocked(ptr);
        return nullptr;
    }
    if (!owned(ptr)) __builtin_trap();
    Header *h = headerOf(ptr);
    size_t old = h->used;
    if (size <= h->size - kHeader) {
        h->used = static_cast<uint32_t>(size);
        return ptr;
    }
    void *fresh = allocLocked(size);
    if (fresh == nullptr) return nullptr;  // the old block stays as it was
    memcpy(fresh, ptr, old);
    freeLocked(ptr);
    return fresh;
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
    initLocked();
    return g_inUse;
}

size_t qport_heap_peak(void) {
    QportCritical c;
    initLocked();
    return g_peak;
}

size_t qport_heap_largest_free(void) {
    QportCritical c;
    return largestFreeLocked();
}

void qport_heap_reserve(size_t bytes) {
    QportCritical c;
    initLocked();
    for (void *&p : g_reserved) {
        freeLocked(p);
        p = nullptr;
    }
    // Largest blocks first; more than is free takes all that is free.
    for (void *&p : g_reserved) {
        if (bytes == 0) break;
        size_t take = bytes < largestFreeLocked() ? bytes : largestFreeLocked();
        p = take != 0 ? allocLocked(take) : nullptr;
        if (p == nullptr) break;
        bytes -= take;
    }
}

}  // extern "C"
