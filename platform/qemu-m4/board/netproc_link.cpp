// The network processor's driver on the QEMU machine: every sl_* call travels as a
// call frame over UART1 (or, with --link ethernet, in Ethernet frames: link_ethernet.cpp;
// the frames are the same, only their carrier differs) to the host's bridge (the emulated processor) and blocks its
// task, the CPU free, until the answer with its sequence number comes or the call's
// bound passes. Events come as event frames and are handed, one at a time, to the
// spawn task, which runs the firmware's callbacks. The caller's buffers are filled
// only from an answer whose frame passed its CRC and whose outputs fit what the
// caller offered; anything else fails the call with a driver status:
//   no answer within the bound: SL_ETIMEDOUT; the bridge restarted meanwhile:
//   SL_ECONNRESET; an answer that does not parse or does not fit: SL_ERROR_GENERAL.
// One call is on the link at a time; other callers wait for it.
//
// A processor that restarts (the bridge's Reset frame) has lost what the firmware set
// up in it at boot: it is neither started nor joined, and its sockets are gone. The
// call in flight fails with SL_ECONNRESET; before the next call the driver starts the
// new processor again and, if the firmware had joined an access point, joins it with
// the same arguments (waiting a bounded time for its address), so the firmware's
// next steps meet the processor it configured. Settings the processor keeps in its
// own storage (policies, DHCP, the clock) are its to keep. Sockets are not restored:
// the steps that had one open fail on it and the next run opens new ones.
#include <string.h>

#include "cortex_m4.h"
#include "link_args.h"
#include "link_calls.h"
#include "link_ethernet.h"
#include "link_frame.h"
#include "netproc.h"
#include "qemu_port.h"

using netlink::Blob;
using netlink::FrameType;
using netlink::Op;
using netlink::Reader;
using netlink::Writer;

namespace {

constexpr unsigned kEventSlots = 4;
constexpr size_t kEventMax = 96;

struct EventSlot {
    bool used;
    uint8_t kind;
    uint8_t bytes[kEventMax];
};

QportSem g_callLock = QPORT_SEM_INIT(1);
QportSem g_answered = QPORT_SEM_INIT(0);
uint8_t g_args[netlink::kLinkPayloadMax];
uint8_t g_tx[netlink::kLinkFrameMax];
uint8_t g_answer[netlink::kLinkPayloadMax];
size_t g_answerLen = 0;
uint8_t g_seq = 0;
volatile bool g_waiting = false;
volatile uint8_t g_waitingSeq = 0;
volatile bool g_peerReset = false;
// The processor greets each new connection with a reset frame before anything else it
// sends. QEMU hands the guest those bytes only once UART1 is open, so the greeting of the
// processor the image boots with can come while the first call is already out: it
// announces nothing that call could have lost. Once an answer came, the greeting is
// behind, and every reset after it is a processor that restarted.
bool g_answerSeen = false;  // the receive interrupt's alone
netlink::FrameDecoder g_rx;  // the receive interrupt's alone
EventSlot g_events[kEventSlots];
uint32_t g_eventsDropped = 0;
uint32_t g_staleAnswers = 0;

// What a restarted processor needs again: whether the firmware had started it, and the
// arguments of the join it last made (not kept when they do not fit).
constexpr size_t kJoinArgsMax = 160;
constexpr uint32_t kRestoreJoinMs = 10000;
bool g_started = false;
uint8_t g_joinArgs[kJoinArgsMax];
size_t g_joinArgsLen = 0;
volatile bool g_restorePending = false;  // set by a reset frame, for the next call
bool g_needStart = false;                 // what of the restoring is still to do
bool g_needJoin = false;
volatile bool g_addressSeen = false;

// Calls that may have taken a socket on the processor and whose answer the image never
// had (lost, damaged, cut short): before the next call each is abandoned, so that the
// processor gives back what it took; one whose abandoning fails on the link is tried
// again before the call after. A restarted processor has none of them.
constexpr unsigned kAbandonMax = 8;
uint8_t g_abandon[kAbandonMax];
unsigned g_abandonCount = 0;
uint8_t g_lastSeq = 0;  // the sequence number of the last call sent

// The receive interrupt's: when the last byte came, for a frame that stopped coming.
volatile uint32_t g_lastRx = 0;

// On the Ethernet carrier the image cannot see whether its peer is there: QEMU connects
// its stream back-end while the guest already runs and drops the frames sent before.
// Before the first call the image's reset frame goes out again until a frame of the
// processor came (the bridge answers each reset on this carrier with its own), at most
// kCarrierWaitMs; then the calls go as they would (a call lost still ends at its bound).
constexpr uint32_t kCarrierWaitMs = 10000;
constexpr uint32_t kCarrierRetryMs = 20;
volatile bool g_heard = false;  // set by the receive interrupt: a frame came
bool g_carrierChecked = true;   // false until the Ethernet carrier's peer was heard
// A frame under way on a line quiet this long is given up (frames are sent whole, in
// well under this), and what it held is searched for the frames behind it.
constexpr uint32_t kFrameGapMs = 100;

// The link's figures, for the host channel's "link" line.
struct LinkFigures {
    uint32_t calls;
    uint32_t bytesOut;     // call frames, whole
    uint32_t bytesIn;      // answer and event frames, whole
    uint32_t resets;       // Reset frames of a restarted processor
    uint32_t restores;     // processors started (and joined) again
    uint32_t restoreFailures;
    uint64_t sendUs;       // writing call frames to the UART
    uint64_t waitUs;       // from a call's first byte out to its answer taken
};
LinkFigures g_figures{};

constexpr uint32_t kTxStallMs = 200;

// A transmitter that stays full (no peer on the line) is given up on: the frame is
// cut, which the peer drops, and the call ends at its bound.
void sendUart(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        uint32_t since = qport_ticks();
        while ((UART_STATE(UART1_BASE_ADDR) & UART_STATE_TX_FULL) != 0) {
            if (qport_ticks() - since > kTxStallMs) return;
        }
        UART_DATA(UART1_BASE_ADDR) = p[i];
    }
}

void sendEthernet(const uint8_t *p, size_t n) { linkether::send(p, n, kTxStallMs); }

// The link's carrier, chosen once at boot (linkBoot): what writes the call frames. The
// bytes that come back go to takeBytes() from the carrier's receive interrupt.
void (*g_sendBytes)(const uint8_t *p, size_t n) = sendUart;

void sendFrame(FrameType type, uint8_t seq, const uint8_t *payload, size_t len) {
    size_t n = netlink::encode_frame(type, seq, payload, len, g_tx, sizeof g_tx);
    g_sendBytes(g_tx, n);
    g_figures.bytesOut += static_cast<uint32_t>(n);
}

// The event's record is copied out of the slot before its callback sees it.
template <typename Event>
void dispatch(const EventSlot &slot, void (*callback)(Event *)) {
    Event ev;
    memcpy(&ev, slot.bytes, sizeof ev);
    callback(&ev);
}

void deliver(void *arg) {
    auto *slot = static_cast<EventSlot *>(arg);
    switch (static_cast<netlink::EventKind>(slot->kind)) {
        case netlink::EventKind::Wlan: dispatch(*slot, SimpleLinkWlanEventHandler); break;
        case netlink::EventKind::NetApp: dispatch(*slot, SimpleLinkNetAppEventHandler); break;
        case netlink::EventKind::Sock: dispatch(*slot, SimpleLinkSockEventHandler); break;
        case netlink::EventKind::General: dispatch(*slot, SimpleLinkGeneralEventHandler); break;
    }
    QportCritical c;
    slot->used = false;
}

size_t eventSize(uint8_t kind) {
    switch (static_cast<netlink::EventKind>(kind)) {
        case netlink::EventKind::Wlan: return sizeof(SlWlanEvent_t);
        case netlink::EventKind::NetApp: return sizeof(SlNetAppEvent_t);
        case netlink::EventKind::Sock: return sizeof(SlSockEvent_t);
        case netlink::EventKind::General: return sizeof(SlDeviceEvent_t);
    }
    return 0;
}
static_assert(sizeof(SlWlanEvent_t) <= kEventMax && sizeof(SlNetAppEvent_t) <= kEventMax &&
                  sizeof(SlSockEvent_t) <= kEventMax && sizeof(SlDeviceEvent_t) <= kEventMax,
              "every event record fits a slot");

void takeFrame() {
    const uint8_t *p = g_rx.payload();
    size_t len = g_rx.length();
    g_heard = true;
    g_figures.bytesIn += static_cast<uint32_t>(netlink::kLinkHeader + len + netlink::kLinkTrailer);
    switch (g_rx.type()) {
        case FrameType::Answer:
        case FrameType::ShortAnswer:
            g_answerSeen = true;
            if (g_waiting && g_rx.seq() == g_waitingSeq) {
                // A short answer that does not widen is left without a result: the call
                // fails as for any answer that does not parse.
                if (g_rx.type() == FrameType::ShortAnswer) {
                    g_answerLen = netlink::widen_answer(p, len, g_answer, sizeof g_answer);
                } else {
                    memcpy(g_answer, p, len);
                    g_answerLen = len;
                }
                g_waiting = false;
                qport_sem_give(&g_answered);
            } else {
                ++g_staleAnswers;  // of a call that gave up already
            }
            break;
        case FrameType::Event: {
            if (len < 1 || len - 1 != eventSize(p[0])) {
                ++g_eventsDropped;
                break;
            }
            EventSlot *slot = nullptr;
            for (EventSlot &s : g_events) {
                if (!s.used) {
                    slot = &s;
                    break;
                }
            }
            if (slot == nullptr) {
                ++g_eventsDropped;
                break;
            }
            if (static_cast<netlink::EventKind>(p[0]) == netlink::EventKind::NetApp) {
                SlNetAppEvent_t ev;
                memcpy(&ev, p + 1, sizeof ev);
                if (ev.Event == SL_NETAPP_IPV4_IPACQUIRED_EVENT) g_addressSeen = true;
            }
            slot->used = true;
            slot->kind = p[0];
            memcpy(slot->bytes, p + 1, len - 1);
            if (!qport_post_to_spawn(deliver, slot)) {
                slot->used = false;
                ++g_eventsDropped;
            }
            break;
        }
        case FrameType::Reset:
            ++g_figures.resets;
            if (!g_answerSeen) break;  // the greeting: see g_answerSeen
            g_peerReset = true;
            if (g_started) g_restorePending = true;
            if (g_waiting) {
                g_waiting = false;
                qport_sem_give(&g_answered);
            }
            break;
        case FrameType::Call:
            break;
    }
}

// Waits for the answer, at most bound ms, giving up a frame that stopped coming on the
// way (see FrameDecoder::expire): its bytes may hold the answer.
OsiReturnVal_e waitAnswer(uint32_t bound) {
    const uint32_t since = qport_ticks();
    for (;;) {
        const uint32_t spent = qport_ticks() - since;
        if (spent >= bound) return qport_sem_take(&g_answered, 0);
        const uint32_t left = bound - spent;
        if (qport_sem_take(&g_answered, left < kFrameGapMs ? left : kFrameGapMs) == OSI_OK) return OSI_OK;
        QportCritical c;
        if (g_rx.partial() && qport_ticks() - g_lastRx >= kFrameGapMs) {
            for (bool more = g_rx.expire(); more; more = g_rx.next()) takeFrame();
        }
    }
}

// Sends one call's payload (its op first) and waits for its answer, at most bound ms.
// True with *result the processor's and the answer in g_answer; false with *result the
// link's failure status. The caller holds g_callLock.
bool exchange(const uint8_t *payload, size_t len, uint32_t bound, int32_t *result) {
    while (qport_sem_take(&g_answered, 0) == OSI_OK) {
    }
    uint8_t seq;
    {
        QportCritical c;
        seq = ++g_seq;
        g_lastSeq = seq;
        g_waitingSeq = seq;
        g_waiting = true;
        g_peerReset = false;
    }
    const uint64_t t0 = qport_micros();
    sendFrame(FrameType::Call, seq, payload, len);
    g_figures.sendUs += qport_micros() - t0;
    ++g_figures.calls;
    OsiReturnVal_e rc = waitAnswer(bound);
    bool reset;
    {
        QportCritical c;
        g_waiting = false;
        reset = g_peerReset;
    }
    g_figures.waitUs += qport_micros() - t0;
    if (reset) {
        *result = SL_ECONNRESET;
        return false;
    }
    if (rc != OSI_OK) {
        *result = SL_ETIMEDOUT;
        return false;
    }
    if (g_answerLen < 4) {
        *result = SL_ERROR_GENERAL;
        return false;
    }
    *result = static_cast<int32_t>(Reader(g_answer, g_answerLen).u32());
    return true;
}

// Calls of an earlier run are void; the processor may answer in short answers.
void sendReset() {
    const uint8_t takes[] = {netlink::kTakesShortAnswers};
    sendFrame(FrameType::Reset, 0, takes, sizeof takes);
}

// See g_carrierChecked.
void awaitCarrier() {
    g_carrierChecked = true;
    const uint32_t since = qport_ticks();
    while (!g_heard && qport_ticks() - since < kCarrierWaitMs) {
        sendReset();
        for (const uint32_t sent = qport_ticks(); !g_heard && qport_ticks() - sent < kCarrierRetryMs;) osi_Sleep(1);
    }
}

// A wait of ms, cut to --link-timeout where that is shorter.
uint32_t withinLinkTimeout(uint32_t ms) {
    return qport_link_timeout_ms != 0 && qport_link_timeout_ms < ms ? qport_link_timeout_ms : ms;
}

uint32_t boundOf(Op op) { return withinLinkTimeout(netlink::call_bound_ms(op)); }

// After the processor restarted: started again and joined as before (see the top of
// this file). A step that fails, on the link or for want of the access point (no address
// within the bound: a processor does not retry a join by itself), is tried again before
// the next call, as the firmware's steps retry theirs. A restart during this starts it
// over.
void restoreProcessor() {
    if (g_restorePending) {
        QportCritical c;
        g_restorePending = false;
        g_abandonCount = 0;
        g_needStart = true;
        g_needJoin = g_joinArgsLen != 0;
    }
    int32_t r = 0;
    if (g_needStart) {
        const uint8_t start[] = {static_cast<uint8_t>(Op::Start)};
        if (!exchange(start, sizeof start, boundOf(Op::Start), &r) || r < 0) {
            ++g_figures.restoreFailures;
            return;
        }
        g_needStart = false;
    }
    if (g_needJoin) {
        g_addressSeen = false;
        if (!exchange(g_joinArgs, g_joinArgsLen, boundOf(Op::WlanConnect), &r)) {
            ++g_figures.restoreFailures;
            return;
        }
        // Already joined: a join of an earlier try came through after its bound.
        if (r == SL_EALREADY) {
            g_needJoin = false;
        } else if (r < 0) {
            ++g_figures.restoreFailures;
            return;
        } else {
            // --link-timeout bounds this wait too, as it bounds every call.
            const uint32_t bound = withinLinkTimeout(kRestoreJoinMs);
            const uint32_t since = qport_ticks();
            while (!g_addressSeen && !g_restorePending && qport_ticks() - since < bound) {
                osi_Sleep(5);
            }
            if (!g_addressSeen) {
                ++g_figures.restoreFailures;
                return;
            }
            g_needJoin = false;
        }
    }
    ++g_figures.restores;
}

// Abandons the calls whose answers were lost (see g_abandon), oldest first.
void abandonLost() {
    while (g_abandonCount != 0) {
        const uint8_t call[] = {static_cast<uint8_t>(Op::Abandon), g_abandon[0]};
        int32_t r = 0;
        if (!exchange(call, sizeof call, boundOf(Op::Abandon), &r)) return;
        --g_abandonCount;
        memmove(g_abandon, g_abandon + 1, g_abandonCount);
    }
}

void noteLost(uint8_t seq) {
    if (g_abandonCount == kAbandonMax) {
        --g_abandonCount;  // the oldest is given up on
        memmove(g_abandon, g_abandon + 1, g_abandonCount);
    }
    g_abandon[g_abandonCount++] = seq;
}

// One call on the link, from its arguments to its checked answer. Holds the link for
// its life.
class LinkCall {
public:
    explicit LinkCall(Op op) : op_(op), args_(g_args, sizeof g_args), answer_(nullptr, 0) {
        (void)qport_sem_take(&g_callLock, OSI_WAIT_FOREVER);
    }
    ~LinkCall() { qport_sem_give(&g_callLock); }
    LinkCall(const LinkCall &) = delete;
    LinkCall &operator=(const LinkCall &) = delete;

    // Sends the call and waits. True with *result the processor's; false with *result
    // the link's failure status.
    bool run(int32_t *result) {
        if (!args_.ok()) {
            *result = SL_EINVAL;  // arguments over the frame's bound
            return false;
        }
        if (!g_carrierChecked) awaitCarrier();
        // A start of the firmware's own needs nothing put back first.
        if (g_restorePending || g_needStart || g_needJoin) {
            if (op_ == Op::Start) {
                g_restorePending = g_needStart = g_needJoin = false;
            } else {
                restoreProcessor();
            }
        }
        if (op_ != Op::Start && g_abandonCount != 0) abandonLost();
        if (!exchange(g_args, args_.size(), boundOf(op_), result)) {
            // Lost on the way or cut by a restart: a restarted processor took nothing.
            if (op_ == Op::Socket && *result != SL_ECONNRESET) noteLost(g_lastSeq);
            return false;
        }
        // The outputs follow the result, which exchange() has read and checked.
        answer_ = Reader(g_answer, g_answerLen);
        (void)answer_.u32();
        noteSession(*result);
        return true;
    }

protected:
    Writer &args() { return args_; }
    Reader &answer() { return answer_; }

private:
    // Keeps what a restarted processor would need again (see restoreProcessor).
    void noteSession(int32_t result) {
        if (result < 0) return;
        switch (op_) {
            case Op::Start: g_started = true; break;
            case Op::Stop:
                g_started = false;
                g_joinArgsLen = 0;
                break;
            case Op::WlanConnect: {
                const size_t n = args_.size();
                g_joinArgsLen = n <= sizeof g_joinArgs ? n : 0;
                if (g_joinArgsLen != 0) memcpy(g_joinArgs, g_args, n);
                break;
            }
            case Op::WlanDisconnect:
                if (result == 0) g_joinArgsLen = 0;
                break;
            default: break;
        }
    }

    Op op_;
    Writer args_;
    Reader answer_;
};

// A call of the table's row op: its arguments and outputs as the row has them.
template <Op op>
class Call : public LinkCall {
public:
    template <class... T>
    explicit Call(const T &...v) : LinkCall(op) {
        netlink::put_args<op>(args(), v...);
    }
    // The answer's outputs (pointers into the answer, valid while the call lives); true
    // when they parse to the answer's end.
    template <class... T>
    bool outputs(T &...v) {
        return netlink::take_outputs<op>(answer(), v...);
    }
};

// A call without outputs.
template <Op op>
int32_t simple(Call<op> &c) {
    int32_t r = 0;
    if (!c.run(&r)) return r;
    return c.outputs() ? r : SL_ERROR_GENERAL;
}

// An output blob that fits a caller's buffer of cap bytes (a null blob has no bytes).
bool fitsIn(const Blob &b, size_t cap) { return b.len <= cap && (b.p != nullptr || b.len == 0); }

// Copies a blob that fitsIn() the caller's buffer.
void copyOut(const Blob &b, void *dst) {
    if (b.len != 0) memcpy(dst, b.p, b.len);
}

// The bytes of an address argument: none for a length below 1.
Blob addressBlob(const SlSockAddr_t *addr, _i16 addrlen) {
    return Blob(addr, addrlen > 0 ? static_cast<size_t>(addrlen) : 0);
}

// The answer of a "get" call: the result, then the option and the length (u8 or u16,
// as the call's own), then the value. The option (where the caller wants it back), the
// length and the value are copied out only when the whole answer checked and the
// result is not a failure.
template <Op op, typename Word>
int32_t takeGetAnswer(Call<op> &c, Word *option, Word *len, uint8_t *values) {
    int32_t r = 0;
    if (!c.run(&r)) return r;
    Word opt = 0;
    Word got = 0;
    Blob value;
    if (!c.outputs(opt, got, value) || got > *len || !fitsIn(value, *len)) return SL_ERROR_GENERAL;
    if (r >= 0) {
        copyOut(value, values);
        if (option != nullptr) *option = opt;
        *len = got;
    }
    return r;
}

void putFigure(const char *name, uint32_t v) {
    qport_channel_write(" ");
    qport_channel_write(name);
    qport_channel_write(" ");
    qport_channel_number(v);
}

// The host channel's "link" line: the link's counts since boot (times in microseconds,
// modulo 2^32).
int linkLine(const char *line) {
    if (strcmp(line, "link") != 0) return 0;
    const LinkFigures f = g_figures;
    qport_channel_write("link");
    putFigure("calls", f.calls);
    putFigure("bytes_out", f.bytesOut);
    putFigure("bytes_in", f.bytesIn);
    putFigure("send_us", static_cast<uint32_t>(f.sendUs));
    putFigure("wait_us", static_cast<uint32_t>(f.waitUs));
    putFigure("resets", f.resets);
    putFigure("restores", f.restores);
    putFigure("restore_failures", f.restoreFailures);
    putFigure("stale_answers", g_staleAnswers);
    putFigure("events_dropped", g_eventsDropped);
    qport_channel_write("\n");
    return 1;
}

// Received link bytes, in the carrier's receive interrupt.
void takeBytes(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        for (bool more = g_rx.take(p[i]); more; more = g_rx.next()) takeFrame();
    }
    g_lastRx = qport_ticks();
}

// After the port's options (constructor 101): the carrier --link chose. A controller that
// does not answer leaves the link silent, and every call ends at its bound.
__attribute__((constructor(102))) void linkBoot() {
    qport_set_line_hook(linkLine);
    if (qport_link_carrier == QPORT_LINK_ETHERNET) {
        g_sendBytes = sendEthernet;
        g_carrierChecked = false;
        (void)linkether::start(takeBytes);
    } else {
        UART_BAUDDIV(UART1_BASE_ADDR) = QPORT_CORE_HZ / 115200;
        UART_CTRL(UART1_BASE_ADDR) = UART_CTRL_TX_EN | UART_CTRL_RX_EN | UART_CTRL_RX_INT_EN;
        NVIC_IPR(UART1_RX_LINE) = QPORT_CHANNEL_PRIORITY;
        NVIC_ISER = 1UL << UART1_RX_LINE;
    }
    sendReset();
}

}  // namespace

extern "C" {

// UART1's receive interrupt (through the port's peripheral entry).
void qport_link_rx_handler(void) {
    UART_INTSTATUS(UART1_BASE_ADDR) = UART_INT_RX;
    while ((UART_STATE(UART1_BASE_ADDR) & UART_STATE_RX_FULL) != 0) {
        const uint8_t byte = static_cast<uint8_t>(UART_DATA(UART1_BASE_ADDR) & 0xFF);
        takeBytes(&byte, 1);
    }
}

_i16 sl_Start(const void *, _i8 *, const void *) {
    Call<Op::Start> c;
    return static_cast<_i16>(simple(c));
}

_i16 sl_Stop(_u16 timeout) {
    Call<Op::Stop> c(timeout);
    return static_cast<_i16>(simple(c));
}

_i32 sl_DevGet(_u8 DeviceGetId, _u8 *pOption, _u8 *pConfigLen, _u8 *pValues) {
    if (pOption == nullptr || pConfigLen == nullptr || pValues == nullptr) return SL_EINVAL;
    Call<Op::DevGet> c(DeviceGetId, *pOption, *pConfigLen);
    return takeGetAnswer(c, pOption, pConfigLen, pValues);
}

_i32 sl_DevSet(_u8 DeviceSetId, _u8 Option, _u8 ConfigLen, _u8 *pValues) {
    Call<Op::DevSet> c(DeviceSetId, Option, ConfigLen, Blob(pValues, ConfigLen));
    return simple(c);
}

_i16 sl_WlanSetMode(_u8 mode) {
    Call<Op::WlanSetMode> c(mode);
    return static_cast<_i16>(simple(c));
}

_i16 sl_WlanPolicySet(_u8 Type, const _u8 Policy, _u8 *pVal, _u8 ValLen) {
    Call<Op::WlanPolicySet> c(Type, Policy, Blob(pVal, ValLen), ValLen);
    return static_cast<_i16>(simple(c));
}

_i16 sl_WlanProfileDel(_i16 Index) {
    Call<Op::WlanProfileDel> c(Index);
    return static_cast<_i16>(simple(c));
}

_i16 sl_WlanDisconnect(void) {
    Call<Op::WlanDisconnect> c;
    return static_cast<_i16>(simple(c));
}

_i16 sl_WlanConnect(const _i8 *pName, const _i16 NameLen, const _u8 *pMacAddr, const SlSecParams_t *pSecParams,
                    const SlSecParamsExt_t *pSecExtParams) {
    // Enterprise parameters do not travel: the firmware joins with a passphrase.
    if (pSecExtParams != nullptr || NameLen < 0) return SL_EINVAL;
    netlink::Security sec;
    if (pSecParams != nullptr) {
        sec.present = true;
        sec.type = pSecParams->Type;
        sec.key = Blob(pSecParams->Key, pSecParams->Key != nullptr ? pSecParams->KeyLen : 0);
        sec.keyLen = pSecParams->KeyLen;
    }
    Call<Op::WlanConnect> c(Blob(pName, static_cast<size_t>(NameLen)), NameLen,
                            Blob(pMacAddr, pMacAddr != nullptr ? 6 : 0), sec);
    return static_cast<_i16>(simple(c));
}

_i16 sl_WlanSet(_u16 ConfigId, _u16 ConfigOpt, _u16 ConfigLen, const _u8 *pValues) {
    Call<Op::WlanSet> c(ConfigId, ConfigOpt, ConfigLen, Blob(pValues, ConfigLen));
    return static_cast<_i16>(simple(c));
}

_i16 sl_WlanGet(_u16 ConfigId, _u16 *pConfigOpt, _u16 *pConfigLen, _u8 *pValues) {
    if (pConfigOpt == nullptr || pConfigLen == nullptr || pValues == nullptr) return SL_EINVAL;
    Call<Op::WlanGet> c(ConfigId, *pConfigOpt, *pConfigLen);
    return static_cast<_i16>(takeGetAnswer(c, pConfigOpt, pConfigLen, pValues));
}

_i16 sl_WlanRxFilterSet(const _u8 RxFilterOperation, const _u8 *pInputBuffer, _u16 InputbufferLength) {
    Call<Op::WlanRxFilterSet> c(RxFilterOperation, Blob(pInputBuffer, InputbufferLength), InputbufferLength);
    return static_cast<_i16>(simple(c));
}

_i32 sl_NetCfgSet(_u8 ConfigId, _u8 ConfigOpt, _u8 ConfigLen, _u8 *pValues) {
    Call<Op::NetCfgSet> c(ConfigId, ConfigOpt, ConfigLen, Blob(pValues, ConfigLen));
    return simple(c);
}

_i32 sl_NetCfgGet(_u8 ConfigId, _u8 *pConfigOpt, _u8 *pConfigLen, _u8 *pValues) {
    if (pConfigLen == nullptr || pValues == nullptr) return SL_EINVAL;
    const uint8_t hasOption = pConfigOpt != nullptr ? 1 : 0;
    const uint8_t option = pConfigOpt != nullptr ? *pConfigOpt : 0;
    Call<Op::NetCfgGet> c(ConfigId, hasOption, option, *pConfigLen);
    return takeGetAnswer(c, pConfigOpt, pConfigLen, pValues);
}

_i32 sl_NetAppSet(_u8 AppId, _u8 Option, _u8 OptionLen, const _u8 *pOptionValue) {
    Call<Op::NetAppSet> c(AppId, Option, OptionLen, Blob(pOptionValue, OptionLen));
    return simple(c);
}

_i32 sl_NetAppGet(_u8 AppId, _u8 Option, _u8 *pOptionLen, _u8 *pOptionValue) {
    if (pOptionLen == nullptr || pOptionValue == nullptr) return SL_EINVAL;
    Call<Op::NetAppGet> c(AppId, Option, *pOptionLen);
    int32_t r = 0;
    if (!c.run(&r)) return r;
    uint8_t len = 0;
    Blob value;
    if (!c.outputs(len, value) || len > *pOptionLen || !fitsIn(value, *pOptionLen)) return SL_ERROR_GENERAL;
    if (r >= 0) {
        copyOut(value, pOptionValue);
        *pOptionLen = len;
    }
    return r;
}

_i16 sl_NetAppMDNSRegisterService(const _i8 *pServiceName, _u8 ServiceNameLen, const _i8 *pText, _u8 TextLen,
                                  _u16 Port, _u32 TTL, _u32 Options) {
    Call<Op::MdnsRegister> c(Blob(pServiceName, ServiceNameLen), ServiceNameLen, Blob(pText, TextLen), TextLen, Port,
                             TTL, Options);
    return static_cast<_i16>(simple(c));
}

_i16 sl_NetAppMDNSUnRegisterService(const _i8 *pServiceName, _u8 ServiceNameLen) {
    Call<Op::MdnsUnregister> c(Blob(pServiceName, ServiceNameLen), ServiceNameLen);
    return static_cast<_i16>(simple(c));
}

_i16 sl_NetAppDnsGetHostByName(_i8 *hostname, _u16 usNameLen, _u32 *out_ip_addr, _u8 family) {
    if (out_ip_addr == nullptr) return SL_EINVAL;
    Call<Op::DnsGetHostByName> c(Blob(hostname, usNameLen), usNameLen, family);
    int32_t r = 0;
    if (!c.run(&r)) return static_cast<_i16>(r);
    uint32_t ip = 0;
    if (!c.outputs(ip)) return SL_ERROR_GENERAL;
    if (r >= 0) *out_ip_addr = ip;
    return static_cast<_i16>(r);
}

_i16 sl_Socket(_i16 Domain, _i16 Type, _i16 Protocol) {
    Call<Op::Socket> c(Domain, Type, Protocol);
    const int32_t r = simple(c);
    // An answer with bytes past its result: the socket it names is not taken.
    if (r == SL_ERROR_GENERAL) noteLost(g_lastSeq);
    return static_cast<_i16>(r);
}

_i16 sl_Close(_i16 sd) {
    Call<Op::Close> c(sd);
    return static_cast<_i16>(simple(c));
}

_i16 sl_SetSockOpt(_i16 sd, _i16 level, _i16 optname, const void *optval, SlSocklen_t optlen) {
    Call<Op::SetSockOpt> c(sd, level, optname, Blob(optval, optlen), optlen);
    return static_cast<_i16>(simple(c));
}

_i16 sl_Bind(_i16 sd, const SlSockAddr_t *addr, _i16 addrlen) {
    Call<Op::Bind> c(sd, addressBlob(addr, addrlen), addrlen);
    return static_cast<_i16>(simple(c));
}

_i16 sl_Connect(_i16 sd, const SlSockAddr_t *addr, _i16 addrlen) {
    Call<Op::Connect> c(sd, addressBlob(addr, addrlen), addrlen);
    return static_cast<_i16>(simple(c));
}

_i16 sl_Send(_i16 sd, const void *pBuf, _i16 Len, _i16 flags) {
    Call<Op::Send> c(sd, Blob(pBuf, Len > 0 ? static_cast<size_t>(Len) : 0), Len, flags);
    return static_cast<_i16>(simple(c));
}

_i16 sl_Recv(_i16 sd, void *pBuf, _i16 Len, _i16 flags) {
    if (pBuf == nullptr || Len <= 0) return SL_EINVAL;
    Call<Op::Recv> c(sd, Len, flags);
    int32_t r = 0;
    if (!c.run(&r)) return static_cast<_i16>(r);
    Blob bytes;
    if (!c.outputs(bytes) || !fitsIn(bytes, static_cast<size_t>(Len))) return SL_ERROR_GENERAL;
    if (r > 0 && static_cast<size_t>(r) != bytes.len) return SL_ERROR_GENERAL;
    if (r > 0) copyOut(bytes, pBuf);
    return static_cast<_i16>(r);
}

_i16 sl_SendTo(_i16 sd, const void *pBuf, _i16 Len, _i16 flags, const SlSockAddr_t *to, SlSocklen_t tolen) {
    Call<Op::SendTo> c(sd, Blob(pBuf, Len > 0 ? static_cast<size_t>(Len) : 0), Len, flags, Blob(to, tolen), tolen);
    return static_cast<_i16>(simple(c));
}

_i16 sl_RecvFrom(_i16 sd, void *pBuf, _i16 Len, _i16 flags, SlSockAddr_t *from, SlSocklen_t *fromlen) {
    if (pBuf == nullptr || Len <= 0) return SL_EINVAL;
    if (from != nullptr && fromlen == nullptr) return SL_EINVAL;
    const uint8_t wantFrom = from != nullptr ? 1 : 0;
    const uint16_t fromCap = fromlen != nullptr ? *fromlen : 0;
    Call<Op::RecvFrom> c(sd, Len, flags, wantFrom, fromCap);
    int32_t r = 0;
    if (!c.run(&r)) return static_cast<_i16>(r);
    Blob bytes;
    Blob addr;
    uint16_t gotLen = 0;
    if (!c.outputs(bytes, addr, gotLen) || !fitsIn(bytes, static_cast<size_t>(Len)) ||
        !fitsIn(addr, sizeof(SlSockAddr_t))) {
        return SL_ERROR_GENERAL;
    }
    if (r > 0 && static_cast<size_t>(r) != bytes.len) return SL_ERROR_GENERAL;
    if (r >= 0 && from != nullptr && addr.len > *fromlen) return SL_ERROR_GENERAL;
    if (r > 0) copyOut(bytes, pBuf);
    if (r >= 0 && from != nullptr) {
        copyOut(addr, from);
        *fromlen = gotLen;
    }
    return static_cast<_i16>(r);
}

_u16 sl_Htons(_u16 val) { return static_cast<_u16>((val << 8) | (val >> 8)); }
_u32 sl_Htonl(_u32 val) { return __builtin_bswap32(val); }

}  // extern "C"
