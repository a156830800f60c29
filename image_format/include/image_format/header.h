// The 144-byte header that begins every image.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t image_header_size = 144;

// All fields little-endian in the file. Bytes 0-11 lie outside the checksum
// and the signature; everything from byte 12 is covered by both.
struct image_header {
	uint32_t magic;        // "CPE0"
	uint32_t image_length; // header file and partition part together
	uint32_t crc;          // expected CRC-32/JAMCRC
	uint16_t image_type;   // 12 selects the second public key
	uint16_t model_id;     // looked up in model_table (model_table.h)
	unsigned char rest[128];
};

constexpr uint32_t image_magic = 0x30455043; // "CPE0" read little-endian
constexpr uint16_t second_key_image_type = 12;

// Decodes the first image_header_size bytes of bytes into *header; returns 0,
// or -1 when fewer than image_header_size bytes are given.
int decode_image_header(const unsigned char *bytes, size_t length, image_header *header);
