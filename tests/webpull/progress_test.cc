// The progress meter against a clock the test moves by hand.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "progress.h"

namespace
{

// Seconds, moved only by the tests; a draw never advances them.
uint32_t fake_now;
uint32_t fake_clock()
{
	return fake_now;
}

// Puts fake_clock in place of the meter's clock and unsets COLUMNS, so every test starts at second
// 1000 with the default width of 80. Each draw returns just what that one call printed.
class WebpullProgress : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		saved_clock = progress_clock;
		progress_clock = fake_clock;
		fake_now = 1000;
		unsetenv("COLUMNS");
	}
	void TearDown() override
	{
		progress_release(&meter);
		// progress_clock is a global: left on fake_clock, it would stand still for later tests in
		// the same process.
		progress_clock = saved_clock;
		unsetenv("COLUMNS");
	}

	std::string draw(int64_t start, int64_t position, int64_t total)
	{
		testing::internal::CaptureStderr();
		progress_draw(&meter, start, position, total);
		return testing::internal::GetCapturedStderr();
	}

	// Begins the meter at the current second and feeds it a position that
	// changes every second up to `seconds` later, so no stall is seen.
	void run_for(uint32_t seconds, int64_t total)
	{
		progress_begin(&meter, "file.bin");
		for (uint32_t i = 1; i < seconds; i++) {
			fake_now++;
			draw(0, i, total);
		}
		// Steps into the last second without drawing, so the caller's own draw is the first in it.
		// run_for(10, ...) draws in seconds 1 to 9 and leaves second 10 to the caller.
		fake_now++;
	}

	// Zeroed, which is the state NeverBegunMeterDrawsNothing depends on.
	struct progress_meter meter = {};
	uint32_t (*saved_clock)(void) = nullptr;
};

std::string label_column(const char *label)
{
	std::string s(label);
	// resize pads a short name and cuts a long one, so what follows starts at index 21, after the
	// carriage return and 20 characters.
	s.resize(20, ' ');
	return s;
}

TEST_F(WebpullProgress, WorkedExampleLine)
{
	// 250000 of 1000000 is 25%; 31 * 25 / 100 gives 7 stars; 250000 / 1024 gives 244k; 1000000 *
	// 10 / 250000 - 10 leaves 30 seconds.
	run_for(10, 1000000);
	std::string expected = "\r" + label_column("file.bin") + "  25%" + " |" +
	                       std::string(7, '*') + std::string(24, ' ') + "|" + "   244k" +
	                       "  0:00:30 ETA";
	std::string line = draw(0, 250000, 1000000);
	EXPECT_EQ(line, expected);
	// Without the carriage return: 20 for the name, 5 percentage, 34 bar, 7 amount and 13 time
	// left make 79.
	EXPECT_EQ(line.size() - 1, 79u);
}

// The line from its numbers alone: no clock, no environment.
TEST(WebpullProgressRender, LineFromItsNumbers)
{
	struct row {
		struct progress_view view;
		const char *tail; // the line after the name's column
	};
	// In the resumed row the total includes the 1000 bytes already there: (1000 + 500) / 2000 is
	// 75%. Its 60 columns leave a bar of 11, with 11 * 75 / 100 = 8 stars, and the rate counts
	// only the 500 new bytes.
	const row rows[] = {
	    {{"file.bin", 0, 250000, 1000000, 10, false, 80},
	     "  25% |*******                        |   244k  0:00:30 ETA"},
	    {{"file.bin", 0, 250000, 1000000, 10, true, 80},
	     "  25% |*******                        |   244k  - stalled -"},
	    // A clock that went back gives no estimate.
	    {{"file.bin", 0, 250000, 1000000, -3, false, 80},
	     "  25% |*******                        |   244k --:--:-- ETA"},
	    {{"r", 1000, 500, 2000, 1, false, 60}, "  75% |********   |  1500   0:00:01 ETA"},
	    {{"stream", 0, 1234, 0, 5, false, 80}, "  1234  --:--:-- ETA"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.tail);
		struct progress_line line;
		progress_render(&r.view, &line);
		EXPECT_EQ(std::string(line.text, line.len),
		          "\r" + label_column(r.view.name) + r.tail);
	}
}

TEST_F(WebpullProgress, SameSecondDrawsNothingUnlessComplete)
{
	progress_begin(&meter, "a");
	EXPECT_EQ(draw(0, 10, 100), "");
	// A total of 0 means unknown, so 0 of 0 is not a complete transfer.
	EXPECT_EQ(draw(0, 0, 0), "");
	EXPECT_NE(draw(0, 100, 100), "");
	fake_now++;
	EXPECT_NE(draw(0, 50, 0), "");
	EXPECT_EQ(draw(0, 60, 0), "");
}

TEST_F(WebpullProgress, BarWidthFollowsColumns)
{
	struct row {
		const char *columns; // nullptr: unset
		int bar;             // 0: no bar
	};
	// The bar gets the width less 49: 50 gives 1, 120 gives 71, and 49 or less gives none. Values
	// outside 2 to 29999, and text that is no number, fall back to 80 columns and so to 31.
	const row rows[] = {
	    {nullptr, 31},
	    {"", 31},
	    {"abc", 31},
	    {"0", 31},
	    {"1", 31},
	    {"-5", 31},
	    {"30000", 31},
	    {"99999999999", 31},
	    {"-99999999999", 31},
	    {"2", 0},
	    {"49", 0},
	    {"50", 1},
	    {"29999", 29950},
	    {"120", 71},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.columns ? r.columns : "(unset)");
		if (r.columns)
			setenv("COLUMNS", r.columns, 1);
		else
			unsetenv("COLUMNS");
		progress_begin(&meter, "out");
		std::string bar = r.bar ? " |" + std::string(r.bar, '*') + "|" : "";
		// A complete transfer draws without a clock step and fills the bar, so the stars count its
		// width.
		EXPECT_EQ(draw(0, 500, 500),
		          "\r" + label_column("out") + " 100%" + bar + "   500 " + "  0:00:00 ETA");
	}
}

TEST_F(WebpullProgress, LineFillsTheTerminalLessOne)
{
	// At 50 columns the bar has one cell: 20 + 5 + 4 + 7 + 13 = 49 characters after the carriage
	// return.
	for (int width : {50, 80, 200}) {
		setenv("COLUMNS", std::to_string(width).c_str(), 1);
		run_for(3, 1000);
		std::string line = draw(0, 400, 1000);
		EXPECT_EQ(line.size(), (size_t)width) << width; // carriage return + width - 1
	}
}

TEST_F(WebpullProgress, LongLabelIsCut)
{
	progress_begin(&meter, "a-name-much-longer-than-twenty.bin");
	std::string line = draw(0, 7, 7);
	EXPECT_EQ(line.substr(0, 21), "\ra-name-much-longer-t");
	// The percentage keeps its column however long the name is.
	EXPECT_EQ(line.substr(21, 5), " 100%");
}

TEST_F(WebpullProgress, UnitsAndScaling)
{
	struct row {
		int64_t position, total;
		const char *amount;
	};
	// An amount moves to the next unit when it would need a sixth digit: 99999 stays in bytes,
	// 100000 becomes 97k, and 2097152 is 2048k rather than 2M. A total of 4194304 or more starts
	// the count in 1024-byte units, whatever the position.
	const row rows[] = {
	    {99999, 0, " 99999 "},
	    {100000, 0, "    97k"},
	    {2097152, 0, "  2048k"},
	    {99999, 4194303, " 99999 "}, // still counted in bytes
	    {99999, 4194304, "    97k"}, // 1024-byte units from here on
	    {2097152, 5000000, "  2048k"},
	    {(int64_t)1 << 40, (int64_t)1 << 41, "  1024G"},
	    {(int64_t)3 << 50, (int64_t)1 << 60, "  3072T"},
	};
	setenv("COLUMNS", "49", 1); // no bar: the amount follows the percentage
	for (const row &r : rows) {
		SCOPED_TRACE(r.position);
		progress_begin(&meter, "u");
		// These transfers are incomplete and would draw nothing in the second they began.
		fake_now++;
		std::string line = draw(0, r.position, r.total);
		// 1 for the carriage return and 20 for the name, then 5 for the percentage, which is there
		// only with a known total.
		size_t at = 21 + (r.total ? 5 : 0);
		ASSERT_GE(line.size(), at + 7);
		EXPECT_EQ(line.substr(at, 7), r.amount);
	}
}

TEST_F(WebpullProgress, UnknownTotalHasNoPercentageOrBar)
{
	progress_begin(&meter, "stream");
	fake_now++;
	EXPECT_EQ(draw(0, 1234, 0), "\r" + label_column("stream") + "  1234  --:--:-- ETA");
}

TEST_F(WebpullProgress, NoDataYetHasNoEstimate)
{
	progress_begin(&meter, "x");
	fake_now++;
	std::string line = draw(0, 0, 1000);
	// Without a byte received there is no rate to divide by.
	EXPECT_EQ(line.substr(line.size() - 13), " --:--:-- ETA");
	EXPECT_NE(line.find("   0%"), std::string::npos);
}

TEST_F(WebpullProgress, StallNoticeAndStartTimeShift)
{
	progress_begin(&meter, "s");
	fake_now += 1;
	// Index 67 is where the time left starts: 21 + 5 + 34 + 7. The estimate is 1000 * 1 / 100 - 1
	// = 9.
	EXPECT_EQ(draw(0, 100, 1000).substr(67), "  0:00:09 ETA");
	// The position last changed in second 1, so these draws come 1 to 4 seconds after it, under
	// the limit of five.
	for (int i = 2; i <= 5; i++) {
		fake_now++;
		std::string line = draw(0, 100, 1000);
		EXPECT_EQ(line.find("stalled"), std::string::npos) << "after " << i - 1 << " s";
	}
	fake_now++; // five seconds without a change
	EXPECT_EQ(draw(0, 100, 1000).substr(67), "  - stalled -");
	// With the pause counted, 11 seconds would have passed and the estimate would be 1000 * 11 /
	// 200 - 11 = 44.
	fake_now += 5; // data again after a ten-second pause
	// The pause is left out: 1 s of transfer for 200 bytes, 1000 in all.
	EXPECT_EQ(draw(0, 200, 1000).substr(67), "  0:00:04 ETA");
}

TEST_F(WebpullProgress, ShortPauseStaysInElapsedTime)
{
	progress_begin(&meter, "s");
	fake_now += 1;
	draw(0, 100, 1000);
	// One second short of a stall, so the start time is not moved.
	fake_now += 4;
	// elapsed 5 s for 200 bytes: 1000 * 5 / 200 - 5 = 20.
	EXPECT_EQ(draw(0, 200, 1000).substr(67), "  0:00:20 ETA");
}

TEST_F(WebpullProgress, ScaledPositionStallsBelowOneUnit)
{
	progress_begin(&meter, "big");
	fake_now++;
	draw(0, 2048, 5000000);
	for (int i = 1; i <= 5; i++) {
		fake_now++;
		// This total is counted in 1024-byte units, and stalls are judged in them too: 2048 and
		// 3048 both come to 2, so the growing position counts as unchanged.
		std::string line = draw(0, 2048 + 200 * i, 5000000);
		if (i < 5)
			EXPECT_EQ(line.find("stalled"), std::string::npos);
		else
			EXPECT_EQ(line.substr(line.size() - 13), "  - stalled -");
	}
}

TEST_F(WebpullProgress, EstimateIsCapped)
{
	progress_begin(&meter, "slow");
	fake_now += 1;
	std::string line = draw(0, 1024, 1000000000000);
	// 976562499 seconds remain at 1024 bytes a second, far over the cap.
	EXPECT_EQ(line.substr(line.size() - 13), "999:59:59 ETA");
}

TEST_F(WebpullProgress, CompleteTransferDrawsFullBarAndNoTimeLeft)
{
	run_for(3, 1000);
	std::string expected = "\r" + label_column("file.bin") + " 100%" + " |" +
	                       std::string(31, '*') + "|" + "  1000 " + "  0:00:00 ETA";
	EXPECT_EQ(draw(0, 1000, 1000), expected);
	EXPECT_EQ(draw(0, 1000, 1000), expected) << "complete draws even in the same second";
	EXPECT_EQ(draw(0, 1700, 1000), expected) << "more than announced shows the total";
}

TEST_F(WebpullProgress, NeverBegunMeterDrawsNothing)
{
	EXPECT_EQ(draw(0, 5000, 0), "");
	// Even a complete transfer, which otherwise draws at once, needs progress_begin first.
	EXPECT_EQ(draw(0, 5000, 5000), "");
	fake_now = 0;
	EXPECT_EQ(draw(0, 0, 0), "");
}

// The run's counters as the timer hands them over.
class WebpullProgressTick : public WebpullProgress
{
      protected:
	// received counts from the start of the file and so includes range_start, while length covers
	// only the part still announced; the whole file is range_start + length.
	std::string tick(uint64_t range_start, uint64_t received, uint64_t length)
	{
		testing::internal::CaptureStderr();
		progress_draw_download(&meter, range_start, received, length);
		return testing::internal::GetCapturedStderr();
	}
};

TEST_F(WebpullProgressTick, ResumedTransferShowsTheWholeFile)
{
	progress_begin(&meter, "r");
	fake_now++;
	// 1000 bytes were on disk, 500 of the announced 1000 have come since.
	std::string line = tick(1000, 1500, 1000);
	EXPECT_EQ(line.substr(21, 5), "  75%");
	EXPECT_EQ(line.substr(26, 34), " |" + std::string(23, '*') + std::string(8, ' ') + "|");
	EXPECT_EQ(line.substr(60, 7), "  1500 ");
	// elapsed 1 s for 500 bytes, 500 to go.
	EXPECT_EQ(line.substr(67), "  0:00:01 ETA");
}

TEST_F(WebpullProgressTick, ResumedTransferCompletes)
{
	progress_begin(&meter, "r");
	// 2000 is 1000 + 1000, so the transfer is complete and draws without a clock step.
	std::string line = tick(1000, 2000, 1000);
	EXPECT_EQ(line.substr(21, 5), " 100%");
	EXPECT_EQ(line.substr(60, 7), "  2000 ");
}

TEST_F(WebpullProgressTick, ResumedLargeTransferEndsAtItsTotal)
{
	// Counted in KiB; neither the offset nor the rest is a whole number of them.
	struct row {
		uint64_t range_start, length;
		const char *amount;
	};
	// Offset and length must be added before scaling: 1000 + 4200000 gives 4102 units, while
	// scaling each first gives 0 + 4101. The other rows would also come out one short, at 4096 and
	// 8190.
	const row rows[] = {
	    {1000, 4200000, "  4102k"},
	    {1023, 4194304 + 1, "  4097k"},
	    {4194303, 4194303, "  8191k"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.range_start);
		progress_begin(&meter, "r");
		std::string line = tick(r.range_start, r.range_start + r.length, r.length);
		EXPECT_EQ(line.substr(21, 5), " 100%");
		EXPECT_EQ(line.substr(26, 34), " |" + std::string(31, '*') + "|");
		EXPECT_EQ(line.substr(60, 7), r.amount);
		EXPECT_EQ(line.substr(67), "  0:00:00 ETA");
	}
}

TEST_F(WebpullProgressTick, TotalsBeyondSignedRangeStaySane)
{
	struct row {
		uint64_t range_start, received, length;
		const char *percent;
		int stars;
	};
	// Values above INT64_MAX are held there, so 1 << 62 is half of the largest total: 50%, and 31
	// * 50 / 100 = 15 stars.
	const row rows[] = {
	    {0, 1000, UINT64_MAX, "   0%", 0},
	    {0, UINT64_MAX, UINT64_MAX, " 100%", 31},
	    {0, (uint64_t)1 << 63, (uint64_t)1 << 63, " 100%", 31},
	    // offset + length wraps: held at the top of the signed range
	    {(uint64_t)1 << 62, (uint64_t)1 << 62, (uint64_t)3 << 62, "  50%", 15},
	    {0, (uint64_t)1 << 62, UINT64_MAX, "  50%", 15},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.length);
		progress_begin(&meter, "huge");
		fake_now++;
		std::string line = tick(r.range_start, r.received, r.length);
		// substr throws when its start lies past the end; this reports a short line as a plain
		// failure.
		ASSERT_GE(line.size(), 60u);
		EXPECT_EQ(line.substr(21, 5), r.percent);
		std::string bar = line.substr(26, 34);
		EXPECT_EQ(bar,
		          " |" + std::string(r.stars, '*') + std::string(31 - r.stars, ' ') + "|");
		EXPECT_EQ(line.size(), 80u);
	}
}

} // namespace
