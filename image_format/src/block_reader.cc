#include <image_format/block_reader.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <unistd.h>

namespace
{

// Word for word as scripts on the devices match it.
const char too_short[] = "File too short while required CRC length too long\n";
const char read_failed[] = "File read failed while computing CRC\n";

int range_failed(const char *line, image_range range, const range_sink &sink)
{
	fputs(line, stderr);
	sink.failed(sink.context, range);
	return -1;
}

// Hands on the block's bytes at or past `from` of the file.
void take_from(const range_sink &sink, image_range range, const unsigned char *bytes, size_t n,
               uint64_t at, uint64_t from)
{
	uint64_t skip = std::min<uint64_t>(n, from > at ? from - at : 0);
	if (skip < n)
		sink.take(sink.context, range, bytes + skip, size_t(n - skip), at + skip);
}

// Reads a file to its end, its first block.length bytes already in block,
// and hands on its bytes from offset `from`; the file must hold exactly
// file_length bytes.
int file_range(int fd, image_range range, uint32_t file_length, uint64_t from, first_block block,
               const range_sink &sink)
{
	uint64_t at = 0;
	size_t have = block.length;
	for (;;) {
		// More bytes than the file held when measured: it grew or was
		// replaced, and these bytes belong to no planned range.
		if (at + have > file_length)
			return range_failed(too_short, range, sink);
		take_from(sink, range, block.bytes, have, at, from);
		at += have;
		ssize_t got = read_block(fd, block.bytes, read_block_size);
		if (got < 0)
			return range_failed(read_failed, range, sink);
		if (got == 0)
			break;
		have = size_t(got);
	}
	if (at < file_length)
		return range_failed(too_short, range, sink);
	return 0;
}

int read_partition(int fd, uint32_t length, unsigned char *block, const range_sink &sink)
{
	// An empty range positions the partition but never reads it.
	if (lseek(fd, 0, SEEK_SET) < 0 && length > 0)
		return range_failed(read_failed, partition_range, sink);
	uint64_t at = 0;
	while (at < length) {
		ssize_t got =
		    read_block(fd, block, std::min<uint64_t>(length - at, read_block_size));
		if (got < 0)
			return range_failed(read_failed, partition_range, sink);
		if (got == 0)
			return range_failed(too_short, partition_range, sink);
		sink.take(sink.context, partition_range, block, size_t(got), at);
		at += uint64_t(got);
	}
	return 0;
}

int read_sign_file(int fd, uint32_t file_length, unsigned char *block, const range_sink &sink)
{
	if (lseek(fd, 0, SEEK_SET) < 0)
		return range_failed(read_failed, sign_range, sink);
	return file_range(fd, sign_range, file_length, 0, {block, 0}, sink);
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

int run_image_pass(const image_pieces &pieces, const read_plan &plan, first_block first,
                   const range_sink &sink)
{
	int failed = file_range(pieces.header_fd, header_range, plan.header_file_length,
	                        image_covered_from, first, sink);
	failed |= read_partition(pieces.partition_fd, plan.partition_length, first.bytes, sink);
	failed |= read_sign_file(pieces.sign_fd, plan.sign_file_length, first.bytes, sink);
	return failed;
}
