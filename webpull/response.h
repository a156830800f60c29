// Judging a response's headers and opening its output.
#pragma once

#include <stdint.h>

#include <libuclient/uclient.h>

// Headers-complete callback: redirect, 204 restart, status, output.
void on_headers(struct uclient *cl);
// Opens the output for the resource at location, positioned at start.
// Returns the descriptor (1 for standard output) or -1 with errno set.
int open_output(const char *location, uint64_t start);
