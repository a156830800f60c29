// The one pass over the three pieces of an image. Every byte is read once,
// in 64 KiB blocks, and each block goes to every check that covers it while
// it is in memory: the CRC-32 over image bytes 12 to image_length and the
// whole signature file, the SHA-256 digest over image bytes 12 to
// image_length. The header is decoded from the first block, the very bytes
// that are checksummed and digested, so all verdicts are about one set of
// bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "openssl_api.h"
#include "signature.h"

constexpr size_t read_block_size = 65536;

// The signature file's first bytes are kept as they pass: its sign_info and
// a signature of the largest allowed length.
constexpr size_t sign_capture_size = sign_info_size + max_signature_length;

// Lengths of the three ranges, each checked against the pieces' sizes.
struct read_plan {
	uint32_t header_file_length; // header file: bytes 12 to its end
	uint32_t partition_length;   // partition: bytes 0 to image_length's end
	uint32_t sign_file_length;   // signature file: all of it
};

enum plan_result {
	plan_ok,
	plan_length_unknown,  // a piece's size is negative or beyond 32 bits
	plan_image_too_short, // image_length ends inside the header file
};

// Plans the ranges for an image of image_length bytes from the pieces'
// sizes. On plan_ok, header_file_length + partition_length == image_length
// and both sizes are the pieces' own; otherwise *plan is left alone.
plan_result plan_reads(uint32_t image_length, int64_t header_file_size, int64_t sign_file_size,
                       read_plan *plan);

struct image_pass {
	uint32_t crc = 0xFFFFFFFF;
	// SHA-256 over the signed bytes; the caller makes and starts the
	// context and says whether the signed bytes reach the partition.
	signed_digest digest = {};
	unsigned char sign_bytes[sign_capture_size]; // the signature file's first bytes
	size_t sign_bytes_kept = 0;
};

// Reads fd into block until it holds size bytes or fd ends, again after an
// interrupted read; returns the count, or -1 when a read fails. Every read
// of the pieces goes through it.
ssize_t read_block(int fd, unsigned char *block, size_t size);

// Runs the three ranges in checksum order: the header file from byte 12
// (the first first_length bytes of it already in block, which is reused
// as the read buffer), the partition from offset 0, the whole signature
// file. A piece that ends early, or a header or signature file that holds
// more than planned (it grew while read), fails its range: one line on
// standard error, and the CRC carries on from the stand-in value 1.
// Returns 0 when every range was read as planned, -1 otherwise.
int run_image_pass(int header_fd, int partition_fd, int sign_fd, const read_plan &plan,
                   unsigned char *block, size_t first_length, image_pass *pass);
