// The output of an accepted response: opened, placed, cut to size, its meter
// begun.
#pragma once

#include <stdint.h>

#include <libuclient/uclient.h>

// The file name taken from the URL the request started with: "index.html"
// when the path names none. A text to free, or none for lack of memory.
char *url_output_name();
// Opens the output for the request's resource, positioned at start, with
// the bytes before start counted as received, and begins the meter unless
// quiet. When resuming, a regular file longer than size (the resource's own
// length, 0 for an answer in full) is cut to it. Returns the descriptor (1
// for standard output) or -1 with errno set, the file closed again.
int open_output(uint64_t start, uint64_t size);
