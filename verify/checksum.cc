#include "checksum.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace
{

constexpr uint32_t crc_polynomial = 0xEDB88320u;
constexpr size_t read_block = 65536;

// Row 0 is the standard byte table; row k maps a byte that lies k positions
// further from the end of an 8-byte word, which lets the loop fold eight
// bytes per step with the same result as eight single steps.
using crc_tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr crc_tables make_tables()
{
	crc_tables t{};
	for (uint32_t i = 0; i < 256; i++) {
		uint32_t c = i;
		for (int bit = 0; bit < 8; bit++)
			c = (c & 1) ? (c >> 1) ^ crc_polynomial : c >> 1;
		t[0][i] = c;
	}
	for (size_t k = 1; k < t.size(); k++)
		for (uint32_t i = 0; i < 256; i++)
			t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
	return t;
}

constexpr crc_tables tables = make_tables();

uint32_t load_le32(const unsigned char *p)
{
	return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

struct free_deleter {
	void operator()(unsigned char *p) const { free(p); }
};
using read_buffer = std::unique_ptr<unsigned char, free_deleter>;

read_buffer new_read_buffer()
{
	read_buffer buffer(static_cast<unsigned char *>(malloc(read_block)));
	if (!buffer)
		fputs("malloc failed\n", stderr);
	return buffer;
}

// line may be null when the failure has been reported already.
int range_failed(const char *line, uint32_t *crc)
{
	if (line)
		fputs(line, stderr);
	*crc = 1;
	return -1;
}

const char too_short[] = "File too short while required CRC length too long\n";
const char read_failed[] = "File read failed while computing CRC\n";

} // namespace

uint32_t crc32_update_bytewise(const void *data, size_t length, uint32_t crc)
{
	const auto *p = static_cast<const unsigned char *>(data);
	for (size_t i = 0; i < length; i++)
		crc = tables[0][(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
	return crc;
}

uint32_t crc32_update(const void *data, size_t length, uint32_t crc)
{
	const auto *p = static_cast<const unsigned char *>(data);
	for (; length >= 8; length -= 8, p += 8) {
		uint32_t lo = load_le32(p) ^ crc;
		uint32_t hi = load_le32(p + 4);
		crc = tables[7][lo & 0xFF] ^ tables[6][(lo >> 8) & 0xFF] ^
		      tables[5][(lo >> 16) & 0xFF] ^ tables[4][lo >> 24] ^ tables[3][hi & 0xFF] ^
		      tables[2][(hi >> 8) & 0xFF] ^ tables[1][(hi >> 16) & 0xFF] ^
		      tables[0][hi >> 24];
	}
	return crc32_update_bytewise(p, length, crc);
}

int crc_file_range(FILE *file, uint32_t offset, uint32_t length, uint32_t *crc)
{
	read_buffer buffer = new_read_buffer();
	if (!buffer)
		return range_failed(nullptr, crc);
	if (fseek(file, long(offset), SEEK_SET) != 0)
		return range_failed(read_failed, crc);
	while (length > 0) {
		size_t got = fread(buffer.get(), 1, read_block, file);
		// A failed read leaves the buffer's contents undefined: stop
		// rather than fold them in or try again.
		if (ferror(file) || (got == 0 && !feof(file)))
			return range_failed(read_failed, crc);
		uint32_t n = got < length ? uint32_t(got) : length;
		*crc = crc32_update(buffer.get(), n, *crc);
		length -= n;
		if (feof(file) && length > 0)
			return range_failed(too_short, crc);
	}
	rewind(file);
	return 0;
}

int crc_device_range(int fd, uint32_t offset, uint32_t length, uint32_t *crc)
{
	read_buffer buffer = new_read_buffer();
	if (!buffer)
		return range_failed(nullptr, crc);
	// An empty range positions the partition but never reads it.
	if (lseek(fd, off_t(offset), SEEK_SET) < 0 && length > 0)
		return range_failed(read_failed, crc);
	while (length > 0) {
		ssize_t got = read(fd, buffer.get(), read_block);
		if (got < 0 && errno == EINTR)
			continue;
		if (got < 0)
			return range_failed(read_failed, crc);
		if (got == 0)
			return range_failed(too_short, crc);
		uint32_t n = size_t(got) < length ? uint32_t(got) : length;
		*crc = crc32_update(buffer.get(), n, *crc);
		length -= n;
	}
	return 0;
}

int32_t file_length(FILE *file)
{
	long here = ftell(file);
	if (here < 0 || fseek(file, 0, SEEK_END) != 0)
		return -1;
	long end = ftell(file);
	fseek(file, here, SEEK_SET);
	// A length cut to 32 bits would make the checksum and the signature
	// cover different bytes.
	if (end < 0 || end > INT32_MAX)
		return -1;
	return int32_t(end);
}
