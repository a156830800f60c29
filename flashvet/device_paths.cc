// Compiled once per flashvet variant with that variant's build settings.
#include "device_paths.h"

#if !defined(FLASHVET_KEY_DIR) || !defined(FLASHVET_MODEL_FILE) ||                                 \
    !defined(FLASHVET_HEADER_FILE_LENGTH)
#error                                                                                             \
    "FLASHVET_KEY_DIR, FLASHVET_MODEL_FILE and FLASHVET_HEADER_FILE_LENGTH must be set by the build"
#endif

// Must expand to a string literal; load_public_key adds file names with a leading slash, so the
// folder needs none at its end.
extern const char flashvet_key_dir[] = FLASHVET_KEY_DIR;
extern const char flashvet_model_file[] = FLASHVET_MODEL_FILE;
// Stored in 32 bits, so a larger build value would be cut.
extern const uint32_t flashvet_header_file_length = FLASHVET_HEADER_FILE_LENGTH;
