// One-line progress meter on stderr, redrawn at most once per clock second.
// It is fed its numbers and knows nothing of the run.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct progress_meter {
	uint32_t last_position;    // position, in meter units, at its last change
	uint32_t last_draw_time;   // clock second of the last draw request
	uint32_t last_change_time; // clock second of the last change of position
	uint32_t start_time;       // moved later by every stall's length
	char *label;               // own copy of the name; none until begun
};

// What one line shows, in bytes.
struct progress_view {
	const char *name;
	int64_t start;    // file offset of the transfer's first byte
	int64_t position; // bytes into this transfer
	int64_t total;    // size of the whole file, 0 when unknown
	int32_t elapsed;  // seconds of transfer, stalls left out
	bool stalled;     // shown instead of an estimate
	int columns;      // terminal width, 2 to progress_max_columns
};

enum { progress_max_columns = 29999 };

// The line as it goes out in one write.
struct progress_line {
	char text[progress_max_columns + 15];
	size_t len;
};

// Monotonic clock seconds, low 32 bits. A seam: tests swap it for their own clock.
extern uint32_t (*progress_clock)(void);

// Renders view into line: "\r", name, percentage and bar (known total), amount
// with unit, then the estimate or the stall notice.
void progress_render(const struct progress_view *view, struct progress_line *line);
// Starts the meter for an output called name (copied).
void progress_begin(struct progress_meter *meter, const char *name);
// Draws the line for a transfer whose first byte is at start in the file,
// position bytes into this transfer, of a file of total bytes (0: unknown),
// as wide as "COLUMNS" asks (80 when unset or out of range).
// Draws nothing within the clock second of the previous request unless the
// transfer is complete, and nothing for a meter never begun. Never fails.
void progress_draw(struct progress_meter *meter, int64_t start, int64_t position, int64_t total);
// Draws a download from its counters: the file offset it resumed at, the
// bytes of the file so far (the offset included) and the announced length
// (0: none). A resumed download shows the whole file: start = offset,
// position = bytes of this transfer, total = offset + length. Lengths beyond
// the meter's signed range are held at its top.
void progress_draw_download(struct progress_meter *meter, uint64_t offset, uint64_t received,
                            uint64_t length);
// Frees the label; the meter counts as never begun afterwards.
void progress_release(struct progress_meter *meter);
