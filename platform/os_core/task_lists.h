// The scheduler's rules, written once for every port: ready lists by priority, wait
// lists, preemption, round-robin at a yield and the yield's wait for news.
//
// A port keeps its own task object T and wait list L and supplies what only it can
// do: the switch itself, the lock or interrupt mask around these calls, deadlines and
// the tick. Every function here is called with that lock held (or masked).
//
// T has: T *next; L *waitingIn; uint8_t-sized priority; Run state; bool polling,
// timedOut; uint32_t seenProgress. L has: T *head, *tail.
#ifndef DOORBELL_OS_CORE_TASK_LISTS_H
#define DOORBELL_OS_CORE_TASK_LISTS_H

#include <stdint.h>

#include "os_layer.h"

namespace oscore {

enum class Run : uint8_t { Ready, Running, Blocked, Done };

template <class T>
struct TaskList {
    T *head = nullptr;
    T *tail = nullptr;
};

// ---- what a task may be created with ----

inline bool priorityValid(unsigned long priority) { return priority < OSI_PRIORITY_COUNT; }

// osi_TaskCreate's and the spawn task's arguments: OSI_INVALID_PARAMS without an entry
// or with a priority out of range.
inline OsiReturnVal_e taskArgsValid(P_OSI_TASK_ENTRY entry, unsigned long priority) {
    return (entry == nullptr || !priorityValid(priority)) ? OSI_INVALID_PARAMS : OSI_OK;
}

// The stack a task gets for usStackDepth bytes (0: the default).
inline unsigned stackBytesFor(unsigned short depth) { return depth != 0 ? depth : OSI_DEFAULT_STACK_SIZE; }

// ---- lists: first come, first served; a task is on one list at a time ----

template <class L, class T>
void push_back(L &l, T *t) {
    t->next = nullptr;
    if (l.tail != nullptr) {
        l.tail->next = t;
    } else {
        l.head = t;
    }
    l.tail = t;
}

template <class L, class T>
void push_front(L &l, T *t) {
    t->next = l.head;
    l.head = t;
    if (l.tail == nullptr) l.tail = t;
}

template <class L>
auto pop_front(L &l) -> decltype(l.head) {
    auto *t = l.head;
    if (t == nullptr) return nullptr;
    l.head = t->next;
    if (l.head == nullptr) l.tail = nullptr;
    t->next = nullptr;
    return t;
}

template <class L, class T>
void remove(L &l, T *t) {
    T *prev = nullptr;
    for (T *p = l.head; p != nullptr; prev = p, p = p->next) {
        if (p != t) continue;
        if (prev != nullptr) {
            prev->next = p->next;
        } else {
            l.head = p->next;
        }
        if (l.tail == p) l.tail = prev;
        p->next = nullptr;
        return;
    }
}

// ---- the run queue ----

template <class T, class L>
class RunQueue {
public:
    enum class Yield {
        Turn,  // equals are ready: go to the back of the line
        Wait,  // nothing ran since this task last looked: wait for news (bounded)
        Stay,  // news but nobody else to run: carry on
    };

    // The highest priority with a ready task; -1 when none is ready.
    int highest() const {
        for (int p = OSI_PRIORITY_COUNT - 1; p >= 0; --p) {
            if (ready_[p].head != nullptr) return p;
        }
        return -1;
    }

    bool anyReady() const { return highest() >= 0; }

    // Ready, behind its equals (created, woken, timed out).
    void makeReady(T *t) {
        t->state = Run::Ready;
        push_back(ready_[t->priority], t);
    }

    // Preempted: first in line again among its equals.
    void preempted(T *t) {
        t->state = Run::Ready;
        t->polling = false;
        push_front(ready_[t->priority], t);
    }

    // Gave its turn at a yield: behind its equals, and a poller until it does more.
    void yielded(T *t) {
        t->state = Run::Ready;
        t->polling = true;
        push_back(ready_[t->priority], t);
    }

    void removeReady(T *t) { remove(ready_[t->priority], t); }

    // The next task to run, taken off its ready list and running; null when none.
    T *takeNext() {
        const int p = highest();
        if (p < 0) return nullptr;
        T *t = pop_front(ready_[p]);
        t->state = Run::Running;
        return t;
    }

    // True when a ready task outranks the one running at `priority`.
    bool outranks(unsigned priority) const { return highest() > static_cast<int>(priority); }

    // t stops running until woken or timed out: on list (null: a sleep) in arrival order.
    void block(T *t, L *list) {
        if (list != nullptr) {
            push_back(*list, t);
            t->waitingIn = list;
        }
        t->state = Run::Blocked;
        t->timedOut = false;
        t->polling = (list == &yielders_);
    }

    void unlink(T *t) {
        if (t->waitingIn == nullptr) return;
        remove(*t->waitingIn, t);
        t->waitingIn = nullptr;
    }

    // The first task waiting on l, off it (the port makes it ready); null when none.
    T *wakeFirst(L &l) {
        T *t = pop_front(l);
        if (t != nullptr) t->waitingIn = nullptr;
        return t;
    }

    // Its deadline came first: off its wait list, to be made ready by the port.
    void timeOut(T *t) {
        t->timedOut = true;
        unlink(t);
    }

    // A context other than a poller ran (a task dispatched, a handler, spawn work):
    // every task waiting for news gets it. ready(t) is the port's way to make one ready.
    template <class Ready>
    void progressed(Ready &&ready) {
        ++progress_;
        while (T *y = wakeFirst(yielders_)) ready(y);
    }

    // A task dispatched: news for the pollers unless it is a poller coming back, which
    // has changed nothing others could be waiting for.
    template <class Ready>
    void dispatched(const T *t, Ready &&ready) {
        if (!t->polling) progressed(ready);
    }

    // What a yield of self (running) comes to. Equals take turns; but two pollers with
    // nothing new to see would only pass the CPU back and forth, so then the yielding
    // one waits instead.
    Yield yieldChoice(const T *self) const {
        const L &peers = ready_[self->priority];
        const bool news = progress_ != self->seenProgress;
        bool peerWorking = false;
        for (const T *p = peers.head; p != nullptr; p = p->next) peerWorking = peerWorking || !p->polling;
        if (peers.head != nullptr && (peerWorking || news)) return Yield::Turn;
        return news ? Yield::Stay : Yield::Wait;
    }

    // After a yield: what the task has seen.
    void sawNews(T *self) const { self->seenProgress = progress_; }

    L &yielders() { return yielders_; }

    // Forgets every list (a port's reset; the tasks themselves are the port's).
    void clear() {
        for (L &l : ready_) l = L{};
        yielders_ = L{};
    }

private:
    L ready_[OSI_PRIORITY_COUNT]{};
    L yielders_{};
    uint32_t progress_ = 0;
};

}  // namespace oscore

#endif
