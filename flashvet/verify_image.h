// The verification sequence over the three pieces of an image.
#pragma once

#include <cstdint>

#include "verdict.h"

// What the device's build fixes; another program (an offline verifier)
// passes its own.
struct verify_options {
	const char *key_dir;    // folder of public.pem and public_ssh.pem
	const char *model_file; // the device's model file, read through cat; null: no model check
	uint32_t header_file_length; // the one header-file length accepted; 0: any
};

// Opens the header file, the partition and the signature file (a null path
// fails to open) and checks, stopping at the first failure: header magic,
// device model, header-file length, checksum, signature, and returns the
// verdict (verdict.h). Every piece it opened is closed when it returns.
verdict verify_image_with(const char *header_path, const char *partition_path,
                          const char *sign_path, const verify_options &options);

// verify_image_with under this build's settings (device_paths.h).
verdict verify_image(const char *header_path, const char *partition_path, const char *sign_path);
