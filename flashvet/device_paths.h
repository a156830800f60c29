// Device paths fixed at build time. They are never taken from the
// environment: a verifier that runs as root must not let its caller choose
// its trust anchors or its idea of the device.
#pragma once

#include <cstdint>

// Folder of public.pem and public_ssh.pem.
extern const char flashvet_key_dir[];

// The device's model file, read through "cat".
extern const char flashvet_model_file[];

// The length of the header file the device's images use; 0 accepts any.
extern const uint32_t flashvet_header_file_length;
