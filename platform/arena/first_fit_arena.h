// The firmware's heap as every port keeps it, so that it runs out at the same request on
// each: one first-fit arena, an 8-byte header per block (the block's whole size and the
// bytes asked for), blocks rounded up to 8 bytes, free neighbours merged at every free.
//
// No locking and no policy: the port holds its own lock around each call and decides
// what a foreign or doubled free means. Optional markers tell a memory checker which
// bytes may be touched (the host's AddressSanitizer); they are left null elsewhere.
// Portable code: no host header, no heap, no exceptions.
#ifndef DOORBELL_FIRST_FIT_ARENA_H
#define DOORBELL_FIRST_FIT_ARENA_H

#include <stddef.h>
#include <stdint.h>

namespace arena {

class FirstFitArena {
public:
    using Mark = void (*)(const void *p, size_t n);

    constexpr FirstFitArena(unsigned char *begin, unsigned char *end, Mark usable = nullptr,
                            Mark unusable = nullptr)
        : begin_(begin), end_(end), usable_(usable), unusable_(unusable) {}

    // One free block over the whole arena; nothing in use, the peak at 0.
    void reset() {
        mark(usable_, begin_, size());
        at(0)->size = static_cast<uint32_t>(size());
        at(0)->used = kFree;
        mark(unusable_, begin_ + kHeader, size() - kHeader);
        inUse_ = 0;
        peak_ = 0;
        ready_ = true;
    }

    // The first free block that fits, split when the rest can hold a block; null when none.
    void *alloc(size_t request) {
        ready();
        if (request == 0) request = 1;
        if (request > size()) return nullptr;
        if (refuseFrom_ != 0 && request >= refuseFrom_) return nullptr;
        const size_t need = roundUp(request) + kHeader;
        for (size_t off = 0; off < size(); off += at(off)->size) {
            Header *h = at(off);
            if (h->used != kFree || h->size < need) continue;
            if (h->size - need >= kHeader + kAlign) {
                Header *rest = at(off + need);
                mark(usable_, rest, kHeader);
                rest->size = static_cast<uint32_t>(h->size - need);
                rest->used = kFree;
                h->size = static_cast<uint32_t>(need);
            }
            h->used = static_cast<uint32_t>(request);
            inUse_ += h->size;
            if (inUse_ > peak_) peak_ = inUse_;
            unsigned char *payload = begin_ + off + kHeader;
            mark(usable_, payload, request);
            return payload;
        }
        return nullptr;
    }

    enum class Freed { kOk, kForeign, kTwice };

    // Gives p's block back (null: nothing to do). kForeign: p is not a block of this
    // arena; kTwice: it is free already. Either way nothing changes.
    Freed release(void *p) {
        if (p == nullptr) return Freed::kOk;
        ready();
        if (!owns(p)) return Freed::kForeign;
        Header *h = headerOf(p);
        if (h->used == kFree) return Freed::kTwice;
        inUse_ -= h->size;
        mark(unusable_, p, h->size - kHeader);
        h->used = kFree;
        merge();
        return Freed::kOk;
    }

    // realloc's rules: null p allocates, size 0 frees (null back), a block with room
    // for size keeps its place, otherwise a new block takes the old bytes and the old one
    // is freed. Null when no block fits: the old block then stays as it was. *foreign is
    // set (and nothing changes) when p is not a block in use of this arena.
    void *reallocate(void *p, size_t size, bool *foreign) {
        *foreign = false;
        if (p == nullptr) return alloc(size);
        if (!owns(p) || headerOf(p)->used == kFree) {
            *foreign = true;
            return nullptr;
        }
        if (size == 0) {
            (void)release(p);
            return nullptr;
        }
        if (size <= room(p)) {
            resize_in_place(p, size);
            return p;
        }
        const size_t old = requested(p);
        void *fresh = alloc(size);
        if (fresh == nullptr) return nullptr;
        copy(fresh, p, old);
        (void)release(p);
        return fresh;
    }

    // Tests: every request of at least min bytes fails from now on (0: none).
    void refuse_from(size_t min) { refuseFrom_ = min; }

    bool owns(const void *p) const {
        const auto *c = static_cast<const unsigned char *>(p);
        return c >= begin_ + kHeader && c < end_;
    }

    // The bytes asked for, and the room, of an owned block in use.
    size_t requested(const void *p) const { return headerOf(p)->used; }
    size_t room(const void *p) const { return headerOf(p)->size - kHeader; }

    // An owned block in use now holds size bytes, at most its room.
    void resize_in_place(void *p, size_t size) {
        Header *h = headerOf(p);
        const size_t old = h->used;
        auto *c = static_cast<unsigned char *>(p);
        if (size > old) mark(usable_, c + old, size - old);
        else mark(unusable_, c + size, old - size);
        h->used = static_cast<uint32_t>(size);
    }

    size_t in_use() {
        ready();
        return inUse_;
    }
    size_t peak() {
        ready();
        return peak_;
    }
    void reset_peak() {
        ready();
        peak_ = inUse_;
    }
    // The largest request that would succeed now.
    size_t largest_free() {
        ready();
        size_t best = 0;
        for (size_t off = 0; off < size(); off += at(off)->size) {
            if (at(off)->used == kFree && at(off)->size - kHeader > best) best = at(off)->size - kHeader;
        }
        return best;
    }

private:
    struct Header {
        uint32_t size;  // whole block, header included, multiple of 8
        uint32_t used;  // requested bytes when in use, 0 when free
    };
    static constexpr size_t kAlign = 8;
    static constexpr size_t kHeader = sizeof(Header);
    static constexpr uint32_t kFree = 0;

    static constexpr size_t roundUp(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }
    static void copy(void *to, const void *from, size_t n) {
        auto *d = static_cast<unsigned char *>(to);
        const auto *f = static_cast<const unsigned char *>(from);
        for (size_t i = 0; i < n; ++i) d[i] = f[i];
    }
    static void mark(Mark m, const void *p, size_t n) {
        if (m != nullptr) m(p, n);
    }

    size_t size() const { return static_cast<size_t>(end_ - begin_); }
    Header *at(size_t offset) const { return reinterpret_cast<Header *>(begin_ + offset); }
    static Header *headerOf(const void *p) {
        return reinterpret_cast<Header *>(const_cast<unsigned char *>(static_cast<const unsigned char *>(p)) - kHeader);
    }
    void ready() {
        if (!ready_) reset();
    }
    // Merges every run of free blocks; cheap enough for an arena of 32 KiB.
    void merge() {
        for (size_t off = 0; off < size(); off += at(off)->size) {
            Header *h = at(off);
            if (h->used != kFree) continue;
            size_t next = off + h->size;
            while (next < size() && at(next)->used == kFree) {
                h->size += at(next)->size;
                next = off + h->size;
            }
        }
    }

    unsigned char *begin_;
    unsigned char *end_;
    Mark usable_;
    Mark unusable_;
    bool ready_ = false;
    size_t inUse_ = 0;
    size_t peak_ = 0;
    size_t refuseFrom_ = 0;
};

}  // namespace arena

#endif
