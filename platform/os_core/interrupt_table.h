// The table of registered interrupts, written once for every port: one entry per
// firmware interrupt number, its handler, priority, whether it is enabled or raised,
// and its charge in the heap. The port raises and runs the lines; the table says which
// entry a number has and, where the port dispatches handlers itself, which goes next.
#ifndef DOORBELL_OS_CORE_INTERRUPT_TABLE_H
#define DOORBELL_OS_CORE_INTERRUPT_TABLE_H

#include "os_layer.h"

namespace oscore {

// Object: what the port keeps of the entry's heap charge.
template <class Object, unsigned N>
class InterruptTable {
public:
    struct Entry {
        bool used = false;
        int number = 0;
        P_OSI_INTR_ENTRY handler = nullptr;
        unsigned char priority = 0;
        bool enabled = false;
        bool pending = false;
        Object object{};
    };

    Entry *find(int number) {
        for (Entry &e : entries_) {
            if (e.used && e.number == number) return &e;
        }
        return nullptr;
    }

    // The entry of number, else a free one; null when the table is full. The caller
    // gives back the charge of an entry it registers again.
    Entry *claim(int number) {
        if (Entry *e = find(number)) return e;
        for (Entry &e : entries_) {
            if (!e.used) return &e;
        }
        return nullptr;
    }

    // Fills a claimed entry: enabled, nothing raised.
    static void fill(Entry &e, int number, P_OSI_INTR_ENTRY handler, unsigned char priority, Object object) {
        e.used = true;
        e.number = number;
        e.handler = handler;
        e.priority = priority;
        e.enabled = true;
        e.pending = false;
        e.object = object;
    }

    static void forget(Entry &e) { e = Entry{}; }

    // osi_InterruptRegister once the port holds its lock: the entry's charge first
    // (take(object) false: OSI_OPERATION_FAILED), then its entry (the table full:
    // OSI_OPERATION_FAILED, the charge given back). A number registered again gets the
    // new handler and gives its old charge back. *out: the entry, enabled.
    template <class Take, class Give>
    OsiReturnVal_e add(int number, P_OSI_INTR_ENTRY handler, unsigned char priority, Take take, Give give,
                       Entry **out) {
        Object object{};
        if (!take(object)) return OSI_OPERATION_FAILED;
        Entry *e = claim(number);
        if (e == nullptr) {
            give(object);
            return OSI_OPERATION_FAILED;
        }
        if (e->used) give(e->object);
        fill(*e, number, handler, priority, object);
        *out = e;
        return OSI_OK;
    }

    // osi_InterruptDeRegister: the charge back and the entry free.
    template <class Give>
    static void remove(Entry &e, Give give) {
        give(e.object);
        forget(e);
    }

    void enable(Entry &e, bool on) {
        e.enabled = on;
        if (!on) e.pending = false;  // a raise not yet handled is dropped
    }

    // The raised and enabled entry to run first: the lowest priority number, then the
    // lowest interrupt number. Null when none.
    Entry *nextPending() {
        Entry *best = nullptr;
        for (Entry &e : entries_) {
            if (!e.used || !e.pending || !e.enabled) continue;
            if (best == nullptr || e.priority < best->priority ||
                (e.priority == best->priority && e.number < best->number)) {
                best = &e;
            }
        }
        return best;
    }

    unsigned indexOf(const Entry &e) const { return static_cast<unsigned>(&e - entries_); }
    Entry &at(unsigned i) { return entries_[i]; }
    static constexpr unsigned size() { return N; }

    template <class F>
    void forEach(F &&f) {
        for (Entry &e : entries_) {
            if (e.used) f(e);
        }
    }

private:
    Entry entries_[N]{};
};

}  // namespace oscore

#endif
