/*
 * Sends the configured message as a JSON POST and judges the gateway's reply. The body is built at
 * compile time, so a run only fills in the bearer text from accessToken, sends the header, the
 * length and the body in that order, and then reads the answer through readSmsAnswer. A failed
 * send ends the work at that step. The token has to be stored, and the client constructed, before
 * HTTPPostMethod is called.
 */
#include "sms_submit.h"

#include <stdio.h>
#include <string.h>

#include "app_common.h"
#include "doorbell_settings.h"
#include "token_json.h"
#include "token_request.h"

namespace {

constexpr char kBearerPrefix[] = "Bearer ";

// "Bearer ", the longest token accessToken holds and the NUL.
char bearerToken[36];
// 7 + 29 = 36: the one NUL is already counted in the size of accessToken.
static_assert(sizeof(bearerToken) == sizeof(kBearerPrefix) - 1 + sizeof(accessToken));

constexpr bool isJsonSafe(const char *s) {
    for (; *s != '\0'; ++s) {
        if (*s == '"' || *s == '\\' || static_cast<unsigned char>(*s) < 0x20) {
            return false;
        }
    }
    return true;
}
static_assert(isJsonSafe(SETTING_RECIPIENT) && isJsonSafe(SETTING_MESSAGE),
              "recipient and message go into the body unescaped");

constexpr char kBodyPart1[] = "{\"to\":\"";
constexpr char kBodyPart2[] = "\", \"body\":\"";
constexpr char kBodyPart3[] = "\"}";
constexpr char kRecipient[] = SETTING_RECIPIENT;
constexpr char kMessage[] = SETTING_MESSAGE;

// Each literal's NUL is left out. The fixed parts take 7 + 11 + 2 = 20, so a 12-character
// recipient and a 20-character message give 52.
constexpr size_t kBodyLen = (sizeof(kBodyPart1) - 1) + (sizeof(kRecipient) - 1) + (sizeof(kBodyPart2) - 1) +
                            (sizeof(kMessage) - 1) + (sizeof(kBodyPart3) - 1);
// The length text has room for three digits.
static_assert(kBodyLen <= 999);

// Holds no NUL, so the text must be sent by its length and never handled as a C string.
struct SmsBody {
    char text[kBodyLen];
};

// Returns the next free index for the following piece. Because makeBody runs at compile time, a
// write past the end of text stops the build.
constexpr size_t append(SmsBody &body, size_t at, const char *s) {
    while (*s != '\0') {
        body.text[at++] = *s++;
    }
    return at;
}

consteval SmsBody makeBody() {
    SmsBody body{};
    size_t at = 0;
    at = append(body, at, kBodyPart1);
    at = append(body, at, kRecipient);
    at = append(body, at, kBodyPart2);
    at = append(body, at, kMessage);
    at = append(body, at, kBodyPart3);
    return body;
}

constexpr SmsBody kBody = makeBody();

constexpr HTTPCli_Field kSmsRequestFields[] = {
    {"Host", SETTING_GATEWAY_HOST},
    {"Accept", "*/*"},
    {"Content-Type", "application/json"},
    {"Authorization", bearerToken},
    {nullptr, nullptr},
};

}  // namespace

long HTTPPostMethod(HTTPCli_Handle httpClient) {
    bool moreFlags = true;
    bool lastFlag = true;
    char tmpBuf[4];
    long lRetVal;
    HTTPCli_Field fields[sizeof(kSmsRequestFields) / sizeof(kSmsRequestFields[0])];

    // Rebuilt every run: this run's token only, never appended to the last one.
    size_t tokenLen = 0;
    // The bound keeps the scan inside the array: at most 28 characters are taken, so the NUL below
    // lands at index 35 at the latest.
    while (tokenLen < sizeof(accessToken) - 1 && accessToken[tokenLen] != '\0') {
        ++tokenLen;
    }
    memcpy(bearerToken, kBearerPrefix, sizeof(kBearerPrefix) - 1);
    memcpy(bearerToken + sizeof(kBearerPrefix) - 1, accessToken, tokenLen);
    bearerToken[sizeof(kBearerPrefix) - 1 + tokenLen] = '\0';

    // Only pointers are copied: the Authorization entry still refers to bearerToken, so that text
    // must be complete before the request is sent. The null pair that ends the list comes along.
    memcpy(fields, kSmsRequestFields, sizeof(fields));
    HTTPCli_setRequestFields(httpClient, fields);

    lRetVal = HTTPCli_sendRequest(httpClient, "POST", SETTING_SMS_TARGET, moreFlags);
    if (lRetVal < 0) {
        Report("Failed to send HTTP POST request header.\n\r");
        return lRetVal;
    }

    snprintf(tmpBuf, sizeof(tmpBuf), "%d", static_cast<int>(kBodyLen));
    // The last flag closes the header, so this field must come after the others and directly
    // before the body.
    lRetVal = HTTPCli_sendField(httpClient, "Content-Length", tmpBuf, lastFlag);
    if (lRetVal < 0) {
        Report("Failed to send HTTP POST request header.\n\r");
        return lRetVal;
    }

    lRetVal = HTTPCli_sendRequestBody(httpClient, kBody.text, static_cast<int>(kBodyLen));
    if (lRetVal < 0) {
        Report("Failed to send HTTP POST request body.\n\r");
        return lRetVal;
    }
    return readSmsAnswer(httpClient);
}

long readSmsAnswer(HTTPCli_Handle httpClient) {
    // Read before the connection closes: a proxy in front of the gateway drops a
    // request whose client has gone before the answer.
    const long status = HTTPCli_getResponseStatus(httpClient);
    if (status <= 0) {
        Report("No answer to the SMS request, error(%ld)\n\r", status);
        ReportResponseLimit(status);
        return status;
    }
    // A 204 gives 0, while a 302 gives INVALID_SERVER_RESPONSE (-2006).
    const bool accepted = status >= 200 && status <= 299;
    Report(accepted ? "SMS accepted, HTTP Status %ld\n\r" : "SMS refused, HTTP Status %ld\n\r", status);
    // The answer's body says nothing the run needs; it is read only to keep the
    // connection in step.
    (void)FlushHTTPResponse(httpClient);
    return accepted ? 0 : INVALID_SERVER_RESPONSE;
}
