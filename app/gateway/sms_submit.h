// The SMS request to the gateway, authorised by the current access token.
#ifndef DOORBELL_SMS_SUBMIT_H
#define DOORBELL_SMS_SUBMIT_H

#include "http_client.h"

#include <stdint.h>

// What the last SMS request came to, for the run to judge whether to try again.
struct SmsAnswer {
    long status;             // the HTTP status, or the library's negative status when no
                             // answer came or the request could not be sent
    bool retryAfterGiven;    // the answer asked for a wait (Retry-After)
    uint32_t retryAfterSec;  // that wait, seconds
};
extern SmsAnswer g_smsAnswer;

// The press's key, sent as "Idempotency-Key" with every try of its SMS so that a gateway
// which honours it keeps one message however often the request reaches it; empty: no
// such field. 16 hexadecimal digits and the NUL.
extern char g_acSmsKey[17];

// Sends the request with "Authorization: Bearer <accessToken>" and the JSON body, then
// reads the gateway's answer (readSmsAnswer). 0 when the gateway accepted the message;
// the first failed send's negative status, or readSmsAnswer's. g_smsAnswer says which.
long HTTPPostMethod(HTTPCli_Handle httpClient);

// Reads the answer to the SMS request and drains its body: 0 for a 2xx status;
// INVALID_SERVER_RESPONSE for any other; the library's negative status when no answer
// came (closed, reset, silent or over the response deadline). Prints one line each.
// A refusal's Retry-After (seconds, or an HTTP date against the answer's Date) goes
// into g_smsAnswer.
long readSmsAnswer(HTTPCli_Handle httpClient);

#endif
