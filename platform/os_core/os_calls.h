// The OS layer's calls, written once over a port's primitives: the argument checks, the
// fault hits, the order of lock, charge and core rule, and the return codes. Each port's
// extern "C" osi_* entry is one line that runs the call here with its own Port type:
//
//   Port::enter()                    the port's first step in every call (the host takes
//                                    a pending switch or interrupt there; the M4 nothing)
//   Port::faultHit(name, &status)    the fault table (--fail CALL)
//   Port::Guard                      the critical section, held while it lives; the waits
//                                    get it back
//   Port::Deadline, deviceDeadline(timeout)
//                                    a time-out of device time as the port's deadline
//   Port::waitOnce(guard, list, deadline) -> Waited
//                                    blocks the caller once on list until woken or the
//                                    deadline
//   Port::wake(list)                 makes the first waiter of list ready
//   Port::mayWait()                  false in a handler (and where the port cannot wait)
//
// Tasks: Port::inHandler(), Port::onTask() (the caller runs as a task of the started
// scheduler), Port::current(), Port::runQueue(), Port::createTask(guard, entry, arg,
// name, stackBytes, priority) (null: no room), Port::startSpawn(guard, priority),
// Port::block(guard, list, deadline) (list may be null), Port::deviceDeadlineIn(ms) and
// Port::realDeadlineIn(ms), Port::settle(guard, task) (whatever the port runs before
// a task gives up the CPU), Port::takeTurn(guard, task) (behind its equals),
// Port::sleepOffTask(ms) and Port::yieldOffTask() (a caller that is not a task).
//
// Queues: Port::Queue has a core queue `q` (MessageQueue<Port::WaitList>);
//   Port::newQueue(guard, name, blockBytes) allocates and lists one (null: no room),
//   Port::blockOf(queue) is its heap block, Port::findQueue(handle) looks a handle up.
// Interrupts: Port::interrupts() is the core's table, Port::numberAccepted(n) the port's
//   own check of a number, Port::takeCharge/giveCharge an entry's heap charge, and
//   Port::lineOn/lineOff hook the entry's line up to the machine or take it off,
//   Port::lineEnable(entry, on) lets it in or holds it off, Port::raiseLine(guard, entry)
//   raises it.
#ifndef DOORBELL_OS_CORE_OS_CALLS_H
#define DOORBELL_OS_CORE_OS_CALLS_H

#include "message_queue.h"
#include "task_lists.h"
#include "object_charges.h"
#include "os_layer.h"

namespace oscore {

template <class Port>
OsiReturnVal_e msgQCreate(OsiMsgQ_t *pMsgQ, const char *name, unsigned long msgSize, unsigned long maxMsgs) {
    Port::enter();
    if (queueArgsValid(pMsgQ, msgSize, maxMsgs) != OSI_OK) return OSI_INVALID_PARAMS;
    long status = 0;
    if (Port::faultHit("osi_MsgQCreate", &status)) return static_cast<OsiReturnVal_e>(status);
    if (!queueCouldFit(msgSize, maxMsgs)) return OSI_OPERATION_FAILED;
    typename Port::Guard g;
    typename Port::Queue *q = Port::newQueue(g, name, queueBlockBytes(msgSize, maxMsgs));
    if (q == nullptr) return OSI_OPERATION_FAILED;
    q->q.shape(Port::blockOf(*q) + kQueueObject, msgSize, maxMsgs);
    *pMsgQ = q;
    return OSI_OK;
}

// Runs one queue operation (QueueWriteOp or QueueReadOp) on the queue behind pMsgQ.
template <class Port, class Op>
OsiReturnVal_e onQueue(OsiMsgQ_t *pMsgQ, void *pMsg, OsiTime_t timeout, Op op) {
    Port::enter();
    if (pMsgQ == nullptr || pMsg == nullptr) return OSI_INVALID_PARAMS;
    typename Port::Guard g;
    typename Port::Queue *q = Port::findQueue(*pMsgQ);
    if (q == nullptr) return OSI_INVALID_PARAMS;
    // Device time: a queue's time-out follows the world's time scale.
    const typename Port::Deadline deadline = Port::deviceDeadline(timeout);
    auto wait = [&g, &deadline](typename Port::WaitList &list) { return Port::waitOnce(g, list, deadline); };
    auto wake = [](typename Port::WaitList &list) { Port::wake(list); };
    return op(q->q, pMsg, timeout, Port::mayWait(), wait, wake);
}

template <class Port>
OsiReturnVal_e interruptRegister(int number, P_OSI_INTR_ENTRY handler, unsigned char priority) {
    Port::enter();
    if (handler == nullptr || !Port::numberAccepted(number)) return OSI_INVALID_PARAMS;
    long status = 0;
    if (Port::faultHit("osi_InterruptRegister", &status)) return static_cast<OsiReturnVal_e>(status);
    typename Port::Guard g;
    typename Port::Interrupt *irq = nullptr;
    const OsiReturnVal_e rc = Port::interrupts().add(number, handler, priority, Port::takeCharge,
                                                     Port::giveCharge, &irq);
    if (rc != OSI_OK) return rc;
    Port::lineOn(*irq);
    return OSI_OK;
}

template <class Port>
void interruptDeRegister(int number) {
    Port::enter();
    typename Port::Guard g;
    typename Port::Interrupt *irq = Port::interrupts().find(number);
    if (irq == nullptr) return;
    Port::lineOff(*irq);
    Port::Interrupts::remove(*irq, Port::giveCharge);
}

// A device raises the line of a registered interrupt: nothing while it is disabled.
template <class Port>
void interruptRaise(int number) {
    typename Port::Guard g;
    typename Port::Interrupt *irq = Port::interrupts().find(number);
    if (irq == nullptr || !irq->enabled) return;
    Port::raiseLine(g, *irq);
}

template <class Port>
void interruptEnable(int number, bool on) {
    typename Port::Guard g;
    typename Port::Interrupt *irq = Port::interrupts().find(number);
    if (irq == nullptr) return;
    Port::interrupts().enable(*irq, on);
    Port::lineEnable(*irq, on);
}

template <class Port>
OsiReturnVal_e spawnTaskStart(unsigned long priority) {
    Port::enter();
    if (!priorityValid(priority)) return OSI_INVALID_PARAMS;
    long status = 0;
    if (Port::faultHit("VStartSimpleLinkSpawnTask", &status)) return static_cast<OsiReturnVal_e>(status);
    typename Port::Guard g;
    return Port::startSpawn(g, static_cast<unsigned>(priority)) ? OSI_OK : OSI_FAILURE;
}

template <class Port>
OsiReturnVal_e taskCreate(P_OSI_TASK_ENTRY entry, const signed char *name, unsigned short stackDepth, void *arg,
                          unsigned long priority, OsiTaskHandle *handle) {
    Port::enter();
    if (taskArgsValid(entry, priority) != OSI_OK) return OSI_INVALID_PARAMS;
    long status = 0;
    if (Port::faultHit("osi_TaskCreate", &status)) return static_cast<OsiReturnVal_e>(status);
    typename Port::Guard g;
    void *t = Port::createTask(g, entry, arg, reinterpret_cast<const char *>(name), stackBytesFor(stackDepth),
                               static_cast<unsigned>(priority));
    if (t == nullptr) return OSI_FAILURE;
    if (handle != nullptr) *handle = t;
    return OSI_OK;
}

template <class Port>
void sleep(unsigned int ms) {
    Port::enter();
    if (Port::inHandler()) return;  // a handler never waits
    if (!Port::onTask()) {
        Port::sleepOffTask(ms);
        return;
    }
    if (ms == 0) return;
    typename Port::Guard g;
    // Device time: a sleep follows the world's time scale.
    Port::block(g, nullptr, Port::deviceDeadlineIn(ms));
}

template <class Port>
void taskYield() {
    if (Port::inHandler()) return;
    if (!Port::onTask()) {
        Port::yieldOffTask();
        return;
    }
    typename Port::Guard g;
    auto &rq = Port::runQueue();
    auto *self = Port::current();
    Port::settle(g, self);  // after it, nothing of a higher priority is ready
    using Yield = typename Port::RunQueue::Yield;
    switch (rq.yieldChoice(self)) {
        case Yield::Turn: Port::takeTurn(g, self); break;
        case Yield::Wait:
            // Nothing ran since this task last looked: wait without CPU until something does.
            Port::block(g, &rq.yielders(), Port::realDeadlineIn(kYieldGuardMs));
            break;
        case Yield::Stay: break;
    }
    rq.sawNews(self);
}

}  // namespace oscore

#endif
