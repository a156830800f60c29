// Progress meter: name, percentage, bar, amount with unit, estimate or stall.
#include "progress.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "state.h"

namespace
{

uint32_t monotonic_seconds()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint32_t)ts.tv_sec;
}

const char unit_letters[] = " kMGTPEZY";
const int64_t scale_above = 0x3FFFFF; // totals beyond this are shown in 1024-byte units
const int max_width = 29999;
const int max_bar = max_width - 49;
const int stall_seconds = 4;     // a longer standstill is a stall
const int64_t max_eta = 3599999; // 999:59:59

// The line as it goes out in one write: at most 1 + 20 + 5 + bar + 3 + 7 + 13.
struct line_buffer {
	char text[max_bar + 64];
	size_t len;
};

void append(struct line_buffer *line, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

void append(struct line_buffer *line, const char *format, ...)
{
	size_t room = sizeof(line->text) - line->len;
	va_list ap;
	va_start(ap, format);
	int n = vsnprintf(line->text + line->len, room, format, ap);
	va_end(ap);
	if (n > 0)
		line->len += (size_t)n < room ? (size_t)n : room - 1;
}

int terminal_width()
{
	const char *columns = getenv("COLUMNS");
	// Read as atoi would, without its undefined overflow.
	long long width = columns ? strtoll(columns, nullptr, 10) : 0;
	return width < 2 || width > max_width ? 80 : (int)width;
}

int64_t narrow(__int128 v)
{
	if (v > INT64_MAX)
		return INT64_MAX;
	if (v < INT64_MIN)
		return INT64_MIN;
	return (int64_t)v;
}

void append_bar(struct line_buffer *line, int64_t amount, int64_t total)
{
	int bar_width = terminal_width() - 49;
	if (bar_width < 1)
		return;
	__int128 stars = (__int128)bar_width * amount / total;
	if (stars < 0)
		stars = 0;
	if (stars > bar_width)
		stars = bar_width;
	// The bar goes straight into the line: it may be almost 30000 wide.
	char *p = line->text + line->len;
	*p++ = ' ';
	*p++ = '|';
	memset(p, '*', (size_t)stars);
	memset(p + stars, ' ', (size_t)(bar_width - stars));
	p += bar_width;
	*p++ = '|';
	line->len = (size_t)(p - line->text);
}

void append_amount(struct line_buffer *line, int64_t amount, int unit)
{
	while (amount > 99999) {
		amount >>= 10;
		unit++;
	}
	if (unit > 8)
		unit = 8;
	append(line, "%6u%c", (uint32_t)amount, unit_letters[unit]);
}

// Large totals are shown, and judged, in 1024-byte units: returns the unit
// index the amount starts from. The position is scaled as the amount it
// ends at, less the scaled start, so that start and position still add up
// to the amount: rounded down apart, a resumed transfer would end one unit
// short of its total. For a start of 0 this is the position's own scaling.
int scale_down(int64_t *start, int64_t *position, int64_t *total)
{
	if (*total <= scale_above)
		return 0;
	int64_t end = narrow(((__int128)*start + *position) >> 10);
	*start >>= 10;
	*position = narrow((__int128)end - *start);
	*total >>= 10;
	return 1;
}

// True when the position has stood still long enough to call it a stall.
// A change after a stall moves start_time by the pause.
bool stalled(struct progress_meter *m, uint32_t now, int64_t position)
{
	uint32_t low = (uint32_t)position;
	if (low != m->last_position) {
		uint32_t gap = now - m->last_change_time;
		m->last_position = low;
		m->last_change_time = now;
		if (gap > (uint32_t)stall_seconds)
			m->start_time += gap;
		return false;
	}
	return now - m->last_change_time > (uint32_t)stall_seconds;
}

void append_estimate(struct line_buffer *line, const struct progress_meter *m, uint32_t now,
                     int64_t start, int64_t position, int64_t total)
{
	int32_t elapsed = (int32_t)(now - m->start_time);
	if (total == 0 || position == 0 || elapsed < 0) {
		append(line, " --:--:-- ETA");
		return;
	}
	__int128 left = ((__int128)total - start) * elapsed / position - elapsed;
	if (left > max_eta)
		left = max_eta;
	if (left < 0)
		left = 0;
	uint32_t secs = (uint32_t)left;
	append(line, "%3u:%02u:%02u ETA", secs / 3600, secs % 3600 / 60, secs % 60);
}

} // namespace

uint32_t (*progress_clock)(void) = monotonic_seconds;

void progress_begin(struct progress_meter *meter, const char *name)
{
	free(meter->label);
	meter->label = strdup(name);
	uint32_t now = progress_clock();
	meter->last_position = 0;
	meter->last_draw_time = now;
	meter->last_change_time = now;
	meter->start_time = now;
}

void progress_release(struct progress_meter *meter)
{
	free(meter->label);
	meter->label = nullptr;
}

void progress_draw(struct progress_meter *m, int64_t start, int64_t position, int64_t total)
{
	// A meter never begun has nothing of its own to show.
	if (!m->label)
		return;
	uint32_t now = progress_clock();
	uint32_t previous = m->last_draw_time;
	m->last_draw_time = now;
	bool complete = total != 0 && (__int128)position >= (__int128)total - start;
	if (complete)
		position = narrow((__int128)total - start);
	if (!complete && previous == now)
		return;
	int unit = scale_down(&start, &position, &total);
	struct line_buffer line;
	line.len = 0;
	append(&line, "\r%-20.20s", m->label);
	int64_t amount = narrow((__int128)start + position);
	if (total != 0) {
		append(&line, "%4u%%", (uint32_t)narrow((__int128)amount * 100 / total));
		append_bar(&line, amount, total);
	}
	append_amount(&line, amount, unit);
	if (stalled(m, now, position))
		append(&line, "  - stalled -");
	else
		append_estimate(&line, m, now, start, position, total);
	fwrite(line.text, 1, line.len, stderr);
}

// The run's counters mapped onto the meter: for a resumed request the meter
// shows the whole file (start = offset, position = bytes of this transfer,
// total = offset + announced length). Lengths beyond the meter's signed
// range are held at its top.
void progress_tick(struct uloop_timeout *timer)
{
	const struct fetch_state &s = fetch_state;
	uint64_t position =
	    s.received_bytes >= s.range_start ? s.received_bytes - s.range_start : 0;
	uint64_t total = 0;
	if (s.content_length != 0) {
		total = s.range_start + s.content_length;
		if (total < s.range_start)
			total = UINT64_MAX;
	}
	auto clamp = [](uint64_t v) { return v > INT64_MAX ? INT64_MAX : (int64_t)v; };
	progress_draw(&fetch_state.progress, clamp(s.range_start), clamp(position), clamp(total));
	uloop_timeout_set(timer, 1000);
}
