// Message queues on the host: the shared queue calls (os_calls.h, message_queue.h)
// under the scheduler's lock; a task waits without CPU, a handler never waits, and a plain host
// thread waits on the foreign condition.
#include <algorithm>
#include <string>
#include <vector>

#include "host_faults.h"
#include "host_os.h"
#include "message_queue.h"
#include "os_calls.h"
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

// The queues' part of the port (os_calls.h).
struct QueuePort : Port {
    using Queue = MsgQueue;

    static MsgQueue *newQueue(Guard &, const char *name, size_t blockBytes) {
        Charge block = charge(blockBytes);
        if (block.block == nullptr) return nullptr;
        auto *q = new MsgQueue;
        q->name = name != nullptr ? name : "";
        q->block = block;
        g_queues.push_back(q);
        return q;
    }
    static unsigned char *blockOf(MsgQueue &q) { return static_cast<unsigned char *>(q.block.block); }
    static MsgQueue *findQueue(OsiMsgQ_t handle) {
        auto it = std::find(g_queues.begin(), g_queues.end(), static_cast<MsgQueue *>(handle));
        return it == g_queues.end() ? nullptr : *it;
    }
};

}  // namespace

namespace hostos::sched {

void Port::enter() { hostos::preemption_point(); }

bool Port::faultHit(const char *call, long *status) { return hostfaults::hit(call, status); }

Deadline Port::deviceDeadlineIn(unsigned long ms) {
    return Clock::now() + std::chrono::microseconds(static_cast<long long>(ms * 1000.0 * hostos::time_scale()));
}

Deadline Port::deviceDeadline(unsigned long timeout) {
    if (timeout == OSI_WAIT_FOREVER) return std::nullopt;
    return deviceDeadlineIn(timeout);
}

oscore::Waited Port::waitOnce(Guard &g, WaitList &list, const Deadline &deadline) {
    using oscore::Waited;
    if (Task *self = current()) return block(g.l, self, &list, deadline) ? Waited::Again : Waited::TimedOut;
    switch (wait_foreign(g.l, deadline)) {
        case ForeignWait::Changed: return Waited::Again;
        case ForeignWait::TimedOut: return Waited::TimedOut;
        case ForeignWait::Stopped: break;
    }
    return Waited::Stopped;
}

void Port::wake(WaitList &list) {
    wake_first(list);
    notify_foreign();
}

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
    return oscore::msgQCreate<QueuePort>(pMsgQ, pMsgQName, MsgSize, MaxMsgs);
}

OsiReturnVal_e osi_MsgQWrite(OsiMsgQ_t *pMsgQ, void *pMsg, OsiTime_t Timeout) {
    return oscore::onQueue<QueuePort>(pMsgQ, pMsg, Timeout, oscore::QueueWriteOp{});
}

OsiReturnVal_e osi_MsgQRead(OsiMsgQ_t *pMsgQ, void *pMsg, OsiTime_t Timeout) {
    return oscore::onQueue<QueuePort>(pMsgQ, pMsg, Timeout, oscore::QueueReadOp{});
}

}  // extern "C"
