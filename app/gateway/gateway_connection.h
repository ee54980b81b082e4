// The HTTPS connection to the SMS gateway for one door-bell run.
#ifndef DOORBELL_GATEWAY_CONNECTION_H
#define DOORBELL_GATEWAY_CONNECTION_H

#include "http_client.h"

// Looks the gateway up, stores the TLS parameters and the server name its certificate
// must match, constructs httpClient and connects it over TLS to port 443.
// Returns 0 when connected; GET_HOST_IP_FAILED (-2012) when the lookup failed (the
// object is then untouched, not constructed); otherwise the library's negative connect
// status, with the object constructed and unconnected.
long ConnectToHTTPServer(HTTPCli_Handle httpClient);

// True when the last ConnectToHTTPServer failed because the gateway was not trusted (its
// certificate not from our CA or not for its name) or no protocol and suite were common:
// trying again cannot help, unlike a connection refused, reset or timed out.
bool GatewayPeerRefused(void);

// Disconnects and destroys the object. Prints nothing; returns 0.
int cleanUp(HTTPCli_Handle httpClient);

#endif
