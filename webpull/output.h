// The output of an accepted response: opened, placed, cut to size, its meter
// begun.
#pragma once

#include <stdint.h>

// Opens the output for the resource at location, positioned at start, with
// the bytes before start counted as received, and begins the meter. When
// resuming, a regular file longer than size (the resource's own length, 0
// for an answer in full) is cut to it. Returns the descriptor (1 for
// standard output) or -1 with errno set, the file closed again.
int open_output(const char *location, uint64_t start, uint64_t size);
