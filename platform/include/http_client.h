// HTTP/1.1 client over the network processor's sockets (plain TCP or TLS).
//
// One HTTPCli_Struct is one connection, held by value by its owner; HTTPCli_Handle is
// its address. Results: 0 or more is success, negative is one of the HTTPCli_E... codes
// below; the network processor's own codes are never passed up.
//
// No heap: a response is parsed as it comes off the socket through the object's small
// receive buffer, within the line and header bounds below, so a hostile peer can cost
// time (up to those bounds and the receive time-out) but no memory.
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
#define HTTPCli_ENAMETOOLONG (-113)     /* server name over HTTPCli_SERVER_NAME_MAX */
#define HTTPCli_ELINEINVALID (-114)     /* request text holds a CR or LF, not sent */
#define HTTPCli_EDEADLINE (-115)        /* the response took longer than its deadline */
#define HTTPCli_FIELD_ID_END (-12)      /* the empty line that ends the header */

#define HTTPCli_TYPE_TLS (2)

#define HTTPCli_FILE_NAME_SIZE (16)
#define HTTPCli_SEND_LINE_MAX (256)      /* a request line as sent, CR LF included */
#define HTTPCli_SERVER_NAME_MAX (63)
#define HTTPCli_RESP_LINE_MAX (4096)     /* a status, header, chunk-size or trailer line */
#define HTTPCli_RESP_HEADER_MAX (16384)  /* all header lines of one response together */
#define HTTPCli_RESP_FIELDS_MAX (32)     /* filter list names that can match */
#define HTTPCli_RECV_TIMEOUT_S (10)      /* receive time-out set on every socket */
#define HTTPCli_RESP_DEADLINE_S (30)     /* default deadline of one whole response */
#define HTTPCli_RESP_INTERIM_MAX (8)     /* 1xx answers skipped before the final one */
#define HTTPCli_CONTENT_LENGTH_MAX (0x7ffffffe) /* its length plus one still fits an int */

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

// The socket calls a connection makes, one for one the network processor's (sl_Socket,
// sl_SetSockOpt, sl_Connect, sl_Send, sl_Recv, sl_Close) with their results: a
// negative SL_E... code on failure, a received count of 0 when the peer has closed.
// A connection is given one at its construction and keeps it; HTTPCli_construct gives
// it the processor's. self is the table the connection holds, so a transport may keep
// its own state beside its calls.
typedef struct HTTPCli_Transport HTTPCli_Transport;
struct HTTPCli_Transport {
    int16_t (*open)(const HTTPCli_Transport *self, int16_t domain, int16_t type,
                    int16_t protocol);
    int16_t (*setOption)(const HTTPCli_Transport *self, int16_t sd, int16_t level,
                         int16_t name, const void *value, SlSocklen_t len);
    int16_t (*connect)(const HTTPCli_Transport *self, int16_t sd, const SlSockAddr_t *addr,
                       int16_t addrLen);
    int16_t (*send)(const HTTPCli_Transport *self, int16_t sd, const void *buf, int16_t len);
    int16_t (*recv)(const HTTPCli_Transport *self, int16_t sd, void *buf, int16_t len);
    int16_t (*close)(const HTTPCli_Transport *self, int16_t sd);
};

// The connection object. Its members belong to the library. The response is read
// straight off the socket through rbuf, so no line or body is ever buffered whole.
// Everything a connection needs after its connect is here, so two connections never
// share a socket, a deadline or the state of a response.
#define HTTPCli_RECV_BUF_SIZE (128)
typedef struct HTTPCli_Struct {
    const HTTPCli_Transport *transport; /* this connection's socket calls */
    const HTTPCli_Field *fields;      /* request fields of the next request */
    const char **respFields;          /* filter list of response fields */
    uint32_t bodyLen;                 /* body bytes (or chunk bytes) still to come */
    int16_t sd;                       /* socket, -1 when none */
    uint16_t flags;                   /* library state bits */
    uint16_t status;                  /* status code of the response being read */
    uint16_t rbufLen;                 /* bytes held in rbuf */
    uint16_t rbufPos;                 /* next unread byte of rbuf */
    uint16_t headerBytes;             /* header bytes read of the current response
                                         (at most HTTPCli_RESP_HEADER_MAX + 1) */
    uint16_t deadlineS;               /* seconds one response may take, 0: none;
                                         taken from the library's at the connect */
    int16_t error;                    /* why the current response cannot be read on */
    char rbuf[HTTPCli_RECV_BUF_SIZE]; /* receive buffer */
} HTTPCli_Struct;

typedef HTTPCli_Struct *HTTPCli_Handle;

// Stores a copy of the TLS parameters for the next TLS connect of any client. The
// CA file name is handed on as at most its field's 16 bytes (no NUL needed).
void HTTPCli_setSecureParams(HTTPCli_SecureParams *sparams);

// Stores a copy of the server name that the next TLS connect of any client sends in
// its handshake and checks the server's certificate against (at most 63 characters;
// an empty name or NULL checks none). Returns 0, or HTTPCli_ENAMETOOLONG for a name
// too long; then TLS connects fail with HTTPCli_ESECURITYFAILURE until a valid name is
// set, so a refused name never turns into no check at all.
int HTTPCli_setServerName(const char *name);

// Sets how long one whole response may take, from its status line to its last body
// byte, for every client from its next connect on (HTTPCli_RESP_DEADLINE_S until set;
// 0: no deadline beyond the receive time-out, which starts again with every receive).
// Each connection keeps the value it connected with. A response over it fails with
// HTTPCli_EDEADLINE.
void HTTPCli_setResponseDeadline(uint16_t seconds);

// Initialises the object: no socket, the network processor's sockets as its transport.
// Reads nothing of it first.
void HTTPCli_construct(HTTPCli_Handle cli);
// The same with the given transport (NULL: the processor's), which the object keeps
// through every connect and disconnect until it is constructed again.
void HTTPCli_constructOn(HTTPCli_Handle cli, const HTTPCli_Transport *transport);
// Closes a socket still open and resets the object.
void HTTPCli_destruct(HTTPCli_Handle cli);

// Opens a socket to addr (an SlSockAddrIn_t) and connects; flags HTTPCli_TYPE_TLS: a
// TLS socket with the stored secure parameters and server name, else plain TCP. The
// socket gets a receive time-out of HTTPCli_RECV_TIMEOUT_S before the connect. A socket
// the object still held is closed first. params is unused (NULL).
// Returns 0; HTTPCli_ESOCKETFAILURE, HTTPCli_ESECURITYFAILURE (a TLS option refused) or
// HTTPCli_ECONNECTFAILURE, and then no socket stays open and the object is as
// constructed.
int HTTPCli_connect(HTTPCli_Handle cli, const SlSockAddr_t *addr, int flags,
                    const void *params);
// Closes the socket and resets the object.
void HTTPCli_disconnect(HTTPCli_Handle cli);

// The network processor's status of the last TCP or TLS connect that failed with
// HTTPCli_ECONNECTFAILURE (e.g. SL_ESECNOTTRUSTED for a certificate refused), 0 after
// a connect that succeeded; says why, where the connect's own result cannot.
int HTTPCli_lastConnectError(void);

// True while the object holds a connected socket.
bool HTTPCli_isConnected(HTTPCli_Handle cli);
// True when the connection can carry another request: connected, the last response
// read to its end, neither side said it closes ("Connection: close", or an HTTP/1.0
// answer), and a receive that waits about a millisecond finds the peer neither closed
// nor sent anything unasked. False while a request of this client is still held.
bool HTTPCli_canSendAgain(HTTPCli_Handle cli);

// Keeps the null-name-ended array by reference for the next request.
void HTTPCli_setRequestFields(HTTPCli_Handle cli, const HTTPCli_Field *fields);
// Sends "METHOD URI HTTP/1.1\r\n", each field as "name: value\r\n" and, unless
// moreFlag, the empty line that ends the header. A request goes to the processor in
// one send (one TLS record): the header is held until it ends and, when its fields
// announce a body (a Content-Length other than 0), until the body comes, so that the
// body goes in the same send when the two fit 512 bytes; a header left open goes out
// at the latest before its answer is read, and one over 512 bytes in pieces of whole
// lines. A disconnect drops what is held. Returns 0; HTTPCli_ESENDBUFSMALL when a
// line would exceed HTTPCli_SEND_LINE_MAX, or HTTPCli_ELINEINVALID when a text holds a
// CR or LF: every line is checked first, so then nothing of the request is sent;
// HTTPCli_ESENDFAILURE when not connected or the send fails.
int HTTPCli_sendRequest(HTTPCli_Handle cli, const char *method, const char *requestURI,
                        bool moreFlag);
// Adds "name: value\r\n", then "\r\n" if lastFlag, to the request being written, sent
// as HTTPCli_sendRequest says. Results as HTTPCli_sendRequest.
int HTTPCli_sendField(HTTPCli_Handle cli, const char *name, const char *value, bool lastFlag);
// Sends all len bytes of body, with the header held for it when they fit together,
// going on after partial sends. Returns 0, or HTTPCli_ESENDFAILURE (not connected, a
// send failed, len negative), which then covers the header held with it.
int HTTPCli_sendRequestBody(HTTPCli_Handle cli, const char *body, int len);

// Reads the status line of the next final response and returns its code (101, or 200
// to 999): interim 1xx answers before it are read with their header lines and
// skipped, up to HTTPCli_RESP_INTERIM_MAX of them (one more is
// HTTPCli_ERESPONSEINVALID). Starts the response's deadline.
// HTTPCli_ESTATUSINVALID when it does not begin "HTTP/1.", HTTPCli_ERESPONSEINVALID for
// a malformed code, HTTPCli_ELINETOOLONG past HTTPCli_RESP_LINE_MAX, HTTPCli_EDEADLINE
// past the deadline, HTTPCli_ERECVFAILURE when not connected or the connection closes,
// fails or times out first.
int HTTPCli_getResponseStatus(HTTPCli_Handle cli);
// Sets the null-ended filter list and returns the previous one; NULL keeps the current.
// Only its first HTTPCli_RESP_FIELDS_MAX names can match.
const char **HTTPCli_setResponseFields(HTTPCli_Handle cli, const char *respFields[]);
// Skips header lines whose name (any case) is not in the filter list; for a listed one
// puts its value in value (leading and trailing blanks and CRs dropped, always
// NUL-terminated; a value of len characters or more is cut to len - 1 and *moreFlag
// set, the rest of its line consumed) and returns its index in the list;
// HTTPCli_FIELD_ID_END at the empty line ending the header, and on every later call.
// Content-Length and Transfer-Encoding are noted for the body whether listed or not.
// Errors: HTTPCli_EFIELDBUFSMALL for len under 16; HTTPCli_ELINETOOLONG for a line over
// HTTPCli_RESP_LINE_MAX or a header over HTTPCli_RESP_HEADER_MAX; HTTPCli_ERECVFAILURE.
// After an error the response cannot be read on and later calls return the same error.
int HTTPCli_getResponseField(HTTPCli_Handle cli, char *value, int len, bool *moreFlag);
// Reads up to len body bytes, never past the declared length or the current chunk;
// returns the count (0 when the status has no body) and sets *moreFlag while body
// bytes remain. A body with neither length nor chunks runs to the connection's close
// (HTTP/1.1): the read that meets the close returns 0 with *moreFlag clear. Header
// fields not yet read are skipped first. A chunked body is known to end only when its
// last chunk is read: the read after the last data returns 0 with *moreFlag clear.
// Errors: HTTPCli_ERESPONSEINVALID for a Content-Length that is empty, signed,
// not decimal, over HTTPCli_CONTENT_LENGTH_MAX or contradicted, or a malformed chunk; HTTPCli_ELINETOOLONG;
// HTTPCli_ERECVFAILURE when the connection closes, fails or times out before the body's
// end (never a silent short count); HTTPCli_EDEADLINE past the response's deadline.
int HTTPCli_readResponseBody(HTTPCli_Handle cli, char *body, int len, bool *moreFlag);

// The body length the response declared: 0 and *len the length (0 when it declared
// none: chunked, to the close, or no body); HTTPCli_ERESPONSEINVALID when its
// Content-Length is empty, signed, not decimal, over HTTPCli_CONTENT_LENGTH_MAX or
// contradicted. Known from the moment HTTPCli_getResponseField has returned that field.
int HTTPCli_getContentLength(HTTPCli_Handle cli, uint32_t *len);

// True when a Content-Type value names the media type type: any case, blanks around
// it, parameters after a ';' allowed (RFC 9110).
bool HTTPCli_isMediaType(const char *value, const char *type);

#ifdef __cplusplus
}
#endif

#endif
