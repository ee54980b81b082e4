// Response reading of the HTTP client: status line, header fields and body, parsed as
// the bytes arrive so that nothing is ever buffered whole. The parser does no I/O of
// its own: every byte comes through httpcli::receive (the socket in the library,
// memory in the fuzz target). Every line has
// a bound, and so has the header, so a hostile peer costs time only up to those
// bounds and the receive time-out.
#include "http_client.h"

#include <stddef.h>
#include <string.h>

#include "client_state.h"

namespace {

using namespace httpcli;

constexpr char kContentLength[] = "content-length";
constexpr char kTransferEncoding[] = "transfer-encoding";
constexpr char kConnection[] = "connection";
constexpr char kCloseWord[] = "close";
constexpr char kChunkedCoding[] = "chunked";
constexpr char kVersionPrefix[] = "HTTP/1.";

constexpr char lower(int c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}
constexpr bool isBlank(int c) { return c == ' ' || c == '\t'; }
constexpr bool isDigit(int c) { return c >= '0' && c <= '9'; }
constexpr int hexValue(int c) {
    return isDigit(c) ? c - '0'
           : (c >= 'a' && c <= 'f') ? c - 'a' + 10
           : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                    : -1;
}

// Marks the response as unreadable from here on (the position in the stream is lost)
// and passes the status through.
int broken(HTTPCli_Handle cli, int status) {
    cli->flags |= kBroken;
    cli->error = static_cast<int16_t>(status);
    return status;
}

int nextByte(HTTPCli_Handle cli) {
    if (cli->rbufPos >= cli->rbufLen) {
        const int n = receive(cli, cli->rbuf, sizeof cli->rbuf);
        if (n <= 0) {
            return n < 0 ? n : HTTPCli_ERECVFAILURE;
        }
        cli->rbufLen = static_cast<uint16_t>(n);
        cli->rbufPos = 0;
    }
    return static_cast<unsigned char>(cli->rbuf[cli->rbufPos++]);
}

// The bytes of one line, CRs dropped; '\n' ends it. Negative: a receive failure, or
// the line (or the header it belongs to) is over its bound.
class LineReader {
public:
    LineReader(HTTPCli_Handle cli, bool inHeader) : cli_(cli), inHeader_(inHeader) {}

    int next() {
        for (;;) {
            const int c = nextByte(cli_);
            if (c < 0) {
                return c;
            }
            if (++count_ > HTTPCli_RESP_LINE_MAX) {
                return HTTPCli_ELINETOOLONG;
            }
            if (inHeader_ && ++cli_->headerBytes > HTTPCli_RESP_HEADER_MAX) {
                return HTTPCli_ELINETOOLONG;
            }
            if (c != '\r') {
                return c;
            }
        }
    }

private:
    HTTPCli_Handle cli_;
    bool inHeader_;
    uint32_t count_ = 0;
};

// Content-Length: decimal digits only, at most HTTPCli_CONTENT_LENGTH_MAX; blanks may
// follow. The one place a length is read: callers ask HTTPCli_getContentLength.
class LengthValue {
public:
    void feed(int c) {
        if (bad_) {
            return;
        }
        if (isBlank(c)) {
            trailing_ = digits_;
            return;
        }
        if (trailing_ || !isDigit(c)) {
            bad_ = true;
            return;
        }
        digits_ = true;
        value_ = value_ * 10 + static_cast<uint64_t>(c - '0');
        if (value_ > HTTPCli_CONTENT_LENGTH_MAX) {
            bad_ = true;
        }
    }
    bool valid() const { return digits_ && !bad_; }
    uint32_t value() const { return static_cast<uint32_t>(value_); }

private:
    uint64_t value_ = 0;
    bool digits_ = false;
    bool trailing_ = false;
    bool bad_ = false;
};

// A comma-separated list of words (Transfer-Encoding, Connection), fed a byte at a
// time: whether its last word, or any word, is the one asked for (any case).
class WordList {
public:
    explicit WordList(const char *word) : word_(word) {
        while (word_[len_] != '\0') {
            ++len_;
        }
    }

    void feed(int c) {
        if (c == ',') {
            any_ = any_ || current();
            pos_ = 0;
            ok_ = true;
            trailing_ = false;
            return;
        }
        if (isBlank(c)) {
            trailing_ = pos_ > 0;
            return;
        }
        if (trailing_ || pos_ >= len_ || lower(c) != word_[pos_]) {
            ok_ = false;
        }
        if (pos_ <= len_) {
            ++pos_; // once past the word's length it stays past: no match
        }
    }
    bool last() const { return current(); }
    bool any() const { return any_ || current(); }

private:
    bool current() const { return ok_ && pos_ == len_; }
    const char *word_;
    size_t len_ = 0;
    size_t pos_ = 0;
    bool ok_ = true;
    bool trailing_ = false;
    bool any_ = false;
};

void noteLength(HTTPCli_Handle cli, const LengthValue &length) {
    // A second Content-Length may only repeat the first.
    if (!length.valid() || ((cli->flags & kHaveLength) != 0 && cli->bodyLen != length.value())) {
        cli->flags |= kLengthBad;
        return;
    }
    cli->flags |= kHaveLength;
    cli->bodyLen = length.value();
}

// Reads header (or trailer) lines until one whose name is in filter, whose value then
// goes to value, or until the empty line. The name is matched while it streams in, so
// no name is ever held whole. framing: note Content-Length and Transfer-Encoding.
int readField(HTTPCli_Handle cli, const char *const *filter, char *value, int len, bool *more,
              bool framing) {
    uint32_t listed = 0;
    for (uint32_t i = 0; filter != nullptr && i < HTTPCli_RESP_FIELDS_MAX && filter[i] != nullptr;
         ++i) {
        listed |= 1u << i;
    }
    for (;;) {
        LineReader in(cli, true);
        uint32_t candidates = value != nullptr ? listed : 0;
        bool maybeLength = framing;
        bool maybeCoding = framing;
        bool maybeConnection = framing;
        size_t pos = 0;
        int c;
        while ((c = in.next()) >= 0 && c != '\n' && c != ':') {
            const char l = lower(c);
            for (uint32_t i = 0; i < HTTPCli_RESP_FIELDS_MAX; ++i) {
                // Stop at a listed name's NUL even when the peer sends a NUL byte.
                if ((candidates & (1u << i)) != 0 &&
                    (filter[i][pos] == '\0' || lower(filter[i][pos]) != l)) {
                    candidates &= ~(1u << i);
                }
            }
            maybeLength = maybeLength && pos < sizeof kContentLength - 1 && kContentLength[pos] == l;
            maybeCoding =
                maybeCoding && pos < sizeof kTransferEncoding - 1 && kTransferEncoding[pos] == l;
            maybeConnection =
                maybeConnection && pos < sizeof kConnection - 1 && kConnection[pos] == l;
            ++pos;
        }
        if (c < 0) {
            return c;
        }
        if (c == '\n') {
            if (pos == 0) {
                return HTTPCli_FIELD_ID_END;
            }
            continue; // not a field (no colon): skip it
        }

        int index = -1;
        for (uint32_t i = 0; i < HTTPCli_RESP_FIELDS_MAX; ++i) {
            if ((candidates & (1u << i)) != 0 && filter[i][pos] == '\0') {
                index = static_cast<int>(i);
                break;
            }
        }
        const bool isLength = maybeLength && pos == sizeof kContentLength - 1;
        const bool isCoding = maybeCoding && pos == sizeof kTransferEncoding - 1;
        const bool isConnection = maybeConnection && pos == sizeof kConnection - 1;

        LengthValue length;
        WordList coding(kChunkedCoding);
        WordList close(kCloseWord);
        int copied = 0; // bytes of the value in value
        int kept = 0;   // the same without trailing blanks
        bool cut = false;
        bool started = false;
        while ((c = in.next()) >= 0 && c != '\n') {
            if (!started && isBlank(c)) {
                continue;
            }
            started = true;
            if (index >= 0) {
                if (copied < len - 1) {
                    value[copied++] = static_cast<char>(c);
                    if (!isBlank(c)) {
                        kept = copied;
                    }
                } else if (!isBlank(c)) {
                    cut = true;
                }
            }
            if (isLength) {
                length.feed(c);
            }
            if (isCoding) {
                coding.feed(c);
            }
            if (isConnection) {
                close.feed(c);
            }
        }
        if (c < 0) {
            return c;
        }
        if (isLength) {
            noteLength(cli, length);
        }
        if (isConnection && close.any()) {
            cli->flags |= kCloseAfter;
        }
        if (isCoding) {
            // Only a last coding of "chunked" frames the body; another coding after it
            // means it is not chunked after all.
            if (coding.last()) {
                cli->flags |= kChunked;
            } else {
                cli->flags &= static_cast<uint16_t>(~kChunked);
            }
        }
        if (index >= 0) {
            value[cut ? copied : kept] = '\0';
            *more = cut;
            return index;
        }
    }
}

int readStatusLine(HTTPCli_Handle cli) {
    LineReader in(cli, false);
    int code = 0;
    for (size_t n = 0;; ++n) {
        const int c = in.next();
        if (c < 0) {
            return c;
        }
        if (n < sizeof kVersionPrefix - 1) {
            if (c != kVersionPrefix[n]) {
                return HTTPCli_ESTATUSINVALID;
            }
        } else if (n == 7) {
            if (!isDigit(c)) {
                return HTTPCli_ERESPONSEINVALID;
            }
            if (c == '0') {
                // HTTP/1.0 closes after each response unless told otherwise; taking it
                // as closing costs at most a new connection.
                cli->flags |= kCloseAfter;
            }
        } else if (n == 8) {
            if (c != ' ') {
                return HTTPCli_ERESPONSEINVALID;
            }
        } else if (n <= 11) {
            if (!isDigit(c)) {
                return HTTPCli_ERESPONSEINVALID;
            }
            code = code * 10 + (c - '0');
        } else if (n == 12) {
            if (code < 100 || (c != ' ' && c != '\n')) {
                return HTTPCli_ERESPONSEINVALID;
            }
            if (c == '\n') {
                return code;
            }
        } else if (c == '\n') {
            return code; // the reason phrase is of no use here
        }
    }
}

// hex digits, then optional blanks and extensions (ignored) up to the end of the line.
int readChunkSize(HTTPCli_Handle cli, uint32_t *size) {
    LineReader in(cli, false);
    uint64_t value = 0;
    bool digits = false;
    bool inDigits = true;
    bool extension = false;
    for (;;) {
        const int c = in.next();
        if (c < 0) {
            return c;
        }
        if (c == '\n') {
            break;
        }
        if (extension) {
            continue;
        }
        const int h = hexValue(c);
        if (inDigits && h >= 0) {
            value = value * 16 + static_cast<uint64_t>(h);
            digits = true;
            if (value > 0xffffffffu) {
                return HTTPCli_ERESPONSEINVALID;
            }
        } else if (isBlank(c)) {
            inDigits = false;
        } else if (c == ';') {
            extension = true;
        } else {
            return HTTPCli_ERESPONSEINVALID;
        }
    }
    if (!digits) {
        return HTTPCli_ERESPONSEINVALID;
    }
    *size = static_cast<uint32_t>(value);
    return 0;
}

// Moves a chunked body to a chunk with data left, or to its end (trailer consumed).
int settleChunk(HTTPCli_Handle cli) {
    if ((cli->flags & kBodyDone) != 0) {
        return 0;
    }
    if ((cli->flags & kInChunk) != 0) {
        if (cli->bodyLen > 0) {
            return 0;
        }
        LineReader in(cli, false);
        const int c = in.next();
        if (c < 0) {
            return c;
        }
        if (c != '\n') {
            return HTTPCli_ERESPONSEINVALID; // chunk data longer than its size said
        }
        cli->flags &= static_cast<uint16_t>(~kInChunk);
    }
    uint32_t size = 0;
    const int rc = readChunkSize(cli, &size);
    if (rc < 0) {
        return rc;
    }
    if (size > 0) {
        cli->bodyLen = size;
        cli->flags |= kInChunk;
        return 0;
    }
    bool more = false;
    const int end = readField(cli, nullptr, nullptr, 0, &more, false);
    if (end != HTTPCli_FIELD_ID_END) {
        return end;
    }
    cli->flags |= kBodyDone;
    return 0;
}

// Copies want body bytes: first what rbuf holds, then straight from the socket, never
// asking for more than the body still owes, so the next response stays on the socket.
int copyBody(HTTPCli_Handle cli, char *body, uint32_t want) {
    uint32_t n = 0;
    while (n < want) {
        uint32_t got;
        if (cli->rbufPos < cli->rbufLen) {
            got = cli->rbufLen - cli->rbufPos;
            if (got > want - n) {
                got = want - n;
            }
            memcpy(body + n, cli->rbuf + cli->rbufPos, got);
            cli->rbufPos = static_cast<uint16_t>(cli->rbufPos + got);
        } else {
            const int r = receive(cli, body + n, want - n);
            if (r <= 0) {
                // closed, failed or over the deadline before the declared end
                return r < 0 ? r : HTTPCli_ERECVFAILURE;
            }
            got = static_cast<uint32_t>(r);
        }
        n += got;
        cli->bodyLen -= got;
    }
    return static_cast<int>(n);
}


// A body with neither length nor chunks: whatever comes until the peer closes. With no
// room in body, one receive into rbuf tells whether anything is left.
int readToClose(HTTPCli_Handle cli, char *body, uint32_t len, bool *moreFlag) {
    if (cli->rbufPos >= cli->rbufLen) {
        const bool intoBody = len > 0;
        const int r = intoBody ? receive(cli, body, len) : receive(cli, cli->rbuf, sizeof cli->rbuf);
        if (r < 0) {
            return broken(cli, r);
        }
        if (r == 0) {
            cli->flags |= kBodyDone;
            return 0;
        }
        *moreFlag = true;
        if (intoBody) {
            return r;
        }
        cli->rbufLen = static_cast<uint16_t>(r);
        cli->rbufPos = 0;
        return 0;
    }
    uint32_t n = static_cast<uint32_t>(cli->rbufLen - cli->rbufPos);
    if (n > len) {
        n = len;
    }
    memcpy(body, cli->rbuf + cli->rbufPos, n);
    cli->rbufPos = static_cast<uint16_t>(cli->rbufPos + n);
    *moreFlag = true;
    return static_cast<int>(n);
}

void clearResponse(HTTPCli_Handle cli) {
    cli->flags &= static_cast<uint16_t>(~kResponseBits);
    cli->status = 0;
    cli->bodyLen = 0;
    cli->headerBytes = 0;
    cli->error = 0;
}


} // namespace

extern "C" {

int HTTPCli_getResponseStatus(HTTPCli_Handle cli) {
    if (cli == nullptr || cli->sd < 0) {
        return HTTPCli_ERECVFAILURE;
    }
    startDeadline(cli);
    for (int interim = 0;; ++interim) {
        clearResponse(cli);
        const int rc = readStatusLine(cli);
        if (rc < 0) {
            return broken(cli, rc);
        }
        if (rc >= 200 || rc == 101) {
            cli->status = static_cast<uint16_t>(rc);
            return rc;
        }
        // An interim answer (100 Continue, 103 Early Hints): its header, then the next.
        if (interim == HTTPCli_RESP_INTERIM_MAX) {
            return broken(cli, HTTPCli_ERESPONSEINVALID);
        }
        bool more = false;
        const int end = readField(cli, nullptr, nullptr, 0, &more, false);
        if (end != HTTPCli_FIELD_ID_END) {
            return broken(cli, end);
        }
    }
}

const char **HTTPCli_setResponseFields(HTTPCli_Handle cli, const char *respFields[]) {
    if (cli == nullptr) {
        return nullptr;
    }
    const char **previous = cli->respFields;
    if (respFields != nullptr) {
        cli->respFields = respFields;
    }
    return previous;
}

int HTTPCli_getResponseField(HTTPCli_Handle cli, char *value, int len, bool *moreFlag) {
    if (moreFlag != nullptr) {
        *moreFlag = false;
    }
    if (value == nullptr || len < 16) {
        return HTTPCli_EFIELDBUFSMALL;
    }
    value[0] = '\0';
    if (cli == nullptr) {
        return HTTPCli_ERECVFAILURE;
    }
    if ((cli->flags & kBroken) != 0) {
        return cli->error;
    }
    if ((cli->flags & kHeaderDone) != 0) {
        return HTTPCli_FIELD_ID_END;
    }
    bool more = false;
    const int rc = readField(cli, cli->respFields, value, len, &more, true);
    if (rc == HTTPCli_FIELD_ID_END) {
        cli->flags |= kHeaderDone;
    } else if (rc < 0) {
        value[0] = '\0';
        return broken(cli, rc);
    }
    if (moreFlag != nullptr) {
        *moreFlag = more;
    }
    return rc;
}

int HTTPCli_readResponseBody(HTTPCli_Handle cli, char *body, int len, bool *moreFlag) {
    if (moreFlag != nullptr) {
        *moreFlag = false;
    }
    if (cli == nullptr) {
        return HTTPCli_ERECVFAILURE;
    }
    if (body == nullptr || len < 0) {
        len = 0;
    }
    if ((cli->flags & kBroken) != 0) {
        return cli->error;
    }
    if ((cli->flags & kHeaderDone) == 0) {
        // Fields nobody asked for: skip to the body, still noting its framing.
        bool more = false;
        const int rc = readField(cli, nullptr, nullptr, 0, &more, true);
        if (rc != HTTPCli_FIELD_ID_END) {
            return broken(cli, rc);
        }
        cli->flags |= kHeaderDone;
    }
    if (statusHasNoBody(cli->status) || (cli->flags & kBodyDone) != 0) {
        return 0;
    }
    const bool chunked = (cli->flags & kChunked) != 0;
    if (chunked) {
        const int rc = settleChunk(cli);
        if (rc < 0) {
            return broken(cli, rc);
        }
        if ((cli->flags & kBodyDone) != 0) {
            return 0;
        }
    } else if ((cli->flags & kLengthBad) != 0) {
        return broken(cli, HTTPCli_ERESPONSEINVALID);
    } else if ((cli->flags & kHaveLength) == 0) {
        bool more = false;
        const int n = readToClose(cli, body, static_cast<uint32_t>(len), &more);
        if (moreFlag != nullptr) {
            *moreFlag = more;
        }
        return n;
    }

    const uint32_t want = static_cast<uint32_t>(len) < cli->bodyLen ? static_cast<uint32_t>(len) : cli->bodyLen;
    const int n = copyBody(cli, body, want);
    if (n < 0) {
        return broken(cli, n);
    }
    if (!chunked && cli->bodyLen == 0) {
        cli->flags |= kBodyDone;
    }
    if (moreFlag != nullptr) {
        // A chunked body is known to be over only once its last chunk is read.
        *moreFlag = (cli->flags & kBodyDone) == 0;
    }
    return n;
}

int HTTPCli_getContentLength(HTTPCli_Handle cli, uint32_t *len) {
    if (len != nullptr) {
        *len = 0;
    }
    if (cli == nullptr || (cli->flags & kLengthBad) != 0) {
        return HTTPCli_ERESPONSEINVALID;
    }
    if (len != nullptr && (cli->flags & kHaveLength) != 0) {
        *len = cli->bodyLen;
    }
    return 0;
}

bool HTTPCli_isMediaType(const char *value, const char *type) {
    if (value == nullptr || type == nullptr) {
        return false;
    }
    while (isBlank(*value)) {
        ++value;
    }
    for (; *type != '\0'; ++type, ++value) {
        if (lower(*value) != lower(*type)) {
            return false;
        }
    }
    while (isBlank(*value)) {
        ++value;
    }
    return *value == '\0' || *value == ';';
}

} // extern "C"
