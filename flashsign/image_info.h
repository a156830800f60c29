// info: what an image's header and signature file say.
#pragma once

#include "command_line.h"

// Prints the fields of the image in the three pieces on standard output,
// one "name: value" line each, whether or not the image would verify.
// Returns 0, or -1 after one line when a piece cannot be read or is too
// short for its header or sign_info.
int print_image_info(const piece_paths &pieces);
