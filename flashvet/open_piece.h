// Opening a piece of the image without waiting on it.
#pragma once

#include <image_format/owned_fd.h>

enum piece_kind {
	regular_file_only, // the header and signature files
	file_or_device,    // the partition: also a character or block device
};

// Opens path read-only with extra_flags, without blocking (a FIFO with no
// writer would hold the open for ever), then clears O_NONBLOCK and checks
// what was opened. Returns the descriptor, or none (-1) when path is null,
// cannot be opened or is not of kind (a FIFO, socket or directory never
// is).
owned_fd open_piece(const char *path, int extra_flags, piece_kind kind);
