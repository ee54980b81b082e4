// Inside of the QEMU port: the core's registers we touch (system control block,
// SysTick, NVIC), the machine's CMSDK UARTs, and interrupt masking.
#ifndef DOORBELL_CORTEX_M4_H
#define DOORBELL_CORTEX_M4_H

#include <stdint.h>

#include "os_layer.h"

#define REG32(addr) (*(volatile uint32_t *)(addr))
#define REG8(addr) (*(volatile uint8_t *)(addr))

// System control block.
#define SCB_ICSR REG32(0xE000ED04UL)
#define SCB_ICSR_PENDSVSET (1UL << 28)
#define SCB_VTOR REG32(0xE000ED08UL)
#define SCB_SHPR3 REG32(0xE000ED20UL)  // PendSV priority in bits 23:16, SysTick 31:24
// Fault status: configurable (memory, bus, usage), hard (write 1 to clear), the
// addresses of a memory or bus fault.
#define SCB_CFSR REG32(0xE000ED28UL)
#define SCB_HFSR REG32(0xE000ED2CUL)
#define SCB_MMFAR REG32(0xE000ED34UL)
#define SCB_BFAR REG32(0xE000ED38UL)

// SysTick, clocked by the core.
#define SYST_CSR REG32(0xE000E010UL)
#define SYST_RVR REG32(0xE000E014UL)
#define SYST_CVR REG32(0xE000E018UL)

// CMSDK APB timer 0, run free (reload 0xFFFFFFFF, no interrupt) as the tick's reference:
// it counts down at the APB clock, which is the core clock on this board.
#define QPORT_REF_TIMER_CTRL REG32(0x40000000UL)
#define QPORT_REF_TIMER_VALUE REG32(0x40000004UL)
#define QPORT_REF_TIMER_RELOAD REG32(0x40000008UL)

// NVIC: enable, disable, set pending, clear pending (one bit per line), priorities.
#define NVIC_ISER REG32(0xE000E100UL)
#define NVIC_ICER REG32(0xE000E180UL)
#define NVIC_ISPR REG32(0xE000E200UL)
#define NVIC_ICPR REG32(0xE000E280UL)
#define NVIC_IPR(line) REG8(0xE000E400UL + (line))

// The machine: 25 MHz core clock; CMSDK UARTs with their receive interrupt lines.
#define QPORT_CORE_HZ (25000000UL)
// The SysTick reload of one tick, at the OS core's tick rate (oscore::kTicksPerSecond,
// tick_rate.h, which its users include): the kernel, its tickless sleep and device time
// count in these.
#define QPORT_CYCLES_PER_TICK (QPORT_CORE_HZ / oscore::kTicksPerSecond)
#define UART0_BASE_ADDR (0x40004000UL)
#define UART1_BASE_ADDR (0x40005000UL)
#define UART2_BASE_ADDR (0x40006000UL)
#define UART1_RX_LINE (2U)
#define UART2_RX_LINE (4U)
// The board's Ethernet controller (LAN9118-compatible, 32-bit registers) and its line.
#define ETHERNET_BASE_ADDR (0x40200000UL)
#define ETHERNET_LINE (13U)

#define UART_DATA(base) REG32((base) + 0x00UL)
#define UART_STATE(base) REG32((base) + 0x04UL)
#define UART_CTRL(base) REG32((base) + 0x08UL)
#define UART_INTSTATUS(base) REG32((base) + 0x0CUL)  // write 1 to clear
#define UART_BAUDDIV(base) REG32((base) + 0x10UL)
#define UART_STATE_TX_FULL (1UL << 0)
#define UART_STATE_RX_FULL (1UL << 1)
#define UART_CTRL_TX_EN (1UL << 0)
#define UART_CTRL_RX_EN (1UL << 1)
#define UART_CTRL_RX_INT_EN (1UL << 3)
#define UART_INT_RX (1UL << 1)

// Interrupt lines no device of the machine drives: the port raises its pins' port
// interrupts on them (by setting them pending).
#define QPORT_FIRST_SPARE_LINE (24U)
#define QPORT_SPARE_LINES (8U)

// Priorities (upper bits count): the host channel below the button ports (0x20), so
// a press's interrupt preempts the channel that raised it; the tick and the switch
// lowest.
#define QPORT_CHANNEL_PRIORITY (0x40U)
#define QPORT_TICK_PRIORITY (0xE0U)
#define QPORT_SWITCH_PRIORITY (0xFFU)

static inline uint32_t qport_mask(void) {
    uint32_t primask;
    __asm__ volatile("mrs %0, primask\n cpsid i" : "=r"(primask)::"memory");
    return primask;
}

static inline void qport_unmask(uint32_t primask) {
    __asm__ volatile("msr primask, %0" ::"r"(primask) : "memory");
}

static inline uint32_t qport_ipsr(void) {
    uint32_t ipsr;
    __asm__ volatile("mrs %0, ipsr" : "=r"(ipsr));
    return ipsr;
}

#ifdef __cplusplus
// Interrupts masked for the object's life (nests).
class QportCritical {
public:
    QportCritical() : saved_(qport_mask()) {}
    ~QportCritical() { qport_unmask(saved_); }
    QportCritical(const QportCritical &) = delete;
    QportCritical &operator=(const QportCritical &) = delete;

private:
    uint32_t saved_;
};
#endif

#endif
