// The host channel's account of presses that did not become a run.
#include "press_reports.h"

#include <stdint.h>
#include <string.h>

#include "cortex_m4.h"
#include "qemu_port.h"

namespace {

uint32_t g_notReady = 0;
uint32_t g_queueFull = 0;
uint32_t g_stillLatched = 0;

const char *reasonText(PressNotTaken why) {
    switch (why) {
        case PressNotTaken::QueueFull: return " queue-full\n";
        case PressNotTaken::StillLatched: return " still-latched\n";
        case PressNotTaken::NotReady: break;
    }
    return " not-ready\n";
}

}  // namespace

void qport_report_not_taken(const char *button, PressNotTaken why) {
    // One whole line at a time: a report from a button's interrupt never splits an
    // answer of the channel's own.
    QportCritical c;
    uint32_t &count = why == PressNotTaken::QueueFull      ? g_queueFull
                      : why == PressNotTaken::StillLatched ? g_stillLatched
                                                           : g_notReady;
    ++count;
    qport_channel_write("press-not-taken ");
    qport_channel_write(button);
    qport_channel_write(reasonText(why));
}

bool qport_press_counts_line(const char *line) {
    if (strcmp(line, "press-counts") != 0) return false;
    QportCritical c;
    qport_channel_write("press-counts not-ready ");
    qport_channel_number(g_notReady);
    qport_channel_write(" queue-full ");
    qport_channel_number(g_queueFull);
    qport_channel_write(" still-latched ");
    qport_channel_number(g_stillLatched);
    qport_channel_write("\n");
    return true;
}
