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

const char too_short[] = "File too short while required CRC length too long\n";
const char read_failed[] = "File read failed while computing CRC\n";

ssize_t read_some(int fd, unsigned char *buffer, size_t size)
{
	ssize_t got;
	do
		got = read(fd, buffer, size);
	while (got < 0 && errno == EINTR);
	return got;
}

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

// Feeds the part of bytes, which lie at offset `at` of the header file,
// that falls in [signed_from, end).
void feed_header_bytes(image_pass *pass, const unsigned char *bytes, size_t n, uint64_t at,
                       uint64_t end)
{
	uint64_t from = std::max<uint64_t>(at, signed_from);
	uint64_t to = std::min<uint64_t>(at + n, end);
	if (from < to)
		feed(pass, bytes + (from - at), size_t(to - from), true);
}

int header_range(int fd, uint32_t file_length, unsigned char *block, size_t first_length,
                 image_pass *pass)
{
	uint64_t at = 0;
	size_t got = first_length;
	for (;;) {
		// More bytes than the file held when measured: it grew or was
		// replaced, and these bytes belong to no planned range.
		if (at + got > file_length)
			return range_failed(too_short, pass);
		feed_header_bytes(pass, block, got, at, file_length);
		at += got;
		ssize_t n = read_some(fd, block, read_block_size);
		if (n < 0)
			return range_failed(read_failed, pass);
		if (n == 0)
			break;
		got = size_t(n);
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
		ssize_t got = read_some(fd, block, read_block_size);
		if (got < 0)
			return range_failed(read_failed, pass);
		if (got == 0)
			return range_failed(too_short, pass);
		uint32_t n = uint32_t(std::min<uint64_t>(uint64_t(got), length));
		feed(pass, block, n, true);
		length -= n;
	}
	return 0;
}

int sign_range(int fd, uint32_t file_length, unsigned char *block, image_pass *pass)
{
	if (lseek(fd, 0, SEEK_SET) < 0)
		return range_failed(read_failed, pass);
	uint64_t at = 0;
	for (;;) {
		ssize_t got = read_some(fd, block, read_block_size);
		if (got < 0)
			return range_failed(read_failed, pass);
		if (got == 0)
			break;
		if (at + uint64_t(got) > file_length)
			return range_failed(too_short, pass);
		if (at < sign_capture_size) {
			size_t keep =
			    size_t(std::min<uint64_t>(uint64_t(got), sign_capture_size - at));
			memcpy(pass->sign_bytes + at, block, keep);
			pass->sign_bytes_kept = size_t(at) + keep;
		}
		feed(pass, block, size_t(got), false);
		at += uint64_t(got);
	}
	if (at < file_length)
		return range_failed(too_short, pass);
	return 0;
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

ssize_t read_first_block(int fd, unsigned char *block)
{
	size_t have = 0;
	while (have < read_block_size) {
		ssize_t got = read_some(fd, block + have, read_block_size - have);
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
	int failed = header_range(header_fd, plan.header_file_length, block, first_length, pass);
	failed |= partition_range(partition_fd, plan.partition_length, block, pass);
	failed |= sign_range(sign_fd, plan.sign_file_length, block, pass);
	return failed;
}
