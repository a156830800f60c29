// Out of memory in the event loop: adding a watch gives -1 with ENOMEM,
// never an exception, and the watch is not half added. Its own program,
// whose operator new is the fault seam (tests/fault/alloc_seam.h): the
// loop's watch list grows on a program's first watch.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <libubox/uloop.h>

#include "alloc_seam.h"

namespace
{

TEST(UloopAlloc, AddingAWatchWithoutMemoryFailsWithEnomem)
{
	ASSERT_EQ(uloop_init(), 0);
	int fds[2];
	ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
	uloop_fd u = {};
	u.fd = fds[0];
	allocations_left = 0;
	errno = 0;
	int r = uloop_fd_add(&u, ULOOP_READ);
	int err = errno;
	allocations_left = -1;
	EXPECT_EQ(r, -1);
	EXPECT_EQ(err, ENOMEM);
	EXPECT_FALSE(u.registered);
	// With memory again the same record is added, and the loop sees it.
	ASSERT_EQ(uloop_fd_add(&u, ULOOP_READ), 0);
	EXPECT_TRUE(u.registered);
	EXPECT_EQ(uloop_fd_delete(&u), 0);
	uloop_done();
	close(fds[0]);
	close(fds[1]);
}

} // namespace
