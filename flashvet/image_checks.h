// The checks that follow the header and model checks: the checksum, then
// the signature, both over one pass through the three pieces.
#pragma once

#include <cstddef>

#include "image_header.h"
#include "verify_image.h"

// header was decoded from block, which holds the header file's first
// first_length bytes (read_block) and serves as the read buffer of
// read_block_size bytes. A header file of other than
// options.header_file_length bytes (when not 0) is refused first, with one
// line; then prints the "==> need crc32" line and the lines of the failing
// check. Returns 0 when both checks pass, -5 when the signature file is too
// short for its sign_info or signature, -22 when a check fails.
int check_checksum_and_signature(int header_fd, int partition_fd, int sign_fd,
                                 const image_header &header, unsigned char *block,
                                 size_t first_length, const verify_options &options);
