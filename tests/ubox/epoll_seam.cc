// The epoll_ctl of epoll_seam.h: defined in the test program, it stands in
// for the C library's for the event loop linked into it.
#include "epoll_seam.h"

#include <sys/syscall.h>
#include <unistd.h>

epoll_ctl_counts epoll_ctl_calls;

extern "C" int epoll_ctl(int epfd, int op, int fd, struct epoll_event *event)
{
	if (op == EPOLL_CTL_ADD)
		epoll_ctl_calls.add++;
	else if (op == EPOLL_CTL_MOD)
		epoll_ctl_calls.mod++;
	else if (op == EPOLL_CTL_DEL)
		epoll_ctl_calls.del++;
	return int(syscall(SYS_epoll_ctl, epfd, op, fd, event));
}
