// HTTP/1.1 client over the network processor's sockets (plain TCP or TLS).
//
// One HTTPCli_Struct is one connection, held by value by its owner; HTTPCli_Handle is
// its address. Results: 0 or more is success, negative is one of the HTTPCli_E... codes
// below (or, where said, a status passed up from the network processor).
#ifndef DOORBELL_HTTP_CLIENT_H
#define DOORBELL_HTTP_CLIENT_H

#include <stdbool.h>
#include <stdint.h>

#include "netproc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HTTPCli_ESOCKETFAILURE (-101)   /* no socket */
#define HTTPCli_ECONNECTFAILURE (-102)  /* TCP or TLS connect failed */
#define HTTPCli_ESENDFAILURE (-103)     /* send failed or not connected */
#define HTTPCli_ERECVFAILURE (-104)     /* receive failed or connection closed */
#define HTTPCli_ESECURITYFAILURE (-105) /* a TLS socket option was refused */
#define HTTPCli_ERESPONSEINVALID (-106) /* malformed response framing */
#define HTTPCli_ESENDBUFSMALL (-107)    /* line over 256 characters, not sent */
#define HTTPCli_EFIELDBUFSMALL (-108)   /* field buffer under 16 bytes */
#define HTTPCli_ELINETOOLONG (-109)     /* response line longer than the library takes */
#define HTTPCli_ESTATUSINVALID (-112)   /* status line not beginning "HTTP/1." */
#define HTTPCli_FIELD_ID_END (-12)      /* the empty line that ends the header */

#define HTTPCli_TYPE_TLS (2)

#define HTTPCli_FILE_NAME_SIZE (16)
#define HTTPCli_SEND_LINE_MAX (256)
#define HTTPCli_SERVER_NAME_MAX (63)

typedef struct {
    const char *name;
    const char *value;
} HTTPCli_Field;

typedef struct {
    uint8_t method;  /* SL_SO_SEC_METHOD_... */
    uint32_t mask;   /* SL_SEC_MASK_... */
    char cafile[HTTPCli_FILE_NAME_SIZE];
    char privkey[HTTPCli_FILE_NAME_SIZE];
    char cert[HTTPCli_FILE_NAME_SIZE];
    char dhkey[HTTPCli_FILE_NAME_SIZE];
} HTTPCli_SecureParams;

// The connection object. Its members belong to the library.
#define HTTPCli_RECV_BUF_SIZE (128)
typedef struct HTTPCli_Struct {
    int16_t sd;                       /* socket, -1 when none */
    uint16_t flags;                   /* library state bits */
    const HTTPCli_Field *fields;      /* request fields of the next request */
    const char **respFields;          /* filter list of response fields */
    uint32_t bodyLen;                 /* body bytes (or chunk bytes) still to come */
    uint16_t rbufLen;                 /* bytes held in rbuf */
    uint16_t rbufPos;                 /* next unread byte of rbuf */
    char rbuf[HTTPCli_RECV_BUF_SIZE]; /* receive buffer */
} HTTPCli_Struct;

typedef HTTPCli_Struct *HTTPCli_Handle;

// Stores a copy of the TLS parameters for the next TLS connect of any client.
void HTTPCli_setSecureParams(HTTPCli_SecureParams *sparams);

// Stores a copy of the server name that the next TLS connect of any client sends in
// its handshake and checks the server's certificate against (at most 63 characters;
// an empty name checks none). Returns 0, or a negative status for a name too long.
int HTTPCli_setServerName(const char *name);

// Initialises the object: no socket.
void HTTPCli_construct(HTTPCli_Handle cli);
// Resets the object.
void HTTPCli_destruct(HTTPCli_Handle cli);

// Opens a socket to addr (flags HTTPCli_TYPE_TLS: a TLS socket with the stored secure
// parameters) and connects. On failure no socket stays open and the object is as
// constructed. params is unused (NULL).
int HTTPCli_connect(HTTPCli_Handle cli, const SlSockAddr_t *addr, int flags,
                    const void *params);
// Closes the socket and resets the object.
void HTTPCli_disconnect(HTTPCli_Handle cli);

// Keeps the null-name-ended array by reference for the next request.
void HTTPCli_setRequestFields(HTTPCli_Handle cli, const HTTPCli_Field *fields);
// Sends "METHOD URI HTTP/1.1\r\n", each field as "name: value\r\n" and, unless
// moreFlag, the empty line that ends the header. Each line goes in a send of its own.
int HTTPCli_sendRequest(HTTPCli_Handle cli, const char *method, const char *requestURI,
                        bool moreFlag);
// Sends "name: value\r\n", then "\r\n" if lastFlag.
int HTTPCli_sendField(HTTPCli_Handle cli, const char *name, const char *value, bool lastFlag);
// Sends all len bytes of body.
int HTTPCli_sendRequestBody(HTTPCli_Handle cli, const char *body, int len);

// Reads the status line; returns the status code.
int HTTPCli_getResponseStatus(HTTPCli_Handle cli);
// Sets the null-ended filter list and returns the previous one; NULL keeps the current.
const char **HTTPCli_setResponseFields(HTTPCli_Handle cli, const char *respFields[]);
// Skips header lines whose name (any case) is not in the filter list; for a listed one
// puts its value in value (leading blanks dropped, NUL-terminated when shorter than
// len, else *moreFlag set) and returns its index in the list; HTTPCli_FIELD_ID_END at
// the empty line ending the header. len must be at least 16.
int HTTPCli_getResponseField(HTTPCli_Handle cli, char *value, int len, bool *moreFlag);
// Reads up to len body bytes, never past the declared length or the current chunk;
// returns the count (0 when the response declares neither length nor chunks) and sets
// *moreFlag while body bytes remain.
int HTTPCli_readResponseBody(HTTPCli_Handle cli, char *body, int len, bool *moreFlag);

#ifdef __cplusplus
}
#endif

#endif
