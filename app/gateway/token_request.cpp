#include "token_request.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "app_common.h"
#include "doorbell_settings.h"
#include "token_json.h"

unsigned char g_buff[1461];

namespace {

constexpr size_t kBodyInBuffer = sizeof(g_buff) - 1;
constexpr int kStatusOk = 200;
constexpr int kStatusNotFound = 404;

enum ResponseFieldId { kContentLength = 0, kConnection = 1, kContentType = 2 };

constexpr HTTPCli_Field kTokenRequestFields[] = {
    {"Host", SETTING_GATEWAY_HOST},
    {"Accept", "*/*"},
    {"Content-Length", "0"},
    {nullptr, nullptr},
};

// What an unused body may cost: past this the rest is left to the connection's close.
constexpr unsigned long kDrainMax = 16384;

constexpr const char *kResponseFields[] = {"Content-Length", "Connection", "Content-Type", nullptr};
constexpr const char *kFlushFields[] = {"Connection", nullptr};

constexpr char kJsonMediaType[] = "application/json";

// What the header said of the body.
struct BodyInfo {
    unsigned long len = 0;  // declared length, 0 when none was given
    bool json = false;
};

// Step 1: the status line. The status, or the library's negative status (printed).
long readStatus(HTTPCli_Handle httpClient) {
    const long status = HTTPCli_getResponseStatus(httpClient);
    if (status <= 0) {
        Report("Failed to receive data from server.\r\n");
        ReportResponseLimit(status);
    }
    return status;
}

// Step 2: the header fields of a 200 answer. 0, or negative after a printed failure.
long readFields(HTTPCli_Handle httpClient, BodyInfo &info) {
    const char *ids[sizeof(kResponseFields) / sizeof(kResponseFields[0])];
    char *const fieldValue = reinterpret_cast<char *>(g_buff);
    bool moreFlags = false;
    int id;

    memcpy(ids, kResponseFields, sizeof(ids));
    HTTPCli_setResponseFields(httpClient, ids);
    while ((id = HTTPCli_getResponseField(httpClient, fieldValue, sizeof(g_buff), &moreFlags)) !=
           HTTPCli_FIELD_ID_END) {
        if (moreFlags) {
            // A value that filled the buffer comes without its NUL.
            g_buff[sizeof(g_buff) - 1] = '\0';
        }
        if (id == kContentLength) {
            // The library has read the length as it framed the body.
            uint32_t declared = 0;
            if (HTTPCli_getContentLength(httpClient, &declared) < 0) {
                Report("Invalid Content-Length\n\r");
                return -1;
            }
            info.len = declared;
        } else if (id == kConnection) {
            // Left to cleanUp.
        } else if (id == kContentType) {
            info.json = HTTPCli_isMediaType(fieldValue, kJsonMediaType);
            // The same line whatever the peer sent: its value stays off the console.
            Report("Content-Type");
            Report(" : ");
            Report("application/json\n\r");
        } else {
            Report("Wrong filter id\n\r");
            ReportResponseLimit(id);
            return id == HTTPCli_EDEADLINE ? id : -1;
        }
    }
    return 0;
}

// Step 3: the body into buffer (room bytes): a declared length read whole, a chunked or
// close-delimited body to its end as far as the buffer goes; pieces may be shorter than
// asked for. The count, or negative after a printed failure.
long readBody(HTTPCli_Handle httpClient, unsigned char *buffer, unsigned long room, unsigned long len) {
    unsigned long bytesRead = 0;
    bool moreFlags = false;
    do {
        // Once the buffer is full a read of nothing still tells whether more is pending.
        const int n = HTTPCli_readResponseBody(httpClient, reinterpret_cast<char *>(buffer) + bytesRead,
                                               static_cast<int>(room - bytesRead), &moreFlags);
        if (n == HTTPCli_ERECVFAILURE) {
            // The connection ended (or went silent) before the body was in.
            Report("Mismatch in content length and received data length\n\r");
            return n;
        }
        if (n < 0) {
            Report("Failed to received response body\n\r");
            ReportResponseLimit(n);
            return n;
        }
        if (n == 0) {
            break;
        }
        bytesRead += static_cast<unsigned long>(n);
    } while (moreFlags || (len > 0 && bytesRead < len));

    if ((len > 0 && bytesRead != len) || moreFlags) {
        Report("Mismatch in content length and received data length\n\r");
        return -1;
    }
    return static_cast<long>(bytesRead);
}

// Steps 3 and 4: the body in g_buff, or in a heap block when it is longer, then handed
// to the token extraction when it is JSON. 0, or negative after a printed failure.
long takeBody(HTTPCli_Handle httpClient, const BodyInfo &info) {
    unsigned char *buffer = g_buff;
    if (info.len > kBodyInBuffer) {
        buffer = static_cast<unsigned char *>(malloc(info.len + 1));
        if (buffer == nullptr) {
            Report("Failed to allocate memory\n\r");
            return -1;
        }
    }
    const unsigned long room = (info.len > 0) ? info.len : kBodyInBuffer;
    long result = readBody(httpClient, buffer, room, info.len);
    if (result >= 0) {
        buffer[result] = '\0';
        result = 0;
        bool taken = false;
        if (info.json) {
            const int parsed = ParseJSONData(buffer, &taken);
            if (parsed < 0) {
                result = parsed;
            }
        }
        // A 200 answer is the token step's success only when it gave a token; the SMS
        // would otherwise go out with whatever an earlier run left.
        if (result == 0 && !taken) {
            Report("No access token in the response\n\r");
            result = INVALID_SERVER_RESPONSE;
        }
    }
    if (buffer != g_buff) {
        free(buffer);
    }
    return result;
}

}  // namespace

long HTTPGetMethod(HTTPCli_Handle httpClient) {
    long lRetVal;
    HTTPCli_Field fields[sizeof(kTokenRequestFields) / sizeof(kTokenRequestFields[0])];
    memcpy(fields, kTokenRequestFields, sizeof(fields));

    HTTPCli_setRequestFields(httpClient, fields);
    lRetVal = HTTPCli_sendRequest(httpClient, "GET", SETTING_TOKEN_TARGET, false);
    if (lRetVal < 0) {
        Report("Failed to send HTTP GET request.\n\r");
        return lRetVal;
    }
    return readResponse(httpClient);
}

long readResponse(HTTPCli_Handle httpClient) {
    const long status = readStatus(httpClient);
    if (status <= 0) {
        return status;
    }

    if (status != kStatusOk) {
        // No token in it: the run must not go on as if the request had worked.
        Report("HTTP Status %ld\n\r", status);
        if (status == kStatusNotFound) {
            Report("File not found. \r\n");
        }
        FlushHTTPResponse(httpClient);
        return INVALID_SERVER_RESPONSE;
    }

    Report("HTTP Status 200\n\r");
    BodyInfo info;
    const long fields = readFields(httpClient, info);
    if (fields < 0) {
        return fields;
    }
    return takeBody(httpClient, info);
}

int FlushHTTPResponse(HTTPCli_Handle httpClient) {
    const char *ids[sizeof(kFlushFields) / sizeof(kFlushFields[0])];
    char buf[128];
    int id;
    int len;
    bool moreFlag = false;
    const char **prevRespFields;

    memcpy(ids, kFlushFields, sizeof(ids));
    prevRespFields = HTTPCli_setResponseFields(httpClient, ids);

    while ((id = HTTPCli_getResponseField(httpClient, buf, sizeof(buf), &moreFlag)) != HTTPCli_FIELD_ID_END) {
        if (id < 0) {
            // The header cannot be read to its end, so neither can the body.
            HTTPCli_setResponseFields(httpClient, prevRespFields);
            ReportResponseLimit(id);
            ERR_PRINT(id);
            return id;
        }
        if (id == 0 && strncmp(buf, "close", sizeof("close")) == 0) {
            Report("Connection terminated by server\n\r");
        }
    }

    HTTPCli_setResponseFields(httpClient, prevRespFields);

    // To the body's end, so that a kept connection starts its next answer clean; a
    // piece ending in CR LF is no sign of that end.
    unsigned long drained = 0;
    do {
        len = HTTPCli_readResponseBody(httpClient, buf, sizeof(buf) - 1, &moreFlag);
        if (len < 0) {
            ReportResponseLimit(len);
            ERR_PRINT(len);
            return len;
        }
        drained += static_cast<unsigned long>(len);
        if (drained > kDrainMax) {
            Report("Unused response body over %lu bytes, not read on\n\r", kDrainMax);
            return HTTPCli_ERESPONSEINVALID;
        }
    } while (moreFlag);

    return 0;
}

void ReportResponseLimit(long status) {
    if (status == HTTPCli_EDEADLINE) {
        Report("Response not complete within %d s\n\r", static_cast<int>(SETTING_RESPONSE_DEADLINE_S));
    }
}
