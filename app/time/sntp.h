// The time step of a door-bell run: one SNTP request and reply over UDP, then the
// calendar conversion and the device clock update.
#ifndef DOORBELL_SNTP_H
#define DOORBELL_SNTP_H

#include "netproc.h"

inline constexpr unsigned SNTP_SERVER_NAME_SIZE = 25;  // at most 24 characters
inline constexpr unsigned SNTP_PACKET_SIZE = 48;
inline constexpr _u16 SNTP_SERVER_PORT = 123;

// The NTP server's host name (build-time setting).
extern const char g_acSNTPserver[SNTP_SERVER_NAME_SIZE];
// Descriptor of the socket of the exchange in progress (the last one's after it).
extern int g_iSockID;
// The fraction of a second of the last good reply's transmit timestamp (0 before one):
// what sets one press apart from another of the same second, also across a power cut.
extern _u32 g_ulSntpTransmitFraction;

// One whole attempt on a new socket: DNS lookup of g_acSNTPserver, 10-s receive
// time-out, request, reply, clock update. Returns 0 when the device clock was set;
// otherwise the network processor's error of the failing step, -1 for a partial send
// or a reply that fails the checks, or the clock update's status. Prints its progress
// and each failure; the socket is closed on every return. Callers that retry on
// failure should pause between attempts: a lookup that fails at once makes a tight loop.
long GetCurrentTime(void);

// Looks pcHostName up and stores its IPv4 address (host byte order) in
// *pDestinationIP; on failure *pDestinationIP is left as it was. Returns the lookup's
// status and prints the address on success.
long getHostIP(const unsigned char *pcHostName, unsigned long *pDestinationIP);

// The request and reply on g_iSockID with g_ulDestinationIP as the server, then the
// clock update with local time ucGmtDiffHr hours and ucGmtDiffMins minutes from UTC
// (negative hours: behind UTC; see NtpToLocalTime). A datagram from another address or
// port is passed over and the wait goes on (each further wait half the one before, at
// most six such datagrams). Returns 0, the failing call's status, or -1 for a partial
// send or a reply that fails the checks.
long GetSNTPTime(signed char ucGmtDiffHr, unsigned char ucGmtDiffMins);

// Why a reply was taken or refused; everything but SNTP_REPLY_OK makes the exchange
// fail with -1.
enum SntpVerdict {
    SNTP_REPLY_OK = 0,
    SNTP_REPLY_SHORT,           // fewer than 48 bytes
    SNTP_REPLY_WRONG_SENDER,    // not from the server's address and port 123
    SNTP_REPLY_WRONG_MODE,      // not mode 4 (server)
    SNTP_REPLY_NO_VERSION,      // version 0
    SNTP_REPLY_KISS_OF_DEATH,   // stratum 0
    SNTP_REPLY_BAD_STRATUM,     // stratum above 15
    SNTP_REPLY_UNSYNCHRONISED,  // leap indicator 3
    SNTP_REPLY_NO_TIME,         // transmit timestamp zero
    SNTP_REPLY_WRONG_ORIGIN,    // originate timestamp is not our transmit timestamp
};

// Judges lLength received bytes from *pSender (the receive's address record) against
// the server address ulServerIP (host byte order) and the 8 transmit-timestamp bytes
// of our request, pucOriginate. On SNTP_REPLY_OK, *pulTransmitSec holds the reply's
// transmit time in whole NTP seconds.
SntpVerdict JudgeSntpReply(const unsigned char *pucReply, long lLength,
                           const SlSockAddr_t *pSender, unsigned long ulServerIP,
                           const unsigned char *pucOriginate, _u32 *pulTransmitSec);

// Pause after a failed time step before the next attempt, so that a failing lookup
// neither floods the network nor the console.
#define DOORBELL_TIME_RETRY_PAUSE_MS (1000U)

#endif
