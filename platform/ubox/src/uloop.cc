// The event loop: one epoll set (level-triggered), descriptor watches and a
// sorted list of one-shot timeouts, all on the caller's thread.

#include "libubox/uloop.h"

#include <errno.h>
#include <limits.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <vector>

bool uloop_cancelled = false;

namespace
{

constexpr int batch_size = 32;

int epoll_fd = -1;

// Watches in the epoll set, so that uloop_done can mark them unregistered,
// each with the descriptor it was added on.
struct watch_entry {
	uloop_fd *sock;
	int fd;
};
std::vector<watch_entry> watches;

// The state of the run (one at a time: a callback may not run the loop).
struct run_state {
	bool running;
	// The events of the last epoll_wait; a watch deleted during dispatch
	// has its entries cleared so that it is not called afterwards.
	epoll_event batch[batch_size];
	int batch_count;
	int batch_next;
	// The last timeout of the due batch being fired. Timeouts armed
	// meanwhile land after it, so one re-armed with 0 ms waits for the
	// next pass instead of starving the descriptors.
	uloop_timeout *firing_last;
};

run_state run;

// Pending timeouts, earliest deadline first; equal deadlines in arming order.
uloop_timeout *timeouts_head;
uloop_timeout *timeouts_tail;

int64_t now_nsec()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t now_floor_msec()
{
	return now_nsec() / 1000000;
}
int64_t now_ceil_msec()
{
	return (now_nsec() + 999999) / 1000000;
}

uint32_t epoll_events_for(unsigned int flags)
{
	uint32_t ev = 0;
	if (flags & ULOOP_READ)
		ev |= EPOLLIN | EPOLLRDHUP;
	if (flags & ULOOP_WRITE)
		ev |= EPOLLOUT;
	return ev;
}

// Grows the watch list ahead of need, so that adding cannot throw.
bool room_for_watch()
{
	if (watches.size() < watches.capacity())
		return true;
	try {
		watches.reserve(std::max<size_t>(8, 2 * watches.capacity()));
	} catch (const std::bad_alloc &) {
		errno = ENOMEM;
		return false;
	}
	return true;
}

watch_entry *find_watch(uloop_fd *sock)
{
	for (watch_entry &w : watches) {
		if (w.sock == sock)
			return &w;
	}
	return nullptr;
}

void forget_watch(uloop_fd *sock)
{
	if (watch_entry *it = find_watch(sock)) {
		*it = watches.back();
		watches.pop_back();
	}
	for (int i = run.batch_next; i < run.batch_count; i++) {
		if (run.batch[i].data.ptr == sock)
			run.batch[i].data.ptr = nullptr;
	}
	sock->registered = false;
	sock->flags = 0;
}

void unlink_timeout(uloop_timeout *t)
{
	if (t == run.firing_last)
		run.firing_last = t->prev;
	if (t->prev)
		t->prev->next = t->next;
	else
		timeouts_head = t->next;
	if (t->next)
		t->next->prev = t->prev;
	else
		timeouts_tail = t->prev;
	t->prev = t->next = nullptr;
	t->pending = false;
}

// Searches from the tail: a new deadline is most often the latest one.
void insert_timeout(uloop_timeout *t)
{
	uloop_timeout *after = timeouts_tail;
	while (after && after->deadline_msec > t->deadline_msec)
		after = after->prev;
	t->prev = after;
	t->next = after ? after->next : timeouts_head;
	if (t->next)
		t->next->prev = t;
	else
		timeouts_tail = t;
	if (after)
		after->next = t;
	else
		timeouts_head = t;
	t->pending = true;
}

void fire_due_timeouts()
{
	if (!timeouts_head)
		return;
	int64_t now = now_floor_msec();
	for (uloop_timeout *t = timeouts_head; t && t->deadline_msec <= now; t = t->next)
		run.firing_last = t;
	// Unlinking the boundary itself moves it to its predecessor: none.
	while (run.firing_last && !uloop_cancelled) {
		uloop_timeout *t = timeouts_head;
		unlink_timeout(t);
		if (t->cb)
			t->cb(t);
	}
	run.firing_last = nullptr;
}

// Milliseconds epoll_wait may sleep: until the first deadline or the end
// of the run, whichever is sooner; -1 when neither exists.
int wait_msec(int64_t end)
{
	int64_t until = end;
	if (timeouts_head && (until < 0 || timeouts_head->deadline_msec < until))
		until = timeouts_head->deadline_msec;
	if (until < 0)
		return -1;
	int64_t left = until - now_floor_msec();
	return int(std::clamp<int64_t>(left, 0, INT_MAX));
}

unsigned int uloop_events_of(uloop_fd *sock, uint32_t ev)
{
	unsigned int events = 0;
	if (ev & EPOLLERR)
		sock->error = true;
	if (ev & (EPOLLHUP | EPOLLRDHUP))
		sock->eof = true;
	if (ev & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP))
		events |= ULOOP_READ;
	if (ev & EPOLLOUT)
		events |= ULOOP_WRITE;
	return events;
}

void dispatch_batch()
{
	while (run.batch_next < run.batch_count && !uloop_cancelled) {
		epoll_event *ev = &run.batch[run.batch_next++];
		auto *sock = static_cast<uloop_fd *>(ev->data.ptr);
		if (sock && sock->cb)
			sock->cb(sock, uloop_events_of(sock, ev->events));
	}
	run.batch_count = run.batch_next = 0;
}

// One pass: fire the timeouts that are due, wait for descriptors (no longer
// than the next deadline or the end of the run), then call the ready
// watches. Timeouts go first so that a deadline is never starved by busy
// descriptors, and a callback sees a timeout it cancelled stay silent: each
// one is unlinked before its callback runs, so it can re-arm itself. The
// flag is checked after every callback.
int run_passes(int64_t end)
{
	while (!uloop_cancelled) {
		fire_due_timeouts();
		if (uloop_cancelled || epoll_fd < 0)
			break;
		int n = epoll_wait(epoll_fd, run.batch, batch_size, wait_msec(end));
		if (n < 0 && errno != EINTR)
			return -1;
		run.batch_count = std::max(n, 0);
		dispatch_batch();
		if (end >= 0 && now_floor_msec() >= end)
			break;
	}
	return 0;
}

} // namespace

int uloop_fd_add(uloop_fd *sock, unsigned int flags)
{
	if (epoll_fd < 0) {
		errno = EBADF;
		return -1;
	}
	watch_entry *w = sock->registered ? find_watch(sock) : nullptr;
	bool same_fd = w && w->fd == sock->fd;
	// The set already has it: no system call for a watch that stays.
	if (same_fd && sock->flags == flags)
		return 0;
	if (!w && !room_for_watch())
		return -1;
	epoll_event ev = {};
	ev.events = epoll_events_for(flags);
	ev.data.ptr = sock;
	int rc = epoll_ctl(epoll_fd, same_fd ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, sock->fd, &ev);
	// A descriptor closed while watched left the set: add it afresh.
	if (rc < 0 && same_fd && errno == ENOENT)
		rc = epoll_ctl(epoll_fd, EPOLL_CTL_ADD, sock->fd, &ev);
	if (rc < 0)
		return -1;
	if (w) {
		w->fd = sock->fd;
	} else {
		watches.push_back({sock, sock->fd});
		sock->registered = true;
		sock->eof = false;
		sock->error = false;
	}
	sock->flags = flags;
	return 0;
}

int uloop_fd_delete(uloop_fd *sock)
{
	if (!sock->registered)
		return 0;
	forget_watch(sock);
	// A descriptor already closed has left the set by itself.
	if (epoll_ctl(epoll_fd, EPOLL_CTL_DEL, sock->fd, nullptr) < 0 && errno != EBADF &&
	    errno != ENOENT)
		return -1;
	return 0;
}

int uloop_timeout_set(uloop_timeout *t, int msecs)
{
	if (t->pending)
		unlink_timeout(t);
	// Rounding the start up keeps a deadline from ever coming early; 0 ms
	// (or less) is due on the loop's next pass.
	t->deadline_msec = msecs > 0 ? now_ceil_msec() + msecs : now_floor_msec();
	insert_timeout(t);
	return 0;
}

int uloop_timeout_cancel(uloop_timeout *t)
{
	if (!t->pending)
		return -1;
	unlink_timeout(t);
	return 0;
}

int uloop_init(void)
{
	if (epoll_fd >= 0)
		return 0;
	epoll_fd = epoll_create1(EPOLL_CLOEXEC);
	return epoll_fd < 0 ? -1 : 0;
}

int uloop_run_timeout(int timeout)
{
	if (epoll_fd < 0 || run.running)
		return -1;
	int64_t end = timeout >= 0 ? now_ceil_msec() + timeout : -1;
	run.running = true;
	int rc = run_passes(end);
	run.running = false;
	return rc;
}

void uloop_done(void)
{
	for (watch_entry &w : watches) {
		w.sock->registered = false;
		w.sock->flags = 0;
	}
	watches.clear();
	run.batch_count = run.batch_next = 0;
	while (timeouts_head)
		unlink_timeout(timeouts_head);
	if (epoll_fd >= 0)
		close(epoll_fd);
	epoll_fd = -1;
}
