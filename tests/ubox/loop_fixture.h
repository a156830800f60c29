// A fresh loop for every test, torn down even when the test fails.
#pragma once

#include <gtest/gtest.h>
#include <libubox/uloop.h>

class LoopTest : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		uloop_cancelled = false;
		ASSERT_EQ(uloop_init(), 0);
	}
	void TearDown() override
	{
		uloop_done();
		uloop_cancelled = false;
	}
};
