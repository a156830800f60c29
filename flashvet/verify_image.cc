/*
 * Opens the three pieces of an image, then judges magic and model from the header file's first
 * block before check_checksum_and_signature does the rest. The first verdict other than
 * verdict_accepted ends the sequence and is returned. The descriptor is not rewound after that
 * block, so its bytes must travel on in first_block.
 */
#include "verify_image.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <image_format/block_reader.h>
#include <image_format/header.h>
#include <image_format/owned_memory.h>

#include "device_model.h"
#include "flash_partition.h"
#include "image_checks.h"
#include "open_piece.h"

namespace
{

verdict cannot_open(const char *path)
{
	fprintf(stderr, "can not open \"%s\" for reading\n", shown_path(path));
	return verdict_cannot_open;
}

// The header is decoded from the header file's first block, which the pass
// then takes as the image's first bytes.
verdict read_header(int fd, first_block *first, image_header *header)
{
	ssize_t got = read_block(fd, first->bytes, read_block_size);
	// The sign is tested first because -1 cast to size_t would pass the length check. A 143-byte
	// file fails too, one byte short of a header.
	if (got < 0 || decode_image_header(first->bytes, size_t(got), header) != 0)
		return verdict_short_read;
	first->length = size_t(got);
	if (header->magic != image_magic) {
		fputs("Invalid image block\n", stderr);
		return verdict_refused;
	}
	return verdict_accepted;
}

verdict check_image(const image_pieces &pieces, const verify_options &options)
{
	std::unique_ptr<unsigned char, free_deleter> block(
	    static_cast<unsigned char *>(malloc(read_block_size)));
	if (!block) {
		fputs("malloc failed\n", stderr);
		return verdict_refused;
	}
	// Borrows block, so block must outlive the pass; length stays 0 until read_header has decoded
	// a header.
	first_block first = {block.get(), 0};
	image_header header;
	verdict result = read_header(pieces.header_fd, &first, &header);
	if (result != verdict_accepted)
		return result;
	if (options.model_file && check_device_model(header.model_id, options.model_file) != 0) {
		fputs("Model mismatch\n", stderr);
		return verdict_refused;
	}
	return check_checksum_and_signature(pieces, header, first, options);
}

} // namespace

verdict verify_image_with(const char *header_path, const char *partition_path,
                          const char *sign_path, const verify_options &options)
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
	// Only bare descriptors are passed; the three owners here keep them open until check_image
	// returns.
	return check_image({header.get(), partition.get(), sign.get()}, options);
}
