// The kernel's tick rate, and the one place where milliseconds and ticks meet. The
// firmware counts in milliseconds (time-outs, sleeps, osi_GetTickCount); each port
// counts its tick and converts here, so the rate is this one constant on every target.
#ifndef DOORBELL_OS_CORE_TICK_RATE_H
#define DOORBELL_OS_CORE_TICK_RATE_H

#include <stdint.h>

namespace oscore {

inline constexpr uint32_t kTicksPerSecond = 1000;

// A tick is a whole number of microseconds (so 1 Hz to 1 MHz, a divisor of a million).
static_assert(kTicksPerSecond > 0 && 1000000u % kTicksPerSecond == 0, "the tick rate must divide a million");
inline constexpr uint32_t kMicrosPerTick = 1000000u / kTicksPerSecond;

// The greatest common divisor (also for the ports' own fractions of time).
constexpr uint32_t gcdOf(uint32_t a, uint32_t b) {
    while (b != 0) {
        const uint32_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}

// One tick lasts kTickMsNum / kTickMsDen ms, in lowest terms (1/1 at 1 kHz).
inline constexpr uint32_t kTickMsNum = 1000u / gcdOf(1000u, kTicksPerSecond);
inline constexpr uint32_t kTickMsDen = kTicksPerSecond / gcdOf(1000u, kTicksPerSecond);

// The conversions below take the 32-bit path where a tick is a whole number of ms or a
// ms a whole number of ticks (1 kHz is both: they are the identity there), so the usual
// rates cost no 64-bit division on the chip.

// The ticks that last at least ms (rounded up); modulo 2^32, as tick deadlines are.
constexpr uint32_t ticksForMs(uint32_t ms) {
    if constexpr (kTickMsDen == 1) {
        return ms / kTickMsNum + (ms % kTickMsNum != 0 ? 1u : 0u);
    } else if constexpr (kTickMsNum == 1) {
        return ms * kTickMsDen;
    } else {
        return static_cast<uint32_t>((static_cast<uint64_t>(ms) * kTicksPerSecond + 999u) / 1000u);
    }
}

// The whole ticks within ms (rounded down, at most 2^32 - 1): for bounds a wait must
// not pass.
constexpr uint32_t ticksWithinMs(uint32_t ms) {
    if constexpr (kTickMsDen == 1) {
        return ms / kTickMsNum;
    } else {
        const uint64_t ticks = static_cast<uint64_t>(ms) * kTickMsDen / kTickMsNum;
        return ticks > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(ticks);
    }
}

// Milliseconds in ticks (rounded down): a tick count read as a clock. Where a tick is
// whole ms the clock wraps with the count, modulo 2^32.
constexpr uint32_t msOfTicks(uint32_t ticks) {
    if constexpr (kTickMsDen == 1) {
        return ticks * kTickMsNum;
    } else if constexpr (kTickMsNum == 1) {
        return ticks / kTickMsDen;
    } else {
        return static_cast<uint32_t>(static_cast<uint64_t>(ticks) * kTickMsNum / kTickMsDen);
    }
}

constexpr uint64_t microsOfTicks(uint64_t ticks) { return ticks * kMicrosPerTick; }

}  // namespace oscore

#endif
