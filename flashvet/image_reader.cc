#include "image_reader.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "checksum.h"

namespace
{

constexpr uint32_t signed_from = 12; // image bytes 0-11 are covered by nothing

// Word for word as scripts on the devices match it.
const char too_short[] = "File too short while required CRC length too long\n";
const char read_failed[] = "File read failed while computing CRC\n";

int range_failed(const char *line, image_pass *pass)
{
	fputs(line, stderr);
	pass->crc = 1;
	return -1;
}

void feed(image_pass *pass, const unsigned char *bytes, size_t n, bool is_signed)
{
	pass->crc = crc32_update(bytes, n, pass->crc);
	signed_digest &d = pass->digest;
	if (!is_signed || !d.context || d.init_failed || d.update_failed)
		return;
	if (EVP_DigestUpdate(d.context, bytes, n) != 1)
		d.update_failed = true;
}

// What a file range does with each block it reads: the n bytes lie at
// offset `at` of a file that measured file_length bytes.
using block_taker = void (*)(image_pass *pass, const unsigned char *bytes, size_t n, uint64_t at,
                             uint64_t file_length);

// The header file's bytes in [signed_from, file_length) are image bytes
// that both checks cover.
void take_header_block(image_pass *pass, const unsigned char *bytes, size_t n, uint64_t at,
                       uint64_t file_length)
{
	uint64_t from = std::max<uint64_t>(at, signed_from);
	uint64_t to = std::min<uint64_t>(at + n, file_length);
	if (from < to)
		feed(pass, bytes + (from - at), size_t(to - from), true);
}

// The signature file is checksummed whole and never digested; its first
// bytes are kept for the signature stage.
void take_sign_block(image_pass *pass, const unsigned char *bytes, size_t n, uint64_t at, uint64_t)
{
	if (at < sign_capture_size) {
		size_t keep = size_t(std::min<uint64_t>(n, sign_capture_size - at));
		memcpy(pass->sign_bytes + at, bytes, keep);
		pass->sign_bytes_kept = size_t(at) + keep;
	}
	feed(pass, bytes, n, false);
}

// Reads a file to its end, the first `have` bytes of it already in block,
// and hands every block to take; the file must hold exactly file_length
// bytes.
int file_range(int fd, uint32_t file_length, unsigned char *block, size_t have, block_taker take,
               image_pass *pass)
{
	uint64_t at = 0;
	for (;;) {
		// More bytes than the file held when measured: it grew or was
		// replaced, and these bytes belong to no planned range.
		if (at + have > file_length)
			return range_failed(too_short, pass);
		take(pass, block, have, at, file_length);
		at += have;
		ssize_t got = read_block(fd, block, read_block_size);
		if (got < 0)
			return range_failed(read_failed, pass);
		if (got == 0)
			break;
		have = size_t(got);
	}
	if (at < file_length)
		return range_failed(too_short, pass);
	return 0;
}

int partition_range(int fd, uint32_t length, unsigned char *block, image_pass *pass)
{
	// An empty range positions the partition but never reads it.
	if (lseek(fd, 0, SEEK_SET) < 0 && length > 0)
		return range_failed(read_failed, pass);
	while (length > 0) {
		ssize_t got = read_block(fd, block, std::min<size_t>(length, read_block_size));
		if (got < 0)
			return range_failed(read_failed, pass);
		if (got == 0)
			return range_failed(too_short, pass);
		feed(pass, block, size_t(got), true);
		length -= uint32_t(got);
	}
	return 0;
}

int sign_range(int fd, uint32_t file_length, unsigned char *block, image_pass *pass)
{
	if (lseek(fd, 0, SEEK_SET) < 0)
		return range_failed(read_failed, pass);
	return file_range(fd, file_length, block, 0, take_sign_block, pass);
}

} // namespace

plan_result plan_reads(uint32_t image_length, int64_t header_file_size, int64_t sign_file_size,
                       read_plan *plan)
{
	// A size cut to 32 bits would make the checksum and the signature
	// cover different bytes.
	if (header_file_size < 0 || header_file_size > INT32_MAX || sign_file_size < 0 ||
	    sign_file_size > INT32_MAX)
		return plan_length_unknown;
	// The partition's share would wrap to nearly 4 GiB, and the header
	// file's bytes past image_length would be checksummed but not signed.
	if (image_length < uint64_t(header_file_size))
		return plan_image_too_short;
	plan->header_file_length = uint32_t(header_file_size);
	plan->partition_length = image_length - uint32_t(header_file_size);
	plan->sign_file_length = uint32_t(sign_file_size);
	return plan_ok;
}

ssize_t read_block(int fd, unsigned char *block, size_t size)
{
	size_t have = 0;
	while (have < size) {
		ssize_t got = read(fd, block + have, size - have);
		if (got < 0 && errno == EINTR)
			continue;
		if (got < 0)
			return -1;
		if (got == 0)
			break;
		have += size_t(got);
	}
	return ssize_t(have);
}

int run_image_pass(int header_fd, int partition_fd, int sign_fd, const read_plan &plan,
                   unsigned char *block, size_t first_length, image_pass *pass)
{
	int failed = file_range(header_fd, plan.header_file_length, block, first_length,
	                        take_header_block, pass);
	failed |= partition_range(partition_fd, plan.partition_length, block, pass);
	failed |= sign_range(sign_fd, plan.sign_file_length, block, pass);
	return failed;
}
