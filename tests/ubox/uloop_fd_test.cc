#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "loop_fixture.h"

namespace
{

// Both ends of a connected stream socket pair, closed on scope exit.
struct socket_pair {
	int fd[2] = {-1, -1};
	socket_pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
	~socket_pair()
	{
		for (int f : fd) {
			if (f >= 0)
				close(f);
		}
	}
	void close_end(int i)
	{
		close(fd[i]);
		fd[i] = -1;
	}
};

// A watch that records each call's events and flags.
struct recorder {
	uloop_fd u{};
	std::string name;
	std::vector<unsigned int> events;
	bool eof_seen = false;
	bool error_seen = false;
	uloop_fd *other = nullptr; // deleted from this watch's callback
	int stop_after = 1;
	~recorder() { uloop_fd_delete(&u); }
};

std::vector<std::string> calls;

void on_record(uloop_fd *u, unsigned int events)
{
	auto *r = reinterpret_cast<recorder *>(u);
	calls.push_back(r->name);
	r->events.push_back(events);
	r->eof_seen = u->eof;
	r->error_seen = u->error;
	if (r->other) {
		EXPECT_EQ(uloop_fd_delete(r->other), 0);
	}
	if (int(r->events.size()) >= r->stop_after) {
		uloop_fd_delete(u);
		uloop_cancelled = true;
	}
}

class FdTest : public LoopTest
{
      protected:
	void SetUp() override
	{
		LoopTest::SetUp();
		calls.clear();
	}
	void watch(recorder &r, int fd, unsigned int flags, const char *name)
	{
		r.u.fd = fd;
		r.u.cb = on_record;
		r.name = name;
		ASSERT_EQ(uloop_fd_add(&r.u, flags), 0);
		EXPECT_TRUE(r.u.registered);
		EXPECT_EQ(r.u.flags, flags);
	}
};

TEST_F(FdTest, ReadReadiness)
{
	socket_pair sp;
	recorder r;
	watch(r, sp.fd[0], ULOOP_READ, "reader");
	ASSERT_EQ(write(sp.fd[1], "ping", 4), 4);
	ASSERT_EQ(uloop_run_timeout(-1), 0);
	EXPECT_EQ(r.events, std::vector<unsigned int>{ULOOP_READ});
	EXPECT_FALSE(r.eof_seen);
	EXPECT_FALSE(r.error_seen);
	EXPECT_FALSE(r.u.registered);
}

// Level-triggered: unread data is reported again on every pass.
TEST_F(FdTest, UnreadDataIsReportedAgain)
{
	socket_pair sp;
	recorder r;
	r.stop_after = 3;
	watch(r, sp.fd[0], ULOOP_READ, "reader");
	ASSERT_EQ(write(sp.fd[1], "x", 1), 1);
	ASSERT_EQ(uloop_run_timeout(-1), 0);
	EXPECT_EQ(r.events, (std::vector<unsigned int>{ULOOP_READ, ULOOP_READ, ULOOP_READ}));
}

TEST_F(FdTest, WriteReadinessAndChangedFlags)
{
	socket_pair sp;
	recorder r;
	watch(r, sp.fd[0], ULOOP_READ, "writer");
	// Re-adding changes the watched events of a registered watch.
	ASSERT_EQ(uloop_fd_add(&r.u, ULOOP_WRITE), 0);
	EXPECT_EQ(r.u.flags, ULOOP_WRITE);
	ASSERT_EQ(write(sp.fd[1], "x", 1), 1);
	ASSERT_EQ(uloop_run_timeout(-1), 0);
	EXPECT_EQ(r.events, std::vector<unsigned int>{ULOOP_WRITE});
}

// A writer is not woken by the peer's half close: nothing it watches changed.
TEST_F(FdTest, WriterIgnoresPeerHalfClose)
{
	socket_pair sp;
	recorder r;
	watch(r, sp.fd[0], ULOOP_WRITE, "writer");
	ASSERT_EQ(shutdown(sp.fd[1], SHUT_WR), 0);
	ASSERT_EQ(uloop_run_timeout(-1), 0);
	EXPECT_EQ(r.events, std::vector<unsigned int>{ULOOP_WRITE});
	EXPECT_FALSE(r.eof_seen);
}

// Every kind of hang-up arrives as a read event with eof set.
TEST_F(FdTest, HangUpSetsEof)
{
	enum peer_action { close_peer, shutdown_peer_write, close_pipe_writer };
	for (peer_action action : {close_peer, shutdown_peer_write, close_pipe_writer}) {
		SCOPED_TRACE(action);
		uloop_cancelled = false;
		socket_pair sp;
		int p[2];
		ASSERT_EQ(pipe(p), 0);
		int watched = action == close_pipe_writer ? p[0] : sp.fd[0];
		recorder r;
		watch(r, watched, ULOOP_READ, "reader");
		if (action == close_peer) {
			sp.close_end(1);
		} else if (action == shutdown_peer_write) {
			ASSERT_EQ(shutdown(sp.fd[1], SHUT_WR), 0);
		}
		close(p[1]);
		ASSERT_EQ(uloop_run_timeout(-1), 0);
		close(p[0]);
		ASSERT_EQ(r.events.size(), 1u);
		EXPECT_TRUE(r.events[0] & ULOOP_READ);
		EXPECT_TRUE(r.eof_seen);
	}
}

// A refused connect on a write-only watch: the error shows as a read event.
TEST_F(FdTest, SocketErrorSetsError)
{
	int idle = socket(AF_INET, SOCK_STREAM, 0);
	ASSERT_GE(idle, 0);
	sockaddr_in addr = {};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(addr);
	ASSERT_EQ(bind(idle, reinterpret_cast<sockaddr *>(&addr), len), 0);
	ASSERT_EQ(getsockname(idle, reinterpret_cast<sockaddr *>(&addr), &len), 0);
	int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
	ASSERT_GE(s, 0);
	int rc = connect(s, reinterpret_cast<sockaddr *>(&addr), len);
	ASSERT_TRUE(rc == 0 || errno == EINPROGRESS || errno == ECONNREFUSED);
	recorder r;
	watch(r, s, ULOOP_WRITE, "connector");
	ASSERT_EQ(uloop_run_timeout(-1), 0);
	close(s);
	close(idle);
	ASSERT_EQ(r.events.size(), 1u);
	EXPECT_TRUE(r.events[0] & ULOOP_READ);
	EXPECT_TRUE(r.error_seen);
}

// Two watches ready in the same batch: whichever runs first deletes the
// other, whose already fetched event must not be delivered.
TEST_F(FdTest, DeletedFromAnotherCallbackGetsNoPendingEvent)
{
	socket_pair a, b;
	recorder ra, rb;
	ra.other = &rb.u;
	rb.other = &ra.u;
	watch(ra, a.fd[0], ULOOP_READ, "a");
	watch(rb, b.fd[0], ULOOP_READ, "b");
	ASSERT_EQ(write(a.fd[1], "x", 1), 1);
	ASSERT_EQ(write(b.fd[1], "x", 1), 1);
	// The first callback deletes both watches without ending the run, so
	// the run ends by its time limit and a stray event would be seen.
	ra.stop_after = rb.stop_after = 2;
	ra.u.cb = rb.u.cb = [](uloop_fd *u, unsigned int events) {
		auto *r = reinterpret_cast<recorder *>(u);
		calls.push_back(r->name);
		r->events.push_back(events);
		EXPECT_EQ(uloop_fd_delete(r->other), 0);
		EXPECT_EQ(uloop_fd_delete(u), 0);
	};
	ASSERT_EQ(uloop_run_timeout(30), 0);
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_FALSE(ra.u.registered);
	EXPECT_FALSE(rb.u.registered);
	EXPECT_EQ(uloop_fd_delete(&ra.u), 0) << "deleting twice is harmless";
}

// Deleting its own watch from the callback, then adding it again, sees
// the still-ready descriptor on the next pass.
TEST_F(FdTest, DeleteAndReaddFromOwnCallback)
{
	socket_pair sp;
	recorder r;
	r.stop_after = 2;
	watch(r, sp.fd[0], ULOOP_READ, "reader");
	r.u.cb = [](uloop_fd *u, unsigned int events) {
		auto *r = reinterpret_cast<recorder *>(u);
		r->events.push_back(events);
		EXPECT_EQ(uloop_fd_delete(u), 0);
		if (r->events.size() < 2) {
			EXPECT_EQ(uloop_fd_add(u, ULOOP_READ), 0);
		} else {
			uloop_cancelled = true;
		}
	};
	ASSERT_EQ(write(sp.fd[1], "x", 1), 1);
	ASSERT_EQ(uloop_run_timeout(-1), 0);
	EXPECT_EQ(r.events, (std::vector<unsigned int>{ULOOP_READ, ULOOP_READ}));
}

// Setting the flag in a callback skips the rest of the batch.
TEST_F(FdTest, CancelledFlagStopsDispatch)
{
	socket_pair a, b;
	recorder ra, rb;
	watch(ra, a.fd[0], ULOOP_READ, "a");
	watch(rb, b.fd[0], ULOOP_READ, "b");
	ASSERT_EQ(write(a.fd[1], "x", 1), 1);
	ASSERT_EQ(write(b.fd[1], "x", 1), 1);
	ASSERT_EQ(uloop_run_timeout(-1), 0);
	EXPECT_EQ(calls.size(), 1u);
	EXPECT_TRUE(uloop_cancelled);
}

TEST_F(FdTest, DoneForgetsRegistrations)
{
	socket_pair sp;
	recorder r;
	watch(r, sp.fd[0], ULOOP_READ | ULOOP_WRITE, "reader");
	uloop_done();
	EXPECT_FALSE(r.u.registered);
	EXPECT_EQ(r.u.flags, 0u);
	EXPECT_EQ(uloop_fd_delete(&r.u), 0);
	errno = 0;
	EXPECT_EQ(uloop_fd_add(&r.u, ULOOP_READ), -1) << "no loop to add to";
	ASSERT_EQ(uloop_init(), 0);
	// A fresh loop takes the same record again.
	watch(r, sp.fd[0], ULOOP_READ, "reader");
	ASSERT_EQ(write(sp.fd[1], "x", 1), 1);
	ASSERT_EQ(uloop_run_timeout(-1), 0);
	EXPECT_EQ(r.events.size(), 1u);
}

TEST_F(FdTest, AddOfUnpollableDescriptorFails)
{
	char path[] = "/tmp/ubox-test-XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	unlink(path);
	uloop_fd u{};
	u.fd = fd;
	EXPECT_EQ(uloop_fd_add(&u, ULOOP_READ), -1);
	EXPECT_FALSE(u.registered);
	close(fd);
}

// The caller closed the descriptor before deleting or re-adding the watch.
TEST_F(FdTest, WatchOutlivingItsDescriptor)
{
	for (bool readd : {false, true}) {
		SCOPED_TRACE(readd ? "re-added on a new descriptor" : "deleted after close");
		uloop_cancelled = false;
		calls.clear();
		auto *sp = new socket_pair;
		recorder r;
		watch(r, sp->fd[0], ULOOP_READ, "reader");
		// Made first, so that its descriptors do not take the closed ones' numbers.
		socket_pair fresh;
		delete sp;
		if (!readd) {
			EXPECT_EQ(uloop_fd_delete(&r.u), 0);
			EXPECT_FALSE(r.u.registered);
			continue;
		}
		r.u.fd = fresh.fd[0];
		ASSERT_EQ(uloop_fd_add(&r.u, ULOOP_READ), 0);
		ASSERT_EQ(write(fresh.fd[1], "x", 1), 1);
		ASSERT_EQ(uloop_run_timeout(-1), 0);
		EXPECT_EQ(calls, std::vector<std::string>{"reader"});
	}
}

} // namespace
