// The board's watchdog on QEMU's mps2-an386: the CMSDK APB watchdog at 0x40008000,
// clocked at the 25 MHz system clock. Its first time-out raises its interrupt (the NMI
// on this board), which we leave pending; the second resets the system. Half the bound
// each, so the reset comes one bound after the last feed. Its counter never stops, and
// a second time-out while the reset is off is remembered until it is on again: so a
// rest keeps the reset off and the tick clears the count now and then, well within half
// the shortest bound. The retained memory is the
// last 64 bytes of the chip's SRAM, which the image never uses and a system reset leaves
// as it was (QEMU reloads the image, not the RAM around it).
#include <stdint.h>

#include "cortex_m4.h"
#include "qemu_port.h"
#include "watchdog.h"

namespace {

constexpr uintptr_t kBase = 0x40008000UL;
constexpr uint32_t kClockHz = 25000000UL;
constexpr uint32_t kUnlock = 0x1ACCE551UL;
constexpr uint32_t kIntEnable = 1U << 0;
constexpr uint32_t kResetEnable = 1U << 1;

volatile uint32_t &reg(uintptr_t offset) { return *reinterpret_cast<volatile uint32_t *>(kBase + offset); }
volatile uint32_t &load() { return reg(0x000); }
volatile uint32_t &control() { return reg(0x008); }
volatile uint32_t &intClear() { return reg(0x00C); }
volatile uint32_t &lock() { return reg(0xC00); }

// 240 KiB of SRAM from 0x20004000: the top 64 bytes.
constexpr uintptr_t kRetainedAt = 0x20004000UL + 240UL * 1024UL - 64UL;
constexpr size_t kRetainedSize = 64;

uint32_t s_halfBoundTicks = 0;
unsigned long s_boundMs = 0;  // device time
volatile bool s_resting = true;
uint32_t s_restSince = 0;  // the tick count at the last clear of a rest
constexpr uint32_t kRestClearMs = 20;
uint32_t s_restClearMs = kRestClearMs;

// The bound is device time: in counter ticks at the time scale now, half each. A
// resting count is cleared within an eighth of the bound in real time.
uint32_t halfBoundTicks() {
    const uint32_t realMs =
        qport_real_ms_for(s_boundMs > 0xFFFFFFFFUL ? 0xFFFFFFFFUL : static_cast<uint32_t>(s_boundMs));
    const uint32_t clear = realMs / 8;
    s_restClearMs = clear == 0 ? 1 : clear < kRestClearMs ? clear : kRestClearMs;
    const uint64_t ticks = static_cast<uint64_t>(realMs) * (kClockHz / 1000UL) / 2U;
    return ticks > 0xFFFFFFFFULL ? 0xFFFFFFFFUL : static_cast<uint32_t>(ticks);
}

void clearCount() {
    lock() = kUnlock;
    intClear() = 1;  // the interrupt cleared, the counter reloaded
    lock() = 0;
}

}  // namespace

extern "C" void qport_watchdog_tick(void) {
    if (!s_resting || s_halfBoundTicks == 0) return;
    // By the tick count, not by calls: an idle kernel sleeps through many ticks at once.
    const uint32_t now = qport_ticks();
    if (now - s_restSince < s_restClearMs) return;
    s_restSince = now;
    clearCount();
}

extern "C" uint32_t qport_watchdog_sleep_limit(void) {
    if (!s_resting || s_halfBoundTicks == 0) return UINT32_MAX;
    // A rest clears the count on waking: wake within half of each half bound, so that the
    // count never runs out twice while the reset is off.
    const uint32_t half_ms = s_halfBoundTicks / (kClockHz / 1000UL);
    return half_ms / 2 > s_restClearMs ? half_ms / 2 : s_restClearMs;
}

extern "C" void Watchdog_Start(unsigned long ulBoundMs) {
    QportCritical c;
    s_boundMs = ulBoundMs;
    const uint32_t ticks = halfBoundTicks();
    s_resting = true;
    lock() = kUnlock;
    control() = 0;
    load() = ticks;
    intClear() = 1;
    lock() = 0;
    s_halfBoundTicks = ticks;
}

extern "C" void Watchdog_Feed(void) {
    QportCritical c;
    if (s_halfBoundTicks == 0) return;  // not started
    s_resting = false;
    // The scale may have come after the start (the host channel's line).
    const uint32_t ticks = halfBoundTicks();
    lock() = kUnlock;
    if (ticks != s_halfBoundTicks) {
        s_halfBoundTicks = ticks;
        load() = ticks;
    }
    intClear() = 1;
    control() = kIntEnable | kResetEnable;
    lock() = 0;
}

extern "C" void Watchdog_Rest(void) {
    QportCritical c;
    s_resting = true;
    s_restSince = qport_ticks();
    lock() = kUnlock;
    control() = 0;
    intClear() = 1;
    lock() = 0;
}

extern "C" void *Board_RetainedMemory(size_t *pLen) {
    if (pLen != nullptr) *pLen = kRetainedSize;
    return reinterpret_cast<void *>(kRetainedAt);
}
