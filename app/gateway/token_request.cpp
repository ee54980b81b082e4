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

// Largest Content-Length taken: its length plus one still fits an int, which is
// what the library reads with, on every target.
constexpr unsigned long kMaxContentLength = INT32_MAX - 1;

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

constexpr char lowerCase(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// RFC 9110: the media type is case-insensitive and may be followed by parameters.
constexpr bool isJsonMediaType(const char *value) {
    while (isBlank(*value)) {
        ++value;
    }
    for (size_t i = 0; i < sizeof(kJsonMediaType) - 1; ++i) {
        if (lowerCase(value[i]) != kJsonMediaType[i]) {
            return false;
        }
    }
    const char *rest = value + sizeof(kJsonMediaType) - 1;
    while (isBlank(*rest)) {
        ++rest;
    }
    return *rest == '\0' || *rest == ';';
}

static_assert(isJsonMediaType("application/json"));
static_assert(isJsonMediaType("Application/JSON; charset=utf-8"));
static_assert(!isJsonMediaType("application/jsonp"));
static_assert(!isJsonMediaType("text/plain"));

// RFC 9110: Content-Length is 1*DIGIT, read in decimal whatever its leading digits.
constexpr bool parseContentLength(const char *value, unsigned long *len) {
    unsigned long n = 0;
    const char *p = value;
    while (*p >= '0' && *p <= '9') {
        const unsigned long digit = static_cast<unsigned long>(*p - '0');
        if (n > (kMaxContentLength - digit) / 10) {
            return false;
        }
        n = n * 10 + digit;
        ++p;
    }
    if (p == value) {
        return false;
    }
    while (isBlank(*p)) {
        ++p;
    }
    if (*p != '\0') {
        return false;
    }
    *len = n;
    return true;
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
    long lRetVal;
    int id;
    unsigned long len = 0;
    int json = 0;
    unsigned char *dataBuffer = nullptr;
    bool heapBody = false;
    bool moreFlags = false;
    const char *ids[sizeof(kResponseFields) / sizeof(kResponseFields[0])];
    char *const fieldValue = reinterpret_cast<char *>(g_buff);

    lRetVal = HTTPCli_getResponseStatus(httpClient);
    if (lRetVal <= 0) {
        Report("Failed to receive data from server.\r\n");
        ReportResponseLimit(lRetVal);
        return lRetVal;
    }

    if (lRetVal != kStatusOk) {
        // No token in it: the run must not go on as if the request had worked.
        Report("HTTP Status %ld\n\r", lRetVal);
        if (lRetVal == kStatusNotFound) {
            Report("File not found. \r\n");
        }
        FlushHTTPResponse(httpClient);
        return INVALID_SERVER_RESPONSE;
    }

    Report("HTTP Status 200\n\r");
    memcpy(ids, kResponseFields, sizeof(ids));
    HTTPCli_setResponseFields(httpClient, ids);

    while ((id = HTTPCli_getResponseField(httpClient, fieldValue, sizeof(g_buff), &moreFlags)) !=
           HTTPCli_FIELD_ID_END) {
        if (id == HTTPCli_EDEADLINE) {
            Report("Wrong filter id\n\r");
            ReportResponseLimit(id);
            lRetVal = id;
            goto end;
        }
        if (moreFlags) {
            // A value that filled the buffer comes without its NUL.
            g_buff[sizeof(g_buff) - 1] = '\0';
        }
        if (id == kContentLength) {
            if (!parseContentLength(fieldValue, &len)) {
                Report("Invalid Content-Length\n\r");
                lRetVal = -1;
                goto end;
            }
        } else if (id == kConnection) {
            // Left to cleanUp.
        } else if (id == kContentType) {
            json = isJsonMediaType(fieldValue) ? 1 : 0;
            Report("Content-Type");
            Report(" : ");
            ReportPeerText(fieldValue);
            Report("\n\r");
        } else {
            Report("Wrong filter id\n\r");
            lRetVal = -1;
            goto end;
        }
    }

    if (len <= kBodyInBuffer) {
        dataBuffer = g_buff;
    } else {
        dataBuffer = static_cast<unsigned char *>(malloc(len + 1));
        if (dataBuffer == nullptr) {
            Report("Failed to allocate memory\n\r");
            lRetVal = -1;
            goto end;
        }
        heapBody = true;
    }

    {
        // A declared length is read whole; a chunked body (no length) to its end, as far
        // as the buffer goes. Pieces may be shorter than asked for.
        const unsigned long room = (len > 0) ? len : kBodyInBuffer;
        unsigned long bytesRead = 0;
        moreFlags = false;
        do {
            // Once the buffer is full a read of nothing still tells whether more is pending.
            const int n = HTTPCli_readResponseBody(httpClient, reinterpret_cast<char *>(dataBuffer) + bytesRead,
                                                   static_cast<int>(room - bytesRead), &moreFlags);
            if (n == HTTPCli_ERECVFAILURE) {
                // The connection ended (or went silent) before the body was in.
                Report("Mismatch in content length and received data length\n\r");
                lRetVal = n;
                goto end;
            }
            if (n < 0) {
                Report("Failed to received response body\n\r");
                ReportResponseLimit(n);
                lRetVal = n;
                goto end;
            }
            if (n == 0) {
                break;
            }
            bytesRead += static_cast<unsigned long>(n);
        } while (moreFlags || (len > 0 && bytesRead < len));

        if ((len > 0 && bytesRead != len) || moreFlags) {
            Report("Mismatch in content length and received data length\n\r");
            lRetVal = -1;
            goto end;
        }

        dataBuffer[bytesRead] = '\0';
        lRetVal = 0;
        if (json == 1) {
            const int parsed = ParseJSONData(dataBuffer);
            if (parsed < 0) {
                lRetVal = parsed;
            }
        }
    }

end:
    if (heapBody) {
        free(dataBuffer);
    }
    return lRetVal;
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
