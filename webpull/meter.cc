// The run's progress meter and its timer.
#include "meter.h"

#include "progress.h"
#include "state.h"

void begin_meter(const char *name)
{
	progress_begin(&fetch_state.progress, name);
	fetch_state.progress_timer.cb = progress_tick;
	// Arms the timer; this draw is skipped within the second progress_begin noted, unless the
	// transfer is already complete.
	progress_tick(&fetch_state.progress_timer);
}

void progress_tick(struct uloop_timeout *timer)
{
	const struct request_counts &r = fetch_state.request;
	// received_bytes includes range_start: 100, 150 and length 200 draw position 50, total 300.
	progress_draw_download(&fetch_state.progress, r.range_start, r.received_bytes,
	                       r.content_length);
	uloop_timeout_set(timer, 1000);
}
