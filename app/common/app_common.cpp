#include "app_common.h"

#include <stddef.h>
#include <string.h>

unsigned long g_ulDestinationIP = 0;

void ReportPeerText(const char *text) { ReportPeerText(text, strlen(text)); }

size_t EscapePeerText(const char *text, size_t len, char *out, size_t room) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    size_t n = 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    for (const unsigned char *end = p + len; p != end; ++p) {
        const bool plain = *p >= 0x20 && *p < 0x7f;
        if (n + (plain ? 1 : 4) >= room) break;
        if (plain) {
            out[n++] = static_cast<char>(*p);
        } else {
            out[n++] = '\\';
            out[n++] = 'x';
            out[n++] = kHex[*p >> 4];
            out[n++] = kHex[*p & 0x0f];
        }
    }
    out[n] = '\0';
    return n;
}

void ReportPeerText(const char *text, size_t len) {
    // Printed in small pieces so that a long value needs no large buffer.
    constexpr size_t kBytesPerPiece = 15;  // each at most 4 bytes escaped
    char piece[kBytesPerPiece * 4 + 1];
    size_t at = 0;
    do {
        const size_t take = len - at < kBytesPerPiece ? len - at : kBytesPerPiece;
        (void)EscapePeerText(text + at, take, piece, sizeof piece);
        Report("%s", piece);
        at += take;
    } while (at < len);
}
