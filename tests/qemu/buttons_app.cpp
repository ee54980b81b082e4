// The port's button driver under QEMU with a small application in place of the door
// bell's: the callbacks queue the button (never waiting, as the firmware's handler
// does), one task prints each on the console. Presses come on the host channel as for
// the firmware; the harness adds lines of its own:
//   rearm 2 | rearm 3   re-arms the button from the task ("rearmed S2")
//   counts              "counts S2 N S3 M" once every callback before it is printed
//   order               the interrupt numbers in their order of registration
//   fault               a read of an address nothing answers (the port's fault report)
#include <stdint.h>
#include <string.h>

#include "buttons.h"
#include "console.h"
#include "os_layer.h"
#include "qemu_port.h"

namespace {

enum Kind : unsigned char { kCallbackS2, kCallbackS3, kRearmS2, kRearmS3, kCounts, kOrder };

OsiMsgQ_t g_events;
unsigned g_s2 = 0, g_s3 = 0;

void post(Kind k) { (void)osi_MsgQWrite(&g_events, &k, OSI_NO_WAIT); }

void onS2() { post(kCallbackS2); }
void onS3() { post(kCallbackS3); }

int hook(const char *line) {
    if (strcmp(line, "rearm 2") == 0) {
        post(kRearmS2);
    } else if (strcmp(line, "rearm 3") == 0) {
        post(kRearmS3);
    } else if (strcmp(line, "counts") == 0) {
        post(kCounts);
    } else if (strcmp(line, "order") == 0) {
        post(kOrder);
    } else if (strcmp(line, "fault") == 0) {
        (void)*reinterpret_cast<volatile uint32_t *>(0xF0000000UL);
    } else {
        return 0;
    }
    return 1;
}

void app(void *) {
    Button_IF_Init(onS2, onS3);
    Report("armed\n");
    for (;;) {
        Kind k{};
        if (osi_MsgQRead(&g_events, &k, OSI_WAIT_FOREVER) != OSI_OK) continue;
        switch (k) {
            case kCallbackS2:
                Report("callback S2 %u\n", ++g_s2);
                break;
            case kCallbackS3:
                Report("callback S3 %u\n", ++g_s3);
                break;
            case kRearmS2:
                Button_IF_EnableInterrupt(SW2);
                Report("rearmed S2\n");
                break;
            case kRearmS3:
                Button_IF_EnableInterrupt(SW3);
                Report("rearmed S3\n");
                break;
            case kCounts:
                Report("counts S2 %u S3 %u\n", g_s2, g_s3);
                break;
            case kOrder:
                Report("order %d %d\n", qport_registered_interrupt(0), qport_registered_interrupt(1));
                break;
        }
    }
}

}  // namespace

int main() {
    InitTerm();
    char name[] = "events";
    if (osi_MsgQCreate(&g_events, name, sizeof(Kind), 8) != OSI_OK ||
        osi_TaskCreate(app, reinterpret_cast<const signed char *>("app"), 2048, nullptr, 3, nullptr) != OSI_OK) {
        Report("FAIL start\n");
        qport_exit(100);
    }
    qport_set_line_hook(hook);
    osi_start();
    return 0;
}
