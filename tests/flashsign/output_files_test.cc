// The three outputs: renamed into place together, or not at all, and never
// a temporary left behind.
#include "output_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

namespace fs = std::filesystem;

// Gives each test a new empty folder and an output prefix inside it, so whatever names() lists was
// put there by the test or by the output set. The folder goes with all it holds afterwards.
class OutputSet : public testing::Test
{
      protected:
	void SetUp() override
	{
		std::string dir = testing::TempDir() + "flashsign-out-XXXXXX";
		// mkdtemp writes the chosen name over the X's in place, hence the modifiable string.
		ASSERT_NE(mkdtemp(dir.data()), nullptr);
		work = dir;
		prefix = work + "/image";
	}
	void TearDown() override { fs::remove_all(work); }

	std::set<std::string> names() const
	{
		// A set, because a directory is listed in no fixed order.
		std::set<std::string> found;
		for (const auto &entry : fs::directory_iterator(work))
			found.insert(entry.path().filename().string());
		return found;
	}

	// A file that cannot be opened reads as an empty string, so the tests compare the names as
	// well.
	static std::string read(const std::string &path)
	{
		std::ifstream in(path, std::ios::binary);
		return std::string(std::istreambuf_iterator<char>(in), {});
	}

	void put(const char *suffix, const std::string &text)
	{
		// The unnamed stream closes at the end of the statement, so the text is in the file before
		// the test goes on.
		std::ofstream(prefix + suffix, std::ios::binary) << text;
	}

	// Writes a distinct text to each output; the lengths leave out the terminating zero, so "new
	// part" is 8 bytes.
	static void fill(output_set &out)
	{
		ASSERT_EQ(write_all(out.fd(out_header), "new hdr", 7), 0);
		ASSERT_EQ(write_all(out.fd(out_partition), "new part", 8), 0);
		ASSERT_EQ(write_all(out.fd(out_sign), "new sig", 7), 0);
	}

	std::string work, prefix;
};

TEST_F(OutputSet, CommitPublishesAllThreeAndLeavesNoTemporary)
{
	put(".hdr", "old hdr");
	{
		// The set is destroyed at the end of this block, before the folder is listed, so its
		// clean-up is part of what is checked.
		output_set out;
		ASSERT_EQ(out.create(prefix.c_str()), 0);
		EXPECT_EQ(names().size(), 4u); // the old header file and three temporaries
		fill(out);
		ASSERT_EQ(out.commit(prefix.c_str()), 0);
	}
	EXPECT_EQ(names(), (std::set<std::string>{"image.hdr", "image.part", "image.sig"}));
	EXPECT_EQ(read(prefix + ".hdr"), "new hdr");
	EXPECT_EQ(read(prefix + ".part"), "new part");
	EXPECT_EQ(read(prefix + ".sig"), "new sig");
}

TEST_F(OutputSet, WithoutCommitTheOldFilesStayAsTheyWere)
{
	put(".hdr", "old hdr");
	put(".sig", "old sig");
	{
		output_set out;
		ASSERT_EQ(out.create(prefix.c_str()), 0);
		// Everything is written but commit is not called; leaving the block must then remove the
		// temporaries.
		fill(out);
	}
	EXPECT_EQ(names(), (std::set<std::string>{"image.hdr", "image.sig"}));
	EXPECT_EQ(read(prefix + ".hdr"), "old hdr");
	EXPECT_EQ(read(prefix + ".sig"), "old sig");
}

TEST_F(OutputSet, AFolderInTheWayRenamesNothing)
{
	// The signature file's name is taken by a folder: nothing is renamed,
	// not even the header file and partition part before it.
	put(".hdr", "old hdr");
	// A folder that is not empty cannot be replaced by renaming a file onto it.
	fs::create_directories(prefix + ".sig/inside");
	{
		output_set out;
		ASSERT_EQ(out.create(prefix.c_str()), 0);
		fill(out);
		testing::internal::CaptureStderr();
		EXPECT_EQ(out.commit(prefix.c_str()), -1);
		std::string err = testing::internal::GetCapturedStderr();
		// The system's reason after the colon is left open; the program's own words and the path
		// are fixed.
		EXPECT_NE(err.find("flashsign: cannot rename into " + prefix + ".sig: "),
		          std::string::npos)
		    << err;
	}
	EXPECT_EQ(names(), (std::set<std::string>{"image.hdr", "image.sig"}));
	EXPECT_EQ(read(prefix + ".hdr"), "old hdr");
	EXPECT_TRUE(fs::is_directory(prefix + ".sig/inside"));
}

TEST_F(OutputSet, OutputsGetTheModeOfANewFile)
{
	// The mask belongs to the whole process, so it is put back below. A new file asks for 0666,
	// and 0666 without the bits of 027 is 0640.
	mode_t old = umask(027);
	{
		output_set out;
		ASSERT_EQ(out.create(prefix.c_str()), 0);
		fill(out);
		ASSERT_EQ(out.commit(prefix.c_str()), 0);
	}
	umask(old);
	struct stat st;
	ASSERT_EQ(stat((prefix + ".part").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(OutputSet, AFolderThatCannotBeWrittenIsOneLine)
{
	testing::internal::CaptureStderr();
	output_set out;
	EXPECT_EQ(out.create((work + "/missing/image").c_str()), -1);
	std::string err = testing::internal::GetCapturedStderr();
	// The whole text is compared: the failure is reported once, naming the .hdr output, and not
	// again for the other two.
	EXPECT_EQ(err, "flashsign: cannot write beside " + work +
	                   "/missing/image.hdr: No such file or directory\n");
	EXPECT_TRUE(names().empty());
}

} // namespace
