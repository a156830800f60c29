// Opening the pieces: what is refused, and that no path keeps a descriptor
// open once its owner is gone.
#include "open_piece.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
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
