// The host channel's account of presses that did not become a run.
#include "press_reports.h"

#include <stdint.h>
#include <string.h>

#include "cortex_m4.h"
#include "qemu_port.h"

namespace {

uint32_t g_notReady = 0;
uint32_t g_queueFull = 0;

}  // namespace

void qport_report_not_taken(const char *button, PressNotTaken why) {
    // One whole line at a time: a report from a button's interrupt never splits an
    // answer of the channel's own.
    QportCritical c;
    if (why == PressNotTaken::QueueFull) {
        ++g_queueFull;
    } else {
        ++g_notReady;
    }
    qport_channel_write("press-not-taken ");
    qport_channel_write(button);
    qport_channel_write(why == PressNotTaken::QueueFull ? " queue-full\n" : " not-ready\n");
}

bool qport_press_counts_line(const char *line) {
    if (strcmp(line, "press-counts") != 0) return false;
    QportCritical c;
    qport_channel_write("press-counts not-ready ");
    qport_channel_number(g_notReady);
    qport_channel_write(" queue-full ");
    qport_channel_number(g_queueFull);
    qport_channel_write("\n");
    return true;
}
