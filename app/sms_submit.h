// The SMS request to the gateway, authorised by the current access token.
#ifndef DOORBELL_SMS_SUBMIT_H
#define DOORBELL_SMS_SUBMIT_H

#include "http_client.h"

// Sends the request with "Authorization: Bearer <accessToken>" and the JSON body; the
// response is left unread. 0 when everything was sent, else the first failed send's
// negative status.
long HTTPPostMethod(HTTPCli_Handle httpClient);

#endif
