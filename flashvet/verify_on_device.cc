// Apart from verify_image.cc so that a program passing its own options
// links none of the device's settings.
#include "device_paths.h"
#include "verify_image.h"

verdict verify_image(const char *header_path, const char *partition_path, const char *sign_path)
{
	verify_options options = {flashvet_key_dir, flashvet_model_file,
	                          flashvet_header_file_length};
	return verify_image_with(header_path, partition_path, sign_path, options);
}
