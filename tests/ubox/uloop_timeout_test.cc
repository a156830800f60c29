/*
 * Arms timeouts on the event loop, runs it, and checks which callbacks ran, in what order and what
 * state the records are left in. Callbacks get from the uloop_timeout they are handed to the
 * record around it by a cast, and most log a name in the shared list fired, which the fixture
 * clears. A run ends when a callback sets uloop_cancelled or when its time limit passes; a test
 * that runs the loop again after the flag was set must reset it first.
 */
#include <signal.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "loop_fixture.h"

namespace
{

using steady = std::chrono::steady_clock;

int64_t msec_since(steady::time_point start)
{
	// The cast drops the fraction: 9.9 ms counts as 9, so a timeout of 10 that fires early is not
	// rounded into passing.
	return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count();
}

// A timeout that records its name, when it fired, and optionally ends the loop.
struct named_timeout {
	// Must stay first for the cast in on_named. Tests fill the record by position: timeout, name,
	// msecs, ends_loop. msecs arms nothing until it is passed to uloop_timeout_set.
	uloop_timeout t{};
	std::string name;
	int msecs = 0;
	bool ends_loop = false;
	// Stays -1 until the callback runs, so even a 0 ms timeout that never fired fails the check on
	// it.
	int64_t fired_after = -1;
	~named_timeout() { uloop_timeout_cancel(&t); }
};

std::vector<std::string> fired;
steady::time_point armed_at;

void on_named(uloop_timeout *t)
{
	auto *n = reinterpret_cast<named_timeout *>(t);
	n->fired_after = msec_since(armed_at);
	fired.push_back(n->name);
	if (n->ends_loop)
		uloop_cancelled = true;
}

class TimeoutTest : public LoopTest
{
      protected:
	void SetUp() override
	{
		LoopTest::SetUp();
		fired.clear();
	}
};

TEST_F(TimeoutTest, FireInDeadlineOrderAndNeverEarly)
{
	// Armed out of deadline order. The two of 10 ms must fire in the order they were set, and c30,
	// the latest, ends the run.
	named_timeout ts[] = {
	    {{}, "c30", 30, true},  {{}, "a10", 10}, {{}, "b20", 20},
	    {{}, "a10-second", 10}, {{}, "zero", 0},
	};
	armed_at = steady::now();
	for (auto &n : ts) {
		n.t.cb = on_named;
		ASSERT_EQ(uloop_timeout_set(&n.t, n.msecs), 0);
	}
	ASSERT_EQ(uloop_run_timeout(-1), 0);
	EXPECT_EQ(fired, (std::vector<std::string>{"zero", "a10", "a10-second", "b20", "c30"}));
	for (auto &n : ts) {
		EXPECT_GE(n.fired_after, n.msecs) << n.name;
		EXPECT_FALSE(n.t.pending) << n.name;
	}
}

struct rearming {
	uloop_timeout t{};
	int runs = 0;
	~rearming() { uloop_timeout_cancel(&t); }
};

void on_rearm(uloop_timeout *t)
{
	auto *r = reinterpret_cast<rearming *>(t);
	// The timeout is no longer pending when its callback starts, so the callback may arm it again.
	// Runs 1 and 2 do so; run 3 ends the loop.
	EXPECT_FALSE(t->pending);
	EXPECT_EQ(uloop_timeout_cancel(t), -1) << "not pending while it runs";
	if (++r->runs < 3) {
		EXPECT_EQ(uloop_timeout_set(t, 1), 0);
	} else {
		uloop_cancelled = true;
	}
}

TEST_F(TimeoutTest, RearmFromOwnCallback)
{
	rearming r;
	r.t.cb = on_rearm;
	uloop_timeout_set(&r.t, 0);
	ASSERT_EQ(uloop_run_timeout(-1), 0);
	EXPECT_EQ(r.runs, 3);
	EXPECT_FALSE(r.t.pending);
}

struct canceller {
	uloop_timeout t{};
	uloop_timeout *victim;
	int cancel_result = 0;
	~canceller() { uloop_timeout_cancel(&t); }
};

void on_cancel_other(uloop_timeout *t)
{
	auto *c = reinterpret_cast<canceller *>(t);
	fired.push_back("canceller");
	c->cancel_result = uloop_timeout_cancel(c->victim);
}

// The victim is cancelled while pending later, and while due in the same
// pass as the canceller (armed after it with the same deadline).
TEST_F(TimeoutTest, CancelOfAnotherPendingTimeoutFromCallback)
{
	for (int victim_msecs : {0, 5}) {
		fired.clear();
		// The stopper of the round before left the flag set, and the next run would return at
		// once.
		uloop_cancelled = false;
		named_timeout victim{{}, "victim", victim_msecs};
		// Fires at 20 ms, past the victim's 5, so a victim still armed would show up in fired
		// before the run ends.
		named_timeout stopper{{}, "stopper", 20, true};
		canceller c;
		c.t.cb = on_cancel_other;
		c.victim = &victim.t;
		victim.t.cb = stopper.t.cb = on_named;
		uloop_timeout_set(&c.t, 0);
		uloop_timeout_set(&victim.t, victim_msecs);
		uloop_timeout_set(&stopper.t, stopper.msecs);
		ASSERT_EQ(uloop_run_timeout(-1), 0);
		EXPECT_EQ(c.cancel_result, 0) << victim_msecs;
		EXPECT_EQ(fired, (std::vector<std::string>{"canceller", "stopper"}))
		    << victim_msecs;
		EXPECT_EQ(uloop_timeout_cancel(&victim.t), -1);
	}
}

// The deadline, in the record, as the monotonic clock counts milliseconds.
int64_t msec_left(const uloop_timeout &t)
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return t.deadline_msec - (int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

TEST_F(TimeoutTest, ArmingSetsTheDeadlineAndCancelDisarms)
{
	uloop_timeout t{};
	EXPECT_EQ(uloop_timeout_cancel(&t), -1);
	uloop_timeout_set(&t, 60000);
	EXPECT_TRUE(t.pending);
	EXPECT_GT(msec_left(t), 59000);
	// One millisecond over is allowed for rounding: with the clock at 5.9 ms, msec_left counts 5,
	// and a deadline rounded up to 60006 leaves 60001.
	EXPECT_LE(msec_left(t), 60001);
	// Moving an armed timeout replaces its deadline.
	uloop_timeout_set(&t, 10);
	EXPECT_LE(msec_left(t), 11);
	uloop_timeout_set(&t, -5);
	EXPECT_LE(msec_left(t), 0);
	EXPECT_EQ(uloop_timeout_cancel(&t), 0);
	EXPECT_FALSE(t.pending);
	EXPECT_EQ(uloop_timeout_cancel(&t), -1);
}

TEST_F(TimeoutTest, RunTimeoutReturnsWithNothingHappening)
{
	named_timeout far{{}, "far", 60000};
	far.t.cb = on_named;
	uloop_timeout_set(&far.t, far.msecs);
	for (int n : {0, 1, 25}) {
		auto start = steady::now();
		// Reaching the limit is a normal end: the run returns 0, leaves the flag alone and keeps
		// the later timeout armed.
		ASSERT_EQ(uloop_run_timeout(n), 0);
		EXPECT_GE(msec_since(start), n);
	}
	EXPECT_TRUE(fired.empty());
	EXPECT_TRUE(far.t.pending);
	EXPECT_FALSE(uloop_cancelled);
}

TEST_F(TimeoutTest, RunTimeoutStillFiresDueTimeouts)
{
	named_timeout soon{{}, "soon", 5};
	soon.t.cb = on_named;
	uloop_timeout_set(&soon.t, soon.msecs);
	ASSERT_EQ(uloop_run_timeout(50), 0);
	EXPECT_EQ(fired, std::vector<std::string>{"soon"});
}

TEST_F(TimeoutTest, CancelledFlagStopsRunBeforeAnyCallback)
{
	named_timeout due{{}, "due", 0};
	due.t.cb = on_named;
	uloop_timeout_set(&due.t, 0);
	uloop_cancelled = true;
	ASSERT_EQ(uloop_run_timeout(-1), 0);
	EXPECT_TRUE(fired.empty());
	EXPECT_TRUE(due.t.pending);
	EXPECT_TRUE(uloop_cancelled) << "the loop never clears the flag";
}

// The first due timeout ends the loop: the second, due in the same pass,
// waits for the next run.
TEST_F(TimeoutTest, CancelledFlagStopsTheRestOfThePass)
{
	named_timeout first{{}, "first", 0, true};
	named_timeout second{{}, "second", 0};
	first.t.cb = second.t.cb = on_named;
	uloop_timeout_set(&first.t, 0);
	uloop_timeout_set(&second.t, 0);
	ASSERT_EQ(uloop_run_timeout(-1), 0);
	EXPECT_EQ(fired, std::vector<std::string>{"first"});
	EXPECT_TRUE(second.t.pending);
	// Without this the next run would return before firing second. Its limit of 0 still lets a due
	// timeout fire.
	uloop_cancelled = false;
	ASSERT_EQ(uloop_run_timeout(0), 0);
	EXPECT_EQ(fired, (std::vector<std::string>{"first", "second"}));
}

// A timeout that re-arms itself with 0 ms runs once per pass: it cannot
// keep the loop from dispatching a ready descriptor.
TEST_F(TimeoutTest, ZeroTimeoutRearmDoesNotStarveDescriptors)
{
	struct {
		uloop_timeout t{};
		int runs = 0;
	} spinner;
	// Cancelled on every way out of the test.
	std::unique_ptr<uloop_timeout, int (*)(uloop_timeout *)> armed(&spinner.t,
	                                                               uloop_timeout_cancel);
	spinner.t.cb = [](uloop_timeout *t) {
		auto *s = reinterpret_cast<decltype(spinner) *>(t);
		uloop_timeout_set(t, 0);
		// A stop for a starved loop: after 1000 runs the test ends and fails instead of spinning
		// forever.
		if (++s->runs == 1000)
			uloop_cancelled = true;
	};
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	ASSERT_EQ(write(p[1], "x", 1), 1);
	uloop_fd reader{};
	reader.fd = p[0];
	reader.cb = [](uloop_fd *, unsigned int) {
		fired.push_back("reader");
		uloop_cancelled = true;
	};
	ASSERT_EQ(uloop_fd_add(&reader, ULOOP_READ), 0);
	uloop_timeout_set(&spinner.t, 0);
	ASSERT_EQ(uloop_run_timeout(-1), 0);
	EXPECT_EQ(fired, std::vector<std::string>{"reader"});
	// Timeouts run before descriptors within a pass: the spinner ran once, then the reader ended
	// the loop.
	EXPECT_EQ(spinner.runs, 1);
	uloop_fd_delete(&reader);
	close(p[0]);
	close(p[1]);
}

// The loop runs one at a time: a callback that runs it again is refused,
// and the run it is called from goes on.
TEST_F(TimeoutTest, RunFromACallbackIsRefused)
{
	struct nester {
		uloop_timeout t{};
		// Starts at 0, so that the -1 checked below can only come from the refused inner run.
		int inner_result = 0;
		~nester() { uloop_timeout_cancel(&t); }
	} outer;
	outer.t.cb = [](uloop_timeout *t) {
		fired.push_back("outer");
		reinterpret_cast<nester *>(t)->inner_result = uloop_run_timeout(0);
	};
	named_timeout last{{}, "last", 10, true};
	last.t.cb = on_named;
	armed_at = steady::now();
	uloop_timeout_set(&outer.t, 0);
	uloop_timeout_set(&last.t, last.msecs);
	ASSERT_EQ(uloop_run_timeout(-1), 0);
	EXPECT_EQ(outer.inner_result, -1);
	EXPECT_EQ(fired, (std::vector<std::string>{"outer", "last"}));
}

// Does nothing but must be installed: by default SIGALRM ends the program, and an ignored signal
// would not interrupt the wait.
void on_signal(int) {}

// A signal that interrupts epoll_wait does not end the run.
TEST_F(TimeoutTest, InterruptedWaitIsRetried)
{
	struct sigaction sa = {}, old = {};
	sa.sa_handler = on_signal;
	sigemptyset(&sa.sa_mask);
	ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
	itimerval it = {};
	// A single alarm after 5 ms, as it_interval stays zero; it falls inside the 40 ms wait.
	it.it_value.tv_usec = 5000;
	ASSERT_EQ(setitimer(ITIMER_REAL, &it, nullptr), 0);
	named_timeout stopper{{}, "stopper", 40, true};
	stopper.t.cb = on_named;
	uloop_timeout_set(&stopper.t, stopper.msecs);
	// EXPECT rather than ASSERT, so that the old handler is put back even when the run fails.
	EXPECT_EQ(uloop_run_timeout(-1), 0);
	sigaction(SIGALRM, &old, nullptr);
	EXPECT_EQ(fired, std::vector<std::string>{"stopper"});
}

TEST(UloopLifecycle, RunWithoutInitFailsAndDoneForgetsTimeouts)
{
	// No fixture sets up a loop here, and this drops any that is left. The run at the end needs
	// uloop_cancelled to be false, as LoopTest::TearDown leaves it.
	uloop_done();
	EXPECT_EQ(uloop_run_timeout(0), -1);
	uloop_timeout a{}, b{};
	// Arming works without a loop. uloop_done must then forget both records, which are locals of
	// this test.
	uloop_timeout_set(&a, 10);
	uloop_timeout_set(&b, 20);
	uloop_done();
	EXPECT_FALSE(a.pending);
	EXPECT_FALSE(b.pending);
	EXPECT_EQ(uloop_timeout_cancel(&a), -1);
	ASSERT_EQ(uloop_init(), 0);
	EXPECT_EQ(uloop_init(), 0) << "a second init is harmless";
	fired.clear();
	named_timeout n{{}, "after-init", 0};
	n.t.cb = on_named;
	uloop_timeout_set(&n.t, 0);
	EXPECT_EQ(uloop_run_timeout(0), 0);
	EXPECT_EQ(fired, std::vector<std::string>{"after-init"});
	uloop_done();
}

} // namespace
