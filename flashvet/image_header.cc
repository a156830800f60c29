/*
 * Turns an image's first bytes into host integers, whatever the host's byte order or the buffer's
 * alignment.
 */
#include "image_header.h"

#include <cstring>

namespace
{

uint32_t le32(const unsigned char *p)
{
	return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

int decode_image_header(const unsigned char *bytes, size_t length, image_header *header)
{
	// Checked before any store, so a short buffer leaves *header untouched.
	if (length < image_header_size)
		return -1;
	header->magic = le32(bytes);
	header->image_length = le32(bytes + 4);
	header->crc = le32(bytes + 8);
	// Bytes 0C 00 05 00 load as 0x0005000C: type 12, model 5.
	uint32_t type_and_model = le32(bytes + 12);
	header->image_type = uint16_t(type_and_model & 0xFFFF);
	header->model_id = uint16_t(type_and_model >> 16);
	memcpy(header->rest, bytes + 16, sizeof header->rest);
	return 0;
}
