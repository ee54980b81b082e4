#include "token_json.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <jsmn.h>

#include "app_common.h"

char accessToken[29];
char expiresIn[8];

namespace {

constexpr char kTokenMember[] = "access_token";
constexpr char kExpiresMember[] = "expires_in";
constexpr size_t kKeyStringSize = 200;

// A failed pass leaves objects it never closed with end -1; such a token has no text.
bool isFilled(const jsmntok_t &tok) {
    return tok.start >= 0 && tok.end >= tok.start;
}

// A value that fits is staged here; it is committed only when the whole text parsed
// cleanly, so a failed response never changes the token in use.
struct Staged {
    bool found;
    char text[sizeof(accessToken)];
};

enum class Taken { kOk, kTooLong, kControl, kBadEscape };

constexpr int hexDigit(char c) {
    return (c >= '0' && c <= '9') ? c - '0'
           : (c >= 'a' && c <= 'f') ? c - 'a' + 10
           : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                    : -1;
}

// Four hex digits at raw[at]; -1 when they are not there.
constexpr long hex4(const char *raw, size_t len, size_t at) {
    if (at + 4 > len) {
        return -1;
    }
    long v = 0;
    for (size_t i = 0; i < 4; ++i) {
        const int d = hexDigit(raw[at + i]);
        if (d < 0) {
            return -1;
        }
        v = v * 16 + d;
    }
    return v;
}

// The text of a JSON string (between its quotes) with its escapes decoded, \uXXXX as
// UTF-8 and surrogate pairs joined, into out with its NUL. Nothing that decodes to a
// control character is taken: the token goes into a header line.
constexpr Taken decodeJsonString(const char *raw, size_t len, char *out, size_t outSize) {
    size_t n = 0;
    auto put = [&](unsigned long byte) {
        if (n + 1 >= outSize) {
            return false;
        }
        out[n++] = static_cast<char>(byte);
        return true;
    };
    for (size_t i = 0; i < len; ++i) {
        unsigned long cp = static_cast<unsigned char>(raw[i]);
        if (cp == '\\') {
            if (++i >= len) {
                return Taken::kBadEscape;
            }
            switch (raw[i]) {
            case '"': cp = '"'; break;
            case '\\': cp = '\\'; break;
            case '/': cp = '/'; break;
            case 'b': cp = '\b'; break;
            case 'f': cp = '\f'; break;
            case 'n': cp = '\n'; break;
            case 'r': cp = '\r'; break;
            case 't': cp = '\t'; break;
            case 'u': {
                const long first = hex4(raw, len, i + 1);
                if (first < 0) {
                    return Taken::kBadEscape;
                }
                i += 4;
                cp = static_cast<unsigned long>(first);
                if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return Taken::kBadEscape; // a second half alone
                }
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    const long second = (i + 2 < len && raw[i + 1] == '\\' && raw[i + 2] == 'u')
                                            ? hex4(raw, len, i + 3)
                                            : -1;
                    if (second < 0xDC00 || second > 0xDFFF) {
                        return Taken::kBadEscape;
                    }
                    i += 6;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<unsigned long>(second) - 0xDC00);
                }
                break;
            }
            default: return Taken::kBadEscape;
            }
            if (cp < 0x20 || cp == 0x7f) {
                return Taken::kControl;
            }
            bool fits = true;
            if (cp < 0x80) {
                fits = put(cp);
            } else if (cp < 0x800) {
                fits = put(0xC0 | (cp >> 6)) && put(0x80 | (cp & 0x3F));
            } else if (cp < 0x10000) {
                fits = put(0xE0 | (cp >> 12)) && put(0x80 | ((cp >> 6) & 0x3F)) && put(0x80 | (cp & 0x3F));
            } else {
                fits = put(0xF0 | (cp >> 18)) && put(0x80 | ((cp >> 12) & 0x3F)) &&
                       put(0x80 | ((cp >> 6) & 0x3F)) && put(0x80 | (cp & 0x3F));
            }
            if (!fits) {
                return Taken::kTooLong;
            }
            continue;
        }
        if (cp < 0x20 || cp == 0x7f) {
            return Taken::kControl;
        }
        if (!put(cp)) {
            return Taken::kTooLong;
        }
    }
    out[n] = '\0';
    return Taken::kOk;
}

constexpr bool decodesTo(const char *raw, const char *want) {
    char out[29] = {};
    size_t len = 0;
    while (raw[len] != '\0') {
        ++len;
    }
    if (decodeJsonString(raw, len, out, sizeof out) != Taken::kOk) {
        return false;
    }
    size_t i = 0;
    for (; want[i] != '\0'; ++i) {
        if (out[i] != want[i]) {
            return false;
        }
    }
    return out[i] == '\0';
}
static_assert(decodesTo("ab\\/cd", "ab/cd"));
static_assert(decodesTo("a\\\"b", "a\"b"));
static_assert(decodesTo("\\u00e9", "\xc3\xa9"));
static_assert(decodesTo("\\ud83d\\ude00", "\xf0\x9f\x98\x80"));

// Stages a value: a string's text decoded, any other value's text as it stands.
// Nothing is staged unless all of it fits a buffer of bufSize bytes.
Taken stage(Staged &staged, size_t bufSize, const char *text, const jsmntok_t &value) {
    const size_t len = static_cast<size_t>(value.end - value.start);
    if (value.type == JSMN_STRING) {
        const Taken taken = decodeJsonString(text + value.start, len, staged.text, bufSize);
        staged.found = staged.found || taken == Taken::kOk;
        return taken;
    }
    if (len >= bufSize) {
        return Taken::kTooLong;
    }
    // A number, an object or an array goes as its text; a raw control byte in it (jsmn
    // lets one through inside a nested string) is refused as in a string.
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[value.start + static_cast<int>(i)]);
        if (c < 0x20 || c == 0x7f) {
            return Taken::kControl;
        }
    }
    memcpy(staged.text, text + value.start, len);
    staged.text[len] = '\0';
    staged.found = true;
    return Taken::kOk;
}

bool isMember(const char *text, const jsmntok_t &tok, const char *name, size_t nameLen) {
    return (tok.type == JSMN_STRING || tok.type == JSMN_PRIMITIVE) &&
           static_cast<size_t>(tok.end - tok.start) == nameLen && memcmp(text + tok.start, name, nameLen) == 0;
}

bool isTokenKey(const char *text, const jsmntok_t &tok) {
    return isMember(text, tok, kTokenMember, sizeof(kTokenMember) - 1);
}

// Tokens the walk visits: inside token 0, and handed out whole by the pass.
int walkEnd(const jsmntok_t *tokenList, int filled) {
    int i = 1;
    while (i < filled && tokenList[i].end != 0 && tokenList[i].end < tokenList[0].end && isFilled(tokenList[i])) {
        ++i;
    }
    return i;
}

}  // namespace

int ParseJSONData(const unsigned char *ptr) {
    long lRetVal = 0;
    int noOfToken;
    jsmn_parser parser;
    jsmntok_t *tokenList;
    char keyString[kKeyStringSize];
    const char *text = reinterpret_cast<const char *>(ptr);
    const size_t textLen = strlen(text);

    jsmn_init(&parser);
    noOfToken = jsmn_parse(&parser, text, textLen, nullptr, 0);
    if (noOfToken <= 0) {
        Report("Failed to initialize JSON parser\n\r");
        return -1;
    }

    tokenList = nullptr;
    if (static_cast<size_t>(noOfToken) <= SIZE_MAX / sizeof(jsmntok_t)) {
        tokenList = static_cast<jsmntok_t *>(malloc(static_cast<size_t>(noOfToken) * sizeof(jsmntok_t)));
    }
    if (tokenList == nullptr) {
        Report("Failed to allocate memory\n\r");
        return -1;
    }

    jsmn_init(&parser);
    int filled = jsmn_parse(&parser, text, textLen, tokenList, static_cast<unsigned int>(noOfToken));
    if (filled < 0) {
        Report("Failed to parse JSON tokens\n\r");
        lRetVal = filled;
        // Only the tokens the pass handed out before it stopped are read.
        filled = static_cast<int>(parser.toknext);
    } else {
        Report("Successfully parsed %ld JSON tokens\n\r", static_cast<long>(filled));
    }
    if (filled > noOfToken) {
        filled = noOfToken;
    }

    Staged token = {};
    Staged expires = {};
    const int end = walkEnd(tokenList, filled);

    // Where the access token values lie: no token overlapping that text is traced, not
    // even an object or array that holds one.
    int secretFrom = INT32_MAX;
    int secretTo = -1;
    for (int i = 1; i + 1 < filled && i < end; ++i) {
        if (isTokenKey(text, tokenList[i]) && isFilled(tokenList[i + 1])) {
            secretFrom = (tokenList[i + 1].start < secretFrom) ? tokenList[i + 1].start : secretFrom;
            secretTo = (tokenList[i + 1].end > secretTo) ? tokenList[i + 1].end : secretTo;
        }
    }

    for (int i = 1; i < end; ++i) {
        const jsmntok_t &key = tokenList[i];
        const jsmntok_t *value = nullptr;
        if (i + 1 < filled && isFilled(tokenList[i + 1])) {
            value = &tokenList[i + 1];
        }

        const int keyLen = key.end - key.start;
        size_t copyLen = static_cast<size_t>(keyLen);
        if (copyLen > kKeyStringSize - 1) {
            copyLen = kKeyStringSize - 1;
        }
        memcpy(keyString, text + key.start, copyLen);
        keyString[copyLen] = '\0';

        const bool secret = key.start < secretTo && key.end > secretFrom;

        Report("%i\n\r", i);
        if (!secret) {
            Report("Key: ");
            ReportPeerText(keyString, copyLen);
            Report("\n\r");
        } else if (isTokenKey(text, tokenList[i - 1])) {
            Report("access_token: %d characters\n\r", keyLen);
        } else {
            Report("Key: (%d characters, not shown)\n\r", keyLen);
        }
        Report("tokens[0].end: %i\n\r", tokenList[0].end);
        Report("tokens[%i].end: %i\n\r", i, key.end);

        if (key.type == JSMN_STRING || key.type == JSMN_PRIMITIVE) {
            if (strcmp(keyString, kTokenMember) == 0 && value != nullptr) {
                const Taken taken = stage(token, sizeof(accessToken), text, *value);
                if (taken == Taken::kTooLong) {
                    Report("Access token over %d characters, not taken\n\r",
                           static_cast<int>(sizeof(accessToken) - 1));
                } else if (taken == Taken::kControl) {
                    Report("Access token holds a control character, not taken\n\r");
                } else if (taken == Taken::kBadEscape) {
                    Report("Access token has a malformed escape, not taken\n\r");
                }
                if (taken != Taken::kOk && lRetVal == 0) {
                    lRetVal = -1;
                }
            }
            if (strcmp(keyString, kExpiresMember) == 0 && value != nullptr) {
                // Nothing reads the lifetime: one too long for its buffer is skipped,
                // and the token of the same answer is still good.
                Staged lifetime = {};
                const Taken taken = stage(lifetime, sizeof(expiresIn), text, *value);
                if (taken == Taken::kOk) {
                    expires = lifetime;
                } else if (taken == Taken::kTooLong) {
                    Report("expires_in over %d characters, not taken\n\r",
                           static_cast<int>(sizeof(expiresIn) - 1));
                } else {
                    Report("expires_in not text, not taken\n\r");
                }
            }
            if (!secret) {
                ReportPeerText(text + key.start, static_cast<size_t>(keyLen));
                Report("\n\r");
            }
        }
    }

    if (lRetVal == 0) {
        if (token.found) {
            memcpy(accessToken, token.text, sizeof(accessToken));
        }
        if (expires.found) {
            memcpy(expiresIn, expires.text, sizeof(expiresIn));
        }
    }

    free(tokenList);
    return static_cast<int>(lRetVal);
}
