// The connection state that the network processor's events keep: the status word the
// station code polls, and what the station last joined.
//
// Only the event callbacks change the record while the processor runs; they run one at
// a time and never beside another firmware context, so plain read-modify-writes of the
// volatile word are enough. InitializeAppVariables writes it only while no event can
// arrive (processor not started, or stopped).
#ifndef DOORBELL_NETWORK_STATUS_H
#define DOORBELL_NETWORK_STATUS_H

#include "netproc.h"

// Bit positions in g_ulStatus; the other bits are never set.
#define STATUS_BIT_CONNECTED (1U)
#define STATUS_BIT_IP_ACQUIRED (3U)

#define STATUS_CONNECTED (1UL << STATUS_BIT_CONNECTED)     // 0x2: joined an access point
#define STATUS_IP_ACQUIRED (1UL << STATUS_BIT_IP_ACQUIRED) // 0x8: IPv4 address acquired

#define SET_STATUS_BIT(status, mask) ((status) = (status) | (mask))
#define CLR_STATUS_BIT(status, mask) ((status) = (status) & ~(mask))
#define GET_STATUS_BIT(status, mask) (((status) & (mask)) != 0UL)

#define IS_CONNECTED(status) GET_STATUS_BIT(status, STATUS_CONNECTED)
#define IS_IP_ACQUIRED(status) GET_STATUS_BIT(status, STATUS_IP_ACQUIRED)

#define SSID_LEN_MAX (32U)
#define BSSID_LEN_MAX (6U)

extern volatile unsigned long g_ulStatus;
// Up to 32 bytes of SSID; the last byte is never written, so the text always ends.
extern unsigned char g_ucConnectionSSID[SSID_LEN_MAX + 1];
extern unsigned char g_ucConnectionBSSID[BSSID_LEN_MAX];
// Gateway from the last IP-acquired event, host byte order.
extern unsigned long g_ulGatewayIP;

// Back to "not joined": status word and gateway 0, SSID and BSSID all zero.
void InitializeAppVariables(void);

// The five event callbacks are declared in netproc.h; the driver calls them by name.

#endif
