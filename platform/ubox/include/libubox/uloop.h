// Event loop: one epoll set, descriptor watches and one-shot timeouts,
// run on a single thread until uloop_cancelled is set.
//
// Error rule: calls return 0 on success and -1 on failure (errno set where
// a system call failed). Out of memory is such a failure (errno ENOMEM),
// never an abort: no exception leaves a call. Callbacks must not throw
// either: the loop does not catch, and a run left by an exception would
// leave the loop's state behind. No call blocks except uloop_run_timeout.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ULOOP_READ (1u << 0)
#define ULOOP_WRITE (1u << 1)

struct uloop_fd;
typedef void (*uloop_fd_handler)(struct uloop_fd *u, unsigned int events);

// A watched descriptor. The caller owns the record and the descriptor and
// keeps both valid until uloop_fd_delete. Watches are level-triggered.
struct uloop_fd {
	uloop_fd_handler cb; // called with the ready ULOOP_ events; a hang-up
	                     // or error is delivered as ULOOP_READ with eof or
	                     // error set, so a reader sees it on its next read
	int fd;
	bool eof;           // the peer hung up (EPOLLHUP / EPOLLRDHUP seen)
	bool error;         // EPOLLERR seen
	bool registered;    // loop-owned: the watch is in the epoll set
	unsigned int flags; // loop-owned: the ULOOP_ events watched
};

// Adds the watch, or changes the events of one already added; a watch
// added again with its events and descriptor unchanged makes no system
// call. A watch moved to another descriptor is added on it afresh; one whose
// descriptor was closed and its number reused must be deleted first.
int uloop_fd_add(struct uloop_fd *sock, unsigned int flags);
// Removes the watch. Harmless when not registered; safe from any callback,
// including the watch's own, and no further event of it is delivered.
int uloop_fd_delete(struct uloop_fd *sock);

struct uloop_timeout;
typedef void (*uloop_timeout_handler)(struct uloop_timeout *t);

// A one-shot timeout. The caller owns the record, sets cb before arming and
// keeps the record valid while it is pending. The remaining fields belong
// to the loop; a zero-initialised record is a valid idle timeout.
struct uloop_timeout {
	uloop_timeout_handler cb;
	bool pending;          // armed and not yet fired or cancelled
	int64_t deadline_msec; // monotonic clock, milliseconds
	struct uloop_timeout *prev;
	struct uloop_timeout *next;
};

// Arms the timeout to fire once, msecs from now (negative counts as 0);
// an armed timeout is moved to the new deadline.
int uloop_timeout_set(struct uloop_timeout *t, int msecs);
// Disarms the timeout; -1 when it was not pending.
int uloop_timeout_cancel(struct uloop_timeout *t);
// Set to true to make uloop_run_timeout return once the running callback
// has returned. Never cleared by the loop.
extern bool uloop_cancelled;

// Creates the epoll set; calling it again while the loop exists is harmless.
int uloop_init(void);
// Dispatches events until uloop_cancelled is set, or until timeout
// milliseconds have passed (-1: no limit). Returns 0, or -1 when the loop
// was never initialised, is running already (a callback may not run it
// again) or epoll_wait failed.
int uloop_run_timeout(int timeout);
// Closes the epoll set; watches and timeouts still registered are dropped.
void uloop_done(void);

#ifdef __cplusplus
}
#endif
