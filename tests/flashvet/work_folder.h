// A fixture whose test works in a folder of its own, removed afterwards.
// test_paths.cc names the key folder and the model file relative to it, and
// each test runs in its own process (test discovery), so the folder holds
// that process's "unit-keys" and "unit-model".
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

class WorkFolder : public testing::Test
{
      protected:
	void SetUp() override
	{
		std::string dir = testing::TempDir() + "flashvet-work-XXXXXX";
		ASSERT_NE(mkdtemp(dir.data()), nullptr);
		work = dir;
		ASSERT_EQ(chdir(dir.c_str()), 0);
	}

	void TearDown() override
	{
		if (work.empty())
			return;
		std::filesystem::current_path(testing::TempDir());
		std::filesystem::remove_all(work);
	}

	std::string path(const char *name) const { return work + "/" + name; }

	std::string work;
};
