// flashvet: decides whether a firmware image, given as header file, flash
// partition and signature file, is authentic and meant for this device.
// Its verdict is its exit status.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "openssl_api.h"
#include "verify_image.h"

namespace
{

[[noreturn]] void print_usage()
{
	fputs("Usage:\n", stderr);
	fputs(" flashvet [-h header] [modemheader] [-m mtd] [modemmtd] [-s sign] [modemsign]\n",
	      stderr);
	exit(1);
}

struct image_paths {
	const char *header = nullptr;
	const char *partition = nullptr;
	const char *sign = nullptr;
};

// The leading "-" hands back every non-option word in place as code 1, so
// a stray word anywhere is refused instead of silently reordered.
image_paths parse_command_line(int argc, char **argv)
{
	image_paths paths;
	int opt;
	while ((opt = getopt(argc, argv, "-h:m:s:")) != -1) {
		switch (opt) {
		case 'h':
			paths.header = optarg;
			break;
		case 'm':
			paths.partition = optarg;
			break;
		case 's':
			paths.sign = optarg;
			break;
		default:
			print_usage();
		}
	}
	return paths;
}

} // namespace

int main(int argc, char **argv)
{
	// No configuration file: OPENSSL_CONF would otherwise let the caller's
	// environment load provider modules into the verifier.
	OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
	                        OPENSSL_INIT_NO_LOAD_CONFIG,
	                    nullptr);
	// The partition and checksum lines go to standard output, the rest to
	// standard error; a line at a time keeps them in order when a script
	// captures both into one file or pipe.
	setvbuf(stdout, nullptr, _IOLBF, 0);
	image_paths paths = parse_command_line(argc, argv);
	// The negated error number is the exit status: scripts test its low
	// eight bits, 254, 251 or 234.
	return verify_image(paths.header, paths.partition, paths.sign);
}
