// Counting semaphores (what a driver waits on: an answer, a free link), written once:
// a give from any context wakes the first waiter; a take waits while the count is 0,
// and a caller that may not wait (a handler) gets only what is there. S has a wait
// list `waiters` and a `count`; the port holds its lock and supplies the wait.
#ifndef DOORBELL_OS_CORE_COUNTING_SEMAPHORE_H
#define DOORBELL_OS_CORE_COUNTING_SEMAPHORE_H

#include "message_queue.h"
#include "os_layer.h"

namespace oscore {

template <class S, class Wake>
void semGive(S &sem, Wake wake) {
    ++sem.count;
    wake(sem.waiters);
}

// OSI_OK when taken, OSI_TIMEOUT when none came in time (or at once, when the caller
// may not wait or timeout is 0).
template <class S, class WaitOnce>
OsiReturnVal_e semTake(S &sem, OsiTime_t timeout, bool mayWait, WaitOnce waitOnce) {
    const OsiReturnVal_e rc =
        waitWhile(sem.waiters, timeout, mayWait, OSI_TIMEOUT, [&sem] { return sem.count == 0; }, waitOnce);
    if (rc == OSI_OK) --sem.count;
    return rc;
}

}  // namespace oscore

#endif
