// The OAuth token request and the reading of its response.
#ifndef DOORBELL_TOKEN_REQUEST_H
#define DOORBELL_TOKEN_REQUEST_H

#include "http_client.h"

// Response buffer: each header value read, then a body of up to 1460 bytes and its NUL.
extern unsigned char g_buff[1461];

// Sends the token request; the library's negative send status, or readResponse's result.
long HTTPGetMethod(HTTPCli_Handle httpClient);

// Reads the response of the request just sent. 0 after a 200 response read whole whose
// JSON body gave an access token; INVALID_SERVER_RESPONSE after any other status
// (printed, then drained) and after a 200 response that gave no token (not JSON, or no
// top-level string member "access_token"; printed); negative when the status line, a
// header field, the body or its JSON was unusable.
long readResponse(HTTPCli_Handle httpClient);

// Consumes the rest of a response that is not used, to the body's end but at most
// 16384 body bytes. 0, or the negative status of a failed header or body read or of a
// body over that bound.
int FlushHTTPResponse(HTTPCli_Handle httpClient);

// The line for a response that ran out of time (HTTPCli_EDEADLINE); nothing for any
// other status.
void ReportResponseLimit(long status);

#endif
