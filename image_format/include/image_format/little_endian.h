// The one reader and writer of little-endian numbers: the image header,
// sign_info and the CRC's eight-byte steps all decode through it, and
// flashsign encodes the header and sign_info with it.
#pragma once

#include <cstdint>

// The 32-bit value stored least significant byte first at p, at any
// alignment and on a host of either byte order.
inline uint32_t load_le32(const unsigned char *p)
{
	return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Stores v at p least significant byte first, as load_le32 reads it.
inline void store_le32(unsigned char *p, uint32_t v)
{
	p[0] = uint8_t(v);
	p[1] = uint8_t(v >> 8);
	p[2] = uint8_t(v >> 16);
	p[3] = uint8_t(v >> 24);
}
