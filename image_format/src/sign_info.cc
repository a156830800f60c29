#include <image_format/sign_info.h>

#include <cstring>

#include <image_format/little_endian.h>

int decode_sign_info(const unsigned char *bytes, size_t length, sign_info *info)
{
	if (length < sign_info_size)
		return -1;
	info->signature_length = load_le32(bytes);
	memcpy(info->rest, bytes + 4, sizeof info->rest);
	return 0;
}
