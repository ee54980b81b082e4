// The door bell itself: joining the network once at start-up, turning a button press
// into a queued message, and the notification run that message starts.
//
// A press runs in interrupt context only as far as posting {PushButtonSmsSend, NULL}
// to g_PBQueue; the button-handler task executes it, so runs never overlap.
#ifndef DOORBELL_DOORBELL_H
#define DOORBELL_DOORBELL_H

#include "buttons.h"
#include "os_layer.h"

// One queued call: the button-handler task runs pEntry(pValue).
typedef struct {
    P_OSI_SPAWN_ENTRY pEntry;
    void *pValue;
} tPushButtonMsg;

// One-deep queue of tPushButtonMsg from the button interrupt to the button-handler
// task; created at start-up.
extern OsiMsgQ_t g_PBQueue;

#ifdef __cplusplus
extern "C" {
#endif

// Task entry, runs once: joins the access point, then arms every button and ends. If
// the join fails it stays in an endless loop and the buttons stay dead until reset.
void SmsDoorBell(void *pvParameters);

// Every button's callback, in interrupt context: posts one run without waiting. A full
// queue drops it, and the board reports the press as not taken.
void SendSmsInterruptHandler(void);

// Task entry, never returns: takes one message at a time from g_PBQueue and runs it.
void PushButtonHandler(void *pvParameters);

// One notification: time, gateway connection, token, SMS, clean-up, re-arm of every
// button (kBoardButtonMask: the message does not say which one started the run, and only
// that one was disarmed). pValue is unused. Failures are printed and the run goes on;
// only the time step is retried.
void PushButtonSmsSend(void *pValue);

#ifdef __cplusplus
}
#endif

#endif
