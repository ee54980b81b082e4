// Presses that did not become a run, reported on the host channel as they happen and
// counted (by the button driver): the board's buttons (board/buttons.cpp) call these.
//
//   "press-not-taken S2 not-ready"   the press found its button disarmed (before the
//                                     join, or during a run)
//   "press-not-taken S2 still-latched" an earlier press's edge was still latched, its
//                                     interrupt not yet run: that press is the one run
//   "press-not-taken S3 queue-full"  the button fired but its callback's queue was full
//   "press-counts" (a query line)    answered
//                                     "press-counts not-ready N queue-full N still-latched N"
#ifndef DOORBELL_PRESS_REPORTS_H
#define DOORBELL_PRESS_REPORTS_H

#include "button_driver.h"

// One line on the host channel naming the button. Any context.
void qport_report_not_taken(const char *button, PressNotTaken why);

// True when the line is the counts query, answered on the host channel.
bool qport_press_counts_line(const char *line);

#endif
