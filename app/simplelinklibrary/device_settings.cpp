#include "device_settings.h"

#include <string.h>

#include "doorbell_settings.h"

SlDateTime_t dateTime;

namespace {

constexpr _u8 kMacAddressLength = 6;
constexpr _u16 kSsidMaxLength = 32;
constexpr _u8 kDateTimeLength = 44;

constexpr char kDeviceName[] = SETTING_DEVICE_NAME;
constexpr char kApDomainName[] = SETTING_AP_DOMAIN_NAME;
constexpr char kOwnApSsid[] = SETTING_OWN_AP_SSID;

// The processor's fields: 32-byte names, a 32-byte SSID.
static_assert(sizeof kDeviceName - 1 <= 32, "device name longer than its 32-byte field");
static_assert(sizeof kApDomainName - 1 <= 31, "domain name longer than 31 characters");
static_assert(sizeof kOwnApSsid - 1 <= kSsidMaxLength, "own-AP SSID longer than 32 bytes");
static_assert(sizeof(SlDateTime_t) == kDateTimeLength, "date-time record is 44 bytes");

constexpr char kHexDigits[] = "0123456789ABCDEF";

// The longest device name that leaves room for the suffix and the terminator.
constexpr unsigned kMdnsNameMax = MDNS_SERVICE_NAME_SIZE - 1 - (sizeof MDNS_SERVICE_SUFFIX - 1);

unsigned char macAddressFull[MAC_ADDRESS_TEXT_SIZE];
unsigned char strDeviceName[DEVICE_NAME_TEXT_SIZE];
unsigned char strDomainName[DOMAIN_NAME_TEXT_SIZE];
unsigned char ssidName[SSID_NAME_TEXT_SIZE];
char mdnsServiceName[MDNS_SERVICE_NAME_SIZE];
char mdnsText[MDNS_TEXT_SIZE];

// Reads a device-configuration text into buf, offering all but the terminator's byte,
// and leaves it zero-terminated whatever the processor reports.
unsigned char *readNetAppText(_u8 option, unsigned char *buf, unsigned size) {
    memset(buf, 0, size);
    _u8 len = static_cast<_u8>(size - 1);
    if (sl_NetAppGet(SL_NET_APP_DEVICE_CONFIG_ID, option, &len, buf) < 0) {
        memset(buf, 0, size);
    } else if (len < size - 1) {
        buf[len] = '\0';
    }
    return buf;
}

// Appends text at *pos, keeping the terminator inside size bytes.
void append(char *buf, unsigned size, unsigned *pos, const char *text) {
    while (*text != '\0' && *pos + 1 < size) buf[(*pos)++] = *text++;
    buf[*pos] = '\0';
}

}  // namespace

unsigned char *getMacAddress(void) {
    _u8 mac[kMacAddressLength] = {};
    _u8 len = kMacAddressLength;
    (void)sl_NetCfgGet(SL_MAC_ADDRESS_GET, nullptr, &len, mac);
    unsigned pos = 0;
    for (unsigned i = 0; i < kMacAddressLength; ++i) {
        if (i != 0) macAddressFull[pos++] = ':';
        macAddressFull[pos++] = static_cast<unsigned char>(kHexDigits[mac[i] >> 4]);
        macAddressFull[pos++] = static_cast<unsigned char>(kHexDigits[mac[i] & 0x0F]);
    }
    macAddressFull[pos] = '\0';
    return macAddressFull;
}

unsigned char *getDeviceName(void) {
    return readNetAppText(NETAPP_SET_GET_DEV_CONF_OPT_DEVICE_URN, strDeviceName,
                          sizeof strDeviceName);
}

unsigned char *getApDomainName(void) {
    return readNetAppText(NETAPP_SET_GET_DEV_CONF_OPT_DOMAIN_NAME, strDomainName,
                          sizeof strDomainName);
}

unsigned char *getSsidName(void) {
    memset(ssidName, 0, sizeof ssidName);
    _u16 opt = WLAN_AP_OPT_SSID;
    _u16 len = kSsidMaxLength;
    if (sl_WlanGet(SL_WLAN_CFG_AP_ID, &opt, &len, ssidName) < 0) {
        memset(ssidName, 0, sizeof ssidName);
    } else if (len < kSsidMaxLength) {
        ssidName[len] = '\0';
    }
    return ssidName;
}

int getDeviceTimeDate(void) {
    _u8 opt = SL_DEVICE_GENERAL_CONFIGURATION_DATE_TIME;
    _u8 len = kDateTimeLength;
    return static_cast<int>(sl_DevGet(SL_DEVICE_GENERAL_CONFIGURATION, &opt, &len,
                                      reinterpret_cast<_u8 *>(&dateTime)));
}

int setDeviceName(void) {
    return static_cast<int>(sl_NetAppSet(SL_NET_APP_DEVICE_CONFIG_ID,
                                         NETAPP_SET_GET_DEV_CONF_OPT_DEVICE_URN,
                                         static_cast<_u8>(sizeof kDeviceName - 1),
                                         reinterpret_cast<const _u8 *>(kDeviceName)));
}

int setApDomainName(void) {
    return static_cast<int>(sl_NetAppSet(SL_NET_APP_DEVICE_CONFIG_ID,
                                         NETAPP_SET_GET_DEV_CONF_OPT_DOMAIN_NAME,
                                         static_cast<_u8>(sizeof kApDomainName - 1),
                                         reinterpret_cast<const _u8 *>(kApDomainName)));
}

int setSsidName(void) {
    return sl_WlanSet(SL_WLAN_CFG_AP_ID, WLAN_AP_OPT_SSID,
                      static_cast<_u16>(sizeof kOwnApSsid - 1),
                      reinterpret_cast<const _u8 *>(kOwnApSsid));
}

int setDeviceTimeDate(void) {
    return static_cast<int>(sl_DevSet(SL_DEVICE_GENERAL_CONFIGURATION,
                                      SL_DEVICE_GENERAL_CONFIGURATION_DATE_TIME,
                                      kDateTimeLength, reinterpret_cast<_u8 *>(&dateTime)));
}

int registerMdnsService(void) {
    const char *name = reinterpret_cast<const char *>(getDeviceName());
    // A cut name would announce another device's name; refuse and keep the last
    // registered name, so that unregistering still removes the right record.
    if (strlen(name) > kMdnsNameMax) return MDNS_NAME_TOO_LONG;

    unsigned pos = 0;
    memset(mdnsServiceName, 0, sizeof mdnsServiceName);
    append(mdnsServiceName, sizeof mdnsServiceName, &pos, name);
    append(mdnsServiceName, sizeof mdnsServiceName, &pos, MDNS_SERVICE_SUFFIX);

    pos = 0;
    memset(mdnsText, 0, sizeof mdnsText);
    append(mdnsText, sizeof mdnsText, &pos, "mac=");
    append(mdnsText, sizeof mdnsText, &pos, reinterpret_cast<const char *>(getMacAddress()));
    append(mdnsText, sizeof mdnsText, &pos, ";ver=");
    append(mdnsText, sizeof mdnsText, &pos, MDNS_TEXT_VERSION);
    append(mdnsText, sizeof mdnsText, &pos, ";man=");
    append(mdnsText, sizeof mdnsText, &pos, MDNS_TEXT_MAKER);
    append(mdnsText, sizeof mdnsText, &pos, ";mod=");
    append(mdnsText, sizeof mdnsText, &pos, MDNS_TEXT_MODEL);

    (void)unregisterMdnsService();

    return sl_NetAppMDNSRegisterService(
        reinterpret_cast<const _i8 *>(mdnsServiceName),
        static_cast<_u8>(strlen(mdnsServiceName)), reinterpret_cast<const _i8 *>(mdnsText),
        static_cast<_u8>(strlen(mdnsText) + 1), MDNS_SERVICE_PORT, MDNS_SERVICE_TTL,
        MDNS_SERVICE_OPTIONS);
}

int unregisterMdnsService(void) {
    return sl_NetAppMDNSUnRegisterService(reinterpret_cast<const _i8 *>(mdnsServiceName),
                                          static_cast<_u8>(strlen(mdnsServiceName)));
}
