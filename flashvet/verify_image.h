// The verification sequence over the three pieces of an image.
#pragma once

// Opens the header file, the partition and the signature file (a null path
// fails to open) and checks, stopping at the first failure: header magic,
// device model, checksum, signature. Returns 0 when the image is accepted,
// -2 when a piece cannot be opened, -5 on a short read of the header or the
// signature file and -22 when a check fails. Every piece it opened is
// closed when it returns.
int verify_image(const char *header_path, const char *partition_path, const char *sign_path);
