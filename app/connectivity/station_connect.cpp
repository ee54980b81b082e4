#include "station_connect.h"

#include <string.h>

#include "app_common.h"
#include "console.h"
#include "doorbell_settings.h"
#include "netproc.h"
#include "network_status.h"
#include "link_rejoin.h"
#include "os_layer.h"

namespace {

constexpr _u16 kRoleChangeStopTimeoutMs = 0xFF;
constexpr _u16 kFinalStopTimeoutMs = 200;
constexpr _i16 kAllProfiles = 0xFF;
constexpr _u8 kConnectionPolicy = SL_CONNECTION_POLICY(1, 0, 0, 0, 1);  // auto-connect, auto smart-config
constexpr _u8 kStaHighestTxPower = 0;
constexpr unsigned kRemovedFilterBytes = 8;  // filter ids 0 to 63

static_assert(sizeof(SlVersionFull) == 44, "the processor fills 44 bytes of version");
static_assert(sizeof(_WlanRxFilterOperationCommandBuff_t) == 20, "filter command is 20 bytes");

// The event callbacks run in other contexts and change g_ulStatus; each turn yields the
// CPU so they get to run, and re-reads the word.
void waitUntilSet(unsigned long mask) {
    // Every bit of the mask is required: with mask 0xA, a word of 0x2 (joined, no address yet)
    // keeps the loop going.
    while ((g_ulStatus & mask) != mask) {
        osi_TaskYield();
    }
}

void waitUntilClear(unsigned long mask) {
    while ((g_ulStatus & mask) != 0UL) {
        osi_TaskYield();
    }
}

}  // namespace

long ConfigureSimpleLinkToDefaultState(void) {
    SlVersionFull ver;
    _WlanRxFilterOperationCommandBuff_t RxFilterIdMask;
    _u8 ucVal = 1;
    _u8 ucConfigLen = 0;
    _u8 ucConfigOpt = 0;
    _u8 ucPower = 0;
    long lRetVal = -1;
    long lMode = -1;

    memset(&ver, 0, sizeof ver);
    memset(&RxFilterIdMask, 0, sizeof RxFilterIdMask);

    lMode = sl_Start(NULL, NULL, NULL);
    // The macro evaluates its argument up to three times, so give it a stored result and not the
    // driver call itself.
    ASSERT_ON_ERROR(lMode);

    if (lMode != ROLE_STA) {
        // In the access-point role the processor reports its own address first.
        if (lMode == ROLE_AP) {
            waitUntilSet(STATUS_IP_ACQUIRED);
        }

        lRetVal = sl_WlanSetMode(ROLE_STA);
        ASSERT_ON_ERROR(lRetVal);

        // The new role takes effect at the next start, so the processor is stopped and started
        // again before its role is checked.
        lRetVal = sl_Stop(kRoleChangeStopTimeoutMs);
        ASSERT_ON_ERROR(lRetVal);

        lRetVal = sl_Start(NULL, NULL, NULL);
        ASSERT_ON_ERROR(lRetVal);

        // The caller prints the line for this one.
        if (lRetVal != ROLE_STA) {
            return DEVICE_NOT_IN_STATION_MODE;
        }
    }

    ucConfigOpt = SL_DEVICE_GENERAL_VERSION;
    ucConfigLen = sizeof ver;
    lRetVal = sl_DevGet(SL_DEVICE_GENERAL_CONFIGURATION, &ucConfigOpt, &ucConfigLen,
                        reinterpret_cast<_u8 *>(&ver));
    ASSERT_ON_ERROR(lRetVal);

    Report("Host Driver Version: %s\n\r", SL_DRIVER_VERSION);
    Report("Build Version %d.%d.%d.%d.31.%d.%d.%d.%d.%d.%d.%d.%d\n\r",
           static_cast<int>(ver.NwpVersion[0]), static_cast<int>(ver.NwpVersion[1]),
           static_cast<int>(ver.NwpVersion[2]), static_cast<int>(ver.NwpVersion[3]),
           static_cast<int>(ver.ChipFwAndPhyVersion.FwVersion[0]),
           static_cast<int>(ver.ChipFwAndPhyVersion.FwVersion[1]),
           static_cast<int>(ver.ChipFwAndPhyVersion.FwVersion[2]),
           static_cast<int>(ver.ChipFwAndPhyVersion.FwVersion[3]),
           static_cast<int>(ver.ChipFwAndPhyVersion.PhyVersion[0]),
           static_cast<int>(ver.ChipFwAndPhyVersion.PhyVersion[1]),
           static_cast<int>(ver.ChipFwAndPhyVersion.PhyVersion[2]),
           static_cast<int>(ver.ChipFwAndPhyVersion.PhyVersion[3]));

    lRetVal = sl_WlanPolicySet(SL_POLICY_CONNECTION, kConnectionPolicy, NULL, 0);
    ASSERT_ON_ERROR(lRetVal);

    lRetVal = sl_WlanProfileDel(kAllProfiles);
    ASSERT_ON_ERROR(lRetVal);

    // Non-zero means nothing to disconnect: no event follows, and it is no error.
    lRetVal = sl_WlanDisconnect();
    // The disconnect callback clears this bit. Waiting for it lets the old link end before the
    // settings below are changed.
    if (lRetVal == 0) {
        waitUntilClear(STATUS_CONNECTED);
    }

    ucVal = 1;
    lRetVal = sl_NetCfgSet(SL_IPV4_STA_P2P_CL_DHCP_ENABLE, 1, 1, &ucVal);
    ASSERT_ON_ERROR(lRetVal);

    ucConfigOpt = SL_SCAN_POLICY(0);
    lRetVal = sl_WlanPolicySet(SL_POLICY_SCAN, ucConfigOpt, NULL, 0);
    ASSERT_ON_ERROR(lRetVal);

    ucPower = kStaHighestTxPower;
    lRetVal = sl_WlanSet(SL_WLAN_CFG_GENERAL_PARAM_ID, WLAN_GENERAL_PARAM_OPT_STA_TX_POWER, 1, &ucPower);
    ASSERT_ON_ERROR(lRetVal);

    lRetVal = sl_WlanPolicySet(SL_POLICY_PM, SL_NORMAL_POLICY, NULL, 0);
    ASSERT_ON_ERROR(lRetVal);

    lRetVal = sl_NetAppMDNSUnRegisterService(NULL, 0);
    ASSERT_ON_ERROR(lRetVal);

    // Eight bytes of 0xFF select 8 x 8 = 64 filter ids; the rest of the command stays zero from
    // the memset at the top.
    memset(RxFilterIdMask.FilterIdMask, 0xFF, kRemovedFilterBytes);
    lRetVal = sl_WlanRxFilterSet(SL_REMOVE_RX_FILTER, reinterpret_cast<const _u8 *>(&RxFilterIdMask),
                                 sizeof RxFilterIdMask);
    ASSERT_ON_ERROR(lRetVal);

    lRetVal = sl_Stop(kFinalStopTimeoutMs);
    ASSERT_ON_ERROR(lRetVal);

    // The access-point path above can leave the address bit set. Left there, it would let the wait
    // in WlanConnect end on the join alone, before the station has an address.
    InitializeAppVariables();

    return 0;
}

long WlanConnect(void) {
    const long lRetVal = RequestJoin();
    ASSERT_ON_ERROR(lRetVal);

    // An access point away at power-up (or at a reset) may come back at any time, and
    // the processor does not join it by itself: the join is asked for again, with the
    // rejoin's back-off, until it is made.
    constexpr unsigned long kJoined = STATUS_CONNECTED | STATUS_IP_ACQUIRED;
    OsiTime_t backoff = RejoinFirstBackoffMs();
    OsiTime_t due = osi_GetTickCount() + backoff;
    while ((g_ulStatus & kJoined) != kJoined) {
        if (static_cast<long>(osi_GetTickCount() - due) >= 0) {
            // Refused (already joining, say) or not: the next request after the back-off.
            (void)RequestJoin();
            backoff = NextRejoinBackoffMs(backoff);
            due = osi_GetTickCount() + backoff;
        }
        osi_TaskYield();
    }

    return 0;
}

long ConnectToAP(void) {
    long lRetVal = -1;

    lRetVal = ConfigureSimpleLinkToDefaultState();
    if (lRetVal < 0) {
        // Any other failure has printed its error line already.
        if (lRetVal == DEVICE_NOT_IN_STATION_MODE) {
            Report("Failed to configure the device in its default state, Error-code: %d\n\r",
                   static_cast<int>(DEVICE_NOT_IN_STATION_MODE));
        }
        return -1;
    }

    Report("Device is configured in default state \n\r");

    lRetVal = sl_Start(NULL, NULL, NULL);
    // A start in another role counts as a failure too, although its value is not negative. The
    // line and the result carry the fixed code -2001 instead of the value sl_Start returned.
    if (lRetVal < 0 || lRetVal != ROLE_STA) {
        ERR_PRINT(DEVICE_START_FAILED);
        return DEVICE_START_FAILED;
    }

    Report("Device started as STATION \n\r");

    lRetVal = WlanConnect();
    if (lRetVal < 0) {
        // WlanConnect has already printed its error line, so the status is just passed up.
        return lRetVal;
    }

    Report("Connected to the AP: %s\r\n", SETTING_AP_SSID);

    return 0;
}
