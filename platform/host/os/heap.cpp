// The firmware's 32 KiB heap: a first-fit arena with an 8-byte header per block.
// Small and slow on purpose: it must run out exactly where the chip's heap would.
#include "host_heap.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define DOORBELL_HEAP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DOORBELL_HEAP_ASAN 1
#endif
#endif

#ifdef DOORBELL_HEAP_ASAN
#include <sanitizer/asan_interface.h>
#define POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

struct Header {
    uint32_t size;  // whole block, header included, multiple of 8
    uint32_t used;  // requested bytes when in use, 0 when free
};

constexpr size_t kAlign = 8;
constexpr size_t kHeader = sizeof(Header);
constexpr uint32_t kFree = 0;

alignas(16) unsigned char g_arena[hostheap::kArenaSize];
std::mutex g_lock;
bool g_ready = false;
size_t g_inUse = 0;
size_t g_peak = 0;
size_t g_refuseFrom = 0;
std::vector<void *> g_reserved;  // what reserve() took out
unsigned g_epoch = 0;

Header *at(size_t offset) { return reinterpret_cast<Header *>(g_arena + offset); }

void initLocked() {
    if (g_ready) return;
    UNPOISON(g_arena, sizeof g_arena);
    Header *h = at(0);
    h->size = static_cast<uint32_t>(sizeof g_arena);
    h->used = kFree;
    POISON(g_arena + kHeader, sizeof g_arena - kHeader);
    g_inUse = 0;
    g_peak = 0;
    g_ready = true;
}

size_t roundUp(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

// Merges every run of free blocks; cheap enough for an arena of 32 KiB.
void coalesceLocked() {
    size_t off = 0;
    while (off < sizeof g_arena) {
        Header *h = at(off);
        if (h->used == kFree) {
            size_t next = off + h->size;
            while (next < sizeof g_arena && at(next)->used == kFree) {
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
    if (request > sizeof g_arena) return nullptr;
    if (g_refuseFrom != 0 && request >= g_refuseFrom) return nullptr;
    size_t need = roundUp(request) + kHeader;
    size_t off = 0;
    while (off < sizeof g_arena) {
        Header *h = at(off);
        if (h->used == kFree && h->size >= need) {
            if (h->size - need >= kHeader + kAlign) {
                Header *rest = at(off + need);
                UNPOISON(rest, kHeader);
                rest->size = static_cast<uint32_t>(h->size - need);
                rest->used = kFree;
                h->size = static_cast<uint32_t>(need);
            }
            h->used = static_cast<uint32_t>(request);
            g_inUse += h->size;
            if (g_inUse > g_peak) g_peak = g_inUse;
            unsigned char *payload = g_arena + off + kHeader;
            UNPOISON(payload, request);
            return payload;
        }
        off += h->size;
    }
    return nullptr;
}

size_t largestFreeLocked() {
    size_t best = 0;
    for (size_t off = 0; off < sizeof g_arena; off += at(off)->size) {
        if (at(off)->used == kFree && at(off)->size - kHeader > best) best = at(off)->size - kHeader;
    }
    return best;
}

Header *headerOf(void *p) {
    return reinterpret_cast<Header *>(static_cast<unsigned char *>(p) - kHeader);
}

bool owned(void *p) {
    auto *c = static_cast<unsigned char *>(p);
    return c >= g_arena + kHeader && c < g_arena + sizeof g_arena;
}

void freeLocked(void *p) {
    if (p == nullptr) return;
    if (!owned(p)) __builtin_trap();  // not ours: a firmware fault, stop here
    Header *h = headerOf(p);
    if (h->used == kFree) __builtin_trap();  // double free
    g_inUse -= h->size;
    POISON(p, h->size - kHeader);
    h->used = kFree;
    coalesceLocked();
}

}  // namespace

extern "C" void *fw_malloc(size_t size) {
    std::lock_guard<std::mutex> g(g_lock);
    return allocLocked(size);
}

extern "C" void *fw_calloc(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    std::lock_guard<std::mutex> g(g_lock);
    void *p = allocLocked(count * size);
    if (p != nullptr) std::memset(p, 0, count * size);
    return p;
}

extern "C" void fw_free(void *ptr) {
    std::lock_guard<std::mutex> g(g_lock);
    freeLocked(ptr);
}

extern "C" void *fw_realloc(void *ptr, size_t size) {
    std::lock_guard<std::mutex> g(g_lock);
    if (ptr == nullptr) return allocLocked(size);
    if (size == 0) {
        freeLocked(ptr);
        return nullptr;
    }
    if (!owned(ptr)) __builtin_trap();
    Header *h = headerOf(ptr);
    size_t old = h->used;
    if (size <= h->size - kHeader) {
        if (size > old) UNPOISON(static_cast<unsigned char *>(ptr) + old, size - old);
        else POISON(static_cast<unsigned char *>(ptr) + size, old - size);
        h->used = static_cast<uint32_t>(size);
        return ptr;
    }
    if (g_refuseFrom != 0 && size >= g_refuseFrom) return nullptr;
    void *fresh = allocLocked(size);
    if (fresh == nullptr) return nullptr;  // the old block stays as it was
    std::memcpy(fresh, ptr, old);
    freeLocked(ptr);
    return fresh;
}

namespace hostheap {

size_t in_use() {
    std::lock_guard<std::mutex> g(g_lock);
    initLocked();
    return g_inUse;
}

size_t peak() {
    std::lock_guard<std::mutex> g(g_lock);
    initLocked();
    return g_peak;
}

void reset_peak() {
    std::lock_guard<std::mutex> g(g_lock);
    initLocked();
    g_peak = g_inUse;
}

size_t largest_free() {
    std::lock_guard<std::mutex> g(g_lock);
    initLocked();
    return largestFreeLocked();
}

void reserve(size_t bytes) {
    std::lock_guard<std::mutex> g(g_lock);
    initLocked();
    for (void *p : g_reserved) freeLocked(p);
    g_reserved.clear();
    // Largest blocks first; more than is free takes all that is free, so "reserve
    // everything" exhausts the heap even when it is fragmented.
    while (bytes != 0) {
        size_t take = std::min(bytes, largestFreeLocked());
        void *p = take != 0 ? allocLocked(take) : nullptr;
        if (p == nullptr) break;
        g_reserved.push_back(p);
        bytes -= take;
    }
}

void refuse_from(size_t min_size) {
    std::lock_guard<std::mutex> g(g_lock);
    g_refuseFrom = min_size;
}

void reset() {
    std::lock_guard<std::mutex> g(g_lock);
    g_ready = false;
    g_reserved.clear();
    g_refuseFrom = 0;
    ++g_epoch;
    initLocked();
}

unsigned epoch() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_epoch;
}

}  // namespace hostheap
