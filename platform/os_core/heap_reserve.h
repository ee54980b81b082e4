// The heap fault (--heap-reserve): bytes taken out of the firmware's heap before start,
// the same way on every port, so that a request fails on each at the same point.
#ifndef DOORBELL_OS_CORE_HEAP_RESERVE_H
#define DOORBELL_OS_CORE_HEAP_RESERVE_H

#include <stddef.h>

namespace oscore {

// Takes bytes out of heap, largest blocks first; more than is free takes all that is
// free, so "everything" exhausts a fragmented heap too. keep(p) holds on to a block
// taken and is false when it can hold no more (the block goes back). Called under the
// heap's lock.
template <class Arena, class Keep>
void reserveLargestFirst(Arena &heap, size_t bytes, Keep keep) {
    while (bytes != 0) {
        const size_t largest = heap.largest_free();
        const size_t take = bytes < largest ? bytes : largest;
        void *p = take != 0 ? heap.alloc(take) : nullptr;
        if (p == nullptr) return;
        if (!keep(p)) {
            (void)heap.release(p);
            return;
        }
        bytes -= take;
    }
}

}  // namespace oscore

#endif
