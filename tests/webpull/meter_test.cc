// The run's meter and the loop timer that redraws it.
#include <gtest/gtest.h>
#include <time.h>

#include "meter.h"
#include "state.h"

// progress_tick reads the run's counters from here.
struct fetch_state fetch_state;

namespace
{

TEST(WebpullProgressTick, ArmsTheTimerForOneSecond)
{
	progress_begin(&fetch_state.progress, "t");
	fetch_state.request.content_length = 100;
	testing::internal::CaptureStderr();
	progress_tick(&fetch_state.progress_timer);
	testing::internal::GetCapturedStderr();
	EXPECT_TRUE(fetch_state.progress_timer.pending);
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	int64_t left = fetch_state.progress_timer.deadline_msec -
	               (int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
	EXPECT_GT(left, 900);
	EXPECT_LE(left, 1001);
	uloop_timeout_cancel(&fetch_state.progress_timer);
	progress_release(&fetch_state.progress);
}

} // namespace
