// The run's meter and the loop timer that redraws it.
#include <gtest/gtest.h>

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
	EXPECT_GT(uloop_timeout_remaining(&fetch_state.progress_timer), 900);
	EXPECT_LE(uloop_timeout_remaining(&fetch_state.progress_timer), 1000);
	uloop_timeout_cancel(&fetch_state.progress_timer);
	progress_release(&fetch_state.progress);
}

} // namespace
