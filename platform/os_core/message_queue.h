// Message queues, written once for every port: fixed-size messages copied by value
// into a ring kept in the firmware's heap (the queue's charge, then its ring), readers
// and writers waiting first come first served, the argument checks and the rule of
// who may wait. The port holds its lock around each call and supplies the wait.
#ifndef DOORBELL_OS_CORE_MESSAGE_QUEUE_H
#define DOORBELL_OS_CORE_MESSAGE_QUEUE_H

#include <stdint.h>
#include <string.h>

#include "object_charges.h"
#include "os_layer.h"

namespace oscore {

// The bytes osi_MsgQCreate takes from the heap in one block: object, then ring.
inline size_t queueBlockBytes(unsigned long msgSize, unsigned long maxMsgs) {
    return kQueueObject + msgSize * maxMsgs;
}

// Checks osi_MsgQCreate's arguments: OSI_INVALID_PARAMS for a missing handle or an
// empty shape, else OSI_OK.
inline OsiReturnVal_e queueArgsValid(const OsiMsgQ_t *pMsgQ, unsigned long msgSize, unsigned long maxMsgs) {
    return (pMsgQ == nullptr || msgSize == 0 || maxMsgs == 0) ? OSI_INVALID_PARAMS : OSI_OK;
}

// False for a ring that could never fit the heap (and whose size could overflow).
inline bool queueCouldFit(unsigned long msgSize, unsigned long maxMsgs) {
    return msgSize <= OSI_HEAP_SIZE / maxMsgs;
}

// One wait, as the port does it: woken (look again), timed out, or the OS stopping.
enum class Waited { Again, TimedOut, Stopped };

template <class L>
struct MessageQueue {
    unsigned char *ring = nullptr;  // depth slots of msgSize bytes
    uint32_t msgSize = 0;
    uint32_t depth = 0;
    uint32_t head = 0;
    uint32_t count = 0;
    L readers{}, writers{};

    void shape(unsigned char *slots, unsigned long size, unsigned long maxMsgs) {
        ring = slots;
        msgSize = static_cast<uint32_t>(size);
        depth = static_cast<uint32_t>(maxMsgs);
    }
    bool full() const { return count == depth; }
    bool empty() const { return count == 0; }
};

// Waits on `list` while blocked() holds: OSI_OK once it no longer does, else the
// code to return. A zero time-out, or a caller that may not wait (a handler), gets
// atOnce without waiting. waitOnce(list) blocks once.
template <class L, class Blocked, class WaitOnce>
OsiReturnVal_e waitWhile(L &list, OsiTime_t timeout, bool mayWait, OsiReturnVal_e atOnce, Blocked blocked,
                         WaitOnce waitOnce) {
    while (blocked()) {
        if (timeout == 0 || !mayWait) return atOnce;
        switch (waitOnce(list)) {
            case Waited::Again: continue;
            case Waited::TimedOut:
                if (blocked()) return OSI_TIMEOUT;
                continue;
            case Waited::Stopped: return OSI_OPERATION_FAILED;
        }
    }
    return OSI_OK;
}

// osi_MsgQWrite on a queue found by the port: a full queue drops the message at once
// when the caller may not wait. wake(list) makes the first waiter ready.
template <class L, class WaitOnce, class Wake>
OsiReturnVal_e queueWrite(MessageQueue<L> &q, const void *msg, OsiTime_t timeout, bool mayWait, WaitOnce waitOnce,
                          Wake wake) {
    const OsiReturnVal_e room =
        waitWhile(q.writers, timeout, mayWait, OSI_OPERATION_FAILED, [&q] { return q.full(); }, waitOnce);
    if (room != OSI_OK) return room;
    memcpy(q.ring + ((q.head + q.count) % q.depth) * q.msgSize, msg, q.msgSize);
    ++q.count;
    wake(q.readers);
    return OSI_OK;
}

// osi_MsgQRead: an empty queue gives OSI_TIMEOUT at once when the caller may not wait.
template <class L, class WaitOnce, class Wake>
OsiReturnVal_e queueRead(MessageQueue<L> &q, void *msg, OsiTime_t timeout, bool mayWait, WaitOnce waitOnce,
                         Wake wake) {
    const OsiReturnVal_e ready =
        waitWhile(q.readers, timeout, mayWait, OSI_TIMEOUT, [&q] { return q.empty(); }, waitOnce);
    if (ready != OSI_OK) return ready;
    memcpy(msg, q.ring + q.head * q.msgSize, q.msgSize);
    q.head = (q.head + 1) % q.depth;
    --q.count;
    wake(q.writers);
    return OSI_OK;
}

// The two calls as one operation a port runs on a queue it found:
// op(queue, msg, timeout, mayWait, waitOnce, wake).
struct QueueWriteOp {
    template <class L, class WaitOnce, class Wake>
    OsiReturnVal_e operator()(MessageQueue<L> &q, void *msg, OsiTime_t timeout, bool mayWait, WaitOnce waitOnce,
                              Wake wake) const {
        return queueWrite(q, msg, timeout, mayWait, waitOnce, wake);
    }
};

struct QueueReadOp {
    template <class L, class WaitOnce, class Wake>
    OsiReturnVal_e operator()(MessageQueue<L> &q, void *msg, OsiTime_t timeout, bool mayWait, WaitOnce waitOnce,
                              Wake wake) const {
        return queueRead(q, msg, timeout, mayWait, waitOnce, wake);
    }
};

}  // namespace oscore

#endif
