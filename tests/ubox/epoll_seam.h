// Counts the program's epoll_ctl calls by operation; the calls themselves
// go to the kernel unchanged.
#pragma once

#include <sys/epoll.h>

struct epoll_ctl_counts {
	int add, mod, del;
	int total() const { return add + mod + del; }
};

extern epoll_ctl_counts epoll_ctl_calls;
