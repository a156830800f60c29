#include <image_format/header.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace
{

std::vector<unsigned char> header_bytes(std::initializer_list<unsigned char> first16)
{
	std::vector<unsigned char> b(image_header_size);
	std::copy(first16.begin(), first16.end(), b.begin());
	for (size_t i = 16; i < b.size(); i++)
		b[i] = static_cast<unsigned char>(i);
	return b;
}

} // namespace

TEST(ImageHeader, DecodesLittleEndianFields)
{
	auto b = header_bytes({'C', 'P', 'E', '0', 0x78, 0x56, 0x34, 0x12, 0xD9, 0xC6, 0x0B, 0x34,
	                       0x0C, 0x00, 0x46, 0x00});
	image_header h;
	ASSERT_EQ(decode_image_header(b.data(), b.size(), &h), 0);
	EXPECT_EQ(h.magic, image_magic);
	EXPECT_EQ(h.image_length, 0x12345678u);
	EXPECT_EQ(h.crc, 0x340BC6D9u);
	EXPECT_EQ(h.image_type, 12);
	EXPECT_EQ(h.model_id, 70);
	EXPECT_EQ(h.rest[0], 16);
	EXPECT_EQ(h.rest[127], 143);
}

TEST(ImageHeader, TypeAndModelAreTheHalvesOfOneWord)
{
	struct {
		unsigned char b12, b13, b14, b15;
		uint16_t type, model;
	} cases[] = {
	    {0x0C, 0x00, 0x46, 0x00, 12, 70},
	    {0x00, 0x00, 0x00, 0x00, 0, 0},
	    {0xFF, 0xFF, 0xFF, 0xFF, 65535, 65535},
	    {0x0D, 0x01, 0x18, 0x02, 0x010D, 0x0218},
	};
	for (auto c : cases) {
		auto b = header_bytes(
		    {'C', 'P', 'E', '0', 0, 0, 0, 0, 0, 0, 0, 0, c.b12, c.b13, c.b14, c.b15});
		image_header h;
		ASSERT_EQ(decode_image_header(b.data(), b.size(), &h), 0);
		EXPECT_EQ(h.image_type, c.type);
		EXPECT_EQ(h.model_id, c.model);
	}
}

TEST(ImageHeader, ShortInputIsRefused)
{
	auto b = header_bytes({'C', 'P', 'E', '0'});
	image_header h;
	for (size_t n : {0, 12, 143})
		EXPECT_EQ(decode_image_header(b.data(), n, &h), -1) << n;
}
