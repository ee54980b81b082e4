// What every firmware module shares: the application's status codes, the common
// error line, and the address of the last host looked up.
#ifndef DOORBELL_APP_COMMON_H
#define DOORBELL_APP_COMMON_H

#include <stddef.h>

#include "console.h"

typedef enum {
    DEVICE_NOT_IN_STATION_MODE = -2000,
    DEVICE_START_FAILED = DEVICE_NOT_IN_STATION_MODE - 1,
    INVALID_HEX_STRING = DEVICE_START_FAILED - 1,
    TCP_RECV_ERROR = INVALID_HEX_STRING - 1,
    TCP_SEND_ERROR = TCP_RECV_ERROR - 1,
    FILE_NOT_FOUND_ERROR = TCP_SEND_ERROR - 1,
    INVALID_SERVER_RESPONSE = FILE_NOT_FOUND_ERROR - 1,
    FORMAT_NOT_SUPPORTED = INVALID_SERVER_RESPONSE - 1,
    FILE_OPEN_FAILED = FORMAT_NOT_SUPPORTED - 1,
    FILE_WRITE_ERROR = FILE_OPEN_FAILED - 1,
    INVALID_FILE = FILE_WRITE_ERROR - 1,
    SERVER_CONNECTION_FAILED = INVALID_FILE - 1,
    GET_HOST_IP_FAILED = SERVER_CONNECTION_FAILED - 1,
    STATUS_CODE_MAX = -3000
} e_AppStatusCodes;

// The common error line: the failing status, the source line of the check and the
// function that holds it. Note the two spaces before "\n\r".
#define ERR_PRINT(status) \
    Report("Error [%d] at line [%d] in function [%s]  \n\r", (int)(status), __LINE__, __func__)

// The same line with the function's name given, for a function whose name the build
// may change (the host build renames main).
#define ERR_PRINT_IN(status, function) \
    Report("Error [%d] at line [%d] in function [%s]  \n\r", (int)(status), __LINE__, (function))

// Prints the error line and returns the status from the calling function when it is
// negative.
#define ASSERT_ON_ERROR(status)   \
    do {                          \
        if ((status) < 0) {       \
            ERR_PRINT(status);    \
            return (status);      \
        }                         \
    } while (0)

// Prints text that came from a peer: printable ASCII as it is, every other byte as
// \xHH, so no peer can move the cursor, clear the screen or end a console line.
void ReportPeerText(const char *text);
void ReportPeerText(const char *text, size_t len);
// The same text into out (room bytes, at least 1), NUL-terminated; a byte whose
// escape does not fit ends it. Its length.
size_t EscapePeerText(const char *text, size_t len, char *out, size_t room);

// IPv4 address of the last host looked up, host byte order: first the NTP server's,
// then the gateway's.
extern unsigned long g_ulDestinationIP;

#endif
