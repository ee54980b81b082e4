// Fuzzes the token extraction with its own oracles: any text leaves both buffers
// terminated within their size, a failed text changes neither, a token taken is text
// of the input (once its escapes are decoded), is said to be taken, holds no control
// character and is not echoed on the console, and every heap block is given back. The text sits in a block of
// exactly its size, so that the sanitizer sees any read of a token left open by a
// failed pass.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "host_console.h"
#include "host_heap.h"
#include "token_json.h"

namespace {

constexpr char kSentinelToken[] = "sentinel-token";
constexpr char kSentinelExpires[] = "sent";

void require(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "violated: %s\n", what);
        std::abort();
    }
}

bool terminatedWithin(const char *buf, size_t size) {
    return std::memchr(buf, '\0', size) != nullptr;
}

// The console of a parse of text (the token buffers reset first).
std::string consoleOf(const std::string &text) {
    const std::unique_ptr<char[]> body(new char[text.size() + 1]);
    std::memcpy(body.get(), text.data(), text.size());
    body[text.size()] = '\0';
    std::strcpy(accessToken, kSentinelToken);
    std::strcpy(expiresIn, kSentinelExpires);
    hostconsole::capture(true);
    bool taken = false;
    (void)ParseJSONData(reinterpret_cast<const unsigned char *>(body.get()), &taken);
    std::string console = hostconsole::take();
    hostconsole::capture(false);
    return console;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The body as the response reader hands it over: the text up to its first NUL.
    const size_t len = strnlen(reinterpret_cast<const char *>(data), size);
    const std::unique_ptr<char[]> body(new char[len + 1]);
    std::memcpy(body.get(), data, len);
    body[len] = '\0';
    const std::string text(body.get(), len);

    std::memset(accessToken, 0, sizeof accessToken);
    std::memset(expiresIn, 0, sizeof expiresIn);
    std::strcpy(accessToken, kSentinelToken);
    std::strcpy(expiresIn, kSentinelExpires);
    hostconsole::capture(true);
    const size_t level = hostheap::in_use();

    bool taken = false;
    const int result = ParseJSONData(reinterpret_cast<const unsigned char *>(body.get()), &taken);

    const std::string console = hostconsole::take();
    hostconsole::capture(false);
    require(hostheap::in_use() == level, "heap back to its level");
    require(result == 0 || result == -1 || result == -2 || result == -3, "result is 0, -1 or a jsmn error");
    require(terminatedWithin(accessToken, sizeof accessToken), "accessToken terminated");
    require(terminatedWithin(expiresIn, sizeof expiresIn), "expiresIn terminated");
    if (result != 0) {
        require(std::strcmp(accessToken, kSentinelToken) == 0, "failed text keeps the token");
        require(std::strcmp(expiresIn, kSentinelExpires) == 0, "failed text keeps expires_in");
    }
    if (taken) {
        require(result == 0, "taken only from a text that parsed");
    }
    if (std::strcmp(accessToken, kSentinelToken) != 0) {
        require(taken, "a changed token is said to be taken");
        // Escapes are decoded, so only text without them holds the token as it is.
        if (text.find('\\') == std::string::npos) {
            const size_t at = text.find(accessToken);
            require(at != std::string::npos, "token taken from the text");
            // A token written once in the text never reaches the console. The console's
            // own words may hold it by chance ("cess_token:" is in its line
            // "access_token: 11 characters"; a token "expires_in" is also read as that
            // name, whose line then says "expires_in not text"; a token "J" is in
            // "JSON"), so what counts is an echo: the same text with the token written
            // as all 'Z' and as all 'Q' (same length, nothing else changed, no name
            // either way) gives two consoles that differ.
            const size_t n = std::strlen(accessToken);
            if (text.find(accessToken, at + 1) == std::string::npos && console.find(accessToken) != std::string::npos) {
                const std::string token(accessToken);
                std::string withZ = text, withQ = text;
                withZ.replace(at, n, n, 'Z');
                withQ.replace(at, n, n, 'Q');
                require(consoleOf(withZ) == consoleOf(withQ), "token not on the console");
                std::strcpy(accessToken, token.c_str());
            }
        }
        for (const char *p = accessToken; *p != '\0'; ++p) {
            require(static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7f, "no control character in the token");
        }
    }
    return 0;
}
