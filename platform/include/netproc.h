// The network processor's host driver: the firmware's only road to Wi-Fi, IP, DNS,
// sockets, TLS, mDNS, the device clock and the processor's stored settings.
//
// Results: 0 or more is success, negative is the processor's error code. Addresses
// handed back by DNS are in host byte order; socket addresses are in network order.
// Asynchronous events reach the five callbacks declared at the end, one at a time.
#ifndef DOORBELL_NETPROC_H
#define DOORBELL_NETPROC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int8_t _i8;
typedef uint8_t _u8;
typedef int16_t _i16;
typedef uint16_t _u16;
typedef int32_t _i32;
typedef uint32_t _u32;

#define SL_DRIVER_VERSION "1.0.0.10"

/* ---- device ---------------------------------------------------------------- */

#define ROLE_STA (0)
#define ROLE_AP (2)
#define ROLE_P2P (3)

#define SL_DEVICE_GENERAL_CONFIGURATION (1)
#define SL_DEVICE_GENERAL_CONFIGURATION_DATE_TIME (11)
#define SL_DEVICE_GENERAL_VERSION (12)

typedef struct {
    _u32 ChipId;
    _u32 FwVersion[4];
    _u8 PhyVersion[4];
} _SlPartialVersion;

typedef struct {
    _SlPartialVersion ChipFwAndPhyVersion;
    _u32 NwpVersion[4];
    _u16 RomVersion;
    _u16 Padding;
} SlVersionFull;

typedef struct {
    _u32 sl_tm_sec;
    _u32 sl_tm_min;
    _u32 sl_tm_hour;
    _u32 sl_tm_day;  /* 1-31 */
    _u32 sl_tm_mon;  /* 1-12 */
    _u32 sl_tm_year; /* in full, e.g. 2024 */
    _u32 sl_tm_week_day;
    _u32 sl_tm_year_day;
    _u32 reserved[3];
} SlDateTime_t;

// Starts the processor and blocks until it runs; returns its role (ROLE_STA, ROLE_AP,
// ROLE_P2P) or a negative error. The three arguments are unused (NULL).
_i16 sl_Start(const void *pIfHdl, _i8 *pDevName, const void *pInitCallBack);
// Stops the processor, waiting up to timeout ms for it to finish; no events follow.
_i16 sl_Stop(_u16 timeout);
_i32 sl_DevGet(_u8 DeviceGetId, _u8 *pOption, _u8 *pConfigLen, _u8 *pValues);
_i32 sl_DevSet(_u8 DeviceSetId, _u8 Option, _u8 ConfigLen, _u8 *pValues);

/* ---- WLAN ------------------------------------------------------------------ */

#define SL_SEC_TYPE_OPEN (0)
#define SL_SEC_TYPE_WEP (1)
#define SL_SEC_TYPE_WPA_WPA2 (2)

#define SL_POLICY_CONNECTION (0x10)
#define SL_POLICY_SCAN (0x20)
#define SL_POLICY_PM (0x30)
// Connection policy bits: auto-connect, fast connect, open AP auto-connect,
// any P2P, auto smart-config.
#define SL_CONNECTION_POLICY(Auto, Fast, Open, anyP2P, autoSmartConfig) \
    ((_u8)(((Auto) << 0) | ((Fast) << 1) | ((Open) << 2) | ((anyP2P) << 3) | ((autoSmartConfig) << 4)))
#define SL_SCAN_POLICY(Enable) ((_u8)(Enable))
#define SL_NORMAL_POLICY (0)

#define SL_WLAN_CFG_AP_ID (0)
#define SL_WLAN_CFG_GENERAL_PARAM_ID (1)
#define WLAN_AP_OPT_SSID (0)
#define WLAN_GENERAL_PARAM_OPT_STA_TX_POWER (10)

#define SL_REMOVE_RX_FILTER (1)

#define SL_WLAN_DISCONNECT_USER_INITIATED (200)

typedef struct {
    _u8 Type;
    _i8 *Key;
    _u8 KeyLen;
} SlSecParams_t;

typedef struct {
    _i8 *User;
    _u8 UserLen;
    _i8 *AnonUser;
    _u8 AnonUserLen;
    _u8 CertIndex;
    _u32 EapMethod;
} SlSecParamsExt_t;

typedef struct {
    _u8 FilterIdMask[16];
    _u8 Padding[4];
} _WlanRxFilterOperationCommandBuff_t;

_i16 sl_WlanSetMode(_u8 mode);
_i16 sl_WlanPolicySet(_u8 Type, const _u8 Policy, _u8 *pVal, _u8 ValLen);
_i16 sl_WlanProfileDel(_i16 Index);
// 0: a disconnection is under way and WLAN event 2 (reason 200) follows; non-zero
// (SL_ENOTCONN): not joined, nothing follows.
_i16 sl_WlanDisconnect(void);
// 0: the request is taken; WLAN event 1 and NetApp event 1 follow once joined.
_i16 sl_WlanConnect(const _i8 *pName, const _i16 NameLen, const _u8 *pMacAddr,
                    const SlSecParams_t *pSecParams, const SlSecParamsExt_t *pSecExtParams);
_i16 sl_WlanSet(_u16 ConfigId, _u16 ConfigOpt, _u16 ConfigLen, const _u8 *pValues);
_i16 sl_WlanGet(_u16 ConfigId, _u16 *pConfigOpt, _u16 *pConfigLen, _u8 *pValues);
_i16 sl_WlanRxFilterSet(const _u8 RxFilterOperation, const _u8 *pInputBuffer,
                        _u16 InputbufferLength);

/* ---- network configuration ----------------------------------------------- */

#define SL_MAC_ADDRESS_SET (1)
#define SL_MAC_ADDRESS_GET (2)
#define SL_IPV4_STA_P2P_CL_DHCP_ENABLE (4)

_i32 sl_NetCfgSet(_u8 ConfigId, _u8 ConfigOpt, _u8 ConfigLen, _u8 *pValues);
_i32 sl_NetCfgGet(_u8 ConfigId, _u8 *pConfigOpt, _u8 *pConfigLen, _u8 *pValues);

/* ---- network applications: device names, mDNS, DNS ----------------------- */

#define SL_NET_APP_DEVICE_CONFIG_ID (0x10)
#define NETAPP_SET_GET_DEV_CONF_OPT_DEVICE_URN (0)
#define NETAPP_SET_GET_DEV_CONF_OPT_DOMAIN_NAME (1)

#define SL_AF_INET (2)

_i32 sl_NetAppSet(_u8 AppId, _u8 Option, _u8 OptionLen, const _u8 *pOptionValue);
// *pOptionLen: the space offered on entry, the value's length on return.
_i32 sl_NetAppGet(_u8 AppId, _u8 Option, _u8 *pOptionLen, _u8 *pOptionValue);
_i16 sl_NetAppMDNSRegisterService(const _i8 *pServiceName, _u8 ServiceNameLen,
                                  const _i8 *pText, _u8 TextLen, _u16 Port, _u32 TTL,
                                  _u32 Options);
// A NULL name with length 0 removes every registered service.
_i16 sl_NetAppMDNSUnRegisterService(const _i8 *pServiceName, _u8 ServiceNameLen);
// Looks a host name up; the IPv4 address goes to *out_ip_addr in host byte order.
_i16 sl_NetAppDnsGetHostByName(_i8 *hostname, _u16 usNameLen, _u32 *out_ip_addr,
                               _u8 family);

/* ---- sockets --------------------------------------------------------------- */

#define SL_SOCK_STREAM (1)
#define SL_SOCK_DGRAM (2)
#define SL_IPPROTO_TCP (6)
#define SL_IPPROTO_UDP (17)
#define SL_SEC_SOCKET (100) /* protocol of a TLS socket over TCP */

#define SL_SOL_SOCKET (1)
#define SL_SO_RCVTIMEO (20)      /* SlTimeval_t */
#define SL_SO_SECMETHOD (25)     /* one byte, SL_SO_SEC_METHOD_... */
#define SL_SO_SECURE_MASK (26)   /* _u32 cipher mask */
#define SL_SO_SECURE_FILES_CA_FILE_NAME (27) /* device file name of the CA certificate */
#define SL_SO_SECURE_DOMAIN_NAME (28)        /* server name sent and checked in TLS */
/* SlTimeval_t from now: every receive on the socket ends by then with SL_ETIMEDOUT,
   however the peer paces its bytes; zero clears it. Ours, beside the receive time-out,
   which starts again with every receive. */
#define SL_SO_RCVDEADLINE (29)
/* one byte, 1 or 0: a receive with nothing to read returns SL_EAGAIN at once instead of
   waiting for the receive time-out */
#define SL_SO_NONBLOCKING (30)

#define SL_SO_SEC_METHOD_SSLV3 (0)
#define SL_SO_SEC_METHOD_TLSV1 (1)
#define SL_SO_SEC_METHOD_TLSV1_1 (2)
#define SL_SO_SEC_METHOD_TLSV1_2 (3)
#define SL_SO_SEC_METHOD_SSLv3_TLSV1_2 (4)

#define SL_SEC_MASK_SSL_RSA_WITH_RC4_128_SHA (1UL << 0)
#define SL_SEC_MASK_SSL_RSA_WITH_RC4_128_MD5 (1UL << 1)
#define SL_SEC_MASK_TLS_RSA_WITH_AES_256_CBC_SHA (1UL << 2)
#define SL_SEC_MASK_TLS_DHE_RSA_WITH_AES_256_CBC_SHA (1UL << 3)
#define SL_SEC_MASK_TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA (1UL << 4)
#define SL_SEC_MASK_TLS_ECDHE_RSA_WITH_RC4_128_SHA (1UL << 5)
#define SL_SEC_MASK_TLS_RSA_WITH_AES_128_CBC_SHA256 (1UL << 6)
#define SL_SEC_MASK_TLS_RSA_WITH_AES_256_CBC_SHA256 (1UL << 7)
#define SL_SEC_MASK_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 (1UL << 12)

typedef _u16 SlSocklen_t;

typedef struct {
    _u16 sa_family;
    _u8 sa_data[14];
} SlSockAddr_t;

typedef struct {
    _u32 s_addr;
} SlInAddr_t;

typedef struct {
    _u16 sin_family;
    _u16 sin_port;       /* network byte order */
    SlInAddr_t sin_addr; /* network byte order */
    _i8 sin_zero[8];
} SlSockAddrIn_t;

typedef struct {
    _i32 tv_sec;
    _i32 tv_usec;
} SlTimeval_t;

_i16 sl_Socket(_i16 Domain, _i16 Type, _i16 Protocol);
_i16 sl_Close(_i16 sd);
_i16 sl_SetSockOpt(_i16 sd, _i16 level, _i16 optname, const void *optval, SlSocklen_t optlen);
_i16 sl_Bind(_i16 sd, const SlSockAddr_t *addr, _i16 addrlen);
// For a TLS socket the handshake is part of the connect.
_i16 sl_Connect(_i16 sd, const SlSockAddr_t *addr, _i16 addrlen);
_i16 sl_Send(_i16 sd, const void *pBuf, _i16 Len, _i16 flags);
// 0: the peer closed; negative: error, receive time-out (SL_EAGAIN) or the socket's
// receive deadline passed (SL_ETIMEDOUT).
_i16 sl_Recv(_i16 sd, void *pBuf, _i16 Len, _i16 flags);
_i16 sl_SendTo(_i16 sd, const void *pBuf, _i16 Len, _i16 flags, const SlSockAddr_t *to,
               SlSocklen_t tolen);
_i16 sl_RecvFrom(_i16 sd, void *pBuf, _i16 Len, _i16 flags, SlSockAddr_t *from,
                 SlSocklen_t *fromlen);

_u16 sl_Htons(_u16 val);
_u32 sl_Htonl(_u32 val);

/* ---- error codes this driver returns ------------------------------------- */

#define SL_ERROR_GENERAL (-1)
#define SL_EBADF (-9)
#define SL_EAGAIN (-11)              /* receive time-out */
#define SL_ENOMEM (-12)
#define SL_ECLOSE (-15)              /* close could not transmit all queued packets */
#define SL_EINVAL (-22)
#define SL_ENSOCK (-23)              /* no socket left */
#define SL_ENOTCONN (-57)
#define SL_EADDRINUSE (-98)
#define SL_ECONNRESET (-104)
#define SL_ECONNREFUSED (-111)
#define SL_ETIMEDOUT (-110)
#define SL_EALREADY (-114)
#define SL_NET_APP_DNS_QUERY_NO_RESPONSE (-159)
#define SL_NET_APP_DNS_NO_SERVER (-161)
#define SL_NET_APP_DNS_NOT_FOUND (-163)
#define SL_ESECBADCAFILE (-454)      /* CA file missing or unreadable */
#define SL_ESECHANDSHAKE (-455)      /* no common suite or protocol version */
#define SL_ESECDOMAINMISMATCH (-456) /* certificate not for the server name */
#define SL_ESECNOTTRUSTED (-457)     /* certificate chain not from the CA */
#define SL_ESECCLOSED (-458)         /* TLS alert or close from the peer */
#define SL_ERROR_NOT_RUNNING (-2018) /* processor not started */

/* ---- events and callbacks ------------------------------------------------ */

#define SL_WLAN_CONNECT_EVENT (1)
#define SL_WLAN_DISCONNECT_EVENT (2)
#define SL_NETAPP_IPV4_IPACQUIRED_EVENT (1)
#define SL_SOCKET_TX_FAILED_EVENT (1)
#define SL_SOCKET_ASYNC_EVENT (2)

typedef struct {
    _u8 connection_type;
    _u8 ssid_len;
    _u8 ssid_name[32];
    _u8 go_peer_device_name_len;
    _u8 go_peer_device_name[32];
    _u8 bssid[6];
    _u8 reason_code;
    _u8 padding[2];
} slWlanConnectAsyncResponse_t;

typedef union {
    slWlanConnectAsyncResponse_t STAandP2PModeWlanConnected;
    slWlanConnectAsyncResponse_t STAandP2PModeDisconnected;
    _u8 raw[80];
} SlWlanEventData_u;

typedef struct {
    _u32 Event;
    SlWlanEventData_u EventData;
} SlWlanEvent_t;

typedef struct {
    _u32 ip;
    _u32 gateway;
    _u32 dns;
} SlIpV4AcquiredAsync_t;

typedef union {
    SlIpV4AcquiredAsync_t ipAcquiredV4;
    _u8 raw[32];
} SlNetAppEventData_u;

typedef struct {
    _u32 Event;
    SlNetAppEventData_u EventData;
} SlNetAppEvent_t;

typedef struct {
    _i16 status;
    _u8 sd;
    _u8 padding;
} SlSockTxFailEventData_t;

typedef union {
    SlSockTxFailEventData_t SockTxFailData;
    _u8 raw[16];
} SlSockEventData_u;

typedef struct {
    _u32 Event;
    SlSockEventData_u socketAsyncEvent;
} SlSockEvent_t;

typedef struct {
    _i8 status;
    _u8 sender;
} sl_DeviceReport;

typedef union {
    sl_DeviceReport deviceEvent;
    _u8 raw[8];
} _SlDeviceEventData_u;

typedef struct {
    _u32 Event;
    _SlDeviceEventData_u EventData;
} SlDeviceEvent_t;

typedef struct {
    _u32 Event;
    _u8 raw[64];
} SlHttpServerEvent_t;

typedef struct {
    _u32 Response;
    _u8 raw[64];
} SlHttpServerResponse_t;

// Supplied by the firmware; the driver calls them by these names.
void SimpleLinkWlanEventHandler(SlWlanEvent_t *pWlanEvent);
void SimpleLinkNetAppEventHandler(SlNetAppEvent_t *pNetAppEvent);
void SimpleLinkSockEventHandler(SlSockEvent_t *pSock);
void SimpleLinkGeneralEventHandler(SlDeviceEvent_t *pDevEvent);
void SimpleLinkHttpServerCallback(SlHttpServerEvent_t *pHttpEvent,
                                  SlHttpServerResponse_t *pHttpResponse);

#ifdef __cplusplus
}
#endif

#endif
