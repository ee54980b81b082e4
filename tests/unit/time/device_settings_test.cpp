// The device settings library against a fake of the network processor.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device_settings.h"
#include "fake_netproc/device.h"

namespace {

// The module remembers the last registered name for the life of the process.
bool g_registered = false;

// Resets the fake before each test, but not the library's own memory of the last registered name,
// which carries over when tests share a process.
class DeviceSettings : public ::testing::Test {
protected:
    void SetUp() override {
        fakenp::reset();
        // The bytes include 0x08, 0x00 and 0x0b, which need a leading zero, and hex letters, which
        // show the case of the digits.
        fakenp::device::state().mac = {0x08, 0x00, 0x28, 0x5a, 0x0b, 0xc1};
    }
    // Tests register through this wrapper, not directly, so that the flag tells the empty-name
    // test when its precondition is lost.
    int registerService() {
        g_registered = true;
        return registerMdnsService();
    }
};

// First in this file: ctest runs each test in a process of its own.
TEST_F(DeviceSettings, UnregisterBeforeAnyRegistrationPassesAnEmptyName) {
    if (g_registered) GTEST_SKIP() << "a registration ran earlier in this process";
    EXPECT_EQ(unregisterMdnsService(), 0);
    ASSERT_EQ(fakenp::device::state().unregistrations.size(), 1u);
    const fakenp::device::MdnsCall &c = fakenp::device::state().unregistrations[0];
    // The call passes a real pointer to an empty text with length 0, not a null pointer.
    EXPECT_FALSE(c.name_null);
    EXPECT_EQ(c.name_text, "");
    EXPECT_EQ(c.name_len, 0);
}

TEST_F(DeviceSettings, MacAddressIsUpperCaseHexOnEveryCall) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(reinterpret_cast<const char *>(getMacAddress()), "08:00:28:5A:0B:C1");
    }
    // One read for each call shows that the address is fetched anew and not kept from the first
    // time.
    EXPECT_EQ(fakenp::count("sl_NetCfgGet"), 3);
}

TEST_F(DeviceSettings, RegistersTheControlServiceAfterRemovingItsOldRecord) {
    ASSERT_EQ(registerService(), 0);
    const auto &s = fakenp::device::state();
    ASSERT_EQ(s.registrations.size(), 1u);
    const fakenp::device::MdnsCall &r = s.registrations[0];
    EXPECT_EQ(r.name, "TOVELIN_TEST._control._udp.local");
    // 12 characters of device name plus the 20 of "._control._udp.local"; the terminator is not
    // counted.
    EXPECT_EQ(r.name_len, 32);
    // The visible text has 54 characters. The explicit 55 takes in the terminating zero, which the
    // library counts in this length, unlike in the name's.
    EXPECT_EQ(r.text, std::string("mac=08:00:28:5A:0B:C1;ver=1.0.0;man=TOVELIN;mod=CC3200", 55));
    EXPECT_EQ(r.text_len, 55);
    EXPECT_EQ(r.port, 4000u);
    EXPECT_EQ(r.ttl, 120u);
    EXPECT_EQ(r.options, 1u);
    ASSERT_EQ(s.unregistrations.size(), 1u);
    EXPECT_EQ(s.unregistrations[0].name, r.name);
    const std::vector<std::string> calls = fakenp::calls();
    EXPECT_EQ(calls.back(), "sl_NetAppMDNSRegisterService");
    // The order matters: unregistering comes directly before registering under the same name, so a
    // swap would remove the record just made.
    EXPECT_EQ(calls[calls.size() - 2], "sl_NetAppMDNSUnRegisterService");

    // The processor's error code must reach the caller unchanged.
    fakenp::device::state().mdns_status = SL_ENOMEM;
    EXPECT_EQ(registerService(), SL_ENOMEM);
}

TEST_F(DeviceSettings, DeviceNameTooLongForTheServiceNameIsRefused) {
    ASSERT_EQ(registerService(), 0);  // the record a refusal must not forget
    const struct {
        const char *name;
        bool accepted;
    } cases[] = {
        {"ABCDEFGHIJKLMNOPQRS", true},              // 19 + 20 suffix = 39 characters
        {"ABCDEFGHIJKLMNOPQRST", false},             // one too many
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdef", false},  // more than the read offers
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the fake recorded, while the library still remembers the name from the
        // previous round.
        fakenp::reset();
        fakenp::device::state().device_name = c.name;
        int status = registerService();
        const auto &s = fakenp::device::state();
        if (c.accepted) {
            EXPECT_EQ(status, 0);
            ASSERT_EQ(s.registrations.size(), 1u);
            EXPECT_EQ(s.registrations[0].name, std::string(c.name) + "._control._udp.local");
            EXPECT_EQ(s.registrations[0].name_len, 39);
        } else {
            EXPECT_EQ(status, MDNS_NAME_TOO_LONG);
            // Negative, so a caller that tests for status < 0 sees the refusal as a failure too.
            EXPECT_LT(status, 0);
            EXPECT_TRUE(s.registrations.empty());
            // The length is checked before the old record is removed, so a refused name leaves the
            // existing service announced.
            EXPECT_TRUE(s.unregistrations.empty());
        }
    }
    // The refused names left the last registered one in place.
    fakenp::reset();
    unregisterMdnsService();
    // This is the 19-character name accepted in the loop. It replaced the build's name, and
    // neither of the two refused names after it did.
    EXPECT_EQ(fakenp::device::state().unregistrations.at(0).name, "ABCDEFGHIJKLMNOPQRS._control._udp.local");
}

TEST_F(DeviceSettings, TextGettersReturnTerminatedTexts) {
    auto &s = fakenp::device::state();
    s.device_name = std::string(40, 'N');  // longer than the buffer
    s.domain_name = "tovelin.example.net";
    s.own_ssid = std::string(32, 'S');     // the longest SSID
    // 40 characters are cut to 34, and the result still ends in a terminator.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(getDeviceName())), std::string(34, 'N'));
    EXPECT_STREQ(reinterpret_cast<char *>(getApDomainName()), "tovelin.example.net");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(getSsidName())), std::string(32, 'S'));

    // A shorter value after a longer one leaves none of the old text.
    s.device_name = "DOOR";
    s.own_ssid = "ap";
    EXPECT_STREQ(reinterpret_cast<char *>(getDeviceName()), "DOOR");
    EXPECT_STREQ(reinterpret_cast<char *>(getSsidName()), "ap");

    // A failed read gives an empty text.
    s.get_status = SL_ERROR_GENERAL;
    EXPECT_STREQ(reinterpret_cast<char *>(getDeviceName()), "");
    EXPECT_STREQ(reinterpret_cast<char *>(getApDomainName()), "");
    EXPECT_STREQ(reinterpret_cast<char *>(getSsidName()), "");
}

TEST_F(DeviceSettings, SettersWriteTheBuildSettings) {
    EXPECT_EQ(setDeviceName(), 0);
    EXPECT_EQ(setApDomainName(), 0);
    EXPECT_EQ(setSsidName(), 0);
    const auto &s = fakenp::device::state();
    // The device name and the domain name travel as options 0 and 1 of the same configuration,
    // while the SSID goes through the WLAN settings. The lengths leave out the terminator.
    ASSERT_EQ(s.net_app_sets.size(), 2u);
    EXPECT_EQ(s.net_app_sets[0].id, SL_NET_APP_DEVICE_CONFIG_ID);
    EXPECT_EQ(s.net_app_sets[0].option, 0);
    EXPECT_EQ(s.net_app_sets[0].len, 12);
    EXPECT_EQ(s.net_app_sets[0].value, "TOVELIN_TEST");
    EXPECT_EQ(s.net_app_sets[1].option, 1);
    EXPECT_EQ(s.net_app_sets[1].value, "tovelin.example.net");
    EXPECT_EQ(s.net_app_sets[1].len, 19);
    ASSERT_EQ(s.wlan_sets.size(), 1u);
    EXPECT_EQ(s.wlan_sets[0].id, SL_WLAN_CFG_AP_ID);
    EXPECT_EQ(s.wlan_sets[0].option, WLAN_AP_OPT_SSID);
    EXPECT_EQ(s.wlan_sets[0].len, 13);
    EXPECT_EQ(s.wlan_sets[0].value, "tovelintest01");
}

TEST_F(DeviceSettings, DateTimeGoesToTheClockWholeAndComesBack) {
    dateTime = SlDateTime_t{};
    EXPECT_EQ(setDeviceTimeDate(), 0);
    dateTime = SlDateTime_t{5, 4, 13, 15, 6, 2024, 0, 0, {0, 0, 0}};
    EXPECT_EQ(setDeviceTimeDate(), 0);
    // Marks the last word of the record. The 44 bytes are eleven 4-byte members, so a copy that
    // stopped after the date or the first reserved words would differ in the comparison below.
    dateTime.reserved[2] = 0xFFFFFFFFu;
    fakenp::device::state().dev_set_status = SL_EINVAL;
    EXPECT_EQ(setDeviceTimeDate(), SL_EINVAL);
    const auto &s = fakenp::device::state();
    ASSERT_EQ(s.dev_sets.size(), 3u);
    for (const auto &c : s.dev_sets) {
        EXPECT_EQ(c.id, SL_DEVICE_GENERAL_CONFIGURATION);
        EXPECT_EQ(c.option, SL_DEVICE_GENERAL_CONFIGURATION_DATE_TIME);
        EXPECT_EQ(c.len, 44);
    }
    EXPECT_EQ(s.dev_sets[2].value, std::string(reinterpret_cast<const char *>(&dateTime), 44));

    // Zeroed first, so the values checked below must come from the read and not from what the test
    // stored earlier.
    dateTime = SlDateTime_t{};
    EXPECT_EQ(getDeviceTimeDate(), 0);
    EXPECT_EQ(s.dev_get_len, 44);
    EXPECT_EQ(dateTime.sl_tm_year, 2024u);
    EXPECT_EQ(dateTime.sl_tm_day, 15u);
    EXPECT_EQ(dateTime.sl_tm_sec, 5u);
}

}  // namespace
