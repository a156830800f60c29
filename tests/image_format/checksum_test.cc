#include <image_format/checksum.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{

// Bit at a time, straight from the polynomial: shares nothing with the
// table code under test.
uint32_t crc_by_bits(const std::vector<unsigned char> &data, uint32_t crc)
{
	for (unsigned char b : data) {
		crc ^= b;
		for (int i = 0; i < 8; i++)
			crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
	}
	return crc;
}

std::vector<unsigned char> random_bytes(size_t n, std::mt19937 &gen)
{
	std::vector<unsigned char> v(n);
	for (auto &b : v)
		b = static_cast<unsigned char>(gen());
	return v;
}

const crc32_path *find_path(const char *name)
{
	size_t count = 0;
	const crc32_path *paths = crc32_paths(&count);
	for (size_t i = 0; i < count; i++)
		if (strcmp(paths[i].name, name) == 0)
			return &paths[i];
	return nullptr;
}

} // namespace

TEST(Crc32, KnownAnswerOfTheNineDigits)
{
	const char digits[] = "123456789";
	EXPECT_EQ(crc32_update(digits, 9, 0xFFFFFFFF), 0x340BC6D9u);
	EXPECT_EQ(crc32_update_bytewise(digits, 9, 0xFFFFFFFF), 0x340BC6D9u);
}

TEST(Crc32, EmptyInputKeepsTheRunningValue)
{
	for (uint32_t start : {0xFFFFFFFFu, 0u, 1u, 0x12345678u}) {
		EXPECT_EQ(crc32_update("", 0, start), start);
		EXPECT_EQ(crc32_update_bytewise("", 0, start), start);
	}
}

TEST(Crc32, ChosenPathAndBytewiseAgreeWithTheBitwiseReference)
{
	std::mt19937 gen(20261220);
	for (size_t n = 0; n <= 100; n++) {
		auto data = random_bytes(n, gen);
		uint32_t start = gen();
		uint32_t want = crc_by_bits(data, start);
		EXPECT_EQ(crc32_update(data.data(), n, start), want) << "length " << n;
		EXPECT_EQ(crc32_update_bytewise(data.data(), n, start), want) << "length " << n;
	}
}

TEST(Crc32, ChosenPathHandlesUnalignedStarts)
{
	std::mt19937 gen(7);
	auto data = random_bytes(4096 + 7, gen);
	for (size_t shift = 0; shift < 8; shift++) {
		std::vector<unsigned char> tail(data.begin() + long(shift), data.end());
		EXPECT_EQ(crc32_update(data.data() + shift, tail.size(), 0xFFFFFFFF),
		          crc_by_bits(tail, 0xFFFFFFFF));
	}
}

TEST(Crc32, SplitUpdatesEqualOneUpdate)
{
	std::mt19937 gen(11);
	auto data = random_bytes(1000, gen);
	uint32_t whole = crc32_update(data.data(), data.size(), 0xFFFFFFFF);
	for (size_t cut : {0, 1, 7, 8, 9, 500, 999, 1000}) {
		uint32_t part = crc32_update(data.data(), cut, 0xFFFFFFFF);
		EXPECT_EQ(crc32_update(data.data() + cut, data.size() - cut, part), whole);
	}
}

// Every path the build has, against the bit-at-a-time reference: lengths
// around the folding path's 64- and 16-byte steps and long ones, starts at
// every alignment within 16 bytes, random running values.
class Crc32Path : public testing::TestWithParam<const char *>
{
};

TEST_P(Crc32Path, AgreesWithTheBitwiseReference)
{
	const crc32_path *path = find_path(GetParam());
	if (!path)
		GTEST_SKIP() << GetParam() << ": not built for this architecture";
	if (!path->available())
		GTEST_SKIP() << GetParam() << ": this CPU lacks the instructions";
	std::mt19937 gen(20261221);
	auto data = random_bytes(3 * 65536 + 64, gen);
	std::vector<size_t> lengths;
	for (size_t n = 0; n <= 300; n++)
		lengths.push_back(n);
	for (int i = 0; i < 200; i++)
		lengths.push_back(gen() % (3 * 65536));
	for (size_t n : {1023, 1024, 1025, 65536, 65536 + 15, 3 * 65536})
		lengths.push_back(n);
	for (size_t n : lengths) {
		size_t shift = gen() % 16;
		std::vector<unsigned char> bytes(data.begin() + long(shift),
		                                 data.begin() + long(shift + n));
		uint32_t start = gen();
		EXPECT_EQ(path->update(data.data() + shift, n, start), crc_by_bits(bytes, start))
		    << GetParam() << ": length " << n << " at offset " << shift;
	}
}

TEST_P(Crc32Path, ContinuesAcrossSplitUpdates)
{
	const crc32_path *path = find_path(GetParam());
	if (!path)
		GTEST_SKIP() << GetParam() << ": not built for this architecture";
	if (!path->available())
		GTEST_SKIP() << GetParam() << ": this CPU lacks the instructions";
	std::mt19937 gen(13);
	auto data = random_bytes(5000, gen);
	uint32_t whole = crc_by_bits(data, 0xFFFFFFFF);
	for (size_t cut : {0, 1, 63, 64, 65, 100, 4096, 4999, 5000}) {
		uint32_t part = path->update(data.data(), cut, 0xFFFFFFFF);
		EXPECT_EQ(path->update(data.data() + cut, data.size() - cut, part), whole) << cut;
	}
}

namespace
{

// Test names in CamelCase like every other: "armv8-crc" runs as Armv8Crc.
std::string camel_case(const testing::TestParamInfo<const char *> &info)
{
	std::string name;
	bool word_start = true;
	for (const char *p = info.param; *p; p++) {
		if (*p == '-') {
			word_start = true;
			continue;
		}
		name += word_start ? char(toupper(static_cast<unsigned char>(*p))) : *p;
		word_start = false;
	}
	return name;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Paths, Crc32Path,
                         testing::Values("vpclmul", "pclmul", "armv8-crc", "sliced"), camel_case);

TEST(Crc32, TheSlicedPathIsAlwaysBuiltAndRunsLast)
{
	size_t count = 0;
	const crc32_path *paths = crc32_paths(&count);
	ASSERT_GE(count, 1u);
	EXPECT_STREQ(paths[count - 1].name, "sliced");
	EXPECT_TRUE(paths[count - 1].available());
}
