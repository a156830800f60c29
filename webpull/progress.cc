// Progress meter: name, percentage, bar, amount with unit, estimate or stall.
#include "progress.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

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
const int bar_margin = 49;            // the columns of a line other than the bar's
const int stall_seconds = 4;          // a longer standstill is a stall
const int64_t max_eta = 3599999;      // 999:59:59

// A line is at most 1 + 20 + 5 + (bar + 3) + 7 + 13 = bar + 49 bytes, as wide
// as the terminal; vsnprintf adds its terminator.
static_assert(sizeof(progress_line::text) > progress_max_columns);

void append(struct progress_line *line, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

void append(struct progress_line *line, const char *format, ...)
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
	return width < 2 || width > progress_max_columns ? 80 : (int)width;
}

int64_t narrow(__int128 v)
{
	if (v > INT64_MAX)
		return INT64_MAX;
	if (v < INT64_MIN)
		return INT64_MIN;
	return (int64_t)v;
}

void append_bar(struct progress_line *line, int columns, int64_t amount, int64_t total)
{
	if (columns > progress_max_columns)
		columns = progress_max_columns;
	int bar_width = columns - bar_margin;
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

void append_amount(struct progress_line *line, int64_t amount, int unit)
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

// The position in the units the line shows it in.
int64_t shown_position(int64_t start, int64_t position, int64_t total)
{
	scale_down(&start, &position, &total);
	return position;
}

// Notes the position seen at now. A change that ends a stall moves
// start_time later by the pause, which so stays out of the elapsed time.
void track_position(struct progress_meter *m, uint32_t now, int64_t position)
{
	uint32_t low = (uint32_t)position;
	if (low == m->last_position)
		return;
	uint32_t gap = now - m->last_change_time;
	m->last_position = low;
	m->last_change_time = now;
	if (gap > (uint32_t)stall_seconds)
		m->start_time += gap;
}

bool stalled(const struct progress_meter *m, uint32_t now)
{
	return now - m->last_change_time > (uint32_t)stall_seconds;
}

void append_estimate(struct progress_line *line, int32_t elapsed, int64_t start, int64_t position,
                     int64_t total)
{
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

int64_t held_in_range(uint64_t v)
{
	return v > INT64_MAX ? INT64_MAX : (int64_t)v;
}

} // namespace

uint32_t (*progress_clock)(void) = monotonic_seconds;

void progress_render(const struct progress_view *v, struct progress_line *line)
{
	int64_t start = v->start;
	int64_t position = v->position;
	int64_t total = v->total;
	int unit = scale_down(&start, &position, &total);
	line->len = 0;
	append(line, "\r%-20.20s", v->name);
	int64_t amount = narrow((__int128)start + position);
	if (total != 0) {
		append(line, "%4u%%", (uint32_t)narrow((__int128)amount * 100 / total));
		append_bar(line, v->columns, amount, total);
	}
	append_amount(line, amount, unit);
	if (v->stalled)
		append(line, "  - stalled -");
	else
		append_estimate(line, v->elapsed, start, position, total);
}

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
	track_position(m, now, shown_position(start, position, total));
	struct progress_view view = {
	    .name = m->label,
	    .start = start,
	    .position = position,
	    .total = total,
	    .elapsed = (int32_t)(now - m->start_time),
	    .stalled = stalled(m, now),
	    .columns = terminal_width(),
	};
	struct progress_line line;
	progress_render(&view, &line);
	fwrite(line.text, 1, line.len, stderr);
}

void progress_draw_download(struct progress_meter *meter, uint64_t offset, uint64_t received,
                            uint64_t length)
{
	uint64_t position = received >= offset ? received - offset : 0;
	uint64_t total = 0;
	if (length != 0) {
		total = offset + length;
		if (total < offset)
			total = UINT64_MAX;
	}
	progress_draw(meter, held_in_range(offset), held_in_range(position), held_in_range(total));
}
