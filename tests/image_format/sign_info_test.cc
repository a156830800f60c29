// The signature file's first record: a whole one is decoded, a short one
// refused without a field touched.
#include <image_format/sign_info.h>

#include <gtest/gtest.h>

#include <vector>

#include "byte_pattern.h"

namespace
{

using testdata::bytes;
using testdata::pattern;

TEST(SignInfo, DecodesOnlyAWholeRecord)
{
	bytes record = pattern(sign_info_size + 4);
	record[0] = 0x01, record[1] = 0x10, record[2] = 0, record[3] = 0;
	for (size_t length : {size_t(0), sign_info_size - 1, sign_info_size, record.size()}) {
		sign_info info = {7, {}};
		int result = decode_sign_info(record.data(), length, &info);
		if (length < sign_info_size) {
			EXPECT_EQ(result, -1) << length;
			EXPECT_EQ(info.signature_length, 7u) << length;
			continue;
		}
		EXPECT_EQ(result, 0) << length;
		EXPECT_EQ(info.signature_length, 0x1001u) << length;
		EXPECT_EQ(bytes(info.rest, info.rest + 12),
		          bytes(record.begin() + 4, record.begin() + 16));
	}
}

} // namespace
