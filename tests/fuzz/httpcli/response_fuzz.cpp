// Fuzzes the response reader: the input picks the read sizes, how the response is cut
// into receive pieces and how the connection ends, then the response bytes. Checks the
// promises a caller relies on beyond "no crash": nothing written past a buffer, values
// NUL-terminated, counts within len, and every loop of reads coming to an end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "http_client.h"
#include "scripted_net.h"

namespace {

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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    const int fieldLen = 16 + in.byte() % 48;
    const int bodyLen = 1 + in.byte() % 80;
    const size_t piece = 1 + in.byte() % 64;
    const uint8_t endByte = in.byte();
    const scripted_net::End end = endByte % 3 == 0   ? scripted_net::End::Close
                                  : endByte % 3 == 1 ? scripted_net::End::Error
                                                     : scripted_net::End::Silence;
    const std::string response = in.rest();
    std::vector<std::string> pieces;
    for (size_t i = 0; i < response.size(); i += piece) pieces.push_back(response.substr(i, piece));

    scripted_net::reset();
    scripted_net::script(std::move(pieces), end);
    SlSockAddrIn_t addr{};
    addr.sin_family = SL_AF_INET;
    HTTPCli_Struct cli;
    HTTPCli_construct(&cli);
    require(HTTPCli_connect(&cli, reinterpret_cast<const SlSockAddr_t *>(&addr), 0, nullptr) == 0);
    // Two responses, as a kept-alive connection would carry them.
    readOneResponse(&cli, fieldLen, bodyLen);
    readOneResponse(&cli, fieldLen, bodyLen);
    HTTPCli_destruct(&cli);
    require(scripted_net::open_sockets() == 0);
    return 0;
}
