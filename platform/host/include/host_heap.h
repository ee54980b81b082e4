// The firmware's heap: one 32768-byte arena serving the firmware's malloc, realloc and
// free (redirected here at compile time), task stacks and OS objects. The host's own
// machinery does not use it.
#pragma once

#include <cstddef>

extern "C" {
void *fw_malloc(size_t size);
void *fw_calloc(size_t count, size_t size);
void *fw_realloc(void *ptr, size_t size);
void fw_free(void *ptr);
}

namespace hostheap {

constexpr size_t kArenaSize = 32768;

// Bytes of the arena in use now (blocks with their headers) and the most ever in use
// since start or the last reset_peak().
size_t in_use();
size_t peak();
void reset_peak();
// Size of the largest block that could be had now.
size_t largest_free();

// Fault for tests and the --fault option: take bytes out of the arena (or give them
// back with 0), so that allocations meet a nearly full heap. Asking for more than is
// free takes all that is free.
void reserve(size_t bytes);

// Fault for tests: allocations of at least min_size fail (0 turns it off). Lets a
// test refuse the grown console buffer while the first one is still granted.
void refuse_from(size_t min_size);

// Tests: forget every block (only when no firmware context holds one).
void reset();

// Counts reset() calls, so a holder of a block taken before a reset knows not to free it.
unsigned epoch();

}  // namespace hostheap
