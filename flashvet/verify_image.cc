#include "verify_image.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "device_model.h"
#include "flash_partition.h"
#include "image_checks.h"
#include "image_header.h"
#include "image_reader.h"
#include "open_piece.h"

namespace
{

struct free_deleter {
	void operator()(unsigned char *p) const { free(p); }
};

int cannot_open(const char *path)
{
	fprintf(stderr, "can not open \"%s\" for reading\n", shown_path(path));
	return -ENOENT;
}

// The header is decoded from the header file's first block, which the
// checksum and the digest then take as the image's first bytes.
int read_header(int fd, unsigned char *block, size_t *first_length, image_header *header)
{
	ssize_t got = read_block(fd, block, read_block_size);
	if (got < 0 || decode_image_header(block, size_t(got), header) != 0)
		return -EIO;
	*first_length = size_t(got);
	if (header->magic != image_magic) {
		fputs("Invalid image block\n", stderr);
		return -EINVAL;
	}
	return 0;
}

int check_image(int header_fd, int partition, int sign_fd, const verify_options &options)
{
	std::unique_ptr<unsigned char, free_deleter> block(
	    static_cast<unsigned char *>(malloc(read_block_size)));
	if (!block) {
		fputs("malloc failed\n", stderr);
		return -EINVAL;
	}
	image_header header;
	size_t first_length = 0;
	int result = read_header(header_fd, block.get(), &first_length, &header);
	if (result != 0)
		return result;
	if (options.model_file && check_device_model(header.model_id, options.model_file) != 0) {
		fputs("Model mismatch\n", stderr);
		return -EINVAL;
	}
	return check_checksum_and_signature(header_fd, partition, sign_fd, header, block.get(),
	                                    first_length, options);
}

} // namespace

int verify_image_with(const char *header_path, const char *partition_path, const char *sign_path,
                      const verify_options &options)
{
	owned_fd header = open_piece(header_path, 0, regular_file_only);
	if (header.get() < 0)
		return cannot_open(header_path);
	owned_fd partition = open_flash_partition(partition_path);
	if (partition.get() < 0)
		return cannot_open(partition_path);
	owned_fd sign = open_piece(sign_path, 0, regular_file_only);
	if (sign.get() < 0)
		return cannot_open(sign_path);
	return check_image(header.get(), partition.get(), sign.get(), options);
}
