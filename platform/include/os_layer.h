// The RTOS as the firmware sees it: tasks, message queues, interrupts, time.
//
// Priorities run from 0 (idle) to 15; a higher number runs first. Time-outs are in
// milliseconds, whatever the port's tick. Every object created here, task stacks
// included, is taken from the firmware's one heap.
#ifndef DOORBELL_OS_LAYER_H
#define DOORBELL_OS_LAYER_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void *OsiMsgQ_t;
typedef void *OsiTaskHandle;
typedef unsigned long OsiTime_t;

typedef void (*P_OSI_TASK_ENTRY)(void *pvParameters);
typedef void (*P_OSI_SPAWN_ENTRY)(void *pValue);
typedef void (*P_OSI_INTR_ENTRY)(void);

#define OSI_WAIT_FOREVER (0xFFFFFFFFUL)
#define OSI_NO_WAIT (0UL)

#define OSI_PRIORITY_COUNT (16U)
#define OSI_HEAP_SIZE (32768U)
#define OSI_SYSTEM_STACK_SIZE (8192U)
#define OSI_DEFAULT_STACK_SIZE (2048U)

typedef enum {
    OSI_OK = 0,
    OSI_FAILURE = -1,
    OSI_OPERATION_FAILED = -2,
    OSI_INVALID_PARAMS = -4,
    OSI_MEMORY_ALLOCATION_FAILURE = -5,
    OSI_TIMEOUT = -6
} OsiReturnVal_e;

// Creates the network processor driver's spawn task, which runs the driver's deferred
// work (and from it the network event callbacks).
OsiReturnVal_e VStartSimpleLinkSpawnTask(unsigned long uxPriority);

// Creates a task; it does not run before osi_start. usStackDepth is in bytes. When the
// entry returns, the task ends and its stack and object go back to the heap.
OsiReturnVal_e osi_TaskCreate(P_OSI_TASK_ENTRY pEntry, const signed char *pcName,
                              unsigned short usStackDepth, void *pvParameters,
                              unsigned long uxPriority, OsiTaskHandle *pTaskHandle);

// Creates a queue of MaxMsgs messages of MsgSize bytes each.
OsiReturnVal_e osi_MsgQCreate(OsiMsgQ_t *pMsgQ, char *pMsgQName, unsigned long MsgSize,
                              unsigned long MaxMsgs);

// Copies one message in. With Timeout 0 it never waits: a full queue gives
// OSI_OPERATION_FAILED at once. Callable from interrupt context (Timeout 0 only).
OsiReturnVal_e osi_MsgQWrite(OsiMsgQ_t *pMsgQ, void *pMsg, OsiTime_t Timeout);

// Copies one message out, waiting up to Timeout ms (OSI_WAIT_FOREVER: no limit).
// A task waiting here uses no CPU.
OsiReturnVal_e osi_MsgQRead(OsiMsgQ_t *pMsgQ, void *pMsg, OsiTime_t Timeout);

// Starts the scheduler. Does not return.
void osi_start(void);

// Registers and enables the handler of interrupt number iIntrNum.
OsiReturnVal_e osi_InterruptRegister(int iIntrNum, P_OSI_INTR_ENTRY pEntry,
                                     unsigned char ucPriority);

// Disables and forgets the handler of interrupt number iIntrNum.
void osi_InterruptDeRegister(int iIntrNum);

// Blocks the calling task for at least MilliSecs.
void osi_Sleep(unsigned int MilliSecs);

// Milliseconds of device time since power-up; wraps after about 49 days, so compare
// two readings by their difference. A host port may run device time faster than the
// wall clock (tests against a world at a small time scale); osi_Sleep then follows it.
OsiTime_t osi_GetTickCount(void);

// Lets any other ready task run. Meant for polling loops on state that other contexts
// change: a task that yields with nothing else ready waits until another context has
// run, so a polling loop costs no CPU while nothing happens.
void osi_TaskYield(void);

#ifdef __cplusplus
}
#endif

#endif
