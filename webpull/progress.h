// One-line progress meter on stderr, redrawn at most once per clock second.
#pragma once

#include <stdint.h>

#include <libubox/uloop.h>

struct progress_meter {
	uint32_t last_position;    // position, in meter units, at its last change
	uint32_t last_draw_time;   // clock second of the last draw request
	uint32_t last_change_time; // clock second of the last change of position
	uint32_t start_time;       // moved later by every stall's length
	char *label;               // own copy of the name; none until begun
};

// Monotonic clock seconds, low 32 bits. A seam: tests swap it for their own clock.
extern uint32_t (*progress_clock)(void);

// Starts the meter for an output called name (copied).
void progress_begin(struct progress_meter *meter, const char *name);
// Draws the line for a transfer whose first byte is at start in the file,
// position bytes into this transfer, of a file of total bytes (0: unknown).
// Draws nothing within the clock second of the previous request unless the
// transfer is complete, and nothing for a meter never begun. Never fails.
void progress_draw(struct progress_meter *meter, int64_t start, int64_t position, int64_t total);
// Timer callback: draws fetch_state.progress from the run's counters and
// re-arms timer for one second.
void progress_tick(struct uloop_timeout *timer);
// Frees the label; the meter counts as never begun afterwards.
void progress_release(struct progress_meter *meter);
