// What the network processor stores about the device: its names, its own access
// point's SSID, its clock, its MAC address and one mDNS service record.
//
// Every status is the processor's, passed back unchanged: 0 or more is success,
// negative is its error code. A text getter returns the address of its own buffer,
// rewritten by the next call of the same getter, and reports no failure: a read that
// fails gives an empty text (all zero for the MAC address).
#ifndef DOORBELL_DEVICE_SETTINGS_H
#define DOORBELL_DEVICE_SETTINGS_H

#include "netproc.h"

// Sizes of the getters' buffers, terminator included.
inline constexpr unsigned MAC_ADDRESS_TEXT_SIZE = 18;   // "XX:XX:XX:XX:XX:XX"
inline constexpr unsigned DEVICE_NAME_TEXT_SIZE = 35;
inline constexpr unsigned DOMAIN_NAME_TEXT_SIZE = 35;
inline constexpr unsigned SSID_NAME_TEXT_SIZE = 33;     // 32 SSID bytes and a terminator

// The mDNS service record registerMdnsService announces.
inline constexpr unsigned MDNS_SERVICE_NAME_SIZE = 40;  // at most 39 characters
inline constexpr unsigned MDNS_TEXT_SIZE = 70;          // at most 69 characters
inline constexpr char MDNS_SERVICE_SUFFIX[] = "._control._udp.local";
inline constexpr char MDNS_TEXT_VERSION[] = "1.0.0";
inline constexpr char MDNS_TEXT_MAKER[] = "TOVELIN";
inline constexpr char MDNS_TEXT_MODEL[] = "CC3200";
inline constexpr _u16 MDNS_SERVICE_PORT = 4000;
inline constexpr _u32 MDNS_SERVICE_TTL = 120;  // seconds
inline constexpr _u32 MDNS_SERVICE_OPTIONS = 1;

// registerMdnsService's refusal of a device name that leaves no room for the suffix
// (more than 19 characters); nothing is registered or unregistered then.
inline constexpr int MDNS_NAME_TOO_LONG = SL_EINVAL;

// The processor's date-time record: the calendar fills it, setDeviceTimeDate writes it
// to the clock and getDeviceTimeDate reads the clock back into it.
extern SlDateTime_t dateTime;

unsigned char *getMacAddress(void);
unsigned char *getDeviceName(void);
unsigned char *getApDomainName(void);
unsigned char *getSsidName(void);
int getDeviceTimeDate(void);

// The setters write the build-time settings SETTING_DEVICE_NAME, SETTING_AP_DOMAIN_NAME
// and SETTING_OWN_AP_SSID, or the whole dateTime record.
int setDeviceName(void);
int setApDomainName(void);
int setSsidName(void);
int setDeviceTimeDate(void);

// Announces "<device name>._control._udp.local" with the text
// "mac=XX:XX:XX:XX:XX:XX;ver=1.0.0;man=TOVELIN;mod=CC3200" on port 4000, first
// removing an earlier record of that name. Returns the registration's status, or
// MDNS_NAME_TOO_LONG.
int registerMdnsService(void);
// Removes the last registered record; before any registration it passes an empty name.
int unregisterMdnsService(void);

#endif
