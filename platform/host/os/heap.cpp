// The firmware's 32 KiB heap on the host: the ports' first-fit arena over a static
// block, behind one lock. Small and slow on purpose: it must run out exactly where the
// chip's heap would.
#include "host_heap.h"

#include "first_fit_arena.h"
#include "heap_reserve.h"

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

void markUsable(const void *p, size_t n) { UNPOISON(p, n); }
void markUnusable(const void *p, size_t n) { POISON(p, n); }

alignas(16) unsigned char g_arena[hostheap::kArenaSize];
constinit arena::FirstFitArena g_heap(g_arena, g_arena + sizeof g_arena, markUsable, markUnusable);
std::mutex g_lock;
std::vector<void *> g_reserved;  // what reserve() took out
unsigned g_epoch = 0;

void *allocLocked(size_t request) { return g_heap.alloc(request); }

void freeLocked(void *p) {
    // Not ours, or freed twice: a firmware fault, stop here.
    if (g_heap.release(p) != arena::FirstFitArena::Freed::kOk) __builtin_trap();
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
    bool foreign = false;
    void *p = g_heap.reallocate(ptr, size, &foreign);
    if (foreign) __builtin_trap();  // not a block of ours in use: a firmware fault
    return p;
}

namespace hostheap {

size_t in_use() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_heap.in_use();
}

size_t peak() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_heap.peak();
}

void reset_peak() {
    std::lock_guard<std::mutex> g(g_lock);
    g_heap.reset_peak();
}

size_t largest_free() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_heap.largest_free();
}

void reserve(size_t bytes) {
    std::lock_guard<std::mutex> g(g_lock);
    for (void *p : g_reserved) freeLocked(p);
    g_reserved.clear();
    oscore::reserveLargestFirst(g_heap, bytes, [](void *p) {
        g_reserved.push_back(p);
        return true;
    });
}

void refuse_from(size_t min_size) {
    std::lock_guard<std::mutex> g(g_lock);
    g_heap.refuse_from(min_size);
}

void reset() {
    std::lock_guard<std::mutex> g(g_lock);
    g_reserved.clear();
    g_heap.refuse_from(0);
    ++g_epoch;
    g_heap.reset();
}

unsigned epoch() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_epoch;
}

}  // namespace hostheap
