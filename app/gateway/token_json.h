// Extraction of the access token from the gateway's JSON answer.
#ifndef DOORBELL_TOKEN_JSON_H
#define DOORBELL_TOKEN_JSON_H

// The last access token found (up to 28 characters and a NUL) and its lifetime text
// (up to 7 characters and a NUL). They keep their content until a response that
// parses cleanly carries the member again.
extern char accessToken[29];
extern char expiresIn[8];

// Tokenizes the NUL-terminated text and takes "access_token" and "expires_in" from
// it. The token is taken only from a direct member of the outer object whose value is
// a string; *tokenTaken (when given) says whether this call took one. The trace shows
// the value of any name ending in "token" or "secret" by its length only. 0 after a
// clean walk, found or not; -1 for text without tokens, a failed allocation or a
// token too long for its buffer; jsmn's negative code when the tokenizer rejects the
// text.
int ParseJSONData(const unsigned char *ptr, bool *tokenTaken = nullptr);

#endif
