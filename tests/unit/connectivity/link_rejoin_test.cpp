// The rejoin after a lost link: announced by the disconnect event, then asked of the
// processor with a back-off that doubles while the access point stays away.
#include <gtest/gtest.h>

#include <string>

#include "doorbell_settings.h"
#include "fake_netproc/wlan.h"
#include "host_console.h"
#include "host_os.h"
#include "link_rejoin.h"
#include "network_status.h"

namespace {

namespace wlan = fakenp::wlan;

void wlanEvent(const wlan::Event &e) {
    SlWlanEvent_t copy = e.wlan;
    SimpleLinkWlanEventHandler(&copy);
}

void netAppEvent(const wlan::Event &e) {
    SlNetAppEvent_t copy = e.netapp;
    SimpleLinkNetAppEventHandler(&copy);
}

struct Message {
    void *entry;
    void *value;
};

TEST(LinkRejoin, ALostLinkIsAnnouncedAndRejoinedWithADoublingBackOff) {
    fakenp::reset();
    InitializeAppVariables();
    hostconsole::capture(true);
    // Device time a hundred times the wall clock's: the back-off passes in milliseconds,
    // each real millisecond still a fine step of the device's.
    hostos::set_time_scale(0.01);
    ASSERT_TRUE(hostos::run_firmware([] {
        OsiMsgQ_t queue = nullptr;
        ASSERT_EQ(osi_MsgQCreate(&queue, nullptr, sizeof(Message), 1), OSI_OK);
        const Message wake = {reinterpret_cast<void *>(1), reinterpret_cast<void *>(2)};

        // Before the first join nothing is announced or rejoined.
        wlanEvent(wlan::wlan_disconnected(200));
        Message got{};
        EXPECT_NE(osi_MsgQRead(&queue, &got, OSI_NO_WAIT), OSI_OK);
        EXPECT_EQ(RejoinWaitMs(), OSI_WAIT_FOREVER);

        wlanEvent(wlan::wlan_connected(SETTING_AP_SSID));
        netAppEvent(wlan::ip_acquired(0xC0A80105, 0xC0A80101));
        RejoinAfterLinkLoss(&queue, &wake);
        EXPECT_EQ(RejoinWaitMs(), OSI_WAIT_FOREVER) << "joined: nothing to wait for";
        RejoinIfLost();
        EXPECT_EQ(fakenp::count("sl_WlanConnect"), 0);

        // Lost: the event posts the message, the first attempt is due at once.
        wlanEvent(wlan::wlan_disconnected(200));
        ASSERT_EQ(osi_MsgQRead(&queue, &got, OSI_NO_WAIT), OSI_OK);
        EXPECT_EQ(got.entry, wake.entry);
        EXPECT_EQ(got.value, wake.value);
        EXPECT_EQ(RejoinWaitMs(), 1UL);
        RejoinIfLost();
        EXPECT_EQ(fakenp::count("sl_WlanConnect"), 1);
        RejoinIfLost();
        EXPECT_EQ(fakenp::count("sl_WlanConnect"), 1) << "not again before the back-off";

        // Each attempt waits twice as long as the one before, up to the longest.
        unsigned long backoff = SETTING_RETRY_MIN_MS;
        for (int attempt = 2; attempt <= 6; ++attempt) {
            const OsiTime_t wait = RejoinWaitMs();
            EXPECT_LE(wait, backoff);
            EXPECT_GT(wait, backoff / 2) << "attempt " << attempt;
            osi_Sleep(static_cast<unsigned>(wait));
            RejoinIfLost();
            EXPECT_EQ(fakenp::count("sl_WlanConnect"), attempt);
            backoff = backoff * 2 > SETTING_RETRY_MAX_MS ? SETTING_RETRY_MAX_MS : backoff * 2;
        }

        // Back: nothing more, and the next loss starts from the first back-off again.
        wlanEvent(wlan::wlan_connected(SETTING_AP_SSID));
        netAppEvent(wlan::ip_acquired(0xC0A80105, 0xC0A80101));
        RejoinIfLost();
        EXPECT_EQ(RejoinWaitMs(), OSI_WAIT_FOREVER);
        wlanEvent(wlan::wlan_disconnected(200));
        ASSERT_EQ(osi_MsgQRead(&queue, &got, OSI_NO_WAIT), OSI_OK);
        RejoinIfLost();
        EXPECT_EQ(fakenp::count("sl_WlanConnect"), 7);
        EXPECT_LE(RejoinWaitMs(), static_cast<OsiTime_t>(SETTING_RETRY_MIN_MS));
        EXPECT_GT(RejoinWaitMs(), static_cast<OsiTime_t>(SETTING_RETRY_MIN_MS / 2));
    }));
    hostos::set_time_scale(1.0);
    hostconsole::capture(false);
}

}  // namespace
