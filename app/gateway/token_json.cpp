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

// Decodes the text of a JSON string (between its quotes): escapes resolved, \uXXXX as
// UTF-8 and surrogate pairs joined, each byte handed to put, which returns false when
// it has no room. Strict, for a value that goes into a header line: nothing that
// decodes to a control character, no lone surrogate. Lenient, for a name that is only
// compared: control characters pass and a lone surrogate is encoded as it stands.
template <typename Put>
constexpr Taken decodeJson(const char *raw, size_t len, bool lenient, Put put) {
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
                if (cp >= 0xDC00 && cp <= 0xDFFF && !lenient) {
                    return Taken::kBadEscape; // a second half alone
                }
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    const long second = (i + 2 < len && raw[i + 1] == '\\' && raw[i + 2] == 'u')
                                            ? hex4(raw, len, i + 3)
                                            : -1;
                    if (second >= 0xDC00 && second <= 0xDFFF) {
                        i += 6;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<unsigned long>(second) - 0xDC00);
                    } else if (!lenient) {
                        return Taken::kBadEscape;
                    }
                }
                break;
            }
            default: return Taken::kBadEscape;
            }
            if ((cp < 0x20 || cp == 0x7f) && !lenient) {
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
        if ((cp < 0x20 || cp == 0x7f) && !lenient) {
            return Taken::kControl;
        }
        if (!put(cp)) {
            return Taken::kTooLong;
        }
    }
    return Taken::kOk;
}

// A JSON string's text decoded strictly into out (outSize bytes with its NUL).
constexpr Taken decodeJsonString(const char *raw, size_t len, char *out, size_t outSize) {
    size_t n = 0;
    const Taken taken = decodeJson(raw, len, false, [&](unsigned long byte) {
        if (n + 1 >= outSize) {
            return false;
        }
        out[n++] = static_cast<char>(byte);
        return true;
    });
    if (taken == Taken::kOk) {
        out[n] = '\0';
    }
    return taken;
}

// What a name decodes to, as far as the walk needs it: the token member itself, or a
// name that marks its value as secret (ending in "token" or "secret", any case).
struct NameKind {
    bool tokenMember;
    bool secretLike;
};

constexpr char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool endsWith(const char *tail, size_t tailLen, const char *word) {
    size_t wordLen = 0;
    while (word[wordLen] != '\0') {
        ++wordLen;
    }
    if (tailLen < wordLen) {
        return false;
    }
    for (size_t i = 0; i < wordLen; ++i) {
        if (tail[tailLen - wordLen + i] != word[i]) {
            return false;
        }
    }
    return true;
}

// Compared after decoding, so that an escaped spelling of a name is the name.
constexpr NameKind nameKind(const char *raw, size_t len) {
    constexpr size_t kTokenLen = sizeof(kTokenMember) - 1;
    constexpr size_t kTail = 6;  // the longest word looked for
    char tail[kTail] = {};
    size_t n = 0;
    bool same = true;
    const Taken taken = decodeJson(raw, len, true, [&](unsigned long byte) {
        const char c = static_cast<char>(byte);
        same = same && n < kTokenLen && kTokenMember[n] == c;
        for (size_t i = 0; i + 1 < kTail; ++i) {
            tail[i] = tail[i + 1];
        }
        tail[kTail - 1] = lowerAscii(c);
        ++n;
        return true;
    });
    if (taken != Taken::kOk) {
        return {false, false};
    }
    const size_t tailLen = n < kTail ? n : kTail;
    const char *const tailStart = tail + (kTail - tailLen);
    return {same && n == kTokenLen, endsWith(tailStart, tailLen, "token") || endsWith(tailStart, tailLen, "secret")};
}

constexpr NameKind nameKindOf(const char *text) {
    size_t len = 0;
    while (text[len] != '\0') {
        ++len;
    }
    return nameKind(text, len);
}
static_assert(nameKindOf("access_token").tokenMember && nameKindOf("access_token").secretLike);
static_assert(nameKindOf("access\\u005ftoken").tokenMember);
static_assert(!nameKindOf("access_tokens").tokenMember && !nameKindOf("access_tokens").secretLike);
static_assert(!nameKindOf("xaccess_token").tokenMember && nameKindOf("xaccess_token").secretLike);
static_assert(nameKindOf("refresh_token").secretLike && nameKindOf("idToken").secretLike);
static_assert(nameKindOf("client_secret").secretLike && nameKindOf("SECRET").secretLike);
static_assert(nameKindOf("id_toke\\u006e").secretLike && !nameKindOf("expires_in").secretLike);
static_assert(!nameKindOf("token_type").secretLike && !nameKindOf("oken").secretLike);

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

NameKind kindOf(const char *text, const jsmntok_t &tok) {
    if (tok.type != JSMN_STRING && tok.type != JSMN_PRIMITIVE) {
        return {false, false};
    }
    return nameKind(text + tok.start, static_cast<size_t>(tok.end - tok.start));
}

// Tokens the walk visits: inside token 0, and handed out whole by the pass.
int walkEnd(const jsmntok_t *tokenList, int filled) {
    int i = 1;
    while (i < filled && tokenList[i].end != 0 && tokenList[i].end < tokenList[0].end && isFilled(tokenList[i])) {
        ++i;
    }
    return i;
}

// The first token after token i that does not lie inside it: tokens come in the order
// of their text, each container before what it holds.
int afterSubtree(const jsmntok_t *tokenList, int i, int end) {
    int next = i + 1;
    while (next < end && tokenList[next].start < tokenList[i].end) {
        ++next;
    }
    return next;
}

constexpr bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A quoted name, a colon and a quoted value, as a member of an object is written: not
// an unquoted name, and not two strings that only follow each other.
bool isStringMember(const char *text, const jsmntok_t &key, const jsmntok_t &value) {
    if (key.type != JSMN_STRING || value.type != JSMN_STRING || key.size != 1) {
        return false;
    }
    // Between the name's closing quote and the value's opening one.
    int p = key.end + 1;
    const int stop = value.start - 1;
    while (p < stop && isBlank(text[p])) {
        ++p;
    }
    if (p >= stop || text[p] != ':') {
        return false;
    }
    ++p;
    while (p < stop && isBlank(text[p])) {
        ++p;
    }
    return p == stop;
}

// Where the walk stands among the direct members of the outer object: the access
// token is taken from there only, never from a nested object, an array or a value.
class TopLevel {
public:
    // end as walkEnd gives it: above 1 only when token 0 was handed out.
    TopLevel(const jsmntok_t *tokenList, int end) : tokenList_(tokenList), end_(end) {
        object_ = end > 1 && tokenList[0].type == JSMN_OBJECT;
    }

    // True when token i (visited in order) is the name of a direct member.
    bool isName(int i) {
        if (i != next_) {
            return false;
        }
        const bool name = object_ && position_ % 2 == 0;
        ++position_;
        next_ = afterSubtree(tokenList_, i, end_);
        return name;
    }

private:
    const jsmntok_t *tokenList_;
    int end_;
    bool object_ = false;
    int next_ = 1;
    int position_ = 0;
};

// Which tokens the trace must not show: the value after a secret-like name, whatever
// lies inside it, and any object or array that holds one. Asked in order of i.
class Secrets {
public:
    Secrets(const char *text, const jsmntok_t *tokenList, int end)
        : text_(text), tokenList_(tokenList), end_(end) {}

    // True when token i is the value of a secret-like name (token i - 1).
    bool isValue(int i) const { return i >= 2 && kindOf(text_, tokenList_[i - 1]).secretLike; }

    bool hidden(int i) {
        const jsmntok_t &tok = tokenList_[i];
        if (isValue(i) && tok.end > hideUntil_) {
            hideUntil_ = tok.end;
        }
        if (tok.start < hideUntil_) {
            return true;
        }
        if (tok.type != JSMN_OBJECT && tok.type != JSMN_ARRAY) {
            return false;
        }
        // The first secret value after i: inside i exactly when it starts before i ends.
        if (nextValue_ <= i) {
            nextValue_ = i + 1;
            while (nextValue_ < end_ && !isValue(nextValue_)) {
                ++nextValue_;
            }
        }
        return nextValue_ < end_ && tokenList_[nextValue_].start < tok.end;
    }

private:
    const char *text_;
    const jsmntok_t *tokenList_;
    int end_;
    int hideUntil_ = -1;
    int nextValue_ = 0;
};

void reportTokenLine(const char *text, const jsmntok_t &tok) {
    size_t len = static_cast<size_t>(tok.end - tok.start);
    if (len > kKeyStringSize - 1) {
        len = kKeyStringSize - 1;
    }
    ReportPeerText(text + tok.start, len);
}

}  // namespace

int ParseJSONData(const unsigned char *ptr, bool *tokenTaken) {
    long lRetVal = 0;
    int noOfToken;
    jsmn_parser parser;
    jsmntok_t *tokenList;
    char keyString[kKeyStringSize];
    const char *text = reinterpret_cast<const char *>(ptr);
    const size_t textLen = strlen(text);

    if (tokenTaken != nullptr) {
        *tokenTaken = false;
    }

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
    TopLevel topLevel(tokenList, end);
    Secrets secrets(text, tokenList, end);
    bool secret = false;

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

        const bool memberName = topLevel.isName(i);
        const bool nameShown = !secret;  // of token i - 1, the name of token i
        secret = secrets.hidden(i);

        Report("%i\n\r", i);
        if (!secret) {
            Report("Key: ");
            ReportPeerText(keyString, copyLen);
            Report("\n\r");
        } else if (secrets.isValue(i) && nameShown) {
            // The name it belongs to, and only the length of what it holds.
            reportTokenLine(text, tokenList[i - 1]);
            Report(": %d characters\n\r", keyLen);
        } else {
            Report("Key: (%d characters, not shown)\n\r", keyLen);
        }
        Report("tokens[0].end: %i\n\r", tokenList[0].end);
        Report("tokens[%i].end: %i\n\r", i, key.end);

        if (key.type == JSMN_STRING || key.type == JSMN_PRIMITIVE) {
            // Only a direct member of the outer object whose value is a string is the
            // token: a value, an array element, a nested member, a number, a literal,
            // an object or an unquoted name that reads "access_token" is not.
            if (memberName && value != nullptr && kindOf(text, key).tokenMember &&
                isStringMember(text, key, *value)) {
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
            if (tokenTaken != nullptr) {
                *tokenTaken = true;
            }
        }
        if (expires.found) {
            memcpy(expiresIn, expires.text, sizeof(expiresIn));
        }
    }

    free(tokenList);
    return static_cast<int>(lRetVal);
}
