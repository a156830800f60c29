// The run's progress meter: begun when an output opens, redrawn once a second
// by the loop's timer from the run's counters.
#pragma once

#include <libubox/uloop.h>

// Begins fetch_state.progress for an output called name, draws it and arms
// its timer.
void begin_meter(const char *name);
// Timer callback: draws fetch_state.progress from the run's counters and
// re-arms timer for one second.
void progress_tick(struct uloop_timeout *timer);
