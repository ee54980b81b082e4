// Message queues on the host: the shared queue rules (message_queue.h) under the
// scheduler's lock; a task waits without CPU, a handler never waits, and a plain host
// thread waits on the foreign condition.
#include <algorithm>
#include <string>
#include <vector>

#include "host_faults.h"
#include "host_os.h"
#include "message_queue.h"
#include "os_layer.h"
#include "scheduler.h"

namespace {

using namespace hostos::sched;

struct MsgQueue {
    std::string name;
    Charge block;  // object and ring, in the firmware heap
    oscore::MessageQueue<WaitList> q;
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

// One wait for the queue to change, by whoever calls: a task blocks on list, a plain
// host thread on the foreign condition.
oscore::Waited waitOnce(Lock &l, WaitList &list, Deadline deadline) {
    using oscore::Waited;
    if (Task *self = current()) return block(l, self, &list, deadline) ? Waited::Again : Waited::TimedOut;
    switch (wait_foreign(l, deadline)) {
        case ForeignWait::Changed: return Waited::Again;
        case ForeignWait::TimedOut: return Waited::TimedOut;
        case ForeignWait::Stopped: break;
    }
    return Waited::Stopped;
}

// Runs one queue operation (read or write) on the queue behind handle.
template <class Op>
OsiReturnVal_e onQueue(OsiMsgQ_t *pMsgQ, void *pMsg, OsiTime_t timeout, Op op) {
    hostos::preemption_point();
    if (pMsgQ == nullptr || pMsg == nullptr) return OSI_INVALID_PARAMS;
    auto l = lock();
    MsgQueue *q = find(*pMsgQ);
    if (q == nullptr) return OSI_INVALID_PARAMS;
    const Deadline deadline = deadlineOf(timeout);
    auto wait = [&l, deadline](WaitList &list) { return waitOnce(l, list, deadline); };
    auto wake = [](WaitList &list) {
        wake_first(list);
        notify_foreign();
    };
    return op(q->q, pMsg, timeout, !in_irq(), wait, wake);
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
    if (oscore::queueArgsValid(pMsgQ, MsgSize, MaxMsgs) != OSI_OK) return OSI_INVALID_PARAMS;
    long status = 0;
    if (hostfaults::hit("osi_MsgQCreate", &status)) return static_cast<OsiReturnVal_e>(status);
    if (!oscore::queueCouldFit(MsgSize, MaxMsgs)) return OSI_OPERATION_FAILED;
    auto l = lock();
    Charge block = charge(oscore::queueBlockBytes(MsgSize, MaxMsgs));
    if (block.block == nullptr) return OSI_OPERATION_FAILED;
    auto *q = new MsgQueue;
    q->name = pMsgQName != nullptr ? pMsgQName : "";
    q->block = block;
    q->q.shape(static_cast<unsigned char *>(block.block) + oscore::kQueueObject, MsgSize, MaxMsgs);
    g_queues.push_back(q);
    *pMsgQ = q;
    return OSI_OK;
}

OsiReturnVal_e osi_MsgQWrite(OsiMsgQ_t *pMsgQ, void *pMsg, OsiTime_t Timeout) {
    return onQueue(pMsgQ, pMsg, Timeout, oscore::QueueWriteOp{});
}

OsiReturnVal_e osi_MsgQRead(OsiMsgQ_t *pMsgQ, void *pMsg, OsiTime_t Timeout) {
    return onQueue(pMsgQ, pMsg, Timeout, oscore::QueueReadOp{});
}

}  // extern "C"
