#include "doorbell.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "app_common.h"
#include "buttons.h"
#include "console.h"
#include "doorbell_settings.h"
#include "gateway_connection.h"
#include "http_client.h"
#include "link_rejoin.h"
#include "netproc.h"
#include "network_status.h"
#include "sms_submit.h"
#include "sntp.h"
#include "station_connect.h"
#include "token_request.h"
#include "watchdog.h"

namespace {
// Queued by the disconnect event, so that an idle handler task starts rejoining at once.
const tPushButtonMsg kRejoinMsg = {RejoinAccessPoint, NULL};

constexpr unsigned long kWatchdogBoundMs = static_cast<unsigned long>(SETTING_WATCHDOG_S) * 1000UL;
static_assert(kWatchdogBoundMs > SETTING_RETRY_MAX_MS && SETTING_WATCHDOG_S > SETTING_RESPONSE_DEADLINE_S + 20,
              "the watchdog must outlast the longest wait of a healthy run");

// The press under way, in the memory a warm reset keeps, so that a run the watchdog
// cut short is delivered after the boot, with the same key. A power cut loses it.
struct KeptPress {
    uint32_t magic;
    uint32_t pending;   // a run was under way
    uint32_t clockSet;  // the device clock was set from NTP since power-up
    char key[sizeof(g_acSmsKey)];
    uint32_t check;
};
constexpr uint32_t kKeptMagic = 0x4B505231UL;

uint32_t keptCheck(const KeptPress &k) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(&k);
    uint32_t h = 0x811C9DC5UL;  // FNV-1a over everything before the check
    for (size_t i = 0; i < offsetof(KeptPress, check); ++i) {
        h = (h ^ p[i]) * 0x01000193UL;
    }
    return h;
}

// The record as the retained memory holds it; all zero when it holds none (a power-up).
KeptPress readKept() {
    KeptPress k = {};
    size_t len = 0;
    const void *memory = Board_RetainedMemory(&len);
    if (memory != NULL && len >= sizeof(k)) {
        memcpy(&k, memory, sizeof(k));
    }
    if (k.magic != kKeptMagic || k.check != keptCheck(k) || k.key[sizeof(k.key) - 1] != '\0') {
        KeptPress none = {};
        return none;
    }
    return k;
}

void writeKept(KeptPress k) {
    size_t len = 0;
    void *memory = Board_RetainedMemory(&len);
    if (memory == NULL || len < sizeof(k)) return;
    k.magic = kKeptMagic;
    k.check = keptCheck(k);
    memcpy(memory, &k, sizeof(k));
}

// Marks the run that resumes the press a reset cut short.
int s_resumed;
// The device clock has been set from an NTP reply since power-up (a warm reset keeps it).
bool s_clockSet = false;
}  // namespace

extern "C" void SmsDoorBell(void *pvParameters) {
    (void)pvParameters;

    InitializeAppVariables();

    if (ConnectToAP() < 0) {
        // Without the network there is nothing to do until reset, and the buttons stay
        // unarmed. Each turn is a platform call so higher priorities still get the CPU.
        for (;;) {
            osi_TaskYield();
        }
    }

    // From now on a lost link is rejoined by the button-handler task.
    RejoinAfterLinkLoss(&g_PBQueue, &kRejoinMsg);
    Watchdog_Start(kWatchdogBoundMs);

    // A press that a reset cut short goes out first, before any new one can queue.
    // Written back first (a power-up's garbage becomes an empty record): the resumed run,
    // which outranks this task, updates it as soon as it is queued.
    const KeptPress kept = readKept();
    writeKept(kept);
    s_clockSet = kept.clockSet != 0U;
    if (kept.pending != 0U) {
        Report("Press from before the reset, delivering it.\n\r");
        tPushButtonMsg sMsg;
        sMsg.pEntry = PushButtonSmsSend;
        sMsg.pValue = &s_resumed;
        (void)osi_MsgQWrite(&g_PBQueue, &sMsg, OSI_NO_WAIT);
    }

    Button_IF_Init(SendSmsInterruptHandler, SendSmsInterruptHandler);
}

extern "C" void RejoinAccessPoint(void *pValue) {
    (void)pValue;
    RejoinIfLost();
}

extern "C" void SendSmsInterruptHandler(void) {
    tPushButtonMsg sMsg;
    sMsg.pEntry = PushButtonSmsSend;
    sMsg.pValue = NULL;
    // Interrupt context: never wait. A full queue already holds a run, which rings for
    // this press too; the board reports the press as not taken.
    if (osi_MsgQWrite(&g_PBQueue, &sMsg, OSI_NO_WAIT) != OSI_OK) {
        Button_IF_PressNotTaken();
    }
}

extern "C" void PushButtonHandler(void *pvParameters) {
    (void)pvParameters;
    tPushButtonMsg sMsg;

    for (;;) {
        // Waiting for a press has no bound; a run has, from its first feed.
        Watchdog_Rest();
        // While the link is away the wait is bounded by the next rejoin attempt.
        if (osi_MsgQRead(&g_PBQueue, &sMsg, RejoinWaitMs()) != OSI_OK) {
            RejoinIfLost();
            continue;
        }
        sMsg.pEntry(sMsg.pValue);
    }
}

namespace {

constexpr OsiTime_t kWindowMs = static_cast<OsiTime_t>(SETTING_DELIVERY_WINDOW_S) * 1000UL;
constexpr unsigned long kBackoffMinMs = SETTING_RETRY_MIN_MS;
constexpr unsigned long kBackoffMaxMs = SETTING_RETRY_MAX_MS;
static_assert(kBackoffMinMs > 0 && kBackoffMinMs <= kBackoffMaxMs);

// With the clock set since power-up, a time step that fails this often in a row lets the
// run go on with the device clock: a set clock is good enough for an SMS.
constexpr unsigned kTimeTriesWithClock = 3;

// Presses since power-up, part of each press's key.
uint32_t s_pressCount = 0;
// Jitter source (xorshift32); never zero.
uint32_t s_random = 0x9E3779B9UL;

uint32_t nextRandom() {
    uint32_t x = s_random;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s_random = x;
    return x;
}

OsiTime_t sinceStart(OsiTime_t start) { return osi_GetTickCount() - start; }

// The connection step and its line on failure.
long connectStep(HTTPCli_Handle httpClient) {
    const long lRetVal = ConnectToHTTPServer(httpClient);
    if (lRetVal < 0) {
        Report("ConnectHTTPServer Failed.\n\r");
    }
    return lRetVal;
}

// Step 2: the time, tried until the window ends. False when the press is given up.
bool timeStep(OsiTime_t start) {
    unsigned failed = 0;
    for (;;) {
        Watchdog_Feed();
        RejoinIfLost();
        if (GetCurrentTime() >= 0) {
            break;
        }
        ++failed;
        if (s_clockSet && failed >= kTimeTriesWithClock) {
            Report("No time from SNTP server, going on with the device clock.\n\r");
            return true;
        }
        if (sinceStart(start) + DOORBELL_TIME_RETRY_PAUSE_MS >= kWindowMs) {
            Report("No time from SNTP server within %u s, press given up.\n\r",
                   static_cast<unsigned>(SETTING_DELIVERY_WINDOW_S));
            return false;
        }
        Report("Failed to get time from SNTP server. Retrying.\n\r");
        osi_Sleep(DOORBELL_TIME_RETRY_PAUSE_MS);
    }
    if (!s_clockSet) {
        s_clockSet = true;
        KeptPress kept = readKept();
        kept.clockSet = 1;
        writeKept(kept);
    }
    return true;
}

// The press's key for its SMS, the same on every try: the device clock, the fraction of a
// second of the last time reply, the time since power-up, the press count and the
// device's address, so that presses of one boot differ, and so do those of two boots
// (a press after a power cut may come at the same second and uptime as the one before
// it: the gateway would take it for that press's repeat) or of two bells.
void makePressKey() {
    SlDateTime_t now = {};
    _u8 option = SL_DEVICE_GENERAL_CONFIGURATION_DATE_TIME;
    _u8 len = sizeof(now);
    (void)sl_DevGet(SL_DEVICE_GENERAL_CONFIGURATION, &option, &len, reinterpret_cast<_u8 *>(&now));
    // And the device's own address, so that two bells pressed in the same second differ.
    _u8 mac[6] = {};
    _u8 macLen = sizeof(mac);
    (void)sl_NetCfgGet(SL_MAC_ADDRESS_GET, nullptr, &macLen, mac);
    const uint32_t mixed[] = {now.sl_tm_year, now.sl_tm_mon, now.sl_tm_day, now.sl_tm_hour, now.sl_tm_min,
                              now.sl_tm_sec, g_ulSntpTransmitFraction,
                              static_cast<uint32_t>(osi_GetTickCount()), ++s_pressCount,
                              (static_cast<uint32_t>(mac[0]) << 24) | (static_cast<uint32_t>(mac[1]) << 16) |
                                  (static_cast<uint32_t>(mac[2]) << 8) | mac[3],
                              (static_cast<uint32_t>(mac[4]) << 8) | mac[5]};
    uint64_t hash = 0xCBF29CE484222325ULL;  // FNV-1a
    for (uint32_t word : mixed) {
        for (unsigned i = 0; i < 4; ++i) {
            hash ^= (word >> (8 * i)) & 0xFFU;
            hash *= 0x100000001B3ULL;
        }
    }
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned i = 0; i < sizeof(g_acSmsKey) - 1; ++i) {
        g_acSmsKey[i] = kHex[(hash >> (60 - 4 * i)) & 0xFU];
    }
    g_acSmsKey[sizeof(g_acSmsKey) - 1] = '\0';
    s_random ^= static_cast<uint32_t>(hash);
    if (s_random == 0) {
        s_random = 0x9E3779B9UL;  // xorshift never leaves zero
    }
}

// One try of the gateway conversation: connection, the token when the press has none
// yet (or asks for a fresh one), the SMS, clean-up. The verdict of the try.
SmsTryVerdict smsTry(bool *needToken) {
    HTTPCli_Struct httpClient;
    long connect = connectStep(&httpClient);

    // A failed lookup returns before the client object is constructed; nothing may
    // touch it then. Any other failure leaves it constructed, and the later steps fail
    // on it with their own lines.
    if (connect == GET_HOST_IP_FAILED) {
        return JudgeSmsTry(connect, false, 0);
    }
    if (*needToken) {
        Watchdog_Feed();
        if (HTTPGetMethod(&httpClient) < 0) {
            Report("HTTP GET failed.\n\r");
        } else {
            *needToken = false;
        }
    }

    // A gateway that closes after its token answer (or whose answer could not be
    // read to its end) gets a fresh connection for the SMS; one that was never
    // connected keeps failing on its own lines.
    if (HTTPCli_isConnected(&httpClient) && !HTTPCli_canSendAgain(&httpClient)) {
        cleanUp(&httpClient);
        connect = connectStep(&httpClient);
        if (connect == GET_HOST_IP_FAILED) {
            return JudgeSmsTry(connect, false, 0);
        }
    }

    Watchdog_Feed();
    if (HTTPPostMethod(&httpClient) < 0) {
        Report("HTTP POST failed.\n\r");
    }
    cleanUp(&httpClient);
    return JudgeSmsTry(connect, connect < 0 && GatewayPeerRefused(), g_smsAnswer.status);
}

bool linkUp() { return IS_CONNECTED(g_ulStatus) && IS_IP_ACQUIRED(g_ulStatus); }

// The back-off before the next SMS try, in slices: a try that failed with the link away
// comes again as soon as the link is back, and the rejoin goes on meanwhile. It ends by
// the tick count, not by the slices' sum: a sleep may last longer than asked (a whole
// tick at least), and a slice's overshoot would add up to many times the back-off.
void waitForNextTry(unsigned long waitMs) {
    constexpr unsigned long kSliceMs = 100;
    const bool linkWasDown = !linkUp();
    const OsiTime_t begin = osi_GetTickCount();
    for (;;) {
        const OsiTime_t waited = sinceStart(begin);
        if (waited >= waitMs) {
            return;
        }
        const unsigned long rest = waitMs - waited;
        osi_Sleep(static_cast<unsigned int>(rest < kSliceMs ? rest : kSliceMs));
        if (linkWasDown && linkUp()) {
            return;
        }
        RejoinIfLost();
    }
}

// Steps 3 to 6, tried again within the window while the failure may pass.
void deliverSms(OsiTime_t start, bool resumed) {
    bool needToken = true;
    bool freshTokenTaken = false;
    unsigned retry = 0;
    // A press resumed after a reset keeps its key: its SMS may have gone out already.
    KeptPress kept = readKept();
    if (resumed && kept.key[0] != '\0') {
        memcpy(g_acSmsKey, kept.key, sizeof(g_acSmsKey));
    } else {
        makePressKey();
        memcpy(kept.key, g_acSmsKey, sizeof(kept.key));
        writeKept(kept);
    }

    for (;;) {
        Watchdog_Feed();
        RejoinIfLost();
        // A try that fails before its SMS goes out leaves no answer of this try behind.
        g_smsAnswer = SmsAnswer{};
        g_smsAnswer.status = -1;
        const SmsTryVerdict verdict = smsTry(&needToken);
        unsigned long waitMs = 0;
        bool waitAsked = false;
        switch (verdict) {
        case SMS_TRY_DELIVERED:
            return;
        case SMS_TRY_PEER_REFUSED:
            Report("Gateway not trusted, SMS not tried again.\n\r");
            return;
        case SMS_TRY_FRESH_TOKEN:
            if (!freshTokenTaken) {
                freshTokenTaken = true;
                needToken = true;
                Report("SMS refused as unauthorised, trying again with a fresh token.\n\r");
                break;
            }
            [[fallthrough]];
        case SMS_TRY_REFUSED:
            Report("SMS refused by the gateway, not tried again.\n\r");
            return;
        case SMS_TRY_AGAIN:
            if (g_smsAnswer.retryAfterGiven) {
                // The gateway's own wait, and a little more so that devices told the same
                // moment do not come back together.
                waitAsked = true;
                waitMs = g_smsAnswer.retryAfterSec >= SETTING_DELIVERY_WINDOW_S
                             ? kWindowMs
                             : g_smsAnswer.retryAfterSec * 1000UL + nextRandom() % (kBackoffMinMs / 2 + 1);
            } else {
                waitMs = RetryBackoffMs(retry++, nextRandom());
            }
            break;
        }

        const OsiTime_t used = sinceStart(start);
        const OsiTime_t left = used < kWindowMs ? kWindowMs - used : 0;
        // A wait the gateway asked for that passes the window's end cannot be shortened;
        // a back-off can, for one last try at the end.
        if (left == 0 || (waitAsked && waitMs >= left)) {
            Report("SMS not delivered within %u s, given up.\n\r", static_cast<unsigned>(SETTING_DELIVERY_WINDOW_S));
            return;
        }
        if (waitMs > left) {
            waitMs = left;
        }
        if (verdict == SMS_TRY_AGAIN) {
            Report("SMS not delivered, trying again in %lu ms\n\r", waitMs);
        }
        // No back-off is as long as the watchdog's bound.
        Watchdog_Feed();
        waitForNextTry(waitMs);
    }
}

}  // namespace

SmsTryVerdict JudgeSmsTry(long connectStatus, bool peerRefused, long smsStatus) {
    if (connectStatus == GET_HOST_IP_FAILED) return SMS_TRY_AGAIN;
    if (connectStatus < 0 && peerRefused) return SMS_TRY_PEER_REFUSED;
    if (smsStatus <= 0) return SMS_TRY_AGAIN;
    if (smsStatus >= 200 && smsStatus <= 299) return SMS_TRY_DELIVERED;
    switch (smsStatus) {
    case 401:
        return SMS_TRY_FRESH_TOKEN;
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
        return SMS_TRY_AGAIN;
    default:
        return SMS_TRY_REFUSED;
    }
}

unsigned long RetryBackoffMs(unsigned retry, unsigned long random) {
    unsigned long base = kBackoffMinMs;
    for (unsigned i = 0; i < retry && base < kBackoffMaxMs; ++i) {
        base = base > kBackoffMaxMs / 2 ? kBackoffMaxMs : base * 2;
    }
    if (base > kBackoffMaxMs) base = kBackoffMaxMs;
    const unsigned long half = base / 2;
    return base - half + random % (half + 1);
}

extern "C" void PushButtonSmsSend(void *pValue) {
    const bool resumed = pValue == &s_resumed;
    Watchdog_Feed();

    Report("\n\r");
    Report("******** Button Pressed Start ********\n\r");

    // Until it ends, the run is the one a reset would resume.
    KeptPress kept = readKept();
    if (!resumed) {
        kept.key[0] = '\0';
    }
    kept.pending = 1;
    writeKept(kept);

    const OsiTime_t start = osi_GetTickCount();
    if (timeStep(start)) {
        deliverSms(start, resumed);
    }

    kept = readKept();
    kept.pending = 0;
    writeKept(kept);

    Button_IF_EnableInterrupt(kBoardButtonMask);

    Report("\n\r");
    Report("******** Button Pressed End ********\n\r");
}
