// flashvet: decides whether a firmware image, given as header file, flash
// partition and signature file, is authentic and meant for this device.
// Its verdict is its exit status.
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <unistd.h>

#include "openssl_api.h"
#include "verify_image.h"

namespace
{

void write_usage(FILE *to)
{
	fputs("Usage:\n", to);
	fputs(" flashvet [-h header] [modemheader] [-m mtd] [modemmtd] [-s sign] [modemsign]\n",
	      to);
}

[[noreturn]] void print_usage()
{
	write_usage(stderr);
	exit(1);
}

// Asked for, the text is the program's output: status 0 only when it was
// all written.
[[noreturn]] void exit_after_output()
{
	exit(fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1);
}

#ifndef FLASHVET_VERSION
#error "FLASHVET_VERSION must be set by the build"
#endif

enum long_only_option { help_option = 256 };

// No other long option: every prefix of these two ("--he", "--v") still
// names one of them, and "-h" stays the header option.
const option long_options[] = {
    {"help", no_argument, nullptr, help_option},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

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
	while ((opt = getopt_long(argc, argv, "-h:m:s:V", long_options, nullptr)) != -1) {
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
		case help_option:
			write_usage(stdout);
			exit_after_output();
		case 'V':
			puts("flashvet " FLASHVET_VERSION);
			exit_after_output();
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
	return verdict_exit_status(verify_image(paths.header, paths.partition, paths.sign));
}
