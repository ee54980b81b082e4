// Fuzzes the response reader: the input picks the read sizes, how the response is cut
// into receive pieces and how the connection ends, then the response bytes. Checks the
// promises a caller relies on beyond "no crash": nothing written past a buffer, values
// NUL-terminated, counts within len, and every loop of reads coming to an end.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client_state.h"
#include "http_client.h"

namespace {

// The connection as the parser sees it: the response cut into pieces, then its end.
enum class End { Close, Error, Silence, Deadline };
struct Feed {
    std::vector<std::string> pieces;
    size_t piece = 0;
    size_t at = 0;
    End end = End::Close;
} g_feed;

void require(bool ok) {
    if (!ok) std::abort();
}

// Takes bytes off the front of the input.
class Input {
public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    uint8_t byte() {
        if (size_ == 0) return 0;
        --size_;
        return *data_++;
    }
    std::string rest() { return std::string(reinterpret_cast<const char *>(data_), size_); }

private:
    const uint8_t *data_;
    size_t size_;
};

void readOneResponse(HTTPCli_Handle cli, int fieldLen, int bodyLen) {
    if (HTTPCli_getResponseStatus(cli) <= 0) return;
    const char *filter[] = {"Content-Length", "Connection", "Content-Type", "transfer-encoding", nullptr};
    HTTPCli_setResponseFields(cli, filter);
    // Exactly sized heap blocks, so a write past len is caught.
    std::unique_ptr<char[]> value(new char[static_cast<size_t>(fieldLen)]);
    for (int i = 0;; ++i) {
        require(i < 100000);
        bool more = false;
        const int id = HTTPCli_getResponseField(cli, value.get(), fieldLen, &more);
        if (id < 0) break;
        require(id < 4);
        require(std::memchr(value.get(), '\0', static_cast<size_t>(fieldLen)) != nullptr);
    }
    std::unique_ptr<char[]> body(new char[static_cast<size_t>(bodyLen)]);
    bool pending = false;
    require(HTTPCli_readResponseBody(cli, body.get(), 0, &pending) <= 0);
    for (int i = 0;; ++i) {
        require(i < 1000000);
        bool more = false;
        const int n = HTTPCli_readResponseBody(cli, body.get(), bodyLen, &more);
        if (n < 0) break;
        require(n <= bodyLen);
        // Only the end of the body gives a read of no bytes.
        if (n == 0) require(!more);
        if (!more) break;
    }
}

} // namespace

// The parser's way to the bytes: one piece at a time, at most len of it.
int httpcli::receive(HTTPCli_Handle cli, char *buf, uint32_t len) {
    if (g_feed.piece >= g_feed.pieces.size()) {
        switch (g_feed.end) {
        case End::Close: cli->flags |= kPeerClosed; return 0;
        case End::Error: return HTTPCli_ERECVFAILURE;
        case End::Silence: return HTTPCli_ERECVFAILURE;
        case End::Deadline: return HTTPCli_EDEADLINE;
        }
        return HTTPCli_ERECVFAILURE;
    }
    if (len == 0) return HTTPCli_ERECVFAILURE;
    const std::string &p = g_feed.pieces[g_feed.piece];
    const size_t n = std::min<size_t>(len, p.size() - g_feed.at);
    std::memcpy(buf, p.data() + g_feed.at, n);
    g_feed.at += n;
    if (g_feed.at == p.size()) {
        ++g_feed.piece;
        g_feed.at = 0;
    }
    return static_cast<int>(n);
}

void httpcli::startDeadline(HTTPCli_Handle) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    const int fieldLen = 16 + in.byte() % 48;
    const int bodyLen = 1 + in.byte() % 80;
    const size_t piece = 1 + in.byte() % 64;
    const uint8_t endByte = in.byte();
    g_feed = Feed{};
    g_feed.end = static_cast<End>(endByte % 4);
    const std::string response = in.rest();
    for (size_t i = 0; i < response.size(); i += piece) g_feed.pieces.push_back(response.substr(i, piece));

    HTTPCli_Struct cli;
    httpcli::resetObject(&cli);
    cli.sd = 1;  // connected, as far as the parser can tell
    // Two responses, as a kept-alive connection would carry them.
    readOneResponse(&cli, fieldLen, bodyLen);
    readOneResponse(&cli, fieldLen, bodyLen);
    return 0;
}
