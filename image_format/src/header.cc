/*
 * Copies the fields out of the buffer, so the header stays valid when the buffer is reused.
 */
#include <image_format/header.h>

#include <cstring>

#include <image_format/little_endian.h>

int decode_image_header(const unsigned char *bytes, size_t length, image_header *header)
{
	if (length < image_header_size)
		return -1;
	header->magic = load_le32(bytes);
	header->image_length = load_le32(bytes + 4);
	header->crc = load_le32(bytes + 8);
	// Bytes 0C 00 34 12 load as 0x1234000C: type 12, model 0x1234.
	uint32_t type_and_model = load_le32(bytes + 12);
	header->image_type = uint16_t(type_and_model & 0xFFFF);
	header->model_id = uint16_t(type_and_model >> 16);
	memcpy(header->rest, bytes + 16, sizeof header->rest);
	return 0;
}
