// Message queues: fixed-size messages copied by value into a ring kept in the
// firmware's heap, like the chip's RTOS keeps it. All state is under the scheduler's
// lock; a task waits without CPU, a handler never waits.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host_faults.h"
#include "host_os.h"
#include "os_layer.h"
#include "scheduler.h"

namespace {

using namespace hostos::sched;

constexpr std::size_t kQueueObject = 80;  // the RTOS's own bookkeeping per queue

struct MsgQueue {
    std::string name;
    std::size_t msgSize = 0;
    std::size_t depth = 0;
    std::size_t head = 0;
    std::size_t count = 0;
    Charge block;            // object and ring, in the firmware heap
    unsigned char *ring = nullptr;
    WaitList readers, writers;
};

std::vector<MsgQueue *> g_queues;  // under the scheduler's lock

MsgQueue *find(OsiMsgQ_t handle) {
    auto it = std::find(g_queues.begin(), g_queues.end(), static_cast<MsgQueue *>(handle));
    return it == g_queues.end() ? nullptr : *it;
}

Deadline deadlineOf(OsiTime_t timeout) {
    if (timeout == OSI_WAIT_FOREVER) return std::nullopt;
    // Device time: as osi_Sleep, a time-out follows the world's time scale.
    return Clock::now() + std::chrono::microseconds(static_cast<long long>(timeout * 1000.0 * hostos::time_scale()));
}

enum class Waited { Again, TimedOut, Stopped };

// One wait for the queue to change, by whoever calls: a task blocks on list, a plain
// host thread on the foreign condition.
Waited waitOnce(Lock &l, WaitList &list, Deadline deadline) {
    if (Task *self = current()) return block(l, self, &list, deadline) ? Waited::Again : Waited::TimedOut;
    switch (wait_foreign(l, deadline)) {
        case ForeignWait::Changed: return Waited::Again;
        case ForeignWait::TimedOut: return Waited::TimedOut;
        case ForeignWait::Stopped: break;
    }
    return Waited::Stopped;
}

// Waits on list while blocked() holds: OSI_OK once it no longer does, otherwise the code to
// return. A zero time-out, or a handler, gets atOnce without waiting.
template <typename Blocked>
OsiReturnVal_e waitWhile(Lock &l, WaitList &list, OsiTime_t timeout, OsiReturnVal_e atOnce, Blocked blocked) {
    Deadline deadline = deadlineOf(timeout);
    while (blocked()) {
        if (timeout == 0 || in_irq()) return atOnce;
        switch (waitOnce(l, list, deadline)) {
            case Waited::Again: continue;
            case Waited::TimedOut:
                if (blocked()) return OSI_TIMEOUT;
                continue;
            case Waited::Stopped: return OSI_OPERATION_FAILED;
        }
    }
    return OSI_OK;
}

}  // namespace

namespace hostos::sched {

void reset_queues() {
    for (MsgQueue *q : g_queues) {
        release(q->block);
        delete q;
    }
    g_queues.clear();
}

}  // namespace hostos::sched

extern "C" {

OsiReturnVal_e osi_MsgQCreate(OsiMsgQ_t *pMsgQ, char *pMsgQName, unsigned long MsgSize, unsigned long MaxMsgs) {
    hostos::preemption_point();
    if (pMsgQ == nullptr || MsgSize == 0 || MaxMsgs == 0) return OSI_INVALID_PARAMS;
    long status = 0;
    if (hostfaults::hit("osi_MsgQCreate", &status)) return static_cast<OsiReturnVal_e>(status);
    if (MsgSize > OSI_HEAP_SIZE / MaxMsgs) return OSI_OPERATION_FAILED;  // could never fit
    auto l = lock();
    Charge block = charge(kQueueObject + MsgSize * MaxMsgs);
    if (block.block == nullptr) return OSI_OPERATION_FAILED;
    auto *q = new MsgQueue;
    q->name = pMsgQName != nullptr ? pMsgQName : "";
    q->msgSize = MsgSize;
    q->depth = MaxMsgs;
    q->block = block;
    q->ring = static_cast<unsigned char *>(block.block) + kQueueObject;
    g_queues.push_back(q);
    *pMsgQ = q;
    return OSI_OK;
}

OsiReturnVal_e osi_MsgQWrite(OsiMsgQ_t *pMsgQ, void *pMsg, OsiTime_t Timeout) {
    hostos::preemption_point();
    if (pMsgQ == nullptr || pMsg == nullptr) return OSI_INVALID_PARAMS;
    auto l = lock();
    MsgQueue *q = find(*pMsgQ);
    if (q == nullptr) return OSI_INVALID_PARAMS;
    // Full: dropped at once when it may not wait.
    OsiReturnVal_e room = waitWhile(l, q->writers, Timeout, OSI_OPERATION_FAILED, [q] { return q->count == q->depth; });
    if (room != OSI_OK) return room;
    std::memcpy(q->ring + ((q->head + q->count) % q->depth) * q->msgSize, pMsg, q->msgSize);
    ++q->count;
    wake_first(q->readers);
    notify_foreign();
    return OSI_OK;
}

OsiReturnVal_e osi_MsgQRead(OsiMsgQ_t *pMsgQ, void *pMsg, OsiTime_t Timeout) {
    hostos::preemption_point();
    if (pMsgQ == nullptr || pMsg == nullptr) return OSI_INVALID_PARAMS;
    auto l = lock();
    MsgQueue *q = find(*pMsgQ);
    if (q == nullptr) return OSI_INVALID_PARAMS;
    OsiReturnVal_e ready = waitWhile(l, q->readers, Timeout, OSI_TIMEOUT, [q] { return q->count == 0; });
    if (ready != OSI_OK) return ready;
    std::memcpy(pMsg, q->ring + q->head * q->msgSize, q->msgSize);
    q->head = (q->head + 1) % q->depth;
    --q->count;
    wake_first(q->writers);
    notify_foreign();
    return OSI_OK;
}

}  // extern "C"
