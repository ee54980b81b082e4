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
// While the link is away after the first join, it also rejoins with back-off.
void PushButtonHandler(void *pvParameters);

// Queued by the disconnect event: the first rejoin attempt (RejoinIfLost).
void RejoinAccessPoint(void *pValue);

// One notification: time, gateway connection, token, SMS, clean-up, re-arm of every
// button (kBoardButtonMask: the message does not say which one started the run, and only
// that one was disarmed). pValue is NULL for a press; the start-up passes its own mark
// for the press a watchdog reset cut short, which keeps its key. Failures are printed and
// the run goes on.
// The press is tried for SETTING_DELIVERY_WINDOW_S from its start: the time step until
// it succeeds (or, with the clock set since power-up, up to three failed tries), the
// SMS again after a failure that may pass (JudgeSmsTry), with back-off.
void PushButtonSmsSend(void *pValue);

#ifdef __cplusplus
}

// What one try of the SMS came to, and so what the run does next.
enum SmsTryVerdict {
    SMS_TRY_DELIVERED,      // a 2xx answer
    SMS_TRY_AGAIN,          // may pass: no connection, lookup, send or receive failure, no
                            // answer or past the deadline, 408, 429, 500, 502, 503, 504
    SMS_TRY_FRESH_TOKEN,    // 401: the token may have gone stale
    SMS_TRY_REFUSED,        // any other status: the request itself is refused
    SMS_TRY_PEER_REFUSED,   // the gateway's certificate (or TLS offer) refused
};

// connectStatus: the try's last ConnectToHTTPServer result; peerRefused: its
// GatewayPeerRefused(); smsStatus: the SMS answer's status or the library's negative
// status (ignored when the lookup failed: no SMS went out).
SmsTryVerdict JudgeSmsTry(long connectStatus, bool peerRefused, long smsStatus);

// The pause before try retry + 2 (retry 0 after the first failure): the first back-off
// doubled per retry up to the longest, of which a random half is taken off (jitter, from
// random), so devices that failed together do not come back together.
unsigned long RetryBackoffMs(unsigned retry, unsigned long random);
#endif

#endif
