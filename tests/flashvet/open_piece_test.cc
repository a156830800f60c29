// Opening the pieces: what is refused, and that no path keeps a descriptor
// open once its owner is gone.
#include "open_piece.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "verify_image.h"
#include "work_folder.h"

namespace
{

size_t open_descriptors()
{
	size_t n = 0;
	for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
		(void)entry;
		n++;
	}
	return n;
}

class Pieces : public WorkFolder
{
      protected:
	void SetUp() override
	{
		WorkFolder::SetUp();
		if (HasFatalFailure())
			return;
		ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
		write_file("file", std::vector<char>(300, 'x'));
	}

	void write_file(const char *name, const std::vector<char> &data) const
	{
		owned_fd fd(open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
		ASSERT_GE(fd.get(), 0);
		ASSERT_EQ(write(fd.get(), data.data(), data.size()), ssize_t(data.size()));
	}
};

} // namespace

TEST_F(Pieces, OpenRefusesWhatCannotHoldAnImageAndKeepsNoDescriptor)
{
	struct {
		std::string path;
		piece_kind kind;
		bool opens;
	} cases[] = {
	    {path("file"), regular_file_only, true},  {path("file"), file_or_device, true},
	    {"/dev/null", file_or_device, true},      {"/dev/null", regular_file_only, false},
	    {path("fifo"), regular_file_only, false}, {path("fifo"), file_or_device, false},
	    {work, regular_file_only, false},         {work, file_or_device, false},
	    {path("absent"), file_or_device, false},
	};
	size_t before = open_descriptors();
	for (auto &c : cases) {
		{
			owned_fd fd = open_piece(c.path.c_str(), 0, c.kind);
			EXPECT_EQ(fd.get() >= 0, c.opens) << c.path << " " << c.kind;
			if (fd.get() >= 0) {
				EXPECT_EQ(fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0) << c.path;
			}
		}
		EXPECT_EQ(open_descriptors(), before) << c.path << " " << c.kind;
	}
	EXPECT_EQ(open_piece(nullptr, 0, file_or_device).get(), -1);
}

// Assigning hands the descriptor on and closes the one held before;
// assigning an empty owner just closes.
TEST_F(Pieces, AssigningClosesTheDescriptorHeldBefore)
{
	size_t before = open_descriptors();
	{
		owned_fd a = open_piece(path("file").c_str(), 0, regular_file_only);
		owned_fd b = open_piece(path("file").c_str(), 0, regular_file_only);
		ASSERT_GE(a.get(), 0);
		ASSERT_GE(b.get(), 0);
		int moved = b.get();
		a = std::move(b);
		EXPECT_EQ(a.get(), moved);
		EXPECT_EQ(b.get(), -1);
		EXPECT_EQ(open_descriptors(), before + 1);
		a = owned_fd();
		EXPECT_EQ(a.get(), -1);
		EXPECT_EQ(open_descriptors(), before);
	}
	EXPECT_EQ(open_descriptors(), before);
}

// Each run ends at another step, after one, two or all three pieces were
// opened; none leaves a piece open.
TEST_F(Pieces, VerifyClosesEveryPieceOnEveryPath)
{
	write_file("wrong-magic", std::vector<char>(144, 0));
	write_file("short", std::vector<char>(143, 0));
	struct {
		std::string header, partition, sign;
		int result;
	} cases[] = {
	    {path("absent"), path("file"), path("file"), -ENOENT},
	    {path("file"), path("absent"), path("file"), -ENOENT},
	    {path("file"), path("file"), path("absent"), -ENOENT},
	    {path("short"), path("file"), path("file"), -EIO},
	    {path("wrong-magic"), path("file"), path("file"), -EINVAL},
	};
	size_t before = open_descriptors();
	for (auto &c : cases) {
		testing::internal::CaptureStdout();
		testing::internal::CaptureStderr();
		int result = verify_image(c.header.c_str(), c.partition.c_str(), c.sign.c_str());
		testing::internal::GetCapturedStdout();
		testing::internal::GetCapturedStderr();
		EXPECT_EQ(result, c.result) << c.header << " " << c.partition << " " << c.sign;
		EXPECT_EQ(open_descriptors(), before) << c.header << " " << c.partition;
	}
}

// The options decide which checks run: no model file skips the model
// check, a header-file length refuses any other length before the
// checksum; verify_image is verify_image_with under test_paths.cc's
// settings (model file "unit-model", absent here; any length).
TEST_F(Pieces, OptionsChooseTheModelCheckAndTheHeaderFileLength)
{
	std::vector<char> header(300, 0);
	memcpy(header.data(), "CPE0", 4);
	write_file("header", header);
	struct {
		const char *what;
		verify_options options;
		const char *err_ends;
		bool by_settings;
	} cases[] = {
	    {"model checked",
	     {"unit-keys", "unit-model", 0},
	     "Failed to get model \nModel mismatch\n",
	     false},
	    {"the build's settings", {}, "Failed to get model \nModel mismatch\n", true},
	    {"no model file, pinned",
	     {"unit-keys", nullptr, 144},
	     "Header file length 300 is invalid, expected 144\n",
	     false},
	    {"no model file, pinned to its length",
	     {"unit-keys", nullptr, 300},
	     "Image checksum is invalid\n",
	     false},
	    {"no model file, any length",
	     {"unit-keys", nullptr, 0},
	     "Image checksum is invalid\n",
	     false},
	};
	std::string h = path("header"), m = path("file");
	for (auto &c : cases) {
		testing::internal::CaptureStdout();
		testing::internal::CaptureStderr();
		int result = c.by_settings
		                 ? verify_image(h.c_str(), m.c_str(), m.c_str())
		                 : verify_image_with(h.c_str(), m.c_str(), m.c_str(), c.options);
		std::string out = testing::internal::GetCapturedStdout();
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_EQ(result, -EINVAL) << c.what;
		EXPECT_TRUE(err.ends_with(c.err_ends)) << c.what << ": " << err;
		// Refused by its model or its length, the image is never
		// checksummed.
		EXPECT_EQ(out.find("==> need crc32") != std::string::npos,
		          strstr(c.err_ends, "checksum") != nullptr)
		    << c.what;
	}
}

namespace
{

// The statuses scripts on the devices test.
TEST(Verdict, ExitStatusesAreTheLowBitsOfTheNegatedErrorNumbers)
{
	EXPECT_EQ(verdict_exit_status(verdict_accepted), 0);
	EXPECT_EQ(verdict_exit_status(verdict_cannot_open), 254);
	EXPECT_EQ(verdict_exit_status(verdict_short_read), 251);
	EXPECT_EQ(verdict_exit_status(verdict_refused), 234);
}

} // namespace
