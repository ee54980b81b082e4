// The SMS request to the gateway, authorised by the current access token.
#ifndef DOORBELL_SMS_SUBMIT_H
#define DOORBELL_SMS_SUBMIT_H

#include "http_client.h"

// Sends the request with "Authorization: Bearer <accessToken>" and the JSON body, then
// reads the gateway's answer (readSmsAnswer). 0 when the gateway accepted the message;
// the first failed send's negative status, or readSmsAnswer's.
long HTTPPostMethod(HTTPCli_Handle httpClient);

// Reads the answer to the SMS request and drains its body: 0 for a 2xx status;
// INVALID_SERVER_RESPONSE for any other; the library's negative status when no answer
// came (closed, reset, silent or over the response deadline). Prints one line each.
long readSmsAnswer(HTTPCli_Handle httpClient);

#endif
