// What every firmware module shares: the application's status codes, the common
// error line, and the address of the last host looked up.
#ifndef DOORBELL_APP_COMMON_H
#define DOORBELL_APP_COMMON_H

#include <stddef.h>

#include "console.h"

// The application's status codes, each with its value: the console prints some of them
// ("Error [-2012] at line ..."), and whoever reads the console knows them by number. A
// new code takes a value of its own below the last.
typedef enum {
    DEVICE_NOT_IN_STATION_MODE = -2000,
    DEVICE_START_FAILED = -2001,
    INVALID_HEX_STRING = -2002,
    TCP_RECV_ERROR = -2003,
    TCP_SEND_ERROR = -2004,
    FILE_NOT_FOUND_ERROR = -2005,
    INVALID_SERVER_RESPONSE = -2006,
    FORMAT_NOT_SUPPORTED = -2007,
    FILE_OPEN_FAILED = -2008,
    FILE_WRITE_ERROR = -2009,
    INVALID_FILE = -2010,
    SERVER_CONNECTION_FAILED = -2011,
    GET_HOST_IP_FAILED = -2012,
    STATUS_CODE_MAX = -3000
} e_AppStatusCodes;

// The codes the console prints, as its readers know them.
static_assert(DEVICE_NOT_IN_STATION_MODE == -2000, "printed on the console as -2000");
static_assert(DEVICE_START_FAILED == -2001, "printed on the console as -2001");
static_assert(GET_HOST_IP_FAILED == -2012, "printed on the console as -2012");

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
