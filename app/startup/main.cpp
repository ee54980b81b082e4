// Start-up: board, pins, console and banner, then the network driver's spawn task, the
// push-button queue and the two application tasks, then the scheduler. Everything is
// created before the scheduler starts, so no task runs before the queue exists.
#include "app_common.h"
#include "chip.h"
#include "console.h"
#include "doorbell.h"
#include "doorbell_settings.h"
#include "os_layer.h"
#include "pinmux.h"

OsiMsgQ_t g_PBQueue;
OsiTaskHandle g_PushButtonTask;

namespace {

constexpr unsigned long kSpawnTaskPriority = 9;
constexpr unsigned long kPushButtonTaskPriority = 3;
constexpr unsigned long kDoorBellTaskPriority = 2;
constexpr unsigned short kTaskStackBytes = 2048;
constexpr unsigned long kQueueDepth = 1;

// The host build renames main; the error line keeps the firmware's name for it.
constexpr char kMainName[] = "main";

char g_queueName[] = "PBQueue";

// Stopped for good: only a reset leaves this. main runs before the scheduler, where
// no call that blocks the calling task exists (there is no task yet), so this is a
// plain busy loop, the same on every port. On the host it keeps one core busy until
// the image is ended.
[[noreturn]] void stopHere() {
    for (;;) {
        __asm__ volatile("" ::: "memory");
    }
}

}  // namespace

void BoardInit(void) {
    // The vector table is the RTOS's; it is not moved here.
    IntMasterEnable();
    IntEnable(FAULT_SYSTICK);
    PRCMCC3200MCUInit();
}

void DisplayBanner(const unsigned char *AppName) {
    Report("\n\n\n\r");
    Report("\t\t *************************************************\n\r");
    Report("\t\t      CC3200 %s Application       \n\r", reinterpret_cast<const char *>(AppName));
    Report("\t\t *************************************************\n\n\n\r");
}

int main() {
    // Chip first, then the UART's clock and pins, then the UART, then the first print.
    BoardInit();
    PinMuxConfig();
    InitTerm();
    DisplayBanner(reinterpret_cast<const unsigned char *>(SETTING_APP_TITLE));

    long lRetVal = VStartSimpleLinkSpawnTask(kSpawnTaskPriority);
    if (lRetVal < 0) {
        ERR_PRINT_IN(lRetVal, kMainName);
        stopHere();
    }

    // The message is two pointers: 8 bytes on the chip, more on a 64-bit host.
    lRetVal = osi_MsgQCreate(&g_PBQueue, g_queueName, sizeof(tPushButtonMsg), kQueueDepth);
    if (lRetVal < 0) {
        ERR_PRINT_IN(lRetVal, kMainName);
        stopHere();
    }

    lRetVal = osi_TaskCreate(PushButtonHandler,
                             reinterpret_cast<const signed char *>("PushButtonHandler"),
                             kTaskStackBytes, nullptr, kPushButtonTaskPriority, &g_PushButtonTask);
    if (lRetVal < 0) {
        ERR_PRINT_IN(lRetVal, kMainName);
        stopHere();
    }

    lRetVal = osi_TaskCreate(SmsDoorBell, reinterpret_cast<const signed char *>("SmsDoorBell"),
                             kTaskStackBytes, nullptr, kDoorBellTaskPriority, nullptr);
    if (lRetVal < 0) {
        ERR_PRINT_IN(lRetVal, kMainName);
        stopHere();
    }

    osi_start();

    // The scheduler does not come back; should it, stay stopped.
    stopHere();
}
