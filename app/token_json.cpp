/*
 * Picks the access token and its lifetime out of a JSON response and puts them into accessToken
 * and expiresIn. ParseJSONData runs jsmn twice, first to count the tokens and then to fill an
 * array of that size, and walks the array tracing each token to the console. Matching values are
 * staged on the way and copied to the globals only at the end, if nothing failed. The access
 * token's own text is kept out of the trace.
 */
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
    // Stays false when the member was absent or its value too long, so the commit can tell that
    // from an empty value.
    bool found;
    char text[sizeof(accessToken)];
};

// false when the value is too long for a buffer of bufSize bytes (nothing is copied).
bool stage(Staged &staged, size_t bufSize, const char *text, const jsmntok_t &value) {
    size_t len = static_cast<size_t>(value.end - value.start);
    // Equal length is refused as well, to leave room for the terminator: accessToken takes 28
    // characters and expiresIn 7. bufSize must not exceed the size of Staged's text.
    if (len >= bufSize) {
        return false;
    }
    memcpy(staged.text, text + value.start, len);
    staged.text[len] = '\0';
    staged.found = true;
    return true;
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
    // A root that was never closed has end -1, so no token passes the comparison with it and the
    // walk is empty.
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
    // Without a token array jsmn only counts. The parser keeps its position, so it is initialised
    // again before the second pass.
    noOfToken = jsmn_parse(&parser, text, textLen, nullptr, 0);
    if (noOfToken <= 0) {
        Report("Failed to initialize JSON parser\n\r");
        return -1;
    }

    tokenList = nullptr;
    // Keeps the multiplication below from wrapping to a small allocation.
    if (static_cast<size_t>(noOfToken) <= SIZE_MAX / sizeof(jsmntok_t)) {
        tokenList = static_cast<jsmntok_t *>(malloc(static_cast<size_t>(noOfToken) * sizeof(jsmntok_t)));
    }
    if (tokenList == nullptr) {
        Report("Failed to allocate memory\n\r");
        return -1;
    }

    jsmn_init(&parser);
    int filled = jsmn_parse(&parser, text, textLen, tokenList, static_cast<unsigned int>(noOfToken));
    // The counting pass has no tokens in which to look for an unclosed object or array, so that
    // error first shows up here.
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
    // A pass of its own, because an object precedes its members in the array: the range must be
    // known before the first token is printed. In {"access_token":"abc"} it becomes 17 to 20.
    // Several such values widen it to one range that also covers what lies between them.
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
        // A longer text is cut to 199 characters, which cannot equal either of the short member
        // names.
        if (copyLen > kKeyStringSize - 1) {
            copyLen = kKeyStringSize - 1;
        }
        memcpy(keyString, text + key.start, copyLen);
        keyString[copyLen] = '\0';

        // An overlap test on half-open ranges. With no access token found the range is INT32_MAX
        // to -1, and nothing is secret.
        const bool secret = key.start < secretTo && key.end > secretFrom;

        Report("%i\n\r", i);
        if (!secret) {
            Report("Key: %s\n\r", keyString);
        } else if (isTokenKey(text, tokenList[i - 1])) {
            Report("access_token: %d characters\n\r", keyLen);
        } else {
            Report("Key: (%d characters, not shown)\n\r", keyLen);
        }
        Report("tokens[0].end: %i\n\r", tokenList[0].end);
        Report("tokens[%i].end: %i\n\r", i, key.end);

        // Nesting plays no part here: a match at any depth counts, and a later one replaces what
        // an earlier one staged.
        if (key.type == JSMN_STRING || key.type == JSMN_PRIMITIVE) {
            if (strcmp(keyString, kTokenMember) == 0 && value != nullptr) {
                if (!stage(token, sizeof(accessToken), text, *value)) {
                    Report("Access token over %d characters, not taken\n\r",
                           static_cast<int>(sizeof(accessToken) - 1));
                    // An error already set by jsmn is kept in preference to this one.
                    if (lRetVal == 0) {
                        lRetVal = -1;
                    }
                }
            }
            if (strcmp(keyString, kExpiresMember) == 0 && value != nullptr) {
                if (!stage(expires, sizeof(expiresIn), text, *value)) {
                    Report("expires_in over %d characters, not taken\n\r",
                           static_cast<int>(sizeof(expiresIn) - 1));
                    if (lRetVal == 0) {
                        lRetVal = -1;
                    }
                }
            }
            if (!secret) {
                // The precision limits the output to this token, as the text runs on after it
                // without a terminator.
                Report("%.*s\n\r", keyLen, text + key.start);
            }
        }
    }

    // A clean text that lacks a member leaves that member's global as it was and still returns 0.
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
