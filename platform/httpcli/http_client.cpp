// Connection set-up, request sending and the socket side of response reading of the
// HTTP client. Every socket call goes through the connection's own transport.
#include "http_client.h"

#include <stddef.h>
#include <string.h>

#include "client_state.h"

namespace {

// What the next connect of any client takes, library-wide as the interface says (the
// calls that set them name no client). A connection reads the TLS parameters and the
// server name only while it connects, and keeps its own copy of the deadline.
struct NextConnect {
    HTTPCli_SecureParams secureParams;
    char serverName[HTTPCli_SERVER_NAME_MAX + 1];
    // Set after a name was refused as too long: TLS connects fail until a valid name is
    // set, so a caller that ignored the refusal does not end up checking no name at all.
    bool serverNameRefused;
    uint16_t deadlineS; // seconds one whole response may take; 0: no deadline
};

constinit NextConnect g_next = {{}, {}, false, HTTPCli_RESP_DEADLINE_S};
int g_lastConnectError = 0;  // the processor's status of the last failed connect

int setOption(const HTTPCli_Transport *t, int16_t sd, int16_t name, const void *value,
              size_t len) {
    return t->setOption(t, sd, SL_SOL_SOCKET, name, value, static_cast<SlSocklen_t>(len));
}

int setTime(const HTTPCli_Transport *t, int16_t sd, int16_t option, int32_t sec, int32_t usec) {
    const SlTimeval_t tv = {sec, usec};
    return setOption(t, sd, option, &tv, sizeof tv);
}

// strnlen is not in standard C++; the fixed-size fields need it.
size_t boundedLength(const char *text, size_t max) {
    size_t n = 0;
    while (n < max && text[n] != '\0') {
        ++n;
    }
    return n;
}

void dropPending(HTTPCli_Handle cli);

// Closes the socket, if any, and leaves the object as constructed; a request not yet
// sent is dropped with it.
void closeAndReset(HTTPCli_Handle cli) {
    dropPending(cli);
    if (cli->sd >= 0) {
        (void)cli->transport->close(cli->transport, cli->sd);
    }
    httpcli::resetObject(cli);
}

// The TLS parameters of a secure socket; false when the processor refuses one.
bool setSecureOptions(const HTTPCli_Transport *t, int16_t sd, const NextConnect &with) {
    if (with.serverNameRefused) {
        return false;
    }
    const uint8_t method = with.secureParams.method;
    const uint32_t mask = with.secureParams.mask;
    if (setOption(t, sd, SL_SO_SECMETHOD, &method, sizeof method) < 0) {
        return false;
    }
    if (setOption(t, sd, SL_SO_SECURE_MASK, &mask, sizeof mask) < 0) {
        return false;
    }
    // The field need not hold a NUL: never read past its 16 bytes.
    const char *cafile = with.secureParams.cafile;
    const size_t caLen = boundedLength(cafile, sizeof with.secureParams.cafile);
    if (caLen > 0 && setOption(t, sd, SL_SO_SECURE_FILES_CA_FILE_NAME, cafile, caLen) < 0) {
        return false;
    }
    const size_t nameLen = strlen(with.serverName);
    if (nameLen > 0 &&
        setOption(t, sd, SL_SO_SECURE_DOMAIN_NAME, with.serverName, nameLen) < 0) {
        return false;
    }
    return true;
}

// The send and receive of cli's transport, out of line: each is then one jump through
// the table, and the frames on the way to it (the deepest of the button task) stay as
// small as they were with the processor's calls made directly.
[[gnu::noinline]] int16_t transportSend(HTTPCli_Handle cli, const char *buf, int16_t len) {
    return cli->transport->send(cli->transport, cli->sd, buf, len);
}

[[gnu::noinline]] int16_t transportReceive(HTTPCli_Handle cli, char *buf, int16_t len) {
    return cli->transport->recv(cli->transport, cli->sd, buf, len);
}

// Sends all len bytes on cli's socket, going on after partial sends. 0, or
// HTTPCli_ESENDFAILURE.
int sendAll(HTTPCli_Handle cli, const char *data, size_t len) {
    if (cli->sd < 0) {
        return HTTPCli_ESENDFAILURE;
    }
    const char *const end = data + len;
    while (data < end) {
        const size_t left = static_cast<size_t>(end - data);
        const size_t chunk = left > 0x7fff ? 0x7fff : left;
        const int16_t sent = transportSend(cli, data, static_cast<int16_t>(chunk));
        if (sent <= 0) {
            return HTTPCli_ESENDFAILURE;
        }
        data += sent;
    }
    return 0;
}

// What a request has put out but not yet sent. The request goes to the processor in
// one send, so in one TLS record: when its header ends and no body is announced, or
// together with its body; before anything is read from the connection at the latest.
// Library-wide, as only one request is written at a time (512 bytes in every object would
// not fit the task stack that holds one); a request of another client sends this one
// first, on its owner's transport.
constexpr size_t kSendBufSize = 512;

struct Pending {
    HTTPCli_Handle owner;
    size_t len;
    bool bodyAnnounced; // a Content-Length other than 0 among the fields
    char buf[kSendBufSize];
};

// Zero at start-up, with no constructor to run.
constinit Pending g_pending = {};

void dropPending(HTTPCli_Handle cli) {
    if (g_pending.owner == cli) {
        g_pending.owner = nullptr;
        g_pending.len = 0;
        g_pending.bodyAnnounced = false;
    }
}

// Sends what cli has staged. 0 (also when nothing was staged), or HTTPCli_ESENDFAILURE.
int flushPending(HTTPCli_Handle cli) {
    if (g_pending.owner != cli) {
        return 0;
    }
    const size_t len = g_pending.len;
    dropPending(cli);
    return len == 0 ? 0 : sendAll(cli, g_pending.buf, len);
}

// Makes cli the owner of the staging buffer, sending another client's staged request.
void claimPending(HTTPCli_Handle cli) {
    if (g_pending.owner != cli && g_pending.owner != nullptr) {
        (void)flushPending(g_pending.owner);
    }
    g_pending.owner = cli;
}

bool equalsIgnoringCase(const char *a, const char *b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        const char ca = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a - 'A' + 'a') : *a;
        const char cb = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b - 'A' + 'a') : *b;
        if (ca != cb) {
            return false;
        }
    }
    return *a == *b;
}

// One request line: its checks, and its bytes staged for cli's next send. One
// instance serves a whole request.
class Line {
public:
    Line &request(const char *method, const char *uri) {
        start();
        add(method);
        add(" ");
        add(uri);
        add(" HTTP/1.1");
        return end();
    }

    Line &field(const char *name, const char *value) {
        start();
        add(name);
        add(": ");
        add(value);
        name_ = name;
        value_ = value;
        return end();
    }

    Line &empty() {
        start();
        return end();
    }

    // 0 when the line may go out, else why not.
    int check() const {
        if (len_ > HTTPCli_SEND_LINE_MAX) {
            return HTTPCli_ESENDBUFSMALL;
        }
        return invalid_ ? HTTPCli_ELINEINVALID : 0;
    }

    // Adds the line to cli's staged bytes, sending what is staged first when the line
    // does not fit behind it.
    int stage(HTTPCli_Handle cli) const {
        const int rc = check();
        if (rc < 0) {
            return rc;
        }
        if (cli->sd < 0) {
            return HTTPCli_ESENDFAILURE;
        }
        claimPending(cli);
        if (g_pending.len + len_ > sizeof g_pending.buf) {
            const int sent = flushPending(cli);
            if (sent < 0) {
                return sent;
            }
            claimPending(cli);
        }
        emit(g_pending.buf + g_pending.len);
        g_pending.len += len_;
        if (name_ != nullptr && equalsIgnoringCase(name_, "Content-Length") &&
            !(value_ != nullptr && value_[0] == '0' && value_[1] == '\0')) {
            g_pending.bodyAnnounced = true;
        }
        return 0;
    }

private:
    void start() {
        parts_ = 0;
        len_ = 0;
        invalid_ = false;
        name_ = nullptr;
        value_ = nullptr;
    }

    // Caller text: a CR or LF in it would start a line of the peer's choosing.
    void add(const char *text) {
        if (text == nullptr) {
            return;
        }
        parts_text_[parts_++] = text;
        for (; *text != '\0'; ++text) {
            if (*text == '\r' || *text == '\n') {
                invalid_ = true;
            }
            ++len_;
        }
    }

    Line &end() {
        len_ += 2;
        return *this;
    }

    // The line's bytes, CR LF included, at out (room for len_ bytes).
    void emit(char *out) const {
        for (size_t i = 0; i < parts_; ++i) {
            for (const char *t = parts_text_[i]; *t != '\0'; ++t) {
                *out++ = *t;
            }
        }
        *out++ = '\r';
        *out = '\n';
    }

    const char *parts_text_[5] = {};
    size_t parts_ = 0;
    size_t len_ = 0;
    bool invalid_ = false;
    const char *name_ = nullptr;
    const char *value_ = nullptr;
};

// The header ended: sent now unless a body is announced, which then goes with it.
int headerEnded(HTTPCli_Handle cli) {
    if (g_pending.owner == cli && g_pending.bodyAnnounced) {
        return 0;
    }
    return flushPending(cli);
}

} // namespace

namespace httpcli {

int receive(HTTPCli_Handle cli, char *buf, uint32_t len) {
    // An answer comes only to a request that went out whole.
    if (cli->sd < 0 || flushPending(cli) < 0) {
        return HTTPCli_ERECVFAILURE;
    }
    const int16_t ask = static_cast<int16_t>(len > 0x7fff ? 0x7fff : len);
    const int16_t n = transportReceive(cli, buf, ask);
    if (n > 0) {
        return n;
    }
    if (n == 0) {
        cli->flags |= kPeerClosed;
        return 0;
    }
    return n == SL_ETIMEDOUT ? HTTPCli_EDEADLINE : HTTPCli_ERECVFAILURE;
}

void startDeadline(HTTPCli_Handle cli) {
    // Best effort, as the receive time-out: a processor without the option still reads.
    if (cli->deadlineS > 0 && cli->sd >= 0) {
        (void)setTime(cli->transport, cli->sd, SL_SO_RCVDEADLINE, cli->deadlineS, 0);
    }
}

} // namespace httpcli

extern "C" {

void HTTPCli_setResponseDeadline(uint16_t seconds) { g_next.deadlineS = seconds; }

bool HTTPCli_isConnected(HTTPCli_Handle cli) { return cli != nullptr && cli->sd >= 0; }

bool HTTPCli_canSendAgain(HTTPCli_Handle cli) {
    if (!HTTPCli_isConnected(cli) || (cli->flags & (httpcli::kBroken | httpcli::kCloseAfter | httpcli::kPeerClosed)) != 0) {
        return false;
    }
    if (g_pending.owner == cli && g_pending.len > 0) {
        return false; // a request still being written
    }
    if (cli->status != 0) {
        const bool done = (cli->flags & httpcli::kBodyDone) != 0 ||
                          ((cli->flags & httpcli::kHeaderDone) != 0 && httpcli::statusHasNoBody(cli->status));
        if (!done) {
            return false; // the rest of that response would be read as the next one's
        }
    }
    if (cli->rbufPos < cli->rbufLen) {
        return false;
    }
    // A peer that closed without saying so shows it to a receive at once; an open one
    // sends nothing unasked, so a receive that does not wait finds nothing.
    const HTTPCli_Transport *t = cli->transport;
    const uint8_t on = 1;
    const uint8_t off = 0;
    (void)setTime(t, cli->sd, SL_SO_RCVDEADLINE, 0, 0);
    const bool nonblocking = setOption(t, cli->sd, SL_SO_NONBLOCKING, &on, sizeof on) >= 0;
    if (!nonblocking) {
        // A processor without the option: a brief wait does the same.
        (void)setTime(t, cli->sd, SL_SO_RCVTIMEO, 0, 1000);
    }
    const int16_t n = t->recv(t, cli->sd, cli->rbuf, static_cast<int16_t>(sizeof cli->rbuf));
    // Only what the probe changed is put back: each call is a round trip to the processor.
    if (nonblocking) {
        (void)setOption(t, cli->sd, SL_SO_NONBLOCKING, &off, sizeof off);
    } else {
        (void)setTime(t, cli->sd, SL_SO_RCVTIMEO, HTTPCli_RECV_TIMEOUT_S, 0);
    }
    if (n == SL_EAGAIN) {
        return true;
    }
    if (n > 0) {
        cli->rbufLen = static_cast<uint16_t>(n);
        cli->rbufPos = 0;
    } else {
        cli->flags |= httpcli::kPeerClosed;
    }
    return false;
}

void HTTPCli_setSecureParams(HTTPCli_SecureParams *sparams) {
    if (sparams != nullptr) {
        memcpy(&g_next.secureParams, sparams, sizeof g_next.secureParams);
    }
}

int HTTPCli_setServerName(const char *name) {
    const size_t len = name == nullptr ? 0 : boundedLength(name, HTTPCli_SERVER_NAME_MAX + 1);
    if (len > HTTPCli_SERVER_NAME_MAX) {
        g_next.serverName[0] = '\0';
        g_next.serverNameRefused = true;
        return HTTPCli_ENAMETOOLONG;
    }
    if (len > 0) {
        memcpy(g_next.serverName, name, len);
    }
    g_next.serverName[len] = '\0';
    g_next.serverNameRefused = false;
    return 0;
}

void HTTPCli_constructOn(HTTPCli_Handle cli, const HTTPCli_Transport *transport) {
    if (cli != nullptr) {
        cli->transport = transport != nullptr ? transport : &httpcli::kProcessorTransport;
        cli->deadlineS = g_next.deadlineS;
        httpcli::resetObject(cli);
    }
}

void HTTPCli_construct(HTTPCli_Handle cli) { HTTPCli_constructOn(cli, nullptr); }

void HTTPCli_destruct(HTTPCli_Handle cli) {
    // A socket still open here would be lost for good.
    if (cli != nullptr) {
        closeAndReset(cli);
    }
}

int HTTPCli_lastConnectError(void) { return g_lastConnectError; }

int HTTPCli_connect(HTTPCli_Handle cli, const SlSockAddr_t *addr, int flags, const void *params) {
    (void)params;
    if (cli == nullptr || addr == nullptr) {
        return HTTPCli_ECONNECTFAILURE;
    }
    closeAndReset(cli);

    const HTTPCli_Transport *t = cli->transport;
    const bool tls = (flags & HTTPCli_TYPE_TLS) != 0;
    const int16_t sd = t->open(t, SL_AF_INET, SL_SOCK_STREAM, tls ? SL_SEC_SOCKET : SL_IPPROTO_TCP);
    if (sd < 0) {
        return HTTPCli_ESOCKETFAILURE;
    }
    if (tls && !setSecureOptions(t, sd, g_next)) {
        (void)t->close(t, sd);
        return HTTPCli_ESECURITYFAILURE;
    }
    // Set before the connect so a silent server cannot hold the handshake or any later
    // read for ever. Best effort: a processor without the option still connects.
    (void)setTime(t, sd, SL_SO_RCVTIMEO, HTTPCli_RECV_TIMEOUT_S, 0);

    const int16_t connected =
        t->connect(t, sd, addr, static_cast<int16_t>(sizeof(SlSockAddrIn_t)));
    if (connected < 0) {
        (void)t->close(t, sd);
        g_lastConnectError = connected;
        return HTTPCli_ECONNECTFAILURE;
    }
    g_lastConnectError = 0;
    cli->sd = sd;
    cli->deadlineS = g_next.deadlineS;
    return 0;
}

void HTTPCli_disconnect(HTTPCli_Handle cli) {
    if (cli != nullptr) {
        closeAndReset(cli);
    }
}

void HTTPCli_setRequestFields(HTTPCli_Handle cli, const HTTPCli_Field *fields) {
    if (cli != nullptr) {
        cli->fields = fields;
    }
}

int HTTPCli_sendRequest(HTTPCli_Handle cli, const char *method, const char *requestURI,
                        bool moreFlag) {
    if (cli == nullptr) {
        return HTTPCli_ESENDFAILURE;
    }
    Line line;
    // Every line is checked before the first is staged, so a refused line never leaves
    // half a request on the wire.
    int rc = line.request(method, requestURI).check();
    for (const HTTPCli_Field *f = cli->fields; rc == 0 && f != nullptr && f->name != nullptr; ++f) {
        rc = line.field(f->name, f->value).check();
    }
    if (rc < 0) {
        return rc;
    }
    if (cli->sd < 0) {
        return HTTPCli_ESENDFAILURE;
    }

    // What an earlier request left unsent goes first, on its own.
    rc = flushPending(cli);
    if (rc == 0) {
        rc = line.request(method, requestURI).stage(cli);
    }
    for (const HTTPCli_Field *f = cli->fields; rc == 0 && f != nullptr && f->name != nullptr; ++f) {
        rc = line.field(f->name, f->value).stage(cli);
    }
    if (rc == 0 && !moreFlag) {
        rc = line.empty().stage(cli);
        if (rc == 0) {
            rc = headerEnded(cli);
        }
    }
    if (rc < 0) {
        dropPending(cli);
    }
    return rc;
}

int HTTPCli_sendField(HTTPCli_Handle cli, const char *name, const char *value, bool lastFlag) {
    if (cli == nullptr) {
        return HTTPCli_ESENDFAILURE;
    }
    Line line;
    int rc = line.field(name, value).check();
    if (rc < 0) {
        return rc;
    }
    if (cli->sd < 0) {
        return HTTPCli_ESENDFAILURE;
    }
    rc = line.field(name, value).stage(cli);
    if (rc == 0 && lastFlag) {
        rc = line.empty().stage(cli);
        if (rc == 0) {
            rc = headerEnded(cli);
        }
    }
    if (rc < 0) {
        dropPending(cli);
    }
    return rc;
}

int HTTPCli_sendRequestBody(HTTPCli_Handle cli, const char *body, int len) {
    if (cli == nullptr || cli->sd < 0 || len < 0 || (len > 0 && body == nullptr)) {
        if (cli != nullptr) {
            dropPending(cli);
        }
        return HTTPCli_ESENDFAILURE;
    }
    // A body that fits behind the header goes in the same send.
    const size_t n = static_cast<size_t>(len);
    if (g_pending.owner == cli && g_pending.len + n <= sizeof g_pending.buf) {
        if (n > 0) {
            memcpy(g_pending.buf + g_pending.len, body, n);
        }
        g_pending.len += n;
        return flushPending(cli);
    }
    const int rc = flushPending(cli);
    if (rc < 0) {
        return rc;
    }
    return sendAll(cli, body, n);
}

} // extern "C"
