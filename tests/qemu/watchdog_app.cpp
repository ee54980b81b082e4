// The board's watchdog under QEMU: fed, it leaves the device running; rested, too; left
// unfed past its bound, it resets the device, and the retained memory keeps what was
// written to it across that reset. The first boot prints its steps and is reset; the
// second finds its mark in the retained memory and ends the run through semihosting.
#include <stdint.h>
#include <string.h>

#include "console.h"
#include "os_layer.h"
#include "qemu_port.h"
#include "watchdog.h"

namespace {

constexpr uint32_t kMark = 0x57444F47UL;  // "WDOG"
constexpr unsigned long kBoundMs = 300;

struct Kept {
    uint32_t mark;
    uint32_t boots;
};

void director(void *) {
    size_t len = 0;
    Kept *kept = static_cast<Kept *>(Board_RetainedMemory(&len));
    if (len < sizeof(Kept)) {
        Report("FAIL retained memory of %u bytes\n", static_cast<unsigned>(len));
        qport_exit(1);
    }
    if (kept->mark == kMark && kept->boots == 1) {
        Report("second boot: the retained memory kept its mark\n");
        kept->mark = 0;
        qport_exit(0);
    }
    Report("first boot\n");
    kept->mark = kMark;
    kept->boots = 1;

    Watchdog_Start(kBoundMs);
    // Fed every 100 ms for two bounds: no reset.
    for (int i = 0; i < 6; ++i) {
        Watchdog_Feed();
        osi_Sleep(100);
    }
    Report("fed for twice the bound: still running\n");
    // Rested for twice the bound: no reset.
    Watchdog_Rest();
    osi_Sleep(2 * kBoundMs);
    Report("rested for twice the bound: still running\n");
    // Fed once more and left: the reset comes after the bound.
    Watchdog_Feed();
    Report("left unfed\n");
    osi_Sleep(10 * kBoundMs);
    Report("FAIL no reset within ten bounds\n");
    qport_exit(1);
}

}  // namespace

int main() {
    InitTerm();
    OsiTaskHandle h = nullptr;
    if (osi_TaskCreate(director, reinterpret_cast<const signed char *>("director"), 2048, nullptr, 5, &h) != OSI_OK) {
        qport_exit(100);
    }
    osi_start();
    return 0;
}
