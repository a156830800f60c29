// make: the three files of a signed image from its payload.
#pragma once

#include "command_line.h"

// Streams the payload once, in 64 KiB blocks, into the header file's and
// the partition part's temporaries, feeding each block to the SHA-256
// digest and the CRC-32 on the way; signs the digest (key file or signer)
// and checks the signature with the public key before anything is
// renamed into place. Returns 0, or -1 after one line on standard error,
// with the files that were there left as they were.
int make_image(const make_options &options);
