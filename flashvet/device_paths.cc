// Compiled once per flashvet variant with that variant's build settings.
#include "device_paths.h"

#if !defined(FLASHVET_KEY_DIR) || !defined(FLASHVET_MODEL_FILE)
#error "FLASHVET_KEY_DIR and FLASHVET_MODEL_FILE must be set by the build"
#endif

extern const char flashvet_key_dir[] = FLASHVET_KEY_DIR;
extern const char flashvet_model_file[] = FLASHVET_MODEL_FILE;
