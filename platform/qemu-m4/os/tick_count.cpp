// Device time on the QEMU board. The kernel's tick comes at the core's tick rate
// (tick_rate.h: a tick lasts kTickMsNum/kTickMsDen real ms); the firmware's clock
// (osi_GetTickCount, its sleeps and queue time-outs, the watchdog's bound) runs at the
// world's time scale, num/den of real time (1 on a board of its own). Each tick adds
// den/num of a tick's ms in device time: the whole milliseconds at once, the rest
// carried in units of 1/(num * kTickMsDen) ms, so a fractional scale never drifts.
#include "cortex_m4.h"
#include "os_layer.h"
#include "qemu_port.h"
#include "tick_rate.h"

namespace {

constexpr uint32_t kMaxDen = 1000000;  // six decimals at most

uint32_t g_num = 1;
uint32_t g_den = 1;
volatile uint32_t g_deviceMs = 0;
uint32_t g_carry = 0;  // in 1/(g_num * kTickMsDen) ms, below g_num * kTickMsDen

}  // namespace

extern "C" {

OsiTime_t osi_GetTickCount(void) { return static_cast<OsiTime_t>(g_deviceMs); }

uint32_t qport_device_ms(void) { return g_deviceMs; }

void qport_time_advance(uint32_t realTicks) {
    QportCritical c;
    const uint64_t parts = static_cast<uint64_t>(realTicks) * g_den * oscore::kTickMsNum + g_carry;
    const uint64_t unit = static_cast<uint64_t>(g_num) * oscore::kTickMsDen;
    g_deviceMs = g_deviceMs + static_cast<uint32_t>(parts / unit);
    g_carry = static_cast<uint32_t>(parts % unit);
}

uint32_t qport_real_ms_for(uint32_t deviceMs) {
    const uint64_t ms = (static_cast<uint64_t>(deviceMs) * g_num + g_den - 1) / g_den;
    return ms > 0xFFFFFFFFULL ? 0xFFFFFFFFUL : static_cast<uint32_t>(ms);
}

uint32_t qport_device_wait_ticks(uint32_t deviceMs) {
    QportCritical c;
    // At least ms: the tick under way may be nearly over.
    if (g_num == g_den) return oscore::ticksForMs(deviceMs) + 1;
    // Below 1 a tick is many device milliseconds: the wait ends at the tick nearest to
    // its end, counted from where the tick under way is now, so waits in a row keep
    // their sum (a round-up per wait would add up to a tick each).
    // The counter holds the cycles left in the tick under way (also in the part tick
    // after an idle sleep).
    constexpr uint32_t kCyclesPerTick = QPORT_CYCLES_PER_TICK;
    const uint32_t left = SYST_CVR < kCyclesPerTick ? SYST_CVR : kCyclesPerTick;
    constexpr uint32_t kTickUs = oscore::kMicrosPerTick;
    const uint64_t intoTickUs = static_cast<uint64_t>(kCyclesPerTick - left) * kTickUs / kCyclesPerTick;
    const uint64_t needUs = (static_cast<uint64_t>(deviceMs) * g_num * 1000u + g_den / 2) / g_den;
    const uint64_t ticks = (intoTickUs + needUs + kTickUs / 2) / kTickUs;
    if (ticks == 0) return deviceMs == 0 ? 0 : 1;
    return ticks > 0x7FFFFFFFULL ? 0x7FFFFFFFUL : static_cast<uint32_t>(ticks);
}

int qport_set_time_scale(const char *text) {
    // A decimal above 0 and at most 1: "1", "0.01", ".5".
    uint32_t num = 0;
    uint32_t den = 1;
    bool digits = false;
    bool point = false;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p == '.' && !point) {
            point = true;
            continue;
        }
        if (*p < '0' || *p > '9' || num > 10 * kMaxDen) return 0;
        if (point) {
            if (den == kMaxDen) return 0;
            den *= 10;
        }
        num = num * 10 + static_cast<uint32_t>(*p - '0');
        digits = true;
    }
    if (!digits || num == 0 || num > den) return 0;
    const uint32_t g = oscore::gcdOf(num, den);
    QportCritical c;
    // The part of a millisecond carried so far keeps its worth in the new unit (the
    // tick's share of it is the same in both).
    g_carry = static_cast<uint32_t>(static_cast<uint64_t>(g_carry) * (num / g) / g_num);
    g_num = num / g;
    g_den = den / g;
    return 1;
}

void qport_time_scale(uint32_t *num, uint32_t *den) {
    QportCritical c;
    *num = g_num;
    *den = g_den;
}

}  // extern "C"
