// The one pass over the three pieces of an image. Every byte is read once,
// in 64 KiB blocks, and each block is handed to a sink while it is in
// memory: the header file's bytes from image byte 12 to its end, the
// partition's share of the image, then the whole signature file. The
// header is decoded from the header file's first block, the very bytes
// the pass hands on, so all verdicts are about one set of bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

constexpr size_t read_block_size = 65536;

// Image bytes 0-11 (magic, length, crc) are covered by nothing.
constexpr uint32_t image_covered_from = 12;

// The three pieces, open for reading.
struct image_pieces {
	int header_fd;
	int partition_fd;
	int sign_fd;
};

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

enum image_range { header_range, partition_range, sign_range };

// Where the pass hands what it reads, a callback table and its context.
struct range_sink {
	void *context;
	// n bytes of range, which lie at offset `at` of the range's piece.
	void (*take)(void *context, image_range range, const unsigned char *bytes, size_t n,
	             uint64_t at);
	// range ended without its planned bytes (its line is printed).
	void (*failed)(void *context, image_range range);
};

// The header file's first bytes, read before the pass (the header is
// decoded from them); bytes has room for read_block_size and is the pass's
// read buffer.
struct first_block {
	unsigned char *bytes;
	size_t length;
};

// Reads fd into block until it holds size bytes or fd ends, again after an
// interrupted read; returns the count, or -1 when a read fails. Every read
// of the pieces goes through it.
ssize_t read_block(int fd, unsigned char *block, size_t size);

// Runs the three ranges in order: the header file from byte 12 (its first
// bytes in first), the partition from offset 0, the whole signature file.
// A piece that ends early, or a header or signature file that holds more
// than planned (it grew while read), fails its range: one line on standard
// error, sink.failed, and the pass goes on with the next range. Returns 0
// when every range was read as planned, -1 otherwise.
int run_image_pass(const image_pieces &pieces, const read_plan &plan, first_block first,
                   const range_sink &sink);
