// The system calls the loop makes on the caller's behalf, counted through
// the epoll_ctl seam.
#include <sys/socket.h>
#include <unistd.h>

#include "epoll_seam.h"
#include "loop_fixture.h"

namespace
{

struct pair_fds {
	int fd[2] = {-1, -1};
	pair_fds() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
	~pair_fds()
	{
		close(fd[0]);
		close(fd[1]);
	}
};

// A reader that takes one byte a call and adds its watch again, as a
// client refreshing its wanted events after each read does.
struct reader {
	// Must stay first: on_readable casts the uloop_fd pointer back to the reader around it.
	uloop_fd u{};
	int reads = 0;
	int stop_after = 1;
	// Keeps the loop from holding a pointer to a dead record. The tests declare the reader after
	// its descriptors, so this runs while they are still open.
	~reader() { uloop_fd_delete(&u); }
};

void on_readable(uloop_fd *u, unsigned int events)
{
	auto *r = reinterpret_cast<reader *>(u);
	char c;
	EXPECT_TRUE(events & ULOOP_READ);
	// Only one byte is taken, so with abcde waiting the descriptor stays ready and the callback
	// comes five times.
	EXPECT_EQ(read(u->fd, &c, 1), 1);
	EXPECT_EQ(uloop_fd_add(u, ULOOP_READ), 0);
	if (++r->reads >= r->stop_after)
		uloop_cancelled = true;
}

class EpollCallsTest : public LoopTest
{
      protected:
	void SetUp() override
	{
		LoopTest::SetUp();
		// Cleared after the base SetUp, so that nothing uloop_init does is counted.
		epoll_ctl_calls = {};
	}
};

TEST_F(EpollCallsTest, WatchChangesOnlyWhenItsEventsDo)
{
	struct step {
		const char *what;
		unsigned int flags; // 0: delete
		// Expected counts in the order add, mod, del: {0, 1, 0} is a single EPOLL_CTL_MOD.
		epoll_ctl_counts made;
	};
	const step steps[] = {
	    {"first add", ULOOP_READ, {1, 0, 0}},
	    {"same events", ULOOP_READ, {0, 0, 0}},
	    {"write added", ULOOP_READ | ULOOP_WRITE, {0, 1, 0}},
	    {"same again", ULOOP_READ | ULOOP_WRITE, {0, 0, 0}},
	    {"back to read", ULOOP_READ, {0, 1, 0}},
	    {"delete", 0, {0, 0, 1}},
	    {"delete again", 0, {0, 0, 0}},
	    {"added anew", ULOOP_READ, {1, 0, 0}},
	};
	pair_fds p;
	reader r;
	r.u.fd = p.fd[0];
	r.u.cb = on_readable;
	for (const step &s : steps) {
		SCOPED_TRACE(s.what);
		epoll_ctl_calls = {};
		if (s.flags)
			ASSERT_EQ(uloop_fd_add(&r.u, s.flags), 0);
		else
			ASSERT_EQ(uloop_fd_delete(&r.u), 0);
		EXPECT_EQ(epoll_ctl_calls.add, s.made.add);
		EXPECT_EQ(epoll_ctl_calls.mod, s.made.mod);
		EXPECT_EQ(epoll_ctl_calls.del, s.made.del);
		EXPECT_EQ(r.u.registered, s.flags != 0);
		EXPECT_EQ(r.u.flags, s.flags);
	}
	// The watch left alone is still the one in the set.
	ASSERT_EQ(write(p.fd[1], "x", 1), 1);
	// The limit makes a lost watch fail the check on reads after a second instead of hanging the
	// test.
	ASSERT_EQ(uloop_run_timeout(1000), 0);
	EXPECT_EQ(r.reads, 1);
}

TEST_F(EpollCallsTest, ReadsThatKeepTheirEventsMakeNoCalls)
{
	pair_fds p;
	reader r;
	r.u.fd = p.fd[0];
	r.u.cb = on_readable;
	r.stop_after = 5;
	ASSERT_EQ(uloop_fd_add(&r.u, ULOOP_READ), 0);
	ASSERT_EQ(write(p.fd[1], "abcde", 5), 5);
	epoll_ctl_calls = {};
	ASSERT_EQ(uloop_run_timeout(1000), 0);
	EXPECT_EQ(r.reads, 5);
	EXPECT_EQ(epoll_ctl_calls.total(), 0);
}

TEST_F(EpollCallsTest, WatchMovedToAnotherDescriptorIsAddedThere)
{
	pair_fds first, second;
	reader r;
	r.u.fd = first.fd[0];
	r.u.cb = on_readable;
	ASSERT_EQ(uloop_fd_add(&r.u, ULOOP_READ), 0);
	ASSERT_EQ(uloop_fd_delete(&r.u), 0);
	ASSERT_EQ(uloop_fd_add(&r.u, ULOOP_READ), 0);
	epoll_ctl_calls = {};
	// The descriptor changes while the record is still registered, with no delete first. The
	// events stay the same, yet the add must not be skipped, and a MOD would fail because the new
	// descriptor is not in the epoll set.
	r.u.fd = second.fd[0];
	ASSERT_EQ(uloop_fd_add(&r.u, ULOOP_READ), 0);
	EXPECT_EQ(epoll_ctl_calls.add, 1);
	EXPECT_EQ(epoll_ctl_calls.mod, 0);
	ASSERT_EQ(write(second.fd[1], "x", 1), 1);
	ASSERT_EQ(uloop_run_timeout(1000), 0);
	EXPECT_EQ(r.reads, 1);
}

} // namespace
