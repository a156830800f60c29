// The unit tests read no device files; the build settings only need to exist.
#include "device_paths.h"

extern const char flashvet_key_dir[] = "/nonexistent/flashvet-unit/keys";
extern const char flashvet_model_file[] = "/nonexistent/flashvet-unit/model";
