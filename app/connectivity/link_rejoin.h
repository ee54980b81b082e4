// The station's link after the first join: the join request, and the rejoin with
// back-off when the link is lost, whatever the processor's own connection policy does.
#ifndef DOORBELL_LINK_REJOIN_H
#define DOORBELL_LINK_REJOIN_H

#include "os_layer.h"

// Asks the processor to join the compiled-in access point; returns at once with the
// request's status, the join's events come later.
long RequestJoin(void);

// After the first join a lost link is the firmware's to mend, whatever the processor's
// own connection policy does. From this call on, a disconnect event posts the message
// (copied, of the queue's message size) to queue without waiting, so that the task
// reading it calls RejoinIfLost; and RejoinIfLost asks to join again.
void RejoinAfterLinkLoss(OsiMsgQ_t *queue, const void *message);

// When the station is not joined with an address (after the first join): asks the
// processor to join again, at most once per back-off, which doubles from the first
// back-off up to the longest while the link stays away and starts afresh once it is
// back. Returns at once; the join's events come later. Prints nothing.
void RejoinIfLost(void);

// How long the caller may wait before RejoinIfLost is due again: OSI_WAIT_FOREVER while
// joined (or before the first join), else the time to the next attempt (at least 1 ms).
OsiTime_t RejoinWaitMs(void);

// The back-off of the join requests: the first, and the one after a back-off (doubled
// up to the longest).
OsiTime_t RejoinFirstBackoffMs(void);
OsiTime_t NextRejoinBackoffMs(OsiTime_t backoff);

// Called by the disconnect event: posts the message given to RejoinAfterLinkLoss, if any.
void AnnounceLinkLoss(void);

#endif
