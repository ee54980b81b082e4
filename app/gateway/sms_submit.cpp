#include "sms_submit.h"

#include <stdio.h>
#include <string.h>

#include "app_common.h"
#include "doorbell_settings.h"
#include "retry_after.h"
#include "token_json.h"
#include "token_request.h"

SmsAnswer g_smsAnswer;
char g_acSmsKey[17];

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
    {"Idempotency-Key", g_acSmsKey},
    {nullptr, nullptr},
};
constexpr size_t kKeyField = 4;

// What a refusal's header says of the next try.
enum RefusalFieldId { kRefusalConnection = 0, kRefusalRetryAfter = 1, kRefusalDate = 2 };
constexpr const char *kRefusalFields[] = {"Connection", "Retry-After", "Date", nullptr};

// The header of a refused SMS: "Connection: close" as the drain would say it, and the
// Retry-After with the Date it is measured from. 0, or the header read's negative status.
long readRefusalFields(HTTPCli_Handle httpClient) {
    // The longest date form is 30 characters: room enough, and the run's stack is tight.
    const char *ids[sizeof(kRefusalFields) / sizeof(kRefusalFields[0])];
    char value[40];
    char retryAfter[40] = "";
    char date[40] = "";
    bool moreFlag = false;
    int id;
    memcpy(ids, kRefusalFields, sizeof(ids));
    const char **prev = HTTPCli_setResponseFields(httpClient, ids);
    while ((id = HTTPCli_getResponseField(httpClient, value, sizeof(value), &moreFlag)) != HTTPCli_FIELD_ID_END) {
        if (id < 0) {
            HTTPCli_setResponseFields(httpClient, prev);
            return id;
        }
        // A value that filled the buffer comes without its NUL, and is too long to be a
        // wait or a date anyway.
        value[sizeof(value) - 1] = '\0';
        if (id == kRefusalConnection && strncmp(value, "close", sizeof("close")) == 0) {
            Report("Connection terminated by server\n\r");
        } else if (id == kRefusalRetryAfter && !moreFlag) {
            memcpy(retryAfter, value, sizeof(retryAfter));
        } else if (id == kRefusalDate && !moreFlag) {
            memcpy(date, value, sizeof(date));
        }
    }
    HTTPCli_setResponseFields(httpClient, prev);
    uint32_t wait = 0;
    if (retryAfter[0] != '\0' && ParseRetryAfter(retryAfter, date[0] != '\0' ? date : nullptr, &wait)) {
        g_smsAnswer.retryAfterGiven = true;
        g_smsAnswer.retryAfterSec = wait;
    }
    return 0;
}

}  // namespace

long HTTPPostMethod(HTTPCli_Handle httpClient) {
    bool moreFlags = true;
    bool lastFlag = true;
    char tmpBuf[4];
    long lRetVal;
    HTTPCli_Field fields[sizeof(kSmsRequestFields) / sizeof(kSmsRequestFields[0])];

    // Rebuilt every run: this run's token only, never appended to the last one.
    size_t tokenLen = 0;
    while (tokenLen < sizeof(accessToken) - 1 && accessToken[tokenLen] != '\0') {
        ++tokenLen;
    }
    memcpy(bearerToken, kBearerPrefix, sizeof(kBearerPrefix) - 1);
    memcpy(bearerToken + sizeof(kBearerPrefix) - 1, accessToken, tokenLen);
    bearerToken[sizeof(kBearerPrefix) - 1 + tokenLen] = '\0';

    memcpy(fields, kSmsRequestFields, sizeof(fields));
    if (g_acSmsKey[0] == '\0') {
        fields[kKeyField] = HTTPCli_Field{nullptr, nullptr};
    }
    HTTPCli_setRequestFields(httpClient, fields);

    g_smsAnswer = SmsAnswer{};
    lRetVal = HTTPCli_sendRequest(httpClient, "POST", SETTING_SMS_TARGET, moreFlags);
    if (lRetVal < 0) {
        Report("Failed to send HTTP POST request header.\n\r");
        g_smsAnswer.status = lRetVal;
        return lRetVal;
    }

    snprintf(tmpBuf, sizeof(tmpBuf), "%d", static_cast<int>(kBodyLen));
    lRetVal = HTTPCli_sendField(httpClient, "Content-Length", tmpBuf, lastFlag);
    if (lRetVal < 0) {
        Report("Failed to send HTTP POST request header.\n\r");
        g_smsAnswer.status = lRetVal;
        return lRetVal;
    }

    lRetVal = HTTPCli_sendRequestBody(httpClient, kBody.text, static_cast<int>(kBodyLen));
    if (lRetVal < 0) {
        Report("Failed to send HTTP POST request body.\n\r");
        g_smsAnswer.status = lRetVal;
        return lRetVal;
    }
    return readSmsAnswer(httpClient);
}

long readSmsAnswer(HTTPCli_Handle httpClient) {
    // Read before the connection closes: a proxy in front of the gateway drops a
    // request whose client has gone before the answer.
    g_smsAnswer = SmsAnswer{};
    const long status = HTTPCli_getResponseStatus(httpClient);
    g_smsAnswer.status = status;
    if (status <= 0) {
        Report("No answer to the SMS request, error(%ld)\n\r", status);
        ReportResponseLimit(status);
        return status;
    }
    const bool accepted = status >= 200 && status <= 299;
    Report(accepted ? "SMS accepted, HTTP Status %ld\n\r" : "SMS refused, HTTP Status %ld\n\r", status);
    // A refusal may say when to try again; the header is read here, the drain below
    // then finds it done.
    if (!accepted) {
        // A header that cannot be read fails the drain too, which says so.
        (void)readRefusalFields(httpClient);
    }
    // The answer's body says nothing the run needs; it is read only to keep the
    // connection in step.
    (void)FlushHTTPResponse(httpClient);
    return accepted ? 0 : INVALID_SERVER_RESPONSE;
}
