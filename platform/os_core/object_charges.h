// What the OS objects cost in the firmware's heap, and the bounds both ports keep.
// The charges are the chip's RTOS's own bookkeeping, so that the heap runs out at the
// same request on every port.
#ifndef DOORBELL_OS_CORE_OBJECT_CHARGES_H
#define DOORBELL_OS_CORE_OBJECT_CHARGES_H

#include <stddef.h>
#include <stdint.h>

namespace oscore {

inline constexpr size_t kTaskObject = 96;       // per task, beside its stack
inline constexpr size_t kQueueObject = 80;      // per queue, before its ring
inline constexpr size_t kInterruptObject = 32;  // per registered interrupt
inline constexpr unsigned kSpawnStack = 2048;   // the network driver's spawn task
inline constexpr uint32_t kYieldGuardMs = 50;   // longest a yield waits for news

}  // namespace oscore

#endif
