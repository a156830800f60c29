// The signature file's first record.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t sign_info_size = 16;
constexpr uint32_t max_signature_length = 4096;

// Start of the signature file: the length of the signature that follows,
// then 12 bytes that only the checksum covers.
struct sign_info {
	uint32_t signature_length;
	unsigned char rest[12];
};

// Decodes the first sign_info_size bytes of bytes into *info; returns 0, or
// -1 when fewer than sign_info_size bytes are given.
int decode_sign_info(const unsigned char *bytes, size_t length, sign_info *info);
