// The raw flash partition that holds the image after its header file.
#pragma once

#include "open_piece.h"

// Prints "target mtd <path>" on standard output, opens path read-only and,
// on success, prints the partition's type, size and erase size (zeros when
// the path is not an MTD device) and "End...". Returns the descriptor at
// offset 0, or none (-1) when path is null, cannot be opened or is neither
// a regular file nor a device (a FIFO, socket or directory); prints no
// error line of its own.
owned_fd open_flash_partition(const char *path);

// How a path that was not given shows in messages.
const char *shown_path(const char *path);
