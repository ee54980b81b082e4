// The network-processor link over the board's Ethernet controller (LAN9118-compatible,
// 32-bit register access): the link's byte stream goes out in Ethernet frames and comes
// in whole frames from the controller's receive FIFO, a frame's bytes handed to the
// link's decoder in one receive interrupt (where a UART gives them one interrupt a byte).
//
// The controller runs promiscuous and this driver keeps only frames of the link's type
// addressed to the image (see ethernet_carrier.h); frames are padded to the minimum
// length here, the controller adds the frame check sequence. Transmit status is not
// read: the FIFO is told to let it overrun.
#include "link_ethernet.h"

#include "cortex_m4.h"
#include "ethernet_carrier.h"
#include "qemu_port.h"

namespace {

namespace ether = netlink::ether;

// Registers, by offset from the controller's base.
constexpr uint32_t kRxData = 0x00;
constexpr uint32_t kTxData = 0x20;
constexpr uint32_t kRxStatus = 0x40;
constexpr uint32_t kIrqCfg = 0x54;
constexpr uint32_t kIntSts = 0x58;
constexpr uint32_t kIntEn = 0x5C;
constexpr uint32_t kByteTest = 0x64;
constexpr uint32_t kFifoInt = 0x68;
constexpr uint32_t kRxCfg = 0x6C;
constexpr uint32_t kTxCfg = 0x70;
constexpr uint32_t kHwCfg = 0x74;
constexpr uint32_t kRxFifoInf = 0x7C;
constexpr uint32_t kTxFifoInf = 0x80;
constexpr uint32_t kPmtCtrl = 0x84;
constexpr uint32_t kMacCsrCmd = 0xA4;
constexpr uint32_t kMacCsrData = 0xA8;

constexpr uint32_t kByteTestValue = 0x87654321UL;
constexpr uint32_t kHwCfgSoftReset = 1UL << 0;
constexpr uint32_t kPmtReady = 1UL << 0;
// The interrupt pin enabled, active high, push-pull.
constexpr uint32_t kIrqEnabledHighPushPull = (1UL << 8) | (1UL << 4) | (1UL << 0);
constexpr uint32_t kIntRxStatusLevel = 1UL << 3;
// Receive status level 0 (an interrupt from the first frame on), transmit data level as
// the controller's default.
constexpr uint32_t kFifoIntLevels = 0x48000000UL;
constexpr uint32_t kRxCfgDump = 1UL << 15;
constexpr uint32_t kTxOnStatusOverrun = (1UL << 1) | (1UL << 2);
constexpr uint32_t kMacCsrBusy = 1UL << 31;
constexpr uint32_t kMacCr = 1;
constexpr uint32_t kMacCrRxEn = 1UL << 2;
constexpr uint32_t kMacCrTxEn = 1UL << 3;
constexpr uint32_t kMacCrPromiscuous = 1UL << 18;
constexpr uint32_t kMacCrFullDuplex = 1UL << 20;
constexpr uint32_t kTxFirstSegment = 1UL << 13;
constexpr uint32_t kTxLastSegment = 1UL << 12;
constexpr uint32_t kRxErrorSummary = 1UL << 15;
constexpr unsigned kFcs = 4;
// A frame the receive FIFO can hold whole (2 KiB, its frame check sequence included).
constexpr uint32_t kRxFrameMax = 2048;
// Register waits at start-up, before the tick runs: in reads, not time.
constexpr unsigned kSpinMax = 100000;

volatile uint32_t &reg(uint32_t offset) { return REG32(ETHERNET_BASE_ADDR + offset); }

linkether::Sink g_sink = nullptr;
uint16_t g_tag = 0;  // the link task's

bool waitClear(uint32_t offset, uint32_t bits) {
    for (unsigned i = 0; i < kSpinMax; ++i) {
        if ((reg(offset) & bits) == 0) return true;
    }
    return false;
}

bool macWrite(uint32_t index, uint32_t value) {
    if (!waitClear(kMacCsrCmd, kMacCsrBusy)) return false;
    reg(kMacCsrData) = value;
    reg(kMacCsrCmd) = kMacCsrBusy | index;
    return waitClear(kMacCsrCmd, kMacCsrBusy);
}

// A word of up to four bytes, little-endian as the FIFOs take them.
uint32_t word(const uint8_t *p, size_t n) {
    uint32_t w = 0;
    for (size_t i = 0; i < n && i < 4; ++i) w |= uint32_t{p[i]} << (8 * i);
    return w;
}

// Takes one frame of len bytes (its frame check sequence included) out of the receive
// FIFO, its stream bytes to the sink when it is the link's.
void takeFrame(uint32_t status, uint32_t len) {
    const uint32_t words = (len + 3) / 4;
    uint8_t header[ether::kHeader];
    uint32_t at = 0;  // words read
    for (; at < words && at < ether::kHeader / 4; ++at) {
        const uint32_t w = reg(kRxData);
        for (unsigned b = 0; b < 4; ++b) header[4 * at + b] = static_cast<uint8_t>(w >> (8 * b));
    }
    // Another frame (or one with errors) is read out and dropped: no stream bytes.
    size_t count = 0;
    if ((status & kRxErrorSummary) != 0 || len < ether::kHeader + kFcs ||
        !ether::stream_count(header, len - kFcs, ether::kImageAddress, &count)) {
        count = 0;
    }
    uint8_t chunk[16];  // small: this runs on the system stack, in the interrupt
    size_t held = 0;
    for (; at < words; ++at) {
        const uint32_t w = reg(kRxData);
        for (unsigned b = 0; b < 4 && count != 0; ++b, --count) {
            chunk[held++] = static_cast<uint8_t>(w >> (8 * b));
            if (held == sizeof chunk) {
                g_sink(chunk, held);
                held = 0;
            }
        }
    }
    if (held != 0) g_sink(chunk, held);
}

}  // namespace

namespace linkether {

bool start(Sink sink) {
    if (reg(kByteTest) != kByteTestValue) return false;
    reg(kHwCfg) = kHwCfgSoftReset;
    if (!waitClear(kHwCfg, kHwCfgSoftReset)) return false;
    for (unsigned i = 0; (reg(kPmtCtrl) & kPmtReady) == 0; ++i) {
        if (i == kSpinMax) return false;
    }
    g_sink = sink;
    reg(kIntEn) = 0;
    reg(kIntSts) = 0xFFFFFFFFUL;
    reg(kIrqCfg) = kIrqEnabledHighPushPull;
    reg(kFifoInt) = kFifoIntLevels;
    reg(kRxCfg) = 0;  // no offset, 4-byte end alignment
    reg(kTxCfg) = kTxOnStatusOverrun;
    if (!macWrite(kMacCr, kMacCrRxEn | kMacCrTxEn | kMacCrPromiscuous | kMacCrFullDuplex)) return false;
    reg(kIntEn) = kIntRxStatusLevel;
    NVIC_IPR(ETHERNET_LINE) = QPORT_CHANNEL_PRIORITY;
    NVIC_ISER = 1UL << ETHERNET_LINE;
    return true;
}

void send(const uint8_t *p, size_t n, uint32_t stallMs) {
    while (n != 0) {
        const size_t k = n < ether::kStreamMax ? n : ether::kStreamMax;
        const uint32_t length = static_cast<uint32_t>(ether::frame_length(k));
        const uint32_t words = (length + 3) / 4;
        // Room for the two command words and the frame.
        const uint32_t since = qport_ticks();
        while ((reg(kTxFifoInf) & 0xFFFF) < 4 * words + 8) {
            if (qport_ticks() - since > stallMs) return;
        }
        reg(kTxData) = kTxFirstSegment | kTxLastSegment | length;
        reg(kTxData) = (uint32_t{++g_tag} << 16) | length;
        uint8_t header[ether::kHeader];
        ether::put_header(header, ether::kProcessorAddress, ether::kImageAddress, k);
        for (size_t i = 0; i < ether::kHeader; i += 4) reg(kTxData) = word(header + i, 4);
        uint32_t sent = ether::kHeader / 4;
        for (size_t i = 0; i < k; i += 4, ++sent) reg(kTxData) = word(p + i, k - i);
        for (; sent < words; ++sent) reg(kTxData) = 0;  // padding
        p += k;
        n -= k;
    }
}

}  // namespace linkether

extern "C" {

// The controller's interrupt (through the port's peripheral entry): every frame the
// receive FIFO holds. The status is acknowledged first, so that a frame coming while
// these are read raises the line again.
void qport_link_ethernet_handler(void) {
    reg(kIntSts) = kIntRxStatusLevel;
    while (((reg(kRxFifoInf) >> 16) & 0xFF) != 0) {
        const uint32_t status = reg(kRxStatus);
        const uint32_t len = (status >> 16) & 0x3FFF;
        if (len > kRxFrameMax) {
            // A length the FIFO cannot hold: what is in it cannot be trusted.
            reg(kRxCfg) = kRxCfgDump;
            return;
        }
        takeFrame(status, len);
    }
}

}  // extern "C"
