/*
 * Defines the shared destination address and prints peer text through a small stack buffer,
 * flushed whenever it is nearly full.
 */
#include "app_common.h"

#include <stddef.h>
#include <string.h>

unsigned long g_ulDestinationIP = 0;

void ReportPeerText(const char *text) { ReportPeerText(text, strlen(text)); }

void ReportPeerText(const char *text, size_t len) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Printed in small pieces so that a long value needs no large buffer.
    char piece[64];
    size_t n = 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    for (const unsigned char *end = p + len; p != end; ++p) {
        if (*p >= 0x20 && *p < 0x7f) {
            piece[n++] = static_cast<char>(*p);
        } else {
            piece[n++] = '\\';
            piece[n++] = 'x';
            piece[n++] = kHex[*p >> 4];
            piece[n++] = kHex[*p & 0x0f];
        }
        // One input byte adds at most four characters. Flushing from 60 up means a step starts at
        // 59 or less and ends by 63, where the NUL still fits.
        if (n > sizeof(piece) - 5) {
            piece[n] = '\0';
            Report("%s", piece);
            n = 0;
        }
    }
    piece[n] = '\0';
    Report("%s", piece);
}
