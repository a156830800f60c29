// Relative paths: each test process works in a folder of its own (see
// signature_test.cc); nothing here names a device file.
#include "device_paths.h"

extern const char flashvet_key_dir[] = "unit-keys";
extern const char flashvet_model_file[] = "unit-model";
extern const uint32_t flashvet_header_file_length = 0;
