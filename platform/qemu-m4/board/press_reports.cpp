// The host channel's account of presses that did not become a run (the button driver
// counts them).
#include "press_reports.h"

#include <stdint.h>
#include <string.h>

#include "cortex_m4.h"
#include "qemu_port.h"

namespace {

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
    qport_channel_write("press-not-taken ");
    qport_channel_write(button);
    qport_channel_write(reasonText(why));
}

bool qport_press_counts_line(const char *line) {
    if (strcmp(line, "press-counts") != 0) return false;
    QportCritical c;
    uint32_t notReady = 0;
    uint32_t queueFull = 0;
    uint32_t stillLatched = 0;
    for (unsigned i = 0; i < kBoardButtonCount; ++i) {
        const boardbuttons::PinState p = boardbuttons::pin(i);
        notReady += p.not_ready;
        queueFull += p.queue_full;
        stillLatched += p.still_latched;
    }
    qport_channel_write("press-counts not-ready ");
    qport_channel_number(notReady);
    qport_channel_write(" queue-full ");
    qport_channel_number(queueFull);
    qport_channel_write(" still-latched ");
    qport_channel_number(stillLatched);
    qport_channel_write("\n");
    return true;
}
