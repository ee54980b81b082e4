#include "sntp.h"

#include <string.h>

#include "app_common.h"
#include "calendar.h"
#include "doorbell_settings.h"

// The size includes the terminator, so a name of 24 characters just fits.
static_assert(sizeof SETTING_NTP_SERVER <= SNTP_SERVER_NAME_SIZE,
              "NTP server name longer than 24 characters");

const char g_acSNTPserver[SNTP_SERVER_NAME_SIZE] = SETTING_NTP_SERVER;
int g_iSockID = 0;
_u32 g_ulSntpTransmitFraction = 0;

namespace {

// Byte offsets in the 48-byte NTP packet. A server copies the request's transmit timestamp at 40
// into the reply's originate field at 24, which ties a reply to its request.
constexpr unsigned kOriginateOffset = 24;
constexpr unsigned kTransmitOffset = 40;
constexpr unsigned kTimestampSize = 8;
constexpr unsigned char kClientRequest = 0x1B;  // leap 0, version 3, mode 3 (client)
constexpr SlSocklen_t kAddrSize = 16;
constexpr _i32 kReceiveTimeoutSec = 10;

SlSockAddr_t sAddr;
// Used twice in an exchange: first as the local address for the bind, then as the record that
// receives the sender's address.
SlSockAddrIn_t sLocalAddr;

// Numbers the requests so that each carries a transmit timestamp of its own.
_u32 s_ulRequestCount = 0;

// Assembles the value byte by byte, so the result depends neither on the processor's byte order
// nor on the alignment of p.
_u32 readBigEndian32(const unsigned char *p) {
    return (static_cast<_u32>(p[0]) << 24) | (static_cast<_u32>(p[1]) << 16) |
           (static_cast<_u32>(p[2]) << 8) | static_cast<_u32>(p[3]);
}

// The server's own address and port 123: only a datagram from there can be its reply.
bool isFromServer(const SlSockAddr_t *pSender, unsigned long ulServerIP) {
    const unsigned char expectedSender[6] = {
        static_cast<unsigned char>(SNTP_SERVER_PORT >> 8),
        static_cast<unsigned char>(SNTP_SERVER_PORT & 0xFF),
        static_cast<unsigned char>(ulServerIP >> 24),
        static_cast<unsigned char>(ulServerIP >> 16),
        static_cast<unsigned char>(ulServerIP >> 8),
        static_cast<unsigned char>(ulServerIP),
    };
    return pSender->sa_family == SL_AF_INET &&
           memcmp(pSender->sa_data, expectedSender, sizeof expectedSender) == 0;
}

void writeBigEndian32(unsigned char *p, _u32 value) {
    p[0] = static_cast<unsigned char>(value >> 24);
    p[1] = static_cast<unsigned char>(value >> 16);
    p[2] = static_cast<unsigned char>(value >> 8);
    p[3] = static_cast<unsigned char>(value);
}

// A datagram from any other sender is no reply and must not end the attempt: the
// wait goes on for the server's. Each further wait is half the one before, so strays
// cannot hold an attempt past twice its time-out; after kStrayMax of them the last
// one is judged (and refused) as the reply.
constexpr int kStrayMax = 6;

// One reply into buf: the count, or the receive's negative status. The sender's address
// is left in sLocalAddr.
long receiveFromServer(unsigned char *buf, unsigned long serverIP) {
    long waitUs = static_cast<long>(kReceiveTimeoutSec) * 1000000L;
    for (int strays = 0;; ++strays) {
        SlSocklen_t iAddrSize = kAddrSize;
        const long n = sl_RecvFrom(static_cast<_i16>(g_iSockID), buf, SNTP_PACKET_SIZE, 0,
                                   reinterpret_cast<SlSockAddr_t *>(&sLocalAddr), &iAddrSize);
        if (n < 0 || strays == kStrayMax ||
            isFromServer(reinterpret_cast<const SlSockAddr_t *>(&sLocalAddr), serverIP)) {
            return n;
        }
        // Best effort: should the processor refuse the shorter wait, the count of strays
        // still bounds the attempt.
        waitUs /= 2;
        SlTimeval_t timeVal;
        timeVal.tv_sec = static_cast<_i32>(waitUs / 1000000L);
        timeVal.tv_usec = static_cast<_i32>(waitUs % 1000000L);
        (void)sl_SetSockOpt(static_cast<_i16>(g_iSockID), SL_SOL_SOCKET, SL_SO_RCVTIMEO, &timeVal,
                            sizeof timeVal);
    }
}

}  // namespace

long getHostIP(const unsigned char *pcHostName, unsigned long *pDestinationIP) {
    const char *name = reinterpret_cast<const char *>(pcHostName);
    _u32 ip = 0;
    // The driver only reads the name; its prototype lacks the const.
    const long lStatus = sl_NetAppDnsGetHostByName(const_cast<_i8 *>(reinterpret_cast<const _i8 *>(name)),
                                                   static_cast<_u16>(strlen(name)), &ip,
                                                   SL_AF_INET);
    if (lStatus >= 0) {
        *pDestinationIP = ip;
        Report("\nGet Host IP succeeded.\n\rHost: %s IP: %d.%d.%d.%d \n\r", name,
               static_cast<int>((ip >> 24) & 0xFF), static_cast<int>((ip >> 16) & 0xFF),
               static_cast<int>((ip >> 8) & 0xFF), static_cast<int>(ip & 0xFF));
    }
    return lStatus;
}

SntpVerdict JudgeSntpReply(const unsigned char *pucReply, long lLength,
                           const SlSockAddr_t *pSender, unsigned long ulServerIP,
                           const unsigned char *pucOriginate, _u32 *pulTransmitSec) {
    if (lLength < static_cast<long>(SNTP_PACKET_SIZE)) return SNTP_REPLY_SHORT;

    if (!isFromServer(pSender, ulServerIP)) {
        return SNTP_REPLY_WRONG_SENDER;
    }

    const unsigned char leap = pucReply[0] >> 6;
    const unsigned char version = (pucReply[0] >> 3) & 0x07;
    const unsigned char mode = pucReply[0] & 0x07;
    const unsigned char stratum = pucReply[1];
    if (mode != 4) return SNTP_REPLY_WRONG_MODE;
    if (version == 0) return SNTP_REPLY_NO_VERSION;
    if (stratum == 0) return SNTP_REPLY_KISS_OF_DEATH;
    if (stratum > 15) return SNTP_REPLY_BAD_STRATUM;
    if (leap == 3) return SNTP_REPLY_UNSYNCHRONISED;

    static constexpr unsigned char kZero[kTimestampSize] = {};
    if (memcmp(pucReply + kTransmitOffset, kZero, kTimestampSize) == 0) return SNTP_REPLY_NO_TIME;
    if (memcmp(pucReply + kOriginateOffset, pucOriginate, kTimestampSize) != 0) {
        return SNTP_REPLY_WRONG_ORIGIN;
    }

    *pulTransmitSec = readBigEndian32(pucReply + kTransmitOffset);
    return SNTP_REPLY_OK;
}

long GetSNTPTime(signed char ucGmtDiffHr, unsigned char ucGmtDiffMins) {
    unsigned char cDataBuf[SNTP_PACKET_SIZE];
    long lRetVal;

    // Our transmit timestamp, which a genuine reply carries back as its originate
    // timestamp: a request count and the clock as last set, never zero.
    unsigned char originate[kTimestampSize];
    if (++s_ulRequestCount == 0) ++s_ulRequestCount;
    writeBigEndian32(originate, s_ulRequestCount);
    writeBigEndian32(originate + 4, g_ulElapsedSec);

    memset(cDataBuf, 0, sizeof cDataBuf);
    cDataBuf[0] = kClientRequest;
    memcpy(cDataBuf + kTransmitOffset, originate, kTimestampSize);

    const unsigned long serverIP = g_ulDestinationIP;
    memset(&sAddr, 0, sizeof sAddr);
    sAddr.sa_family = SL_AF_INET;
    sAddr.sa_data[0] = static_cast<_u8>(SNTP_SERVER_PORT >> 8);
    sAddr.sa_data[1] = static_cast<_u8>(SNTP_SERVER_PORT & 0xFF);
    sAddr.sa_data[2] = static_cast<_u8>(serverIP >> 24);
    sAddr.sa_data[3] = static_cast<_u8>(serverIP >> 16);
    sAddr.sa_data[4] = static_cast<_u8>(serverIP >> 8);
    sAddr.sa_data[5] = static_cast<_u8>(serverIP);

    lRetVal = sl_SendTo(static_cast<_i16>(g_iSockID), cDataBuf, sizeof cDataBuf, 0, &sAddr,
                        kAddrSize);
    if (lRetVal != static_cast<long>(sizeof cDataBuf)) {
        Report("Could not send request to SNTP server: %i\n\r", static_cast<int>(lRetVal));
        // A partial send is a failure too, not a count for the caller to take as success.
        return lRetVal < 0 ? lRetVal : -1;
    }

    memset(&sLocalAddr, 0, sizeof sLocalAddr);
    sLocalAddr.sin_family = SL_AF_INET;
    sLocalAddr.sin_port = 0;
    sLocalAddr.sin_addr.s_addr = 0;

    // Until the first good reply the socket is bound after the send.
    if (g_ulElapsedSec == 0) {
        lRetVal = sl_Bind(static_cast<_i16>(g_iSockID),
                          reinterpret_cast<const SlSockAddr_t *>(&sLocalAddr), kAddrSize);
        if (lRetVal < 0) {
            Report("Could not bind to SNTP server: %i\n\r", static_cast<int>(lRetVal));
            return lRetVal;
        }
    }

    lRetVal = receiveFromServer(cDataBuf, serverIP);
    if (lRetVal < 0) {
        Report("Did not receive valid response from SNTP server: %i\n\r",
               static_cast<int>(lRetVal));
        return lRetVal;
    }

    _u32 ulTransmitSec = 0;
    if (JudgeSntpReply(cDataBuf, lRetVal, reinterpret_cast<const SlSockAddr_t *>(&sLocalAddr),
                       serverIP, originate, &ulTransmitSec) != SNTP_REPLY_OK) {
        return -1;
    }
    g_ulSntpTransmitFraction = readBigEndian32(cDataBuf + kTransmitOffset + 4);
    return SetDeviceClockFromNtp(ulTransmitSec, ucGmtDiffHr, ucGmtDiffMins);
}

long GetCurrentTime(void) {
    long lRetVal;
    const _i16 iSocketDesc = sl_Socket(SL_AF_INET, SL_SOCK_DGRAM, SL_IPPROTO_UDP);
    if (iSocketDesc < 0) {
        Report("Could not create UDP socket. Error Number: %i\n\r", static_cast<int>(iSocketDesc));
        return iSocketDesc;
    }
    // GetSNTPTime takes no descriptor and sends on this global, so it must be set before the call.
    g_iSockID = iSocketDesc;

    lRetVal = getHostIP(reinterpret_cast<const unsigned char *>(g_acSNTPserver), &g_ulDestinationIP);
    if (lRetVal < 0) {
        Report("DNS lookup failed. Error Number: %i\n\r", static_cast<int>(lRetVal));
        sl_Close(iSocketDesc);
        return lRetVal;
    }

    SlTimeval_t timeVal;
    timeVal.tv_sec = kReceiveTimeoutSec;
    timeVal.tv_usec = 0;
    // UDP does not report a lost datagram, so without this limit the receive could wait without
    // end for a reply that never comes.
    lRetVal = sl_SetSockOpt(iSocketDesc, SL_SOL_SOCKET, SL_SO_RCVTIMEO, &timeVal, sizeof timeVal);
    if (lRetVal < 0) {
        Report("Could not configure socket option (receive timeout). Error Number: %i\n\r",
               static_cast<int>(lRetVal));
        sl_Close(iSocketDesc);
        return lRetVal;
    }

    Report("Fetching Time From SNTP Server\n\r");
    lRetVal = GetSNTPTime(SETTING_GMT_DIFF_HR, SETTING_GMT_DIFF_MIN);
    if (lRetVal < 0) {
        Report("Server Get Time failed. Error Number: %i\n\r", static_cast<int>(lRetVal));
        sl_Close(iSocketDesc);
        return lRetVal;
    }

    Report("Server Get Time Successful - RTC Updated\n\n\r");
    sl_Close(iSocketDesc);
    return 0;
}
