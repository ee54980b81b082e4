#include "link_rejoin.h"

#include <string.h>

#include "doorbell_settings.h"
#include "netproc.h"
#include "network_status.h"

namespace {

constexpr OsiTime_t kRejoinFirstMs = SETTING_RETRY_MIN_MS;
constexpr OsiTime_t kRejoinLongestMs = SETTING_RETRY_MAX_MS;

// Where a lost link is announced, once the first join is done.
OsiMsgQ_t *s_pRejoinQueue = NULL;
const void *s_pRejoinMessage = NULL;
// The next rejoin attempt is due at this tick; the back-off after it.
OsiTime_t s_rejoinDue = 0;
OsiTime_t s_rejoinBackoff = kRejoinFirstMs;

bool linkUp() { return (g_ulStatus & (STATUS_CONNECTED | STATUS_IP_ACQUIRED)) == (STATUS_CONNECTED | STATUS_IP_ACQUIRED); }

}  // namespace

long RequestJoin(void) {
    SlSecParams_t secParams;
    // The driver takes a writable key; keep the setting itself read-only.
    _i8 acKey[] = SETTING_AP_PASSPHRASE;
    memset(&secParams, 0, sizeof secParams);
    secParams.Key = acKey;
    secParams.KeyLen = static_cast<_u8>(strlen(SETTING_AP_PASSPHRASE));
    secParams.Type = static_cast<_u8>(SETTING_AP_SECURITY);
    return sl_WlanConnect(reinterpret_cast<const _i8 *>(SETTING_AP_SSID),
                          static_cast<_i16>(strlen(SETTING_AP_SSID)), NULL, &secParams, NULL);
}

void RejoinAfterLinkLoss(OsiMsgQ_t *queue, const void *message) {
    s_pRejoinMessage = message;
    s_pRejoinQueue = queue;
    s_rejoinBackoff = kRejoinFirstMs;
    s_rejoinDue = osi_GetTickCount();
}

void AnnounceLinkLoss(void) {
    if (s_pRejoinQueue != NULL) {
        // A full queue holds a press, whose run rejoins first anyway.
        (void)osi_MsgQWrite(s_pRejoinQueue, const_cast<void *>(s_pRejoinMessage), OSI_NO_WAIT);
    }
}

void RejoinIfLost(void) {
    if (s_pRejoinQueue == NULL) return;
    if (linkUp()) {
        s_rejoinBackoff = kRejoinFirstMs;
        s_rejoinDue = osi_GetTickCount();
        return;
    }
    const OsiTime_t now = osi_GetTickCount();
    if (static_cast<long>(now - s_rejoinDue) < 0) return;
    // Refused (already joining, say) or not: the next attempt comes after the back-off.
    (void)RequestJoin();
    s_rejoinDue = now + s_rejoinBackoff;
    s_rejoinBackoff = NextRejoinBackoffMs(s_rejoinBackoff);
}

OsiTime_t RejoinFirstBackoffMs(void) { return kRejoinFirstMs; }

OsiTime_t NextRejoinBackoffMs(OsiTime_t backoff) {
    return backoff > kRejoinLongestMs / 2 ? kRejoinLongestMs : backoff * 2;
}

OsiTime_t RejoinWaitMs(void) {
    if (s_pRejoinQueue == NULL || linkUp()) return OSI_WAIT_FOREVER;
    const long left = static_cast<long>(s_rejoinDue - osi_GetTickCount());
    return left > 0 ? static_cast<OsiTime_t>(left) : 1;
}

