/*
 * Prints what an image's header and signature pieces say about it, next to the lengths the files
 * really have. All three pieces are opened and measured, then the fixed-size starts of the header
 * and signature files are read and decoded, and only then does printing begin, so a failure in
 * those steps leaves no partial report on standard output. The crc and signature are not checked
 * here, and a wrong magic or length is noted in the output without making the call fail.
 */
#include "image_info.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <image_format/header.h>
#include <image_format/model_table.h>
#include <image_format/owned_fd.h>
#include <image_format/sign_info.h>

#include "report.h"

namespace
{

// path is the caller's string, kept for messages; length stays 0 until open_measured sets it.
struct piece {
	const char *path;
	owned_fd fd;
	int64_t length = 0;

	explicit piece(const char *p) : path(p) {}
};

// Opens the piece and measures it by seeking to its end, which also gives
// a block device's size.
int open_measured(piece *p)
{
	// O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the seek below
	// then refuses it.
	p->fd = owned_fd(open(p->path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
	if (p->fd.get() < 0)
		return fail_errno(errno, "%s", p->path);
	// A folder's end offset is no length of anything.
	struct stat st;
	if (fstat(p->fd.get(), &st) == 0 && S_ISDIR(st.st_mode))
		return fail("%s: a directory, not a piece of an image", p->path);
	p->length = lseek(p->fd.get(), 0, SEEK_END);
	if (p->length < 0)
		return fail_errno(errno, "%s", p->path);
	return 0;
}

int read_start(const piece &p, unsigned char *bytes, size_t size, const char *what)
{
	// Reading at offset 0 explicitly matters, since open_measured left the file's position at its
	// end.
	ssize_t got = pread(p.fd.get(), bytes, size, 0);
	if (got < 0)
		return fail_errno(errno, "%s", p.path);
	if (size_t(got) < size)
		return fail("%s: %zd bytes, too short for %s", p.path, got, what);
	return 0;
}

void print_magic(const unsigned char *bytes, uint32_t magic)
{
	fputs("magic: ", stdout);
	for (int i = 0; i < 4; i++) {
		// The backslash is escaped as well, so a printed \x00 always stands for a byte and not for
		// those characters in the file.
		if (bytes[i] >= 0x20 && bytes[i] < 0x7F && bytes[i] != '\\')
			putchar(bytes[i]);
		else
			printf("\\x%02x", bytes[i]);
	}
	puts(magic == image_magic ? "" : " (not CPE0)");
}

// The bytes of the image the partition holds: what image_length leaves
// after the header file, and what the partition part holds if that differs.
void print_partition_part(uint32_t image_length, const piece &header, const piece &partition)
{
	// An image length of 100 with a 144-byte header file ends up here; subtracting would give -44.
	if (int64_t(image_length) < header.length) {
		printf("partition-part length: none (the image ends inside the header file; "
		       "the file holds %" PRId64 ")\n",
		       partition.length);
		return;
	}
	// Image length 1144 less a 144-byte header file gives 1000; a partition of 4096 bytes then
	// adds "(the file holds 4096)". Equal lengths give 0, not "none".
	int64_t expected = int64_t(image_length) - header.length;
	printf("partition-part length: %" PRId64, expected);
	if (partition.length != expected)
		printf(" (the file holds %" PRId64 ")", partition.length);
	putchar('\n');
}

} // namespace

int print_image_info(const piece_paths &pieces)
{
	piece header(pieces.header), partition(pieces.partition), sign(pieces.sign);
	// Stops at the first piece that fails, whose error line is already printed.
	if (open_measured(&header) != 0 || open_measured(&partition) != 0 ||
	    open_measured(&sign) != 0)
		return -1;
	unsigned char bytes[image_header_size];
	unsigned char info[sign_info_size];
	image_header h;
	sign_info si;
	if (read_start(header, bytes, sizeof bytes, "an image header") != 0 ||
	    read_start(sign, info, sizeof info, "a sign_info") != 0 ||
	    decode_image_header(bytes, sizeof bytes, &h) != 0 ||
	    decode_sign_info(info, sizeof info, &si) != 0)
		return -1;
	const char *code = find_model_code(h.model_id);
	print_magic(bytes, h.magic);
	printf("image length: %" PRIu32 "\n", h.image_length);
	printf("crc: %" PRIu32 " (0x%08" PRIx32 ")\n", h.crc, h.crc);
	printf("type: %u (key %s)\n", unsigned(h.image_type),
	       h.image_type == second_key_image_type ? "public_ssh.pem" : "public.pem");
	// code is null for an id outside the table, which is reported and is no error.
	printf("model: %u (%s)\n", unsigned(h.model_id), code ? code : "not in the model table");
	printf("header-file length: %" PRId64 "\n", header.length);
	print_partition_part(h.image_length, header, partition);
	printf("signature length: %" PRIu32 "\n", si.signature_length);
	return 0;
}
