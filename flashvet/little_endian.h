// The one reader of little-endian numbers: the image header, sign_info and
// the CRC's eight-byte steps all decode through it.
#pragma once

#include <cstdint>

// The 32-bit value stored least significant byte first at p, at any
// alignment and on a host of either byte order.
inline uint32_t load_le32(const unsigned char *p)
{
	return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
